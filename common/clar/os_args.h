#pragma once

#include <string>
#include <vector>

#include "common/errors/errors.h"

namespace ferncastle::clar {

// The process's full argument list (argument zero is the program path), set
// once by the program entry before anything reads it.
void SetOsArgs(std::vector<std::string> args);
const std::vector<std::string>& OsArgs();

// The directory part of a path, cleaned: "." without one, "/" for the root.
std::string Dir(const std::string& path);
// The path with "." and ".." parts and doubled separators resolved lexically.
std::string Clean(const std::string& path);
// The path made absolute against the working directory, then cleaned.
errors::Result<std::string> Abs(const std::string& path);

}  // namespace ferncastle::clar
