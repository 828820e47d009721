/*
 * Builds the default parser: a simpleParser given the standard mode-handler factory and the
 * line-scanning reader factory.
 */
#include "common/procParser/parser_factory.h"

#include "common/procParser/simple_parser.h"

namespace ferncastle::procParser {

std::shared_ptr<Parser> ParserFactoryImpl::GetParser() const {
  return std::make_shared<simpleParser>(ParserDependencies{
      std::make_shared<modeHandlerFactoryImpl>(), std::make_shared<procReaderFactoryImpl>()});
}

}  // namespace ferncastle::procParser
