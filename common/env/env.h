#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/errors/errors.h"
#include "common/io/io.h"
#include "common/process/process.h"

namespace ferncastle::env {

// A command, not yet started: the program (looked up on the search path when
// its name holds no "/") and its arguments, without a deadline.
process::Options DefaultCommand(const std::string& name, const std::vector<std::string>& args);

// Creates every command this package runs. Replace it only before any command runs.
inline std::function<process::Options(const std::string& name,
                                      const std::vector<std::string>& args)>
    newCommand = DefaultCommand;

// A small facade over the operating system for code that runs commands or
// reads files. Command output is captured whole in memory.
class Env {
 public:
  virtual ~Env() = default;

  // Runs bash -c commandLine; the output trimmed of white space.
  virtual errors::Result<std::string> ExecuteBash(const std::string& commandLine) = 0;
  // Runs the program; a reader over its standard output (never null).
  virtual errors::Result<std::unique_ptr<io::ReadCloser>> GetCommandReader(
      const std::string& name, const std::vector<std::string>& args) = 0;
  // One line "path [values ]count" per folder counted.
  virtual errors::Result<std::unique_ptr<io::ReadCloser>> GetDirectoryFileCount(
      const std::string& path, const std::vector<std::vector<std::string>>& lists) = 0;
  // The absolute folder of the program's invocation path.
  virtual errors::Result<std::string> GetExeDir() = 0;
  // The open file; null after an error.
  virtual errors::Result<std::unique_ptr<io::ReadCloser>> GetFileReader(
      const std::string& path) = 0;
  // GetCommandReader whose program is killed with its whole process group
  // once `deadline` has passed; it then counts as failed, whatever it printed.
  virtual errors::Result<std::unique_ptr<io::ReadCloser>> GetCommandReaderWithDeadline(
      std::chrono::nanoseconds deadline, const std::string& name,
      const std::vector<std::string>& args) = 0;
};

class envImpl final : public Env {
 public:
  errors::Result<std::string> ExecuteBash(const std::string& commandLine) override;
  errors::Result<std::unique_ptr<io::ReadCloser>> GetCommandReader(
      const std::string& name, const std::vector<std::string>& args) override;
  errors::Result<std::unique_ptr<io::ReadCloser>> GetDirectoryFileCount(
      const std::string& path, const std::vector<std::vector<std::string>>& lists) override;
  errors::Result<std::string> GetExeDir() override;
  errors::Result<std::unique_ptr<io::ReadCloser>> GetFileReader(const std::string& path) override;
  errors::Result<std::unique_ptr<io::ReadCloser>> GetCommandReaderWithDeadline(
      std::chrono::nanoseconds deadline, const std::string& name,
      const std::vector<std::string>& args) override;
};

struct FactoryEnvImpl {
  [[nodiscard]] std::shared_ptr<Env> GetEnv() const;
};

// The program exec ran for argument zero. A path with "/" is kept as given
// (a link to the program keeps naming the link's folder). A bare name is
// looked up on PATH as exec did (confstr(_CS_PATH) when PATH is unset): the
// first entry holding an executable regular file of that name. When none
// does, the running executable (/proc/self/exe); never a guess in the
// working folder. Empty only when even that cannot be read.
std::string ProgramPath(const std::string& arg0);

// The absolute folder of the program named by the first of `processArgs`
// (see ProgramPath), or the "EnvUnableToGetExeDirectory" exception.
errors::Result<std::string> ExeDirOf(const std::vector<std::string>& processArgs);

// The format with every "%s" (or "%v") replaced by the next value and "%%"
// by "%"; a missing value prints "%!s(MISSING)", values left over
// "%!(EXTRA string=v, ...)".
std::string FormatValues(const std::string& format, const std::vector<std::string>& values);

}  // namespace ferncastle::env
