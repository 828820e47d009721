/*
 * Declares simpleParser, which holds two factories in ParserDependencies and asks them, on each
 * Parse, for the handler of the configured mode and a line reader over the input. Replacing either
 * factory changes how lines are split or read without touching the parse loop.
 */
#pragma once

#include <memory>

#include "common/procParser/line_handler.h"
#include "common/procParser/parser.h"
#include "common/procParser/proc_reader.h"

namespace ferncastle::procParser {

// The replaceable parts of a parser: it passes each request on to its factory.
struct ParserDependencies {
  std::shared_ptr<modeHandlerFactory> handlerFactory;
  std::shared_ptr<procReaderFactory> readerFactory;

  [[nodiscard]] std::shared_ptr<modeHandler> GetModeHandler(Mode mode) const {
    return handlerFactory->GetModeHandler(mode);
  }
  [[nodiscard]] std::unique_ptr<procReader> GetReader(const Config& config,
                                                      io::Reader& reader) const {
    return readerFactory->GetReader(config, reader);
  }
};

class simpleParser final : public Parser {
 public:
  explicit simpleParser(ParserDependencies deps) : dependencies(std::move(deps)) {}

  errors::Result<Data> Parse(const Config& config, io::Reader& reader) override;

 private:
  ParserDependencies dependencies;
};

}  // namespace ferncastle::procParser
