// Bytes as the output of a command, split by the line parser in each mode:
// lines and values come out, or the one "Index out of range" failure.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/exception/exception.h"
#include "common/io/io.h"
#include "common/procParser/parser_factory.h"
#include "fuzz/fuzz_check.h"

namespace ferncastle::fuzz {
namespace {

// The settings come from the first bytes: the mode, whether empty lines are
// skipped, the key position (-1 to 4) and a separator of up to three bytes.
struct Input {
  procParser::Config config;
  std::string_view text;
};

Input Split(std::string_view bytes) {
  Input in;
  constexpr procParser::Mode kModes[] = {procParser::ModeKeyValue, procParser::ModeTabular,
                                         procParser::ModeSeparator, 0};
  auto take = [&bytes]() -> unsigned {
    if (bytes.empty()) {
      return 0;
    }
    const auto c = static_cast<unsigned char>(bytes.front());
    bytes.remove_prefix(1);
    return c;
  };
  const unsigned settings = take();
  in.config.ParserMode = kModes[settings % 4];
  in.config.IgnoreNewLine = (settings & 4U) != 0;
  in.config.KeyField = static_cast<int>((settings >> 3U) % 6) - 1;
  const size_t separatorSize = std::min<size_t>(take() % 4, bytes.size());
  in.config.Separator = std::string(bytes.substr(0, separatorSize));
  bytes.remove_prefix(separatorSize);
  in.text = bytes;
  return in;
}

}  // namespace
}  // namespace ferncastle::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ferncastle;  // NOLINT(google-build-using-namespace): one entry point
  const fuzz::Input in =
      fuzz::Split(std::string_view(reinterpret_cast<const char*>(data), size));  // NOLINT
  io::StringReader reader{std::string(in.text)};
  auto [parsed, err] = procParser::ParserFactoryImpl{}.GetParser()->Parse(in.config, reader);
  if (err) {
    fuzz::Check(parsed.Lines.empty() && parsed.Map.empty(), "a failed parse returns no data");
    const bool known = exception::Code(err) == "Index out of range" || in.config.ParserMode == 0;
    fuzz::Check(known, "a parse fails only on the key position or an unknown mode",
                errors::Detailed(err));
    return 0;
  }
  size_t lineFeeds = 0;
  for (const char c : in.text) {
    lineFeeds += c == '\n' ? 1 : 0;
  }
  fuzz::Check(parsed.Lines.size() <= lineFeeds + 1, "no more lines than the input holds");
  size_t keyed = 0;
  for (const auto& line : parsed.Lines) {
    for (const auto& value : line.Values) {
      fuzz::Check(!value.empty(), "no empty value");
    }
    keyed += line.Values.empty() ? 0 : 1;
  }
  fuzz::Check(parsed.Map.size() <= keyed, "the index holds only lines with values");
  for (const auto& [key, line] : parsed.Map) {
    const auto at = static_cast<size_t>(in.config.KeyField);
    fuzz::Check(at < line.Values.size() && line.Values[at] == key,
                "a line is indexed under its key value", key);
  }
  return 0;
}
