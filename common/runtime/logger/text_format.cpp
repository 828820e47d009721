/*
 * Builds the text form of one log line. TextLine writes the UTC date and time fields through itoa,
 * which pads each number with zeros to a fixed width. It then appends host, service, transaction,
 * caller position, level and message.
 */
#include "common/runtime/logger/text_format.h"

namespace ferncastle::logger {

void itoa(std::string& buffer, int64_t value, int width) {
  // Digits are produced from the right; 20 places hold any int64 and its sign.
  char scratch[20];
  size_t pos = sizeof scratch;
  const bool negative = value < 0;
  // Negating in unsigned arithmetic gives the magnitude even for INT64_MIN, whose signed negation
  // would overflow.
  uint64_t rest = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  int digits = 0;
  // The loop places every digit but the last. For value 7 and width 4 it writes 7, then two zeros,
  // and the final step below adds a third zero, giving 0007. A width of 1 or -1 adds no padding.
  while (rest >= 10 || (width > 1 && digits + 1 < width)) {
    // One place is always kept free so the final digit after the loop fits in the buffer.
    if (pos <= 1) {
      break;
    }
    scratch[--pos] = static_cast<char>('0' + rest % 10);
    rest /= 10;
    ++digits;
  }
  scratch[--pos] = static_cast<char>('0' + rest);
  if (negative && pos > 0) {
    scratch[--pos] = '-';
  }
  buffer.append(scratch + pos, sizeof scratch - pos);
}

std::string TextLine(const timeutil::Time& now, std::string_view hostName,
                     std::string_view serviceName, std::string_view transaction,
                     const Caller& caller, std::string_view levelName, std::string_view message) {
  std::string line;
  line.reserve(96 + hostName.size() + serviceName.size() + transaction.size() + caller.file.size() +
               message.size());
  const timeutil::Civil c = now.UTC().Fields();
  itoa(line, c.year, 4);
  line.push_back('/');
  itoa(line, c.month, 2);
  line.push_back('/');
  itoa(line, c.day, 2);
  line.push_back(' ');
  itoa(line, c.hour, 2);
  line.push_back(':');
  itoa(line, c.minute, 2);
  line.push_back(':');
  itoa(line, c.second, 2);
  line.push_back('.');
  // Nanoseconds are cut to microseconds and padded to six digits, so 4521000 ns gives 004521.
  itoa(line, c.nanosecond / 1000, 6);
  line.push_back(' ');
  line.append(hostName);
  line.push_back(' ');
  line.append(serviceName);
  line.push_back(' ');
  line.append(transaction);
  line.push_back(' ');
  if (caller.known) {
    line.append(ShortFile(caller.file));
    line.push_back(':');
    // Width -1 prints the line number with no leading zeros.
    itoa(line, caller.line, -1);
  } else {
    line.append("????:0");
  }
  line.append(": ");
  line.append(levelName);
  line.push_back(' ');
  line.append(message);
  // A line feed is added only when the message lacks one at its end, so an empty message still
  // ends the line.
  if (message.empty() || message.back() != '\n') {
    line.push_back('\n');
  }
  return line;
}

}  // namespace ferncastle::logger
