#pragma once

#include <functional>
#include <string>

#include "common/errors/errors.h"

namespace ferncastle::util {

// Records argument zero as the program entry received it, before anything
// asks for ProcessName or InvocationPath. Until then glibc's copy of argv[0]
// stands in (test programs have no entry of ours).
void SetArgumentZero(std::string arg0);

// The base name of argument zero, computed on first use and kept.
std::string ProcessNameDefault();
// The directory part of argument zero ("." without one), computed on first use and kept.
std::string InvocationPathDefault();
// Asks the operating system for the host name.
errors::Result<std::string> HostnameLookupDefault();

// The program's name: the default logger and service name.
inline std::function<std::string()> ProcessName = ProcessNameDefault;
// The directory the program was started from: where the default log file goes.
inline std::function<std::string()> InvocationPath = InvocationPathDefault;
inline std::function<errors::Result<std::string>()> HostnameLookup = HostnameLookupDefault;

// The host name. The first successful lookup is kept for the life of the
// process; while lookups fail, `fallback` is returned and nothing is kept.
std::string Hostname(const std::string& fallback);

// Forgets the kept host name so a test can start from a known state.
void ForgetHostname();

}  // namespace ferncastle::util
