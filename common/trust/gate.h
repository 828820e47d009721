#pragma once

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/trust/trust.h"

namespace ferncastle::trust {

// What may be started for a program the plugin was asked to run.
struct Admission {
  bool allowed = false;
  // The file to execute: the canonical path of a checked program, the path
  // as given when the checks are off.
  std::string file;
};

// The first bytes of a file (at most kScriptHeadSize), for its "#!" line;
// empty when it cannot be read. Tests replace it.
using HeadReader = std::function<std::string(const std::string& path)>;
std::string ReadHeadSystem(const std::string& path);

// The checks of one run, shared by every thread that starts a program or
// trusts a file: one Checker behind a lock, so each folder is looked at once,
// and one WARN per unsafe entry through `warn`.
class Gate {
 public:
  using Warn = std::function<void(const std::string& message)>;

  explicit Gate(FileInfo info = SystemFileInfo(), HeadReader head = ReadHeadSystem);

  // Where the WARN lines go. Until one is set they are held, and the first
  // one set gets them: the configuration file is judged before a request
  // (and its transaction) exists.
  void SetWarn(Warn warn);
  // Off, programs run unchecked (AllowUnsafeComponents); files the plugin
  // trusts are checked whatever this says.
  void SetCheckPrograms(bool on);

  // Whether the program at `path` may run, and by which file. A script whose
  // "#!" line names an interpreter is allowed only when the interpreter is
  // safe too (and its own, up to the kernel's four levels).
  Admission Admit(const std::string& path);

  // Whether a file the plugin has opened (the descriptor's fstat in
  // `opened`) may be trusted; when not, the first time its culprit is met,
  // WARN "<what> <path> is not safe (<culprit>: <reason>): <consequence>".
  bool TrustOpened(const std::string& what, const std::string& path, const struct stat& opened,
                   const std::string& consequence);

 private:
  void warnOnce(const Verdict& verdict, const std::string& message);

  std::mutex mutex_;
  Checker checker_;
  HeadReader head_;
  Warn warn_;
  std::vector<std::string> held_;
  bool checkPrograms_ = true;
};

// The run's gate: the one the program's start installed, or a gate with the
// checks on.
std::shared_ptr<Gate> InstalledGate();
void InstallGate(std::shared_ptr<Gate> gate);

}  // namespace ferncastle::trust
