#pragma once

#include <string>
#include <vector>

namespace ferncastle::clar {

// The process's full argument list (argument zero is the program path), set
// once by the program entry before anything reads it.
void SetOsArgs(std::vector<std::string> args);
const std::vector<std::string>& OsArgs();

}  // namespace ferncastle::clar
