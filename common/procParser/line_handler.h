#pragma once

#include <memory>
#include <string_view>

#include "common/procParser/parser.h"

namespace ferncastle::procParser {

// Splits one line into its values for one mode.
class modeHandler {
 public:
  virtual ~modeHandler() = default;
  virtual Line HandleLine(std::string_view line, const Config& config) = 0;
};

// Key-value text: split at ":", then every piece at " "; the values are all the words.
class ModeKeyValueHandler final : public modeHandler {
 public:
  Line HandleLine(std::string_view line, const Config& config) override;
};

// Blank-separated columns: runs of blanks act as one separator.
class ModeTabularHandler final : public modeHandler {
 public:
  Line HandleLine(std::string_view line, const Config& config) override;
};

// Fields split at the configured separator.
class ModeSeparatorHandler final : public modeHandler {
 public:
  Line HandleLine(std::string_view line, const Config& config) override;
};

// Gives the handler of a mode.
class modeHandlerFactory {
 public:
  virtual ~modeHandlerFactory() = default;
  // Null for a mode without a handler.
  virtual std::shared_ptr<modeHandler> GetModeHandler(Mode mode) = 0;
};

class modeHandlerFactoryImpl final : public modeHandlerFactory {
 public:
  std::shared_ptr<modeHandler> GetModeHandler(Mode mode) override;
};

}  // namespace ferncastle::procParser
