/*
 * Decodes and encodes UTF-8 one code point at a time, and builds trimming, case mapping and
 * case-insensitive comparison on top of that. DecodeRune is the only reader, and every other
 * routine steps through the text by the size it returns. An invalid byte comes back as a Rune with
 * valid false and size 1, so callers step past bad bytes one at a time and copy or compare them
 * raw. ASCII case is mapped directly. Other code points go through towlower_l/towupper_l in a
 * "C.UTF-8" locale, and they map to themselves if that locale can't be created.
 */
#include "common/unicode/unicode.h"

#include <locale.h>  // NOLINT(modernize-deprecated-headers): newlocale is POSIX
#include <wctype.h>  // NOLINT(modernize-deprecated-headers): towlower_l is POSIX

#include <array>

namespace ferncastle::unicode {
namespace {

locale_t Utf8Locale() {
  // The static local is created once, on the first call, and the same handle is returned on every
  // later call.
  static const locale_t kLocale = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  return kLocale;
}

char32_t Lower(char32_t r) {
  if (r < 0x80) {
    // ASCII case is handled without the locale, for example 'A' (0x41) + 32 gives 'a' (0x61).
    return r >= 'A' && r <= 'Z' ? r + 32 : r;
  }
  const locale_t loc = Utf8Locale();
  // When newlocale failed, non-ASCII code points are left unchanged rather than mapped.
  return loc == nullptr ? r : static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
}

char32_t Upper(char32_t r) {
  if (r < 0x80) {
    return r >= 'a' && r <= 'z' ? r - 32 : r;
  }
  const locale_t loc = Utf8Locale();
  return loc == nullptr ? r : static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), loc));
}

template <typename Map>
std::string MapRunes(std::string_view text, Map map) {
  std::string out;
  // The reserve is only a starting size, because a mapped code point may encode to a different
  // number of bytes.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const Rune r = DecodeRune(text, i);
    if (r.valid) {
      AppendRune(out, map(r.value));
    } else {
      // An invalid byte is copied unchanged, and because r.size is 1 the loop then resumes at the
      // very next byte.
      out.push_back(text[i]);
    }
    i += r.size;
  }
  return out;
}

}  // namespace

Rune DecodeRune(std::string_view text, size_t pos) {
  // The caller must pass pos < text.size(), because text[pos] is read unchecked.
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) {
    return {b0, 1, true};
  }
  size_t need = 0;
  char32_t value = 0;
  char32_t min = 0;
  // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms, and 0xF5 and
  // above because they would exceed 0x10FFFF. Continuation bytes 0x80 to 0xBF used as a lead also
  // fall through to the invalid case.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    value = b0 & 0x1Fu;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    value = b0 & 0x0Fu;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    value = b0 & 0x07u;
    min = 0x10000;
  } else {
    return {};
  }
  // The last continuation byte sits at pos + need, so that index must be below the size. For
  // "\xE2\x80", 0 + 2 >= 2 and the result is invalid.
  if (pos + need >= text.size()) {
    return {};
  }
  for (size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(text[pos + k]);
    if ((b & 0xC0u) != 0x80u) {
      return {};
    }
    // Each continuation byte adds 6 bits. For C3 A9, value starts at 0x03 and becomes (0x03 << 6)
    // | 0x29 = 0xE9.
    value = (value << 6u) | (b & 0x3Fu);
  }
  // Rejects overlong forms (E0 80 80 decodes to 0, which is below 0x800), values past 0x10FFFF (a
  // lead of F4 followed by 90 or more) and UTF-16 surrogates.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return {};
  }
  return {value, need + 1, true};
}

// Picks the encoded length from the range of r alone. For example 0xE9 becomes 0xC0 | 3 = 0xC3
// followed by 0x80 | 0x29 = 0xA9, which is the reverse of DecodeRune.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0u | (r >> 6u)));
    out.push_back(static_cast<char>(0x80u | (r & 0x3Fu)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0u | (r >> 12u)));
    out.push_back(static_cast<char>(0x80u | ((r >> 6u) & 0x3Fu)));
    out.push_back(static_cast<char>(0x80u | (r & 0x3Fu)));
  } else {
    out.push_back(static_cast<char>(0xF0u | (r >> 18u)));
    out.push_back(static_cast<char>(0x80u | ((r >> 12u) & 0x3Fu)));
    out.push_back(static_cast<char>(0x80u | ((r >> 6u) & 0x3Fu)));
    out.push_back(static_cast<char>(0x80u | (r & 0x3Fu)));
  }
}

bool IsSpace(char32_t r) {
  static constexpr std::array<char32_t, 25> kSpaces = {
      0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
      0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
      0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // Uses a linear scan, because the table holds only 25 entries.
  for (const char32_t s : kSpaces) {
    if (s == r) {
      return true;
    }
  }
  return false;
}

std::string_view TrimSpace(std::string_view text) {
  size_t begin = 0;
  // The forward scan stops at the first invalid byte or the first code point that is not a space.
  while (begin < text.size()) {
    const Rune r = DecodeRune(text, begin);
    if (!r.valid || !IsSpace(r.value)) {
      break;
    }
    begin += r.size;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last sequence.
    size_t start = end - 1;
    // Walks back over continuation bytes, at most three of them (the length of a four-byte
    // sequence), and never past begin.
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0u) == 0x80u &&
           end - start < 4) {
      --start;
    }
    const Rune r = DecodeRune(text, start);
    // If the sequence found does not end exactly at end, as with a stray continuation byte,
    // trimming stops and those bytes are kept.
    if (!r.valid || start + r.size != end || !IsSpace(r.value)) {
      break;
    }
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string ToLower(std::string_view text) { return MapRunes(text, Lower); }
std::string ToUpper(std::string_view text) { return MapRunes(text, Upper); }

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  // Invalid bytes on either side count only as equal to the identical invalid byte on the other
  // side.
  while (i < a.size() && j < b.size()) {
    const Rune ra = DecodeRune(a, i);
    const Rune rb = DecodeRune(b, j);
    if (ra.valid != rb.valid) {
      return false;
    }
    if (!ra.valid) {
      if (a[i] != b[j]) {
        return false;
      }
    } else if (ra.value != rb.value && Lower(ra.value) != Lower(rb.value) &&
               Upper(ra.value) != Upper(rb.value)) {
      return false;
    }
    i += ra.size;
    j += rb.size;
  }
  // Both strings must be used up. For "logs" against "log", i stops at 3 of 4 and the result is
  // false.
  return i == a.size() && j == b.size();
}

}  // namespace ferncastle::unicode
