/*
 * Encodes and decodes standard base64 with the 64-character alphabet below. Encode maps each three
 * bytes to four characters and pads the tail. Decode reads four-character quanta through a
 * 256-entry reverse table, skips line ends, and reports the offset of the first bad byte.
 */
#include "common/base64/base64.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace ferncastle::base64 {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xff;

// Every byte maps to kInvalid except the 64 alphabet characters, which map to their index; '='
// stays invalid and is handled separately by Decode.
constexpr std::array<uint8_t, 256> makeTable() {
  std::array<uint8_t, 256> table{};
  for (auto& v : table) {
    v = kInvalid;
  }
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
  }
  return table;
}

constexpr std::array<uint8_t, 256> kTable = makeTable();

bool isLineEnd(char c) { return c == '\r' || c == '\n'; }

errors::Error corrupt(size_t at) {
  return errors::New(fmt::format("illegal base64 data at input byte {}", at));
}

}  // namespace

std::string Encode(std::string_view data) {
  std::string out;
  // Each started group of three bytes yields four characters: for 4 bytes, (4+2)/3*4 = 8 are
  // reserved.
  out.reserve((data.size() + 2) / 3 * 4);
  auto byte = [&](size_t k) { return uint32_t{static_cast<unsigned char>(data[k])}; };
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes form 24 bits, read out from the top as four 6-bit indexes.
    const uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += kAlphabet[n & 63];
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    // A tail of one or two bytes is zero-filled. For "f" (0x66) the indexes are 25 and 32, giving
    // "Zg=="; a tail of two bytes gives three characters and one '='.
    const uint32_t n = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += rest == 2 ? kAlphabet[n >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

errors::Result<std::string> Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  size_t pos = 0;
  const size_t n = text.size();
  auto skipLineEnds = [&] {
    while (pos < n && isLineEnd(text[pos])) {
      ++pos;
    }
  };
  for (;;) {
    // One quantum: four characters, or fewer ending in padding.
    std::array<uint8_t, 4> sextets{};
    size_t have = 0;
    // Set at the quantum's first character, so an input that ends mid-quantum reports where that
    // quantum began.
    size_t quantumStart = n;
    bool padded = false;
    while (have < 4) {
      skipLineEnds();
      if (pos == n) {
        if (have == 0) {
          return {std::move(out), nullptr};
        }
        return {"", corrupt(quantumStart)};  // padding missing
      }
      if (have == 0) {
        quantumStart = pos;
      }
      const char c = text[pos++];
      const uint8_t value = kTable[static_cast<unsigned char>(c)];
      if (value != kInvalid) {
        sextets[have++] = value;
        continue;
      }
      // '=' can only end a quantum that already holds two characters; any other invalid character
      // fails at its own offset.
      if (c != '=' || have < 2) {
        return {"", corrupt(pos - 1)};
      }
      // After two characters a second '=' must follow, with line ends allowed between; after three
      // characters the single '=' suffices.
      if (have == 2) {
        // "==" is needed; the first is taken.
        skipLineEnds();
        if (pos == n) {
          return {"", corrupt(n)};
        }
        if (text[pos] != '=') {
          return {"", corrupt(pos)};
        }
        ++pos;
      }
      padded = true;
      break;
    }
    const uint32_t bits = uint32_t{sextets[0]} << 18 | uint32_t{sextets[1]} << 12 |
                          uint32_t{sextets[2]} << 6 | uint32_t{sextets[3]};
    // Two characters give one byte, three give two and four give three. Bits of the last character
    // beyond those bytes are dropped, so "YR==" gives (24<<2)|(17>>4) = 97, i.e. "a".
    out.push_back(static_cast<char>(bits >> 16));
    if (have >= 3) {
      out.push_back(static_cast<char>(bits >> 8 & 0xff));
    }
    if (have == 4) {
      out.push_back(static_cast<char>(bits & 0xff));
    }
    if (padded) {
      // Only line ends may follow the padding.
      skipLineEnds();
      if (pos < n) {
        return {"", corrupt(pos)};
      }
      return {std::move(out), nullptr};
    }
  }
}

}  // namespace ferncastle::base64
