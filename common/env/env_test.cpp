/*
 * Table-driven tests that pin down the behaviour of the Env got from FactoryEnvImpl: how command
 * output and exit status become a reader and an error, the deadline kill, the newCommand hook, the
 * capture limit, folder counts, FormatValues and the lookup of the program's folder. Tests that
 * change process-wide state (newCommand, PATH, the working folder) restore it with a scoped guard
 * or an explicit chdir back, so later tests see the starting state. Each case table runs under
 * SCOPED_TRACE, so a failure names its case.
 */
#include "common/env/env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "common/exception/exception.h"
#include "common/path/path.h"
#include "common/runtime/util/scoped_override.h"
#include "tests/support/temp_dir.h"

namespace ferncastle::env {
namespace {

namespace fs = std::filesystem;

// Returns "<null>" for a null reader, so a case that expects text fails with a readable mismatch
// instead of dereferencing null; a read error is reported, but the partial text is still returned.
std::string ReadWhole(io::Reader* reader) {
  if (reader == nullptr) {
    return "<null>";
  }
  auto [text, err] = io::ReadAll(*reader);
  EXPECT_EQ(err, nullptr);
  return text;
}

TEST(EnvTest, GetCommandReader) {
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::string out;
    std::string err;  // empty: no error
  };
  // The cases fix the rule being tested: any standard output means success, whatever the exit
  // status. With no standard output, the standard error text becomes the error; with neither, a
  // non-zero exit or a signal does. An argument holding a NUL byte is refused before the program
  // starts, because argument strings end at the first NUL.
  const Case cases[] = {
      {"program not installed",
       "ferncastle-no-such-program",
       {},
       "",
       "exec: \"ferncastle-no-such-program\": executable file not found in $PATH"},
      {"output on stdout and exit 1 is no error",
       "bash",
       {"-c", "echo 1.2.3; exit 1"},
       "1.2.3\n",
       ""},
      {"only boom on stderr with exit 0 fails", "bash", {"-c", "echo boom >&2"}, "", "boom\n"},
      {"stdout wins over stderr", "bash", {"-c", "echo out; echo warn >&2; exit 3"}, "out\n", ""},
      {"nothing printed, exit 2", "bash", {"-c", "exit 2"}, "", "exit status 2"},
      {"nothing printed, exit 0", "bash", {"-c", "true"}, "", ""},
      {"killed by a signal", "bash", {"-c", "kill -9 $$"}, "", "signal: killed"},
      {"output bytes unchanged", "printf", {"a\\r\\nb\\t\\n\\n"}, "a\r\nb\t\n\n", ""},
      {"an argument holding a NUL byte is refused",
       "echo",
       {"x", std::string("a\0b", 3)},
       "",
       "exec: \"echo\": argument 2 holds a NUL byte, which a program cannot receive"},
  };
  auto env = FactoryEnvImpl{}.GetEnv();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [reader, err] = env->GetCommandReader(c.program, c.args);
    EXPECT_EQ(ReadWhole(reader.get()), c.out);
    EXPECT_EQ(err == nullptr ? "" : errors::Text(err), c.err);
    // Checked after the output: every case, the failing ones too, must return a non-null reader,
    // as the Env declaration promises.
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->Close(), nullptr);
  }
}

TEST(EnvTest, ExecuteBash) {
  struct Case {
    const char* name;
    std::string commandLine;
    std::string out;
    std::string err;
  };
  // Trimming removes only outer white space, so "printf ' \t x  y \n\n'" gives "x  y" with its
  // inner spaces kept; the error text taken from standard error ("boom\n") is not trimmed.
  const Case cases[] = {
      {"trimmed output", "echo hello", "hello", ""},
      {"white space on both sides", "printf ' \\t x  y \\n\\n'", "x  y", ""},
      {"nothing printed, exit 0", "true", "", ""},
      {"only stderr", "echo boom >&2", "", "boom\n"},
      {"nothing printed, exit 4", "exit 4", "", "exit status 4"},
      {"stdout and a failure", "echo v; exit 1", "v", ""},
  };
  auto env = FactoryEnvImpl{}.GetEnv();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [out, err] = env->ExecuteBash(c.commandLine);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err == nullptr ? "" : errors::Text(err), c.err);
  }
}

// The script prints before sleeping 30 seconds. The 10-second bound shows the kill did not wait
// for the sleep, and the empty output shows that text printed before the deadline is dropped once
// the command counts as failed.
TEST(EnvTest, DeadlineKillsTheCommandAndFailsIt) {
  auto env = FactoryEnvImpl{}.GetEnv();
  const auto start = std::chrono::steady_clock::now();
  auto [reader, err] = env->GetCommandReaderWithDeadline(std::chrono::milliseconds(300), "bash",
                                                         {"-c", "echo partial; sleep 30"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(errors::Text(err), "exec: \"bash\": did not end within 300ms and was killed");
  EXPECT_EQ(ReadWhole(reader.get()), "");

  // Within the deadline it behaves as GetCommandReader.
  auto [quick, quickErr] =
      env->GetCommandReaderWithDeadline(std::chrono::seconds(60), "bash", {"-c", "echo ok"});
  EXPECT_EQ(quickErr, nullptr);
  EXPECT_EQ(ReadWhole(quick.get()), "ok\n");
}

TEST(EnvTest, CommandsAreMadeThroughNewCommand) {
  // The guard restores the global newCommand when the test ends, so the replacement hook cannot
  // leak into later tests.
  const util::ScopedOverride guard(newCommand);
  std::vector<std::string> seen;
  // The hook records the requested name and arguments, then ignores them and returns an echo
  // command. ExecuteBash's request appearing as bash -c <line> in seen shows that it also goes
  // through newCommand.
  newCommand = [&seen](const std::string& name, const std::vector<std::string>& args) {
    seen.push_back(name);
    seen.insert(seen.end(), args.begin(), args.end());
    process::Options options = DefaultCommand("echo", {"replaced"});
    options.out = process::Stream::kDiscard;  // the environment captures anyway
    return options;
  };
  auto env = FactoryEnvImpl{}.GetEnv();
  auto [reader, err] = env->GetCommandReader("tool", {"-x"});
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(ReadWhole(reader.get()), "replaced\n");
  auto [out, bashErr] = env->ExecuteBash("echo hi");
  EXPECT_EQ(bashErr, nullptr);
  EXPECT_EQ(out, "replaced");
  EXPECT_THAT(seen, ::testing::ElementsAre("tool", "-x", "bash", "-c", "echo hi"));
}

// With captureLimit set to 10, eleven bytes on either stream fail the command and leave the output
// empty, while exactly 10 bytes pass; both GetCommandReader and ExecuteBash are checked against
// the limit.
TEST(EnvTest, OutputAboveTheCaptureLimitIsAnError) {
  const util::ScopedOverride guard(newCommand);
  newCommand = [](const std::string& name, const std::vector<std::string>& args) {
    process::Options options = DefaultCommand(name, args);
    options.captureLimit = 10;
    return options;
  };
  struct Case {
    const char* name;
    std::string script;
    std::string error;  // empty: none
    std::string out;
  };
  const Case cases[] = {
      {"standard output above the limit", "printf 12345678901",
       "exec: \"bash\": output above the limit of 10 bytes", ""},
      {"standard error above the limit", "printf 12345678901 >&2",
       "exec: \"bash\": output above the limit of 10 bytes", ""},
      {"at the limit", "printf 1234567890", "", "1234567890"},
  };
  auto env = FactoryEnvImpl{}.GetEnv();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [reader, err] = env->GetCommandReader("bash", {"-c", c.script});
    EXPECT_EQ(err == nullptr ? "" : errors::Text(err), c.error);
    EXPECT_EQ(ReadWhole(reader.get()), c.out);
    auto [out, bashErr] = env->ExecuteBash(c.script);
    EXPECT_EQ(bashErr == nullptr ? "" : errors::Text(bashErr), c.error);
    EXPECT_EQ(out, c.out);
  }
}

TEST(EnvTest, GetDirectoryFileCount) {
  // x gets a folder, a file and a hidden file (3 entries); a/docs gets two subfolders and c/docs
  // stays empty, so that the %s substitution from the lists has folders to count.
  testkit::TempDir tmp;
  const std::string x = tmp.path() + "/x";
  fs::create_directories(x + "/folder");
  std::ofstream(x + "/file") << "1";
  std::ofstream(x + "/.hidden") << "2";
  fs::create_directories(tmp.path() + "/a/docs/one");
  fs::create_directories(tmp.path() + "/a/docs/two");
  fs::create_directories(tmp.path() + "/c/docs");

  struct Case {
    const char* name;
    std::string path;
    std::vector<std::vector<std::string>> lists;
    std::string out;
  };
  const std::string home = tmp.path() + "/%s/docs";
  // Each list supplies one value per output line, taken by index. The first list sets the number
  // of lines, so the extra "z" in a longer later list is ignored and an empty first list prints
  // nothing. A missing folder and a plain file count 0 instead of failing.
  const Case cases[] = {
      {"one folder, hidden entries counted", x, {}, x + " 3\n"},
      {"missing folder counts 0", tmp.path() + "/missing", {}, tmp.path() + "/missing 0\n"},
      {"a file counts 0", x + "/file", {}, x + "/file 0\n"},
      {"one list", home, {{"a", "b"}}, tmp.path() + "/a/docs a 2\n" + tmp.path() + "/b/docs b 0\n"},
      {"two lists, the second longer",
       tmp.path() + "/%s/%s",
       {{"a", "c"}, {"docs", "docs", "z"}},
       tmp.path() + "/a/docs a docs 2\n" + tmp.path() + "/c/docs c docs 0\n"},
      {"empty first list", home, {{}}, ""},
  };
  auto env = FactoryEnvImpl{}.GetEnv();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [reader, err] = env->GetDirectoryFileCount(c.path, c.lists);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(ReadWhole(reader.get()), c.out);
  }

  // A later list shorter than the first is an error, and no output comes with it.
  auto [reader, err] = env->GetDirectoryFileCount(home, {{"a", "b"}, {"only-one"}});
  EXPECT_EQ(errors::Text(err), "list 2 holds 1 values, fewer than the 2 of the first list");
  EXPECT_EQ(ReadWhole(reader.get()), "");
}

TEST(EnvTest, FormatValues) {
  struct Case {
    const char* name;
    std::string format;
    std::vector<std::string> values;
    std::string want;
  };
  // A verb other than %s or %v keeps its letter and shows the value as "string=a"; a lone "%" at
  // the end prints "%!(NOVERB)".
  const Case cases[] = {
      {"values in order", "/h/%s/%v", {"a", "b"}, "/h/a/b"},
      {"percent sign", "100%%/%s", {"a"}, "100%/a"},
      {"missing value", "/h/%s/%s", {"a"}, "/h/a/%!s(MISSING)"},
      {"extra values", "/h/%s", {"a", "b", "c"}, "/h/a%!(EXTRA string=b, string=c)"},
      {"another verb", "/h/%d", {"a"}, "/h/%!d(string=a)"},
      {"lone percent at the end", "/h/%", {}, "/h/%!(NOVERB)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatValues(c.format, c.values), c.want);
  }
}

std::string WorkingDirectory() { return fs::current_path().string(); }

// Sets PATH (or unsets it for nullopt) for the life of the guard.
class ScopedPath {
 public:
  // The current PATH, or its absence, is saved before the new value is applied, so the destructor
  // restores exactly the earlier state, including leaving PATH unset.
  explicit ScopedPath(const std::optional<std::string>& value) {
    if (const char* old = std::getenv("PATH")) {  // NOLINT(concurrency-mt-unsafe): tests run alone
      saved_ = old;
    }
    Set(value);
  }
  // Copying is deleted so that two guards never restore the same saved value.
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;
  ~ScopedPath() { Set(saved_); }

 private:
  static void Set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv("PATH", value->c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    } else {
      ::unsetenv("PATH");  // NOLINT(concurrency-mt-unsafe)
    }
  }
  // Empty when PATH was unset at construction; the destructor then unsets it again.
  std::optional<std::string> saved_;
};

// The folder of the running test program.
std::string ThisProgramDir() { return fs::read_symlink("/proc/self/exe").parent_path().string(); }

TEST(EnvTest, ExeDirOf) {
  const std::string cwd = WorkingDirectory();
  testkit::TempDir tmp;
  const std::string agent = tmp.MakeDir("agent");
  tmp.Script("agent/ferncastle", "#!/bin/sh\n");
  // A non-executable file in plain, a folder named ferncastle in folder, and a missing none folder
  // are the three kinds of search-path entry that must be passed over.
  tmp.Write("plain/ferncastle", "not executable\n");
  tmp.MakeDir("folder/ferncastle");
  tmp.Script("later/ferncastle", "#!/bin/sh\n");
  const std::string skipped = tmp.Path("plain") + ":" + tmp.Path("folder") + ":" + tmp.Path("none");
  struct Case {
    const char* name;
    std::string arg0;
    std::optional<std::string> pathVar;
    std::string want;
  };
  // Paths holding "/" are cleaned (doubled slashes, "." and ".." resolved) before the last element
  // is dropped, so "bin/tools/.." becomes "bin", whose folder is the working folder. A bare name
  // not found on PATH, and an empty argument, fall back to the running program's folder.
  const Case cases[] = {
      {"started through the search path", "ferncastle", agent + ":" + tmp.Path("later"), agent},
      {"the first entry holding an executable file", "ferncastle",
       skipped + ":" + tmp.Path("later") + ":" + agent, tmp.Path("later")},
      {"not on the search path: the running program", "ferncastle", skipped, ThisProgramDir()},
      {"no search path: the system's default one", "ferncastle", std::nullopt, ThisProgramDir()},
      {"absolute path", "/opt/agent//bin/./ferncastle", agent, "/opt/agent/bin"},
      {"root folder", "/ferncastle", agent, "/"},
      {"relative path", "./bin/../tools/ferncastle", agent, path::Join(cwd, "tools")},
      {"cleaned before the last element goes", "bin/tools/..", agent, cwd},
      {"empty argument: the running program", "", agent, ThisProgramDir()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedPath path(c.pathVar);
    // A second argument is passed to show that only the first one is used.
    auto [dir, err] = ExeDirOf({c.arg0, "other"});
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(dir, c.want);
  }

  // An empty argument list is the failing case here; the coded exception wraps the reason as its
  // inner error.
  auto [none, err] = ExeDirOf({});
  EXPECT_EQ(none, "");
  EXPECT_EQ(exception::Code(err), "EnvUnableToGetExeDirectory");
  EXPECT_EQ(errors::Text(exception::As(err)->GetInnerError()), "the process has no argument list");
}

TEST(EnvTest, ProgramPathUsesTheSystemSearchPathWhenPathIsUnset) {
  // "sh" is in the default search path of every system.
  const ScopedPath unset(std::nullopt);
  const std::string sh = ProgramPath("sh");
  EXPECT_TRUE(sh.ends_with("/sh")) << sh;
  EXPECT_TRUE(fs::path(sh).is_absolute()) << sh;
}

// The test removes the working folder while inside it, so a relative argument cannot be resolved
// and fails with getwd's error, while a bare name and an absolute path still succeed.
TEST(EnvTest, ExeDirOfFailsWhenTheWorkingDirectoryIsGone) {
  const std::string saved = WorkingDirectory();
  {
    testkit::TempDir tmp;
    ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
    fs::remove(tmp.path());
    auto [dir, err] = ExeDirOf({"./ferncastle"});
    EXPECT_EQ(dir, "");
    EXPECT_EQ(exception::Code(err), "EnvUnableToGetExeDirectory");
    EXPECT_EQ(errors::Text(exception::As(err)->GetInnerError()),
              "getwd: no such file or directory");
    // A bare name never depends on the working folder.
    const ScopedPath nowhere(std::string("/nonexistent"));
    auto [bare, bareErr] = ExeDirOf({"ferncastle"});
    EXPECT_EQ(bareErr, nullptr);
    EXPECT_EQ(bare, ThisProgramDir());
    // The chdir back runs inside the block, so the process leaves the removed folder before any
    // later code runs.
    ASSERT_EQ(::chdir(saved.c_str()), 0);
  }
  // An absolute invocation path needs no working directory.
  auto [dir, err] = ExeDirOf({"/x/y"});
  EXPECT_EQ(dir, "/x");
  EXPECT_EQ(err, nullptr);
}

TEST(EnvTest, GetExeDirOfThisProgram) {
  auto [dir, err] = FactoryEnvImpl{}.GetEnv()->GetExeDir();
  ASSERT_EQ(err, nullptr);
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.front(), '/');
  // Passes only when the folder found holds a file named common_env_test, the name this test
  // program is expected to run under.
  EXPECT_TRUE(fs::exists(dir + "/common_env_test")) << dir;
}

TEST(EnvTest, GetFileReader) {
  testkit::TempDir tmp;
  const std::string path = tmp.path() + "/f.txt";
  std::ofstream(path) << "line one\nline two\n";
  auto env = FactoryEnvImpl{}.GetEnv();
  auto [reader, err] = env->GetFileReader(path);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(ReadWhole(reader.get()), "line one\nline two\n");
  // A second Close reports "file already closed" instead of succeeding; after that, a missing file
  // yields a null reader along with the open error's text.
  EXPECT_EQ(reader->Close(), nullptr);
  EXPECT_EQ(errors::Text(reader->Close()), "close: file already closed");

  auto [missing, missingErr] = env->GetFileReader(tmp.path() + "/none");
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(errors::Text(missingErr), "open " + tmp.path() + "/none: no such file or directory");
}

}  // namespace
}  // namespace ferncastle::env
