#pragma once

#include <string>
#include <string_view>

#include "common/errors/errors.h"

namespace ferncastle::logger {

// A severity. A higher order is more verbose; an empty name is "unset",
// which counts as INFO wherever the effective level is needed.
struct LogLevel {
  int order = 0;
  std::string name;   // six characters, as in text lines
  std::string value;  // the JSON text: the level word in double quotes

  [[nodiscard]] bool IsUnset() const { return name.empty(); }
  // An unset level is written as null, so the JSON stays valid.
  [[nodiscard]] std::string MarshalJSON() const { return value.empty() ? "null" : value; }
  // Never fails: an unknown word, a number or null gives INFO.
  errors::Error UnmarshalJSON(std::string_view raw);
  friend bool operator==(const LogLevel&, const LogLevel&) = default;
};

inline const LogLevel kOFF{0, "OFF   ", "\"OFF\""};
inline const LogLevel kFATAL{10, "FATAL ", "\"FATAL\""};
inline const LogLevel kERROR{20, "ERROR ", "\"ERROR\""};
inline const LogLevel kWARN{30, "WARN  ", "\"WARN\""};
inline const LogLevel kINFO{40, "INFO  ", "\"INFO\""};
inline const LogLevel kDEBUG{50, "DEBUG ", "\"DEBUG\""};
inline const LogLevel kTRACE{60, "TRACE ", "\"TRACE\""};

// Where lines go. Equal only when order and value are both equal.
struct Destination {
  int order = 0;
  std::string value;

  [[nodiscard]] std::string MarshalJSON() const { return value.empty() ? "null" : value; }
  // Never fails: anything but FILE, STDOUT, STDERR or DISCARD gives FILE.
  errors::Error UnmarshalJSON(std::string_view raw);
  friend bool operator==(const Destination&, const Destination&) = default;
};

inline const Destination kFILE{1, "\"FILE\""};
inline const Destination kMEMORY{2, "\"MEMORY\""};
inline const Destination kSTDOUT{2, "\"STDOUT\""};
inline const Destination kSTDERR{3, "\"STDERR\""};
inline const Destination kDISCARD{4, "\"DISCARD\""};

// The level of a JSON text, with the decoding rule above.
LogLevel LevelFromJSON(std::string_view raw);
Destination DestinationFromJSON(std::string_view raw);

}  // namespace ferncastle::logger
