/*
 * Implements the per-mode line splitters on top of splitLines, plus the factory that picks a
 * splitter by mode.
 */
#include "common/procParser/line_handler.h"

namespace ferncastle::procParser {

Line ModeKeyValueHandler::HandleLine(std::string_view line, const Config& /*config*/) {
  Line out;
  // The line is split at colons first, then each piece at blanks, so "Name: a b" gives Name, a, b.
  for (const auto& piece : splitLines(line, ":")) {
    for (auto& word : splitLines(piece, " ")) {
      out.Values.push_back(std::move(word));
    }
  }
  return out;
}

Line ModeTabularHandler::HandleLine(std::string_view line, const Config& /*config*/) {
  return Line{splitLines(line, " ")};
}

Line ModeSeparatorHandler::HandleLine(std::string_view line, const Config& config) {
  return Line{splitLines(line, config.Separator)};
}

std::shared_ptr<modeHandler> modeHandlerFactoryImpl::GetModeHandler(Mode mode) {
  switch (mode) {
    case ModeKeyValue:
      return std::make_shared<ModeKeyValueHandler>();
    case ModeTabular:
      return std::make_shared<ModeTabularHandler>();
    case ModeSeparator:
      return std::make_shared<ModeSeparatorHandler>();
    // Any mode value not listed here gets null.
    default:
      return nullptr;
  }
}

}  // namespace ferncastle::procParser
