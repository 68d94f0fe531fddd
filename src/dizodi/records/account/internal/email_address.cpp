#include "dizodi/records/account/internal/email_address.h"

namespace dizodi::detail {
namespace {

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isAsciiAlnum(char c) { return isAsciiLetter(c) || (c >= '0' && c <= '9'); }
bool isLocalChar(char c) { return isAsciiAlnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-'; }
bool isDomainChar(char c) { return isAsciiAlnum(c) || c == '.' || c == '-'; }

}  // namespace

bool isEmailAddress(std::string_view text) {
  const auto at = text.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  for (std::size_t i = 0; i < at; ++i) {
    if (!isLocalChar(text[i])) return false;
  }
  // Neither part may hold an "@", so the first one is the only one.
  const auto host = text.substr(at + 1);
  for (char c : host) {
    if (!isDomainChar(c)) return false;
  }
  // The top-level domain is the whole trailing run of letters: a shorter
  // suffix would be preceded by a letter, not by the dot it needs.
  std::size_t letters = 0;
  while (letters < host.size() && isAsciiLetter(host[host.size() - 1 - letters])) ++letters;
  if (letters < 2 || letters > 64) return false;
  const std::size_t dot = host.size() - letters - 1;  // wraps when nothing precedes the letters
  return letters < host.size() && host[dot] == '.' && dot >= 1;
}

std::size_t codePointCount(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace dizodi::detail
