/*
 * Tests reading JSON texts and files into values and writing values back to files, through
 * deserializerJSONImpl and serializerJSONImpl. The string cases check which error code each text
 * yields and which fields are still filled; others check values of any kind, nesting limits, file
 * kinds and sizes, and how writes keep the mode, follow links and leave old content on failure.
 * Every case builds a fresh target, so no case depends on another.
 */
#include "common/json/deserializer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/exception/exception.h"
#include "common/io/file.h"
#include "common/json/serializer.h"

namespace ferncastle::json {
namespace {

// Timeout starts at 20 so that a case can tell an untouched field from one that was filled.
struct Settings {
  std::string Name;
  int64_t Timeout = 20;
  bool Enabled = false;
  std::vector<std::string> Items;
  std::map<std::string, Any> Extra;
  timeutil::Time When;
};
// Found by the decoder for Settings; the lower-case "items" key and the other keys are what the
// texts below must match, exactly or ignoring case.
constexpr auto JsonFields(const Settings*) {
  return std::make_tuple(F("Name", &Settings::Name), F("Timeout", &Settings::Timeout),
                         F("Enabled", &Settings::Enabled), F("items", &Settings::Items),
                         F("Extra", &Settings::Extra), F("When", &Settings::When));
}

struct Case {
  const char* name;
  std::string text;
  std::string code;  // empty: no error
  std::string wantName;
  // Expected Timeout after the read; 20 means untouched.
  int64_t wantTimeout;
};

TEST(DeserializerTest, ReadStringCases) {
  // When parsing fails no field is filled, as decoding starts only after the whole value is built;
  // when one member has the wrong kind, the code still fails but the other members are filled.
  const Case cases[] = {
      {"empty object keeps defaults", "{}", "", "", 20},
      {"exact key", R"({"Timeout": 5, "Name": "n"})", "", "n", 5},
      {"key in another case", R"({"timeout": 7})", "", "", 7},
      {"null keeps the field", R"({"Timeout": null})", "", "", 20},
      {"text for an integer fails, others filled", R"({"Timeout": "5", "Name": "still"})",
       "JSONFailedToDeserialize", "still", 20},
      {"fraction for an integer fails", R"({"Timeout": 1.5})", "JSONFailedToDeserialize", "", 20},
      {"only white space", " \t\r\n ", "JSONInvalidStream", "", 20},
      {"closing brace first", "}", "JSONInvalidStream", "", 20},
      {"closing bracket first", "  ]", "JSONInvalidStream", "", 20},
      {"array for a record", "[", "JSONFailedToDeserialize", "", 20},
      {"text after the value is ignored", R"({"Timeout": 9} trailing {garbage)", "", "", 9},
      {"syntax error", R"({"Timeout": )", "JSONFailedToDeserialize", "", 20},
      {"number too large", R"({"Timeout": 1e400})", "JSONFailedToDeserialize", "", 20},
      {"integer overflow", R"({"Timeout": 99999999999999999999})", "JSONFailedToDeserialize", "",
       20},
      {"unknown keys ignored", R"({"Other": 1, "Name": "x"})", "", "x", 20},
      {"empty string", "", "JSONBlankString", "", 20},
      {"bad time fails", R"({"When": "yesterday", "Name": "y"})", "JSONFailedToDeserialize", "y",
       20},
      {"later member wins", R"({"timeout": 1, "Timeout": 2})", "", "", 2},
      {"exact then folded key, in order", R"({"Timeout": 2, "timeout": 1})", "", "", 1},
      {"repeated key, later value applied", R"({"Name": "a", "Name": "b"})", "", "b", 20},
      {"repeated key, later null keeps the earlier value", R"({"Name": "a", "Name": null})", "",
       "a", 20},
      {"repeated key, later wrong kind fails, others filled",
       R"({"Name": "a", "Timeout": 5, "Name": 7})", "JSONFailedToDeserialize", "a", 5},
      {"byte-order mark accepted", "\xEF\xBB\xBF{\"Name\": \"bom\"}", "", "bom", 20},
      {"number out of range fails the whole text", R"({"Name": "x", "Other": 1e400})",
       "JSONFailedToDeserialize", "", 20},
      {"invalid UTF-8 in a string fails the whole text",
       "{\"Timeout\": 4, \"Other\": \"a\xff\", \"Name\": \"x\"}", "JSONFailedToDeserialize", "",
       20},
  };
  deserializerJSONImpl reader;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Settings per case, so defaults are checked against the initial 20 and an empty Name.
    Settings s;
    const errors::Error err = reader.ReadString(Into(s), c.text);
    EXPECT_EQ(exception::Code(err), c.code);
    if (c.code.empty()) {
      // An empty code alone does not prove success; the error itself must be null.
      EXPECT_EQ(err, nullptr);
    }
    EXPECT_EQ(s.Name, c.wantName);
    EXPECT_EQ(s.Timeout, c.wantTimeout);
  }
}

TEST(DeserializerTest, NullTargetIsRefused) {
  deserializerJSONImpl reader;
  // A null target is refused before the text is looked at.
  EXPECT_EQ(exception::Code(reader.ReadString(Into(static_cast<Settings*>(nullptr)), "{}")),
            "JSONNotAPointerOrNil");
}

TEST(DeserializerTest, MapOfAnyKeepsEveryMemberWithNumbersAsDoubles) {
  deserializerJSONImpl reader;
  std::map<std::string, Any> m;
  // A map of Any keeps all four members, null included, because null only skips a field rather
  // than dropping an entry.
  ASSERT_EQ(reader.ReadString(Into(m), R"({"n": 3, "s": "x", "l": [1, {"k": 2}], "z": null})"),
            nullptr);
  ASSERT_EQ(m.size(), 4U);
  EXPECT_TRUE(m["n"].is_number_float());
  EXPECT_TRUE(m["l"][1]["k"].is_number_float());
  EXPECT_TRUE(m["z"].is_null());
  // Integers became doubles when read, yet come back without a fraction, as FormatDouble writes
  // 3.0 as 3; keys come out sorted.
  EXPECT_EQ(Encode(m).value, R"({"l":[1,{"k":2}],"n":3,"s":"x","z":null})");
}

TEST(DeserializerTest, RepeatedKeysInValuesOfAnyKind) {
  struct AnyCase {
    const char* name;
    const char* text;
    const char* encoded;
  };
  // Each text holds a key given twice; the encoded form shows which value survived the merge.
  const AnyCase cases[] = {
      {"later value of a map member", R"({"k": 1, "k": 2})", R"({"k":2})"},
      {"later null of a map member", R"({"k": 1, "k": null})", R"({"k":null})"},
      {"inside a value: first place, last value", R"({"v": {"b": 1, "a": 2, "b": 3}})",
       R"({"v":{"a":2,"b":3}})"},
      {"nested in an array", R"({"v": [{"x": 1, "x": [2]}]})", R"({"v":[{"x":[2]}]})"},
      {"minus zero is written back as 0", R"({"z": -0})", R"({"z":0})"},
  };
  deserializerJSONImpl reader;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, Any> m;
    // Maps are decoded entry by entry, so a repeated top-level key simply overwrites its entry.
    ASSERT_EQ(reader.ReadString(Into(m), c.text), nullptr);
    EXPECT_EQ(Encode(m).value, c.encoded);
  }
  // The place of a repeated key is its first one, as a value of any kind is kept in order.
  std::map<std::string, Any> m;
  ASSERT_EQ(reader.ReadString(Into(m), R"({"v": {"b": 1, "a": 2, "b": 3}})"), nullptr);
  // dump prints the stored order rather than sorted keys, and prints the doubles with a fraction.
  EXPECT_EQ(m["v"].dump(), R"({"b":3.0,"a":2.0})");
}

TEST(DeserializerTest, DeepNestingIsAnErrorNotACrash) {
  deserializerJSONImpl reader;
  std::map<std::string, Any> m;
  // Far beyond the 512 levels the text scan allows, so the read fails before any value is built.
  const std::string deep = "{\"a\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
  EXPECT_EQ(exception::Code(reader.ReadString(Into(m), deep)), "JSONFailedToDeserialize");
  // Unclosed braces still count towards the depth and fail the same way.
  const std::string unclosed = std::string(100000, '{');
  EXPECT_EQ(exception::Code(reader.ReadString(Into(m), unclosed)), "JSONFailedToDeserialize");
  // Brackets inside a string are not counted, so this text is accepted.
  const std::string inString = "{\"a\":\"" + std::string(100000, '[') + "\"}";
  EXPECT_EQ(reader.ReadString(Into(m), inString), nullptr);
  // 501 levels, just under the limit, are accepted.
  const std::string fine = "{\"a\":" + std::string(500, '[') + std::string(500, ']') + "}";
  EXPECT_EQ(reader.ReadString(Into(m), fine), nullptr);
}

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the Xs in place, giving each test its own directory, which TearDown
    // removes.
    char tmpl[] = "/tmp/json-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // The temporary stream is closed, and so flushed, at the end of the statement.
  static void Put(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  static std::string Get(const std::string& path) { return io::ReadFile(path).value; }
  std::string dir_;
};

TEST_F(FileTest, ReadFileCodes) {
  deserializerJSONImpl reader;
  Put(Path("ok.json"), R"({"Timeout": 3})");
  Put(Path("empty.json"), "");
  std::filesystem::create_directory(Path("dir"));
  ASSERT_EQ(::mkfifo(Path("fifo.json").c_str(), 0644), 0);
  // Reading through this link would never end; the read refuses it as not a regular file.
  std::filesystem::create_symlink("/dev/zero", Path("zero.json"));
  // Sparse, larger than any configuration, status file or manifest may be.
  Put(Path("large.json"), "{}");
  // 16 << 20 is 16777216 bytes, the file size limit; one byte more is refused.
  ASSERT_EQ(::truncate(Path("large.json").c_str(), (16 << 20) + 1), 0);
  // At the limit: one value, then blanks that are never looked at.
  Put(Path("limit.json"), R"({"Timeout": 4})");
  // Both the depth scan and the parse stop when the first value closes, so the zero bytes truncate
  // appends are never read as JSON.
  ASSERT_EQ(::truncate(Path("limit.json").c_str(), 16 << 20), 0);
  struct FileCase {
    const char* name;
    std::string path;
    std::string code;
    std::string inner;
  };
  // The inner text shows which system error each code came from; an empty file fails as an empty
  // stream, not as unreadable.
  const FileCase cases[] = {
      {"readable", Path("ok.json"), "", ""},
      {"missing", Path("missing.json"), "JSONFileNotFound",
       "open " + Path("missing.json") + ": no such file or directory"},
      {"directory", Path("dir"), "JSONInvalidFilePathOrUnableToRead",
       "read " + Path("dir") + ": is a directory"},
      {"empty path", "", "JSONEmptyFilePath", ""},
      {"empty file", Path("empty.json"), "JSONInvalidStream", ""},
      {"FIFO", Path("fifo.json"), "JSONInvalidFilePathOrUnableToRead",
       "open " + Path("fifo.json") + ": not a regular file"},
      {"link to /dev/zero", Path("zero.json"), "JSONInvalidFilePathOrUnableToRead",
       "open " + Path("zero.json") + ": not a regular file"},
      {"over 16 MiB", Path("large.json"), "JSONInvalidFilePathOrUnableToRead",
       "read " + Path("large.json") + ": file too large"},
      {"16 MiB", Path("limit.json"), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    const errors::Error err = reader.ReadFile(Into(s), c.path);
    EXPECT_EQ(exception::Code(err), c.code);
    if (!c.inner.empty()) {
      // Only cases with an inner text look into the wrapped error, since success gives no error to
      // unwrap.
      EXPECT_EQ(errors::Text(exception::As(err)->GetInnerError()), c.inner);
    }
  }
}

TEST_F(FileTest, WriteFileRoundTripAndKeepsMode) {
  serializerJSONImpl writer;
  deserializerJSONImpl reader;
  const std::string path = Path("status.json");
  std::map<std::string, Any> status{{"VersionMD5", "abc"}, {"Other", Any::array({1, "x"})}};
  // Written with keys sorted, an indent of three spaces per level and a closing newline.
  ASSERT_EQ(writer.WriteFile(path, Of(status)), nullptr);
  EXPECT_EQ(Get(path),
            "{\n   \"Other\": [\n      1,\n      \"x\"\n   ],\n   \"VersionMD5\": \"abc\"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // A new file gets the usual 0666 reduced by the process umask.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~io::CurrentUmask());

  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  status["VersionMD5"] = "def";
  ASSERT_EQ(writer.WriteFile(path, Of(status)), nullptr);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Rewriting keeps the mode the file already had instead of resetting it.
  EXPECT_EQ(st.st_mode & 0777, 0600U);

  std::map<std::string, Any> back;
  ASSERT_EQ(reader.ReadFile(Into(back), path), nullptr);
  EXPECT_EQ(back["VersionMD5"], "def");
  // Numbers read into a value of any kind come back as doubles.
  EXPECT_EQ(back["Other"][0], 1.0);
}

TEST_F(FileTest, WriteFileFailures) {
  serializerJSONImpl writer;
  const std::string path = Path("keep.json");
  Put(path, "old");
  std::map<std::string, Any> bad{{"x", std::nan("")}};
  // NaN has no JSON form, so serializing fails and the file keeps its old content.
  EXPECT_EQ(exception::Code(writer.WriteFile(path, Of(bad))), "ErrJSONFailedToSerialize");
  EXPECT_EQ(Get(path), "old");

  std::map<std::string, Any> good{{"x", 1}};
  EXPECT_EQ(exception::Code(writer.WriteFile("", Of(good))), "JSONEmptyFilePath");
  std::filesystem::create_directory(Path("dir"));
  // A directory, a path under a missing directory and a FIFO all fail as create errors.
  EXPECT_EQ(exception::Code(writer.WriteFile(Path("dir"), Of(good))), "ErrJSONFileCreateError");
  EXPECT_EQ(exception::Code(writer.WriteFile(Path("no/such/dir.json"), Of(good))),
            "ErrJSONFileCreateError");
  ASSERT_EQ(::mkfifo(Path("fifo.json").c_str(), 0644), 0);
  const errors::Error fifo = writer.WriteFile(Path("fifo.json"), Of(good));
  EXPECT_EQ(exception::Code(fifo), "ErrJSONFileCreateError");
  EXPECT_EQ(errors::Text(exception::As(fifo)->GetInnerError()),
            "open " + Path("fifo.json") + ": not a regular file");
}

TEST_F(FileTest, WriteFileFollowsASymbolicLink) {
  serializerJSONImpl writer;
  Put(Path("real.json"), "old");
  std::filesystem::create_symlink("real.json", Path("link.json"));
  std::map<std::string, Any> v{{"x", "y"}};
  // The link stays a link and its target gets the new content.
  ASSERT_EQ(writer.WriteFile(Path("link.json"), Of(v)), nullptr);
  EXPECT_TRUE(std::filesystem::is_symlink(Path("link.json")));
  EXPECT_EQ(Get(Path("real.json")), "{\n   \"x\": \"y\"\n}\n");
}

TEST_F(FileTest, InterruptedWriteLeavesTheOldContent) {
  serializerJSONImpl writer;
  const std::string path = Path("status.json");
  Put(path, "old content");
  const auto saved = io::writeHook;
  // The hook writes half the data and then reports a full disk, so the write fails midway.
  io::writeHook = [](int fd, std::string_view data) {
    (void)io::WriteAllDefault(fd, data.substr(0, data.size() / 2));
    return errors::New("write: no space left on device");
  };
  std::map<std::string, Any> v{{"x", "a long enough value"}};
  const errors::Error err = writer.WriteFile(path, Of(v));
  // Restored straight after the call, so a failing check below does not leave the hook replaced
  // for other tests.
  io::writeHook = saved;
  EXPECT_EQ(exception::Code(err), "ErrJSONFailedToSerialize");
  EXPECT_EQ(Get(path), "old content");
  // Counts every entry left in the test directory.
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) {
    ++files;
  }
  EXPECT_EQ(files, 1U);  // no temporary file left behind
}

}  // namespace
}  // namespace ferncastle::json
