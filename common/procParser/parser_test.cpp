/*
 * Tests the parser end to end: text goes through the factory-built parser, which scans lines,
 * splits them by mode and keys them in Data. Table cases cover the three modes, empty and skipped
 * lines, duplicate keys, line ends and key-field errors; other tests pin the scanner's 64 KiB
 * limit and read failures, the split and key helpers, and replacing the reader factory.
 */
#include "common/procParser/parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/exception/exception.h"
#include "common/procParser/parser_factory.h"
#include "common/procParser/proc_reader.h"
#include "common/procParser/simple_parser.h"

namespace ferncastle::procParser {
namespace {

using ::testing::ElementsAre;
using Values = std::vector<std::string>;

// Keeps only each line's values, in order, so a whole parse compares against a plain table of
// rows.
std::vector<Values> LinesOf(const Data& data) {
  std::vector<Values> out;
  for (const auto& line : data.Lines) {
    out.push_back(line.Values);
  }
  return out;
}

// Same for the index; a key seen twice appears once, holding the line stored last.
std::map<std::string, Values> MapOf(const Data& data) {
  std::map<std::string, Values> out;
  for (const auto& [key, line] : data.Map) {
    out[key] = line.Values;
  }
  return out;
}

// Reads from a StringReader through the default parser, so each case runs the real scanner and
// mode handlers.
errors::Result<Data> ParseText(const Config& config, std::string text) {
  io::StringReader reader(std::move(text));
  return ParserFactoryImpl{}.GetParser()->Parse(config, reader);
}

// Separator mode on tabs, empty lines kept, key taken from the first value.
const Config kTabSeparated{ModeSeparator, false, 0, "\t"};

TEST(ParserTest, Parses) {
  struct Case {
    const char* name;
    Config config;
    std::string input;
    std::vector<Values> lines;
    std::map<std::string, Values> map;
  };
  // A line with no values is kept in Lines but never enters Map, having no key; "   " is not
  // skipped by IgnoreNewLine because only empty text is, yet trimming leaves it no values. Mode 40
  // succeeds only because no line reaches the handler check.
  const Case cases[] = {
      {"separator mode with a tab drops an empty field",
       kTabSeparated,
       "a\tb\t\td\n",
       {{"a", "b", "d"}},
       {{"a", {"a", "b", "d"}}}},
      {"duplicate keys: both lines kept, the map holds the second",
       kTabSeparated,
       "k\t1\nk\t2\n",
       {{"k", "1"}, {"k", "2"}},
       {{"k", {"k", "2"}}}},
      {"empty line kept without IgnoreNewLine",
       kTabSeparated,
       "a\tb\n\nc\td\n",
       {{"a", "b"}, {}, {"c", "d"}},
       {{"a", {"a", "b"}}, {"c", {"c", "d"}}}},
      {"empty line skipped with IgnoreNewLine",
       {ModeSeparator, true, 0, "\t"},
       "a\tb\n\nc\n",
       {{"a", "b"}, {"c"}},
       {{"a", {"a", "b"}}, {"c", {"c"}}}},
      {"a line of blanks is not skipped", {ModeSeparator, true, 0, "\t"}, "   \n", {{}}, {}},
      {"a line without values does not fail a far key field",
       {ModeSeparator, false, 2, "\t"},
       "\n",
       {{}},
       {}},
      {"no line feed at the end",
       kTabSeparated,
       "a\tb\nc\td",
       {{"a", "b"}, {"c", "d"}},
       {{"a", {"a", "b"}}, {"c", {"c", "d"}}}},
      {"CR LF endings",
       kTabSeparated,
       "a\tb\r\nc\td\r\n",
       {{"a", "b"}, {"c", "d"}},
       {{"a", {"a", "b"}}, {"c", {"c", "d"}}}},
      {"tabular mode: runs of blanks are one separator",
       {ModeTabular, false, 0, ""},
       "  PID TTY     TIME CMD\n",
       {{"PID", "TTY", "TIME", "CMD"}},
       {{"PID", {"PID", "TTY", "TIME", "CMD"}}}},
      {"tabular mode: a tab stays inside a column",
       {ModeTabular, false, 1, ""},
       "a\tb c\n",
       {{"a\tb", "c"}},
       {{"c", {"a\tb", "c"}}}},
      {"key-value mode",
       {ModeKeyValue, false, 0, ""},
       "Name: bash\nMemTotal:   512 kB\n",
       {{"Name", "bash"}, {"MemTotal", "512", "kB"}},
       {{"Name", {"Name", "bash"}}, {"MemTotal", {"MemTotal", "512", "kB"}}}},
      {"key field 1", {ModeSeparator, false, 1, ","}, "x,y\n", {{"x", "y"}}, {{"y", {"x", "y"}}}},
      {"Unicode white space trimmed",
       {ModeSeparator, false, 0, ","},
       "\u00a0a\u3000,\u2003b\u0085\n",
       {{"a", "b"}},
       {{"a", {"a", "b"}}}},
      {"empty input", kTabSeparated, "", {}, {}},
      {"a line feed alone is one empty line", kTabSeparated, "\n", {{}}, {}},
      {"empty input in a mode without a handler", {40, false, 0, ""}, "", {}, {}},
      {"only skipped lines in a mode without a handler", {40, true, 0, ""}, "\n\n", {}, {}},
  };
  // An unexpected error ends the whole test at that case, since ASSERT returns from the test body.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [data, err] = ParseText(c.config, c.input);
    ASSERT_EQ(err, nullptr) << errors::Text(err);
    EXPECT_EQ(LinesOf(data), c.lines);
    EXPECT_EQ(MapOf(data), c.map);
  }
}

// In the first case "a\tb\tc" has a third value "c", but "d\te" has only two, so key field 2 fails
// on the second line.
TEST(ParserTest, Fails) {
  struct Case {
    const char* name;
    Config config;
    std::string input;
    std::string code;  // empty for a plain error
    std::string text;
  };
  const Case cases[] = {
      {"key field past the values, after a good line",
       {ModeSeparator, false, 2, "\t"},
       "a\tb\tc\nd\te\n",
       "Index out of range",
       "Index out of range"},
      {"negative key field",
       {ModeSeparator, false, -1, "\t"},
       "a\n",
       "Index out of range",
       "Index out of range"},
      {"mode without a handler",
       {40, false, 0, ""},
       "a\n",
       "",
       "no line handler for parser mode 40: the modes are 10 (key-value), 20 (tabular) and 30 "
       "(separator)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [data, err] = ParseText(c.config, c.input);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(exception::Code(err), c.code);
    EXPECT_EQ(errors::Text(err), c.text);
    // Data is cleared on failure, even of lines parsed before the failing one.
    EXPECT_TRUE(data.Lines.empty());
    EXPECT_TRUE(data.Map.empty());
  }
}

TEST(ParserTest, OverlongLineEndsTheInputWithoutError) {
  // 70,000 bytes exceed the 65,536-byte scanner buffer, so reading stops there: the first two
  // lines survive, "c\t3" is never read, and no error is returned.
  const std::string input = "a\t1\nb\t2\n" + std::string(70000, 'x') + "\nc\t3\n";
  auto [data, err] = ParseText(kTabSeparated, input);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(LinesOf(data), (std::vector<Values>{{"a", "1"}, {"b", "2"}}));
}

// 65,535 bytes plus the line feed fill the 65,536-byte buffer exactly, so the feed is found;
// 65,536 bytes fill it without one, so nothing is returned. At the end of input no feed is needed.
TEST(ParserTest, ScannerLimitIsSixtyFourKiBWithTheLineFeed) {
  struct Case {
    const char* name;
    std::string input;
    size_t lines;
  };
  const Case cases[] = {
      {"65,535 bytes and a line feed fit", std::string(65535, 'x') + "\nb\n", 2},
      {"65,535 bytes at the end fit", std::string(65535, 'x'), 1},
      {"65,536 bytes and a line feed do not", std::string(65536, 'x') + "\nb\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [data, err] = ParseText({ModeTabular, false, 0, ""}, c.input);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(data.Lines.size(), c.lines);
  }
}

// Gives its bytes, then fails.
class FailingReader final : public io::Reader {
 public:
  explicit FailingReader(std::string data) : data_(std::move(data)) {}
  // Hands out its bytes in reads of at most `size`, then answers each later read with zero bytes
  // and an error.
  errors::Result<size_t> Read(char* buffer, size_t size) override {
    if (data_.empty()) {
      return {0, errors::New("read failed")};
    }
    const size_t n = std::min(size, data_.size());
    data_.copy(buffer, n);
    data_.erase(0, n);
    return {n, nullptr};
  }

 private:
  std::string data_;
};

// The scanner takes the read error as the end of input, so the unterminated "c\td" still comes
// back as the last line.
TEST(ParserTest, ReadFailureEndsTheInputWithoutError) {
  FailingReader reader("a\tb\nc\td");
  auto [data, err] = ParserFactoryImpl{}.GetParser()->Parse(kTabSeparated, reader);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(LinesOf(data), (std::vector<Values>{{"a", "b"}, {"c", "d"}}));
}

// A carriage return not followed by a line feed stays in the line, and a call after the end again
// gives "End of File".
TEST(ProcReaderTest, ReadsLinesThenEndOfFile) {
  io::StringReader input("one\r\ntwo\n\nthree\r");
  procReaderScanner scanner(input);
  std::vector<std::string> lines;
  for (;;) {
    auto [line, err] = scanner.ReadLine();
    if (err) {
      EXPECT_EQ(errors::Text(err), "End of File");
      break;
    }
    lines.push_back(line);
  }
  // Only a carriage return before a line feed is a line end.
  EXPECT_THAT(lines, ElementsAre("one", "two", "", "three\r"));
  auto [again, err] = scanner.ReadLine();
  EXPECT_EQ(errors::Text(err), "End of File");
  EXPECT_EQ(scanner.Close(), nullptr);
}

// Pieces are trimmed and empty ones dropped, so blank text gives nothing; with an empty separator
// "é" stays one piece and the blank between characters vanishes.
TEST(SplitLinesTest, Splits) {
  struct Case {
    const char* name;
    std::string text;
    std::string separator;
    Values want;
  };
  const Case cases[] = {
      {"blank text", " \t\n", ",", {}},
      {"adjacent separators", "a,,b,", ",", {"a", "b"}},
      {"longer separator", "a::b", "::", {"a", "b"}},
      {"empty separator splits characters", "aé b", "", {"a", "é", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(splitLines(c.text, c.separator), c.want);
  }
}

// For two values both -1 and 2 are out of range: the value is empty and the exception has no inner
// error.
TEST(GetKeyValueTest, Positions) {
  auto [value, err] = getKeyValue({"a", "b"}, 1);
  EXPECT_EQ(value, "b");
  EXPECT_EQ(err, nullptr);
  for (int position : {-1, 2}) {
    SCOPED_TRACE(position);
    auto [none, bad] = getKeyValue({"a", "b"}, position);
    EXPECT_EQ(none, "");
    EXPECT_EQ(exception::Code(bad), "Index out of range");
    EXPECT_EQ(exception::As(bad)->GetInnerError(), nullptr);
  }
}

// The parts can be exchanged: a reader factory that gives fixed lines.
class FixedLines final : public procReader {
 public:
  // Gives "x y", then "z", then "End of File" on every later call.
  errors::Result<std::string> ReadLine() override {
    if (next_ == 2) {
      return {"", errors::New("End of File")};
    }
    return {next_++ == 0 ? "x y" : "z", nullptr};
  }
  errors::Error Close() override { return nullptr; }

 private:
  int next_ = 0;
};

class FixedLinesFactory final : public procReaderFactory {
 public:
  // Ignores its arguments, so the parse never reads the input it is handed.
  std::unique_ptr<procReader> GetReader(const Config& /*config*/, io::Reader& /*reader*/) override {
    return std::make_unique<FixedLines>();
  }
};

// Tabular mode splits the fixed "x y" into two values; the text "ignored" never appears.
TEST(ParserTest, ReaderFactoryIsReplaceable) {
  simpleParser parser(ParserDependencies{std::make_shared<modeHandlerFactoryImpl>(),
                                         std::make_shared<FixedLinesFactory>()});
  io::StringReader unused("ignored\n");
  auto [data, err] = parser.Parse({ModeTabular, false, 0, ""}, unused);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(LinesOf(data), (std::vector<Values>{{"x", "y"}, {"z"}}));
}

// A read error other than "End of File" ends the parse with that same error.
TEST(ParserTest, OtherReadErrorsFailTheParse) {
  class Broken final : public procReader {
   public:
    errors::Result<std::string> ReadLine() override { return {"", errors::New("broken")}; }
    errors::Error Close() override { return nullptr; }
  };
  class BrokenFactory final : public procReaderFactory {
   public:
    std::unique_ptr<procReader> GetReader(const Config& /*c*/, io::Reader& /*r*/) override {
      return std::make_unique<Broken>();
    }
  };
  simpleParser parser(ParserDependencies{std::make_shared<modeHandlerFactoryImpl>(),
                                         std::make_shared<BrokenFactory>()});
  io::StringReader unused("");
  auto [data, err] = parser.Parse(kTabSeparated, unused);
  EXPECT_EQ(errors::Text(err), "broken");
}

}  // namespace
}  // namespace ferncastle::procParser
