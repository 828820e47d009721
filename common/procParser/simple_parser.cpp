/*
 * Drives one parse: takes the mode's handler and a line reader, then reads until "End of File",
 * recording each line in Lines and, by its key value, in Map.
 */
#include "common/procParser/simple_parser.h"

#include <fmt/format.h>

namespace ferncastle::procParser {

errors::Result<Data> simpleParser::Parse(const Config& config, io::Reader& reader) {
  const auto handler = dependencies.GetModeHandler(config.ParserMode);
  const auto lines = dependencies.GetReader(config, reader);
  Data data;
  for (;;) {
    auto [text, err] = lines->ReadLine();
    if (err) {
      if (errors::Text(err) == "End of File") {
        return {std::move(data), nullptr};
      }
      // Other read errors fail the parse and discard the lines gathered so far.
      return {Data{}, err};
    }
    if (config.IgnoreNewLine && text.empty()) {
      continue;
    }
    // Checked only when a line gets here, so empty or fully skipped input parses even in a mode
    // without a handler.
    if (handler == nullptr) {
      return {Data{}, errors::New(fmt::format(
                          "no line handler for parser mode {}: the modes are 10 (key-value), "
                          "20 (tabular) and 30 (separator)",
                          config.ParserMode))};
    }
    Line line = handler->HandleLine(text, config);
    if (!line.Values.empty()) {
      auto [key, keyErr] = getKeyValue(line.Values, config.KeyField);
      if (keyErr) {
        return {Data{}, keyErr};
      }
      data.Map.insert_or_assign(std::move(key), line);
    }
    data.Lines.push_back(std::move(line));
  }
}

}  // namespace ferncastle::procParser
