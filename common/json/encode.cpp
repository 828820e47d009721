/*
 * Produces JSON text: string escaping, shortest round-trip number formatting and an Encoder that
 * appends to one buffer as callers announce values. Callers open a container with BeginObject or
 * BeginArray, call Key before each member or Element before each element, write the value, and
 * close with EndObject or EndArray; counts_ holds one member count per open container and drives
 * the commas and indentation. Any writes a dynamic value through these same calls. A NaN, an
 * infinity or binary data records an error through Fail and writes null, so the text stays well
 * formed; Finish moves the buffer out.
 */
#include "common/json/encode.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "common/unicode/unicode.h"

namespace ferncastle::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendEscape(std::string& out, char32_t code) {
  out += "\\u";
  out.push_back(kHex[(code >> 12u) & 0xFu]);
  out.push_back(kHex[(code >> 8u) & 0xFu]);
  out.push_back(kHex[(code >> 4u) & 0xFu]);
  out.push_back(kHex[code & 0xFu]);
}

// Printable ASCII that goes out as it is, by byte: without and with the
// HTML characters escaped.
struct PlainBytes {
  std::array<bool, 256> text{};
  std::array<bool, 256> html{};
};
// Only bytes 0x20 to 0x7F are ever marked, so control bytes and every byte of a multi-byte
// character take the slow path below.
constexpr PlainBytes kPlain = [] {
  PlainBytes plain;
  for (unsigned c = 0x20; c < 0x80; ++c) {
    const bool ordinary = c != '"' && c != '\\';
    plain.text[c] = ordinary;
    plain.html[c] = ordinary && c != '<' && c != '>' && c != '&';
  }
  return plain;
}();

}  // namespace

void AppendString(std::string& out, std::string_view text, EscapeSet escapes) {
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    // Runs of plain characters are copied at once: most text is nothing else.
    const std::array<bool, 256>& plain = escapes.html ? kPlain.html : kPlain.text;
    size_t run = i;
    // Bytes are cast to unsigned char so those of 0x80 and above index the table rather than going
    // negative.
    while (run < text.size() && plain[static_cast<unsigned char>(text[run])]) {
      ++run;
    }
    if (run > i) {
      out.append(text, i, run - i);
      i = run;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    // ASCII that is not plain here is a quote, a backslash, a control byte or, with html set, one
    // of < > &.
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          if (escapes.html) {
            AppendEscape(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
          break;
        default:
          if (c < 0x20) {
            AppendEscape(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // Decodes one character starting at byte i; an invalid sequence becomes U+FFFD and i still
    // advances by r.size.
    const unicode::Rune r = unicode::DecodeRune(text, i);
    if (!r.valid) {
      out += "\\ufffd";
    } else if (escapes.lineSeparators && (r.value == 0x2028 || r.value == 0x2029)) {
      AppendEscape(out, r.value);
    } else {
      out.append(text.substr(i, r.size));
    }
    i += r.size;
  }
  out.push_back('"');
}

std::string FormatDouble(double v) {
  // Zero keeps its sign: -0.0 becomes "-0".
  if (v == 0) {
    return std::signbit(v) ? "-0" : "0";
  }
  // Shortest digits that read back, as d.ddde±x.
  char buffer[64];
  // Scientific form with no precision gives the shortest digits that read back to v. Example:
  // 1234.5 gives "1.2345e+03", digits "12345", exponent 3.
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::scientific);
  const std::string_view sci(buffer, static_cast<size_t>(result.ptr - buffer));
  const bool negative = sci[0] == '-';
  const size_t e = sci.find('e');
  std::string digits;
  for (const char c : sci.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
    if (c != '.') {
      digits.push_back(c);
    }
  }
  int exponent = 0;
  // from_chars takes no leading '+', so it is skipped; a '-' is parsed as the sign.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);

  std::string out = negative ? "-" : "";
  const double magnitude = std::fabs(v);
  // In this range the number is written without an exponent. Examples: 1234.5 has point 4 and
  // gives "1234.5"; 100 gives digits "1", point 3 and "100"; 0.00012 gives point -3 and "0.00012".
  if (magnitude >= 1e-6 && magnitude < 1e21) {
    const int point = exponent + 1;  // digits before the decimal point
    const auto size = static_cast<int>(digits.size());
    if (point <= 0) {
      out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    } else if (point >= size) {
      out += digits + std::string(static_cast<size_t>(point - size), '0');
    } else {
      out += digits.substr(0, static_cast<size_t>(point)) + "." +
             digits.substr(static_cast<size_t>(point));
    }
    return out;
  }
  // Outside the range the form is d.ddde±x without padding. Example: 1e21 becomes "1e+21" and 1e-7
  // becomes "1e-7".
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out += "." + digits.substr(1);
  }
  out += fmt::format("e{}{}", exponent < 0 ? '-' : '+', std::abs(exponent));
  return out;
}

void Encoder::Separator() {
  // A top-level value has no container, so it needs neither a comma nor an indent.
  if (counts_.empty()) {
    return;
  }
  // The post-increment puts a comma before every member except the first.
  if (counts_.back()++ > 0) {
    out_.push_back(',');
  }
  if (options_.indent) {
    out_.push_back('\n');
    // Three spaces per open container.
    out_.append(counts_.size() * 3, ' ');
  }
}

void Encoder::BeginObject() {
  out_.push_back('{');
  counts_.push_back(0);
}

void Encoder::Key(std::string_view key) {
  Separator();
  AppendString(out_, key, escapes());
  out_ += options_.indent ? ": " : ":";
}

void Encoder::EndObject() {
  const size_t count = counts_.back();
  counts_.pop_back();
  // An empty container closes on the same line, giving {} and [].
  if (count > 0 && options_.indent) {
    out_.push_back('\n');
    out_.append(counts_.size() * 3, ' ');
  }
  out_.push_back('}');
}

void Encoder::Expect(size_t count, size_t bytes) {
  constexpr size_t kWorthIt = 64 * 1024;
  constexpr size_t kAtMost = size_t{1} << 30;
  // The division keeps count * bytes from overflowing; a zero size or a total over 1 GiB skips the
  // hint.
  if (bytes == 0 || count > kAtMost / bytes) {
    return;
  }
  // A quarter more: the values that follow may be longer than the first.
  const size_t want = out_.size() + count * bytes + count * bytes / 4;
  // Reserves only for a gain of at least 64 KiB. Example: 10000 values of 10 bytes want 125000
  // more bytes and are reserved.
  if (want > out_.capacity() && want - out_.size() >= kWorthIt && want <= kAtMost) {
    out_.reserve(want);
  }
}

void Encoder::BeginArray() {
  out_.push_back('[');
  counts_.push_back(0);
}

void Encoder::Element() { Separator(); }

void Encoder::EndArray() {
  const size_t count = counts_.back();
  counts_.pop_back();
  if (count > 0 && options_.indent) {
    out_.push_back('\n');
    out_.append(counts_.size() * 3, ' ');
  }
  out_.push_back(']');
}

void Encoder::Int(int64_t v) { out_ += fmt::format("{}", v); }
void Encoder::Uint(uint64_t v) { out_ += fmt::format("{}", v); }

void Encoder::Double(double v) {
  if (std::isnan(v) || std::isinf(v)) {
    // JSON has no form for NaN or infinities.
    Fail(errors::New(fmt::format("json: unsupported value: {}",
                                 std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"))));
    out_ += "null";
    return;
  }
  out_ += FormatDouble(v);
}

void Encoder::String(std::string_view v) { AppendString(out_, v, escapes()); }

void Encoder::Any(const json::Any& v) {
  switch (v.type()) {
    case json::Any::value_t::null:
    case json::Any::value_t::discarded:
      Null();
      return;
    case json::Any::value_t::boolean:
      Bool(v.get<bool>());
      return;
    case json::Any::value_t::number_integer:
      Int(v.get<int64_t>());
      return;
    case json::Any::value_t::number_unsigned:
      Uint(v.get<uint64_t>());
      return;
    case json::Any::value_t::number_float:
      Double(v.get<double>());
      return;
    case json::Any::value_t::string:
      String(v.get_ref<const std::string&>());
      return;
    case json::Any::value_t::binary:
      Fail(errors::New("json: unsupported type: binary"));
      Null();
      return;
    case json::Any::value_t::array:
      BeginArray();
      for (const auto& item : v) {
        Element();
        Any(item);
      }
      EndArray();
      return;
    case json::Any::value_t::object: {
      // Objects of any value are written with their keys sorted by bytes.
      std::vector<std::pair<const std::string*, const json::Any*>> members;
      members.reserve(v.size());
      for (const auto& item : v.items()) {
        members.emplace_back(&item.key(), &item.value());
      }
      // Members are sorted by pointer to avoid copying keys or values.
      std::sort(members.begin(), members.end(),
                [](const auto& a, const auto& b) { return *a.first < *b.first; });
      BeginObject();
      for (const auto& [key, value] : members) {
        Key(*key);
        Any(*value);
      }
      EndObject();
      return;
    }
  }
}

std::string Encoder::Finish() { return std::move(out_); }

}  // namespace ferncastle::json
