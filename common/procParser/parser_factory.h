#pragma once

#include <memory>

#include "common/procParser/parser.h"

namespace ferncastle::procParser {

// Makes the default parser: the three mode handlers and the line scanner.
struct ParserFactoryImpl {
  [[nodiscard]] std::shared_ptr<Parser> GetParser() const;
};

}  // namespace ferncastle::procParser
