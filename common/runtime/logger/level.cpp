/*
 * Decodes level and destination words from JSON text by trimming, upper-casing and matching each
 * constant's quoted value, with INFO or FILE as the fallback.
 */
#include "common/runtime/logger/level.h"

#include <array>

#include "common/unicode/unicode.h"

namespace ferncastle::logger {

LogLevel LevelFromJSON(std::string_view raw) {
  const std::string text = unicode::ToUpper(unicode::TrimSpace(raw));
  for (const LogLevel* level : {&kOFF, &kFATAL, &kERROR, &kWARN, &kINFO, &kDEBUG, &kTRACE}) {
    // The quotes stay in the text, so ( "Warn" ) becomes "WARN" and matches, while null or 5 match
    // nothing.
    if (text == level->value) {
      return *level;
    }
  }
  return kINFO;
}

Destination DestinationFromJSON(std::string_view raw) {
  const std::string text = unicode::ToUpper(unicode::TrimSpace(raw));
  for (const Destination* d : {&kFILE, &kSTDOUT, &kSTDERR, &kDISCARD}) {
    if (text == d->value) {
      return *d;
    }
  }
  return kFILE;
}

errors::Error LogLevel::UnmarshalJSON(std::string_view raw) {
  *this = LevelFromJSON(raw);
  return nullptr;
}

errors::Error Destination::UnmarshalJSON(std::string_view raw) {
  *this = DestinationFromJSON(raw);
  return nullptr;
}

}  // namespace ferncastle::logger
