/*
 * Keeps the argument list in one function-local static made on first use; SetOsArgs replaces it
 * whole.
 */
#include "common/clar/os_args.h"

namespace ferncastle::clar {
namespace {

std::vector<std::string>& Storage() {
  static std::vector<std::string> args;
  return args;
}

}  // namespace

void SetOsArgs(std::vector<std::string> args) { Storage() = std::move(args); }
const std::vector<std::string>& OsArgs() { return Storage(); }

}  // namespace ferncastle::clar
