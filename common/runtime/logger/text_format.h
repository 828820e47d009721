#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/runtime/logger/caller.h"
#include "common/timeutil/time.h"

namespace ferncastle::logger {

// Appends `value` in decimal with leading zeros up to `width` digits; a
// negative width means no leading zeros.
void itoa(std::string& buffer, int64_t value, int width);

// One text line: "2024/03/05 09:07:02.004521 host service transaction
// dir/file:line: LEVEL message", ending in exactly one line feed.
std::string TextLine(const timeutil::Time& now, std::string_view hostName,
                     std::string_view serviceName, std::string_view transaction,
                     const Caller& caller, std::string_view levelName, std::string_view message);

}  // namespace ferncastle::logger
