#include "bridge/streams/stream_names.h"

#include <algorithm>
#include <iterator>

namespace qex::streams {
namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

constexpr CodePointRange kLettersAndDigits[] = {
#include "bridge/streams/unicode_letters.inc"
};

// The code point of the UTF-8 sequence at the start of text and its length; length 0 for a
// malformed, overlong or surrogate sequence.
std::pair<char32_t, size_t> decodeUtf8(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  size_t length = 0;
  char32_t cp = 0;
  char32_t least = 0;
  if (lead < 0x80) return {lead, 1};
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07, least = 0x10000;
  } else {
    return {0, 0};
  }
  if (text.size() < length) return {0, 0};
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, length};
}

}  // namespace

bool isUnicodeLetterOrDigit(char32_t codePoint) {
  const auto* end = std::end(kLettersAndDigits);
  const auto* at =
      std::upper_bound(std::begin(kLettersAndDigits), end, codePoint,
                       [](char32_t cp, const CodePointRange& range) { return cp < range.first; });
  return at != std::begin(kLettersAndDigits) && codePoint <= std::prev(at)->last;
}

bool inSymbolAlphabet(std::string_view text) {
  while (!text.empty()) {
    const auto [cp, length] = decodeUtf8(text);
    if (length == 0) return false;
    const bool ok = cp < 0x80 ? inIntervalAlphabet(text.substr(0, 1)) : isUnicodeLetterOrDigit(cp);
    if (!ok) return false;
    text.remove_prefix(length);
  }
  return true;
}

}  // namespace qex::streams
