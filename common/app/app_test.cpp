/*
 * Tests the build metadata, the version record and the command-line application. FormMetadata is
 * driven with fixed build texts and a fixed `now`, so every field can be checked exactly, while
 * ThisBuild and GetMetadata are checked against the real build. Create is run through RunCreate,
 * which puts a RecordingWriter in place of standard output and a recording lambda in place of the
 * default action. Each case can then check the output text, the close count, the error and whether
 * the action ran, all together.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "common/app/action.h"
#include "common/app/metadata.h"
#include "common/app/version.h"
#include "common/exception/exception.h"

namespace ferncastle::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr const char* kMetadataText = R"({
   "FixedFileInfo": {
      "FileVersion": {"Major": 1, "Minor": 2, "Patch": 3, "Build": 4},
      "ProductVersion": {"Major": 1, "Minor": 2, "Patch": 3, "Build": 0},
      "FileType": "01"
   },
   "StringFileInfo": {
      "FileDescription": "ferncastle",
      "LegalCopyright": "Copyright <c> & co",
      "OriginalFilename": "ferncastle",
      "ProductVersion": "1.2.3",
      "ProductName": "Kestova"
   },
   "VarFileInfo": {"Translation": {"LangID": "0409"}}
})";

// Collects writes and remembers a close.
class RecordingWriter final : public io::WriteCloser {
 public:
  // Every write is recorded, even one that then reports failWith, so a test sees what was
  // attempted; a null failWith lets each write succeed.
  errors::Error Write(std::string_view data) override {
    writes.emplace_back(data);
    return failWith;
  }
  // Close always succeeds and only counts, so tests can check that Create closes the output once
  // for Version and not on other paths.
  errors::Error Close() override {
    ++closes;
    return nullptr;
  }
  // The writes joined in order: the text a reader of the output would see.
  [[nodiscard]] std::string Text() const {
    std::string all;
    for (const auto& w : writes) {
      all += w;
    }
    return all;
  }

  std::vector<std::string> writes;
  int closes = 0;
  errors::Error failWith;
};

TEST(MetadataTest, FormsTheRecordFromTheBuildTexts) {
  // Unix seconds, nanoseconds and an offset of 3600 seconds; RunningSince must equal this exactly,
  // showing that `now` is stored as given.
  const auto now = timeutil::Time::FromUnix(1700000000, 123456789, 3600);
  io::StringWriter diagnostics;
  auto [md, err] = FormMetadata(
      {kMetadataText, "Tue, 05 Mar 2024 09:07:02 +0000", std::string(40, 'a')}, now, diagnostics);
  ASSERT_EQ(err, nullptr) << errors::Text(err);
  EXPECT_EQ(diagnostics.str(), "");
  EXPECT_EQ(md.FixedFileInfo.FileVersion.String(), "1.2.3.4");
  EXPECT_EQ(md.FixedFileInfo.ProductVersion.String(), "1.2.3.0");
  EXPECT_EQ(md.FixedFileInfo.FileType, "01");
  EXPECT_EQ(md.StringFileInfo.Description, "ferncastle");
  EXPECT_EQ(md.StringFileInfo.Copyright, "Copyright <c> & co");
  EXPECT_EQ(md.StringFileInfo.Filename, "ferncastle");
  EXPECT_EQ(md.StringFileInfo.ProductVersion, "1.2.3");
  EXPECT_EQ(md.StringFileInfo.ProductName, "Kestova");
  // A +0000 compile time prints as Z.
  EXPECT_EQ(md.CompiledOn.FormatRFC3339Nano(), "2024-03-05T09:07:02Z");
  EXPECT_EQ(md.RunningSince, now);
  EXPECT_EQ(md.BuildSHA, std::string(40, 'a'));
}

// The parsed compile time keeps the -0730 offset of its text (printed -07:30) rather than being
// moved to UTC.
TEST(MetadataTest, ACompileTimeKeepsItsOffset) {
  io::StringWriter diagnostics;
  auto [md, err] = FormMetadata({kMetadataText, "Tue, 05 Mar 2024 09:07:02 -0730", ""},
                                timeutil::Time::FromUnix(0), diagnostics);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(md.CompiledOn.FormatRFC3339Nano(), "2024-03-05T09:07:02-07:30");
}

// An unparseable compile time is not an error: the expected diagnostic is built from
// ParseRFC1123Z's own error, so the test follows that wording, and FormMetadata adds only a line
// feed.
TEST(MetadataTest, ACompileTimeThatDoesNotParseBecomesNow) {
  const auto now = timeutil::Time::FromUnix(1700000000, 5, 0);
  io::StringWriter diagnostics;
  auto [md, err] = FormMetadata({kMetadataText, "yesterday", ""}, now, diagnostics);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(md.CompiledOn, now);
  auto [_, parseErr] = timeutil::ParseRFC1123Z("yesterday");
  EXPECT_EQ(diagnostics.str(), errors::Text(parseErr) + "\n");
}

// FileType is a number where a string is expected, so decoding fails with JSONFailedToDeserialize.
// ProductName still arrives, and RunningSince, BuildSHA and CompiledOn, which are set before
// decoding, stand.
TEST(MetadataTest, AMetadataTextThatDoesNotDecodeKeepsWhatItCould) {
  const auto now = timeutil::Time::FromUnix(1700000000);
  io::StringWriter diagnostics;
  auto [md, err] = FormMetadata(
      {R"({"FixedFileInfo": {"FileType": 1}, "StringFileInfo": {"ProductName": "Kestova"}})",
       "Tue, 05 Mar 2024 09:07:02 +0000", "sha"},
      now, diagnostics);
  EXPECT_EQ(exception::Code(err), "JSONFailedToDeserialize");
  EXPECT_EQ(md.StringFileInfo.ProductName, "Kestova");
  EXPECT_EQ(md.RunningSince, now);
  EXPECT_EQ(md.BuildSHA, "sha");
  EXPECT_EQ(md.CompiledOn.FormatRFC3339Nano(), "2024-03-05T09:07:02Z");
}

// Checks the texts fixed into this build: a 40-digit lower-case hexadecimal commit, a compile time
// that parses, and metadata that decodes to the expected names and the 1.0.0 version.
TEST(MetadataTest, ThisBuildsTextsAreValid) {
  const BuildTexts texts = ThisBuild();
  EXPECT_TRUE(std::regex_match(texts.commit, std::regex("^[0-9a-f]{40}$"))) << texts.commit;
  auto [compiled, perr] = timeutil::ParseRFC1123Z(texts.compileTime);
  EXPECT_EQ(perr, nullptr) << texts.compileTime;
  io::StringWriter diagnostics;
  auto [md, err] = FormMetadata(texts, timeutil::Now(), diagnostics);
  ASSERT_EQ(err, nullptr) << errors::Text(err);
  EXPECT_EQ(md.StringFileInfo.Filename, "ferncastle");
  EXPECT_EQ(md.StringFileInfo.Description, "ferncastle");
  EXPECT_EQ(md.StringFileInfo.ProductVersion, "1.0.0");
  EXPECT_EQ(md.StringFileInfo.ProductName, "Kestova");
  EXPECT_EQ(md.FixedFileInfo.FileType, "01");
  EXPECT_EQ(md.FixedFileInfo.FileVersion.String(), "1.0.0.0");
  EXPECT_FALSE(md.StringFileInfo.Copyright.empty());
}

// RunningSince comes from the clock, so equal values show that the second call returned the record
// formed by the first.
TEST(MetadataTest, GetMetadataIsFormedOnce) {
  auto [first, err] = GetMetadata();
  EXPECT_EQ(err, nullptr);
  auto [second, err2] = GetMetadata();
  EXPECT_EQ(err2, nullptr);
  EXPECT_EQ(first.RunningSince, second.RunningSince);
  EXPECT_EQ(first.BuildSHA, ThisBuild().commit);
}

TEST(VersionTest, CompactTextWithMembersInOrder) {
  Version v;
  v.Name = "ferncastle";
  v.FileVersion = "1.2.3.4";
  v.ProductVersion = "1.2.3";
  v.BuildSHA = "<&>";
  v.CompiledOn = timeutil::Time::FromUnix(1709629622, 0, 0);
  // 19800 seconds is an offset of +05:30, so 09:07:02Z shows as 14:37:02, and 120000000 ns prints
  // as .12 with its trailing zeros dropped.
  v.RunningSince = timeutil::Time::FromUnix(1709629622, 120000000, 19800);
  auto [text, err] = VersionText(v);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(
      text,
      R"({"name":"ferncastle","file_version":"1.2.3.4","product_version":"1.2.3",)"
      R"("lastModifiedOn":"0001-01-01T00:00:00Z","build_sha":"\u003c\u0026\u003e",)"
      R"("compiled_on":"2024-03-05T09:07:02Z","running_since":"2024-03-05T14:37:02.12+05:30"})");
}

// WriteVersion makes exactly one write of the encoded record and leaves closing to its caller.
TEST(VersionTest, WriteVersionWritesTheRecordInOneWrite) {
  RecordingWriter out;
  ASSERT_EQ(WriteVersion(out), nullptr);
  ASSERT_EQ(out.writes.size(), 1U);
  auto [v, err] = CreateVersion();
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(v.Name, "ferncastle");
  EXPECT_EQ(v.FileVersion, "1.0.0.0");
  EXPECT_EQ(v.ProductVersion, "1.0.0");
  // CreateVersion never sets LastModifiedOn, so it stays the zero time.
  EXPECT_TRUE(v.LastModifiedOn.IsZero());
  EXPECT_EQ(out.writes[0], VersionText(v).value);
  EXPECT_EQ(out.closes, 0);
}

TEST(VersionTest, AWriteErrorIsReturned) {
  RecordingWriter out;
  out.failWith = errors::New("write: bad file descriptor");
  EXPECT_EQ(errors::Text(WriteVersion(out)), "write: bad file descriptor");
}

// What one Create run left behind: its error, the joined output, the close count, and whether the
// default action ran and with which positionals.
struct CreateRun {
  errors::Error err;
  std::string out;
  int closes = 0;
  bool executed = false;
  std::vector<std::string> positionals;
};

// Runs Create over `args` with a RecordingWriter whose every write returns `fail`, and with a
// default action that records its positionals and returns `executeErr`.
CreateRun RunCreate(std::vector<std::string> args, errors::Error fail = nullptr,
                    errors::Error executeErr = nullptr) {
  CreateRun run;
  RecordingWriter out;
  out.failWith = std::move(fail);
  run.err = Create(
      [&](const std::vector<std::string>& positionals) {
        run.executed = true;
        run.positionals = positionals;
        return executeErr;
      },
      args, out);
  run.out = out.Text();
  run.closes = out.closes;
  return run;
}

TEST(CreateTest, TheDefaultActionGetsThePositionalArguments) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> positionals;
  };
  // Only the exact word "Version" as the first argument runs that command. A lower-case "version",
  // "Version" after a path, an empty first argument and a dash word after a path all reach the
  // default action as positionals, in order.
  const Case kCases[] = {
      {"none", {"/opt/x/ferncastle"}, {}},
      {"paths", {"ferncastle", "cfg.json", "log.log"}, {"cfg.json", "log.log"}},
      {"lower-case version is a path", {"ferncastle", "version"}, {"version"}},
      {"Version after a path is a path",
       {"ferncastle", "cfg.json", "Version"},
       {"cfg.json", "Version"}},
      {"empty first argument", {"ferncastle", "", "log.log"}, {"", "log.log"}},
      {"an option-like word after a path", {"ferncastle", "cfg.json", "-x"}, {"cfg.json", "-x"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const CreateRun run = RunCreate(c.args);
    EXPECT_EQ(run.err, nullptr);
    EXPECT_TRUE(run.executed);
    EXPECT_EQ(run.positionals, c.positionals);
    EXPECT_EQ(run.out, "");
    // The default-action path never writes to the output or closes it.
    EXPECT_EQ(run.closes, 0);
  }
}

TEST(CreateTest, TheDefaultActionsErrorIsReturned) {
  const CreateRun run = RunCreate({"ferncastle"}, nullptr, errors::New("startup failed"));
  EXPECT_EQ(errors::Text(run.err), "startup failed");
}

TEST(CreateTest, VersionWritesTheRecordAndClosesTheOutput) {
  const CreateRun run = RunCreate({"ferncastle", "Version"});
  EXPECT_EQ(run.err, nullptr);
  EXPECT_FALSE(run.executed);
  EXPECT_EQ(run.out, VersionText(CreateVersion().value).value);
  EXPECT_EQ(run.closes, 1);

  // Arguments after Version are allowed and ignored, so the output matches the plain run.
  const CreateRun extra = RunCreate({"ferncastle", "Version", "more"});
  EXPECT_EQ(extra.err, nullptr);
  EXPECT_EQ(extra.out, run.out);
}

TEST(CreateTest, VersionClosesTheOutputEvenWhenTheWriteFails) {
  const CreateRun run = RunCreate({"ferncastle", "Version"}, errors::New("write: broken pipe"));
  // The write's error is returned, yet the output is still closed once.
  EXPECT_EQ(errors::Text(run.err), "write: broken pipe");
  EXPECT_EQ(run.closes, 1);
  EXPECT_FALSE(run.executed);
}

TEST(CreateTest, HelpAndVersionOptions) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> contains;
  };
  // Every help form writes help text and returns no error. The application's own help shows the
  // Version command with its description and group, the footer headings and the version flag.
  // "help Version" and "Version -h" show that command's help.
  const Case kCases[] = {
      {"-h",
       {"ferncastle", "-h"},
       {"ferncastle", "Version", "Binary Version Information", "Kestova",
        "COMPILED:", "COPYRIGHT:", "-v,--version"}},
      {"--help", {"ferncastle", "--help"}, {"Binary Version Information"}},
      {"help command", {"ferncastle", "help"}, {"Binary Version Information", "-v,--version"}},
      {"h alias", {"ferncastle", "h"}, {"Binary Version Information"}},
      {"help for Version", {"ferncastle", "help", "Version"}, {"Binary Version Information"}},
      {"Version -h", {"ferncastle", "Version", "-h"}, {"Binary Version Information"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const CreateRun run = RunCreate(c.args);
    EXPECT_EQ(run.err, nullptr);
    EXPECT_FALSE(run.executed);
    EXPECT_EQ(run.closes, 0);
    for (const auto& text : c.contains) {
      EXPECT_THAT(run.out, HasSubstr(text));
    }
  }
  for (const char* flag : {"-v", "--version"}) {
    SCOPED_TRACE(flag);
    const CreateRun run = RunCreate({"ferncastle", flag});
    EXPECT_EQ(run.err, nullptr);
    EXPECT_FALSE(run.executed);
    // The version flag prints the file name, the word "version", the product version and a line
    // feed.
    EXPECT_EQ(run.out, "ferncastle version 1.0.0\n");
  }
}

TEST(CreateTest, UsageErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  // An unknown option, even a long one followed by a value, fails parsing with the parser's
  // message. An unknown help topic fails before parsing, with Create's own message.
  const Case kCases[] = {
      {"unknown option", {"ferncastle", "-x"}, "The following argument was not expected: -x"},
      {"unknown long option",
       {"ferncastle", "--config", "a"},
       "The following argument was not expected: --config"},
      {"unknown help topic", {"ferncastle", "help", "nothing"}, "No help topic for 'nothing'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const CreateRun run = RunCreate(c.args);
    EXPECT_EQ(errors::Text(run.err), c.err);
    EXPECT_FALSE(run.executed);
  }
  const CreateRun run = RunCreate({"ferncastle", "-x"});
  // A parse error writes "Incorrect Usage: ", the message and a blank line, then the application
  // help, which opens with its description line.
  EXPECT_THAT(run.out, StartsWith("Incorrect Usage: The following argument was not expected: "
                                  "-x\n\nferncastle\n"));
}

}  // namespace
}  // namespace ferncastle::app
