#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace ferncastle::e2e {

// The plugin binary under test.
std::string Binary();
// The repository's source directory.
std::string SourceDir();

// The shared temporary folder of the test kit.
using TempDir = testkit::TempDir;

// What the plugin's standard output is connected to.
enum class Output {
  kPipe,        // read by the harness
  kClosedPipe,  // a pipe whose reading end is already closed: the broker went away
  kClosed,      // no descriptor 1 at all
};

struct RunOptions {
  // The arguments after the program path.
  std::vector<std::string> args;
  // Written to standard input, which is then closed.
  std::string input;
  // When not 0: the input goes out this many bytes at a time, `inputPause`
  // apart, as a slow broker would send it.
  size_t inputChunk = 0;
  std::chrono::milliseconds inputPause{0};
  // Keep standard input open after the input until the program ends: a
  // broker that stalls.
  bool holdInput = false;
  Output output = Output::kPipe;
  // Set or replace these variables of the inherited environment ("NAME" => value).
  std::map<std::string, std::string> env;
  // Folder put first on PATH (fake tools).
  std::string pathPrefix;
  // Working directory; the harness's own when empty.
  std::string workDir;
  // When set: the program runs in a private mount namespace with this folder
  // bind-mounted over /opt (needs root).
  std::string optDir;
  // The program path to start and pass as argument zero; Binary() when empty.
  std::string program;
  // The run is killed after this long (a generous bound, never a measurement).
  std::chrono::seconds timeout{60};
  // The process state the program inherits, put in place just before it
  // starts: signals ignored, signals blocked, descriptors closed, the umask
  // (octal text; unchanged when empty).
  std::vector<int> ignoreSignals;
  std::vector<int> blockSignals;
  std::vector<int> closeDescriptors;
  std::string umask;
  // Programs (with their arguments) put before the plugin's path, each
  // starting the next: `prlimit --nofile=5`, for instance.
  std::vector<std::string> launcher;
  // Called on a thread of its own with the process id of the run once it
  // has started; the run is collected meanwhile, and RunPlugin returns once
  // both have ended.
  std::function<void(pid_t)> whileRunning;
};

struct RunResult {
  bool exited = false;
  int exitStatus = -1;
  int signal = 0;
  bool timedOut = false;
  std::string out;
  std::string err;
  // Bytes of the input the program left unread in its standard input.
  size_t inputLeft = 0;
};

// Below `dir`: opt/ with the platform version file (1.0.689.0) and agent/
// holding an executable copy of the plugin. Returns the agent folder.
std::string MakeAgent(const TempDir& dir);

// The version record the tool of MakeToolAgent prints.
extern const char* const kToolRecord;
// MakeAgent, with bin/ (for tools put first on PATH), one probe
// agent/bin/tool printing kToolRecord, and agent/lib/data.txt.
std::string MakeToolAgent(const TempDir& dir);

// How the broker runs the plugin copy in `agent` for one request: the
// configuration and the log file "ferncastle.log" of `folder` as arguments,
// the request on standard input, `folder`/opt as /opt and `folder` as the
// working folder.
RunOptions AgentRun(const std::string& agent, const std::string& folder, const std::string& config,
                    const std::string& request);

// What follows the head of a response; empty when the head has no end.
std::string ResponseBody(const std::string& response);

// The standard base64 form of the bytes (vendor scripts in configurations).
std::string Base64(const std::string& in);

// Runs the program as the agent's broker does and collects what it wrote.
RunResult RunPlugin(const RunOptions& options);

// One text log line: the fields after the time stamp and host name.
struct LogLine {
  std::string service;
  std::string transaction;
  std::string location;  // "folder/file.cpp:line"
  std::string level;     // "ERROR", "INFO"
  std::string message;   // continuation lines included, without the final line feed
};

// Splits standard error into log lines; a line that does not start like a
// log line continues the one before. Text before the first log line is
// returned as a line with only `message` set.
std::vector<LogLine> ParseLog(const std::string& text);

// Every live process but this one whose command line (NULs read as blanks)
// `match` accepts, as "pid: command line". Zombies have an empty command line.
std::vector<std::string> LiveProcesses(const std::function<bool(const std::string&)>& match);

// The whole content of a file; empty text when it cannot be read.
std::string ReadText(const std::string& path);

// "path:line" of the one line of a repository source file holding `needle`;
// empty text when there is not exactly one such line.
std::string SourceLine(const std::string& path, const std::string& needle);

}  // namespace ferncastle::e2e
