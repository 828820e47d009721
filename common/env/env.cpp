/*
 * Runs outside commands and hands back what they print, counts folder entries, and finds the
 * program's own path and folder. Every command passes through run, which captures both streams,
 * adds an optional deadline and refuses NUL bytes before anything starts. commandReader then
 * settles the result in this order: time-out, output above the limit, standard output, standard
 * error, and last the run's own error. ExecuteBash follows the same order without the time-out.
 * ProgramPath searches PATH for a bare name and falls back to /proc/self/exe, and ExeDirOf builds
 * on it.
 */
#include "common/env/env.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include "common/exception/exception.h"
#include "common/io/file.h"
#include "common/path/path.h"
#include "common/unicode/unicode.h"

namespace ferncastle::env {
namespace {

// Runs a command made by newCommand with both streams captured.
process::Result run(const std::string& name, const std::vector<std::string>& args,
                    std::optional<std::chrono::nanoseconds> deadline) {
  process::Options options = newCommand(name, args);
  options.out = process::Stream::kCapture;
  options.err = process::Stream::kCapture;
  // Without a deadline the field keeps whatever newCommand set.
  if (deadline) {
    options.deadline = deadline;
  }
  // A program receives its arguments as C strings: a NUL byte would cut one short.
  for (size_t i = 0; i < options.args.size(); ++i) {
    // Arguments are counted from 1 in the message: in {"-c", "a\0b"} the NUL sits in argument 2.
    if (options.args[i].find('\0') != std::string::npos) {
      process::Result refused;
      refused.startError = errors::New(
          fmt::format("exec: \"{}\": argument {} holds a NUL byte, which a program cannot receive",
                      options.program, i + 1));
      return refused;
    }
  }
  if (options.program.find('\0') != std::string::npos) {
    process::Result refused;
    refused.startError = errors::New("exec: the program name holds a NUL byte");
    return refused;
  }
  return process::Run(options);
}

// Output above the capture limit is an error: what was kept is not what the
// command printed.
errors::Error outputAboveLimit(const std::string& name, const process::Result& result) {
  return errors::New(
      fmt::format("exec: \"{}\": output above the limit of {} bytes", name, result.captureLimit));
}

std::string durationText(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // Whole seconds print as seconds and anything else in milliseconds: 30 s gives "30s" and 2.5 s
  // gives "2500ms", while anything below a millisecond truncates to "0s".
  return ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms);
}

errors::Result<std::unique_ptr<io::ReadCloser>> commandReader(
    const std::string& name, const std::vector<std::string>& args,
    std::optional<std::chrono::nanoseconds> deadline) {
  process::Result result = run(name, args, deadline);
  // Checked before the streams, so a killed command's partial output is never returned.
  if (result.timedOut) {
    return {std::make_unique<io::StringReader>(""),
            errors::New(fmt::format("exec: \"{}\": did not end within {} and was killed", name,
                                    durationText(*deadline)))};
  }
  if (result.truncated) {
    return {std::make_unique<io::StringReader>(""), outputAboveLimit(name, result)};
  }
  // Standard output wins outright: what the command wrote to standard error and how it exited are
  // then ignored.
  if (!result.out.empty()) {
    return {std::make_unique<io::StringReader>(std::move(result.out)), nullptr};
  }
  if (!result.err.empty()) {
    // The error text is standard error verbatim; each failure here still returns an empty reader,
    // never a null one.
    return {std::make_unique<io::StringReader>(""), errors::New(std::move(result.err))};
  }
  // Neither stream printed anything, so the result is whatever result.Error() reports.
  return {std::make_unique<io::StringReader>(""), result.Error()};
}

// The entries of a folder, "." and ".." aside; 0 when it cannot be listed.
int64_t countEntries(const std::string& path) {
  // A folder that cannot be opened counts 0, and so does one whose listing fails partway.
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    return 0;
  }
  int64_t count = 0;
  for (;;) {
    // readdir returns null both at the end and on failure; errno, cleared before each call, tells
    // the two apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) {
        count = 0;
      }
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      ++count;
    }
  }
  ::closedir(dir);
  return count;
}

// The process's argument list, as the kernel keeps it.
std::vector<std::string> processArguments() {
  auto [text, err] = io::ReadFile("/proc/self/cmdline");
  std::vector<std::string> args;
  if (err) {
    // An unreadable file gives an empty list, which ExeDirOf turns into an error.
    return args;
  }
  size_t start = 0;
  // The kernel ends each argument with a NUL, so "a\0\0b\0" splits into "a", "" and "b", with no
  // empty entry after the last NUL.
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    args.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace

process::Options DefaultCommand(const std::string& name, const std::vector<std::string>& args) {
  process::Options options;
  options.program = name;
  options.args = args;
  return options;
}

errors::Result<std::string> envImpl::ExecuteBash(const std::string& commandLine) {
  // Runs bash -c with no deadline, so there is no time-out branch below.
  process::Result result = run("bash", {"-c", commandLine}, std::nullopt);
  if (result.truncated) {
    return {"", outputAboveLimit("bash", result)};
  }
  if (!result.out.empty()) {
    // Trimmed of surrounding white space, so "abc\n" gives "abc".
    return {std::string(unicode::TrimSpace(result.out)), nullptr};
  }
  if (!result.err.empty()) {
    return {"", errors::New(std::move(result.err))};
  }
  return {"", result.Error()};
}

errors::Result<std::unique_ptr<io::ReadCloser>> envImpl::GetCommandReader(
    const std::string& name, const std::vector<std::string>& args) {
  return commandReader(name, args, std::nullopt);
}

errors::Result<std::unique_ptr<io::ReadCloser>> envImpl::GetCommandReaderWithDeadline(
    std::chrono::nanoseconds deadline, const std::string& name,
    const std::vector<std::string>& args) {
  return commandReader(name, args, deadline);
}

errors::Result<std::unique_ptr<io::ReadCloser>> envImpl::GetDirectoryFileCount(
    const std::string& path, const std::vector<std::vector<std::string>>& lists) {
  // With no lists, the result is one line for the path itself: "path count\n".
  if (lists.empty()) {
    return {std::make_unique<io::StringReader>(fmt::format("{} {}\n", path, countEntries(path))),
            nullptr};
  }
  // The first list fixes the row count, so extra values in longer later lists are ignored and
  // shorter lists fail: {{"a","b"},{"x"}} gives "list 2 holds 1 values, fewer than the 2 of the
  // first list".
  const size_t rows = lists.front().size();
  for (size_t l = 1; l < lists.size(); ++l) {
    if (lists[l].size() < rows) {
      return {
          std::make_unique<io::StringReader>(""),
          errors::New(fmt::format("list {} holds {} values, fewer than the {} of the first list",
                                  l + 1, lists[l].size(), rows))};
    }
  }
  std::string out;
  // Row i takes the i-th value of each list in list order: path "/home/%s/%s" with {{"u1"},{"d1"}}
  // gives "/home/u1/d1 u1 d1 N", where N is that folder's entry count.
  for (size_t i = 0; i < rows; ++i) {
    std::vector<std::string> values;
    values.reserve(lists.size());
    for (const auto& list : lists) {
      values.push_back(list[i]);
    }
    const std::string folder = FormatValues(path, values);
    out += folder + " ";
    for (const auto& value : values) {
      out += value + " ";
    }
    out += fmt::format("{}\n", countEntries(folder));
  }
  return {std::make_unique<io::StringReader>(std::move(out)), nullptr};
}

// Uses the kernel's copy of the arguments, not OsArgs.
errors::Result<std::string> envImpl::GetExeDir() { return ExeDirOf(processArguments()); }

errors::Result<std::unique_ptr<io::ReadCloser>> envImpl::GetFileReader(const std::string& path) {
  auto [file, err] = io::File::Open(path, O_RDONLY);
  if (err) {
    // Unlike the command readers, a failed open returns a null reader.
    return {nullptr, err};
  }
  // Its read and close failures name no file.
  return {std::make_unique<io::File>(file.Release()), nullptr};
}

std::shared_ptr<Env> FactoryEnvImpl::GetEnv() const { return std::make_shared<envImpl>(); }

std::string ProgramPath(const std::string& arg0) {
  // Any slash means a path, relative or absolute, which is taken as given without a search, as
  // exec does.
  if (arg0.find('/') != std::string::npos) {
    return arg0;
  }
  // An empty name skips the search and falls through to the running program.
  if (!arg0.empty()) {
    std::string dirs;
    if (const char* pathEnv = std::getenv("PATH")) {  // NOLINT(concurrency-mt-unsafe): read only
      dirs = pathEnv;
    } else {
      // When PATH is unset, the system default search path is used; the first call gives its size
      // including the terminating NUL.
      dirs.resize(::confstr(_CS_PATH, nullptr, 0));
      if (!dirs.empty()) {
        (void)::confstr(_CS_PATH, dirs.data(), dirs.size());
        dirs.pop_back();  // the terminating NUL
      }
    }
    size_t start = 0;
    for (;;) {
      const size_t end = dirs.find(':', start);
      const std::string dir =
          dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
      // An empty entry is the working folder, for exec as for us.
      std::string candidate = (dir.empty() ? "." : dir) + "/" + arg0;
      struct stat st {};
      // A candidate counts only if it is a regular file executable for the effective user, so a
      // folder with the same name is passed over.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) {
        return candidate;
      }
      if (end == std::string::npos) {
        break;
      }
      start = end + 1;
    }
  }
  char buffer[PATH_MAX];
  // readlink adds no NUL, hence the explicit length; a failure gives empty text.
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

errors::Result<std::string> ExeDirOf(const std::vector<std::string>& processArgs) {
  if (processArgs.empty()) {
    return {"", exception::New("EnvUnableToGetExeDirectory",
                               errors::New("the process has no argument list"))};
  }
  // Cleaned first: the last element of "bin/tools/.." is "..", not "tools".
  auto [dir, err] = path::Abs(path::Dir(path::Clean(ProgramPath(processArgs.front()))));
  if (err) {
    return {"", exception::New("EnvUnableToGetExeDirectory", err)};
  }
  return {std::move(dir), nullptr};
}

// Fills each %-verb from values in order: %% gives "%", %s and %v give the value itself, and any
// other verb gives the value marked with that verb; a trailing lone % gives "%!(NOVERB)" and ends
// the scan.
std::string FormatValues(const std::string& format, const std::vector<std::string>& values) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out.push_back(format[i]);
      continue;
    }
    if (i + 1 == format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = format[++i];
    if (verb == '%') {
      out.push_back('%');
    } else if (next == values.size()) {
      // For example, ("/a/%s/%d", {"x"}) gives "/a/x/%!d(MISSING)".
      out += fmt::format("%!{}(MISSING)", verb);
    } else if (verb == 's' || verb == 'v') {
      out += values[next++];
    } else {
      out += fmt::format("%!{}(string={})", verb, values[next++]);
    }
  }
  // Unused values are appended: ("/a/%s", {"x","y"}) gives "/a/x%!(EXTRA string=y)".
  if (next < values.size()) {
    out += "%!(EXTRA ";
    for (size_t v = next; v < values.size(); ++v) {
      out += (v == next ? "string=" : ", string=") + values[v];
    }
    out += ")";
  }
  return out;
}

}  // namespace ferncastle::env
