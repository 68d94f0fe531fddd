/*
 * Checks and repairs UTF-8 one sequence at a time: sequenceLength sizes each step, and its 0 marks
 * a malformed start, which isValidUtf8 rejects and toValidUtf8 replaces.
 */
#include "dizodi/core/utf8.h"

#include <cstdint>

namespace dizodi::detail {
namespace {

// The length of the well-formed sequence at the start of `text`, or 0.
std::size_t sequenceLength(std::string_view text) {
  const auto c = static_cast<std::uint8_t>(text[0]);
  if (c < 0x80) return 1;
  std::size_t n;
  std::uint32_t cp;
  if ((c & 0xE0) == 0xC0) {
    n = 1;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 2;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 3;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // n counts continuation bytes, so n + 1 bytes are needed; a sequence cut off by the end of the
  // text fails here.
  if (text.size() <= n) return 0;
  for (std::size_t k = 1; k <= n; ++k) {
    const auto b = static_cast<std::uint8_t>(text[k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past U+10FFFF: C0 80 decodes to 0, below 0x80,
  // so it fails.
  if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n + 1;
}

}  // namespace

bool isValidUtf8(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = sequenceLength(text);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

std::optional<std::string> utf8Text(std::span<const std::uint8_t> bytes) {
  std::string text(bytes.begin(), bytes.end());
  if (!isValidUtf8(text)) return std::nullopt;
  return text;
}

std::string toValidUtf8(std::string_view text) {
  if (isValidUtf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  while (!text.empty()) {
    const std::size_t n = sequenceLength(text);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Dropping a single byte keeps a valid character that follows a bad lead: E2 41 becomes
      // U+FFFD, then A.
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, n));
      text.remove_prefix(n);
    }
  }
  return out;
}

}  // namespace dizodi::detail
