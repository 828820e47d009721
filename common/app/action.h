#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/errors/errors.h"
#include "common/io/io.h"

namespace ferncastle::app {

// The default action: takes the positional arguments left after option parsing.
using Execute = std::function<errors::Error(const std::vector<std::string>& args)>;

// Builds the command-line application from the build metadata and runs it on
// `args` (argument zero is the program path). "Version" as the first argument
// writes the version record to `out` and closes it; otherwise `execute` runs
// with the positional arguments. Help, version and usage-error texts go to
// `out`. Returns the error of the command, of the default action or of parsing.
errors::Error Create(const Execute& execute, const std::vector<std::string>& args,
                     io::WriteCloser& out);

// The same over the process's argument list and standard output.
errors::Error Create(const Execute& execute);

}  // namespace ferncastle::app
