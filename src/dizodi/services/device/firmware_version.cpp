/*
 * Reads and orders firmware version texts by scanning them in place, with no fixed number of parts
 * assumed. The comparison walks both texts together and hands digit runs to a helper that moves
 * the position on.
 */
#include "dizodi/services/device/firmware_version.h"

#include <cstddef>

namespace dizodi::device {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The digit run starting at `from`, without its leading zeros; `from` moves past it.
std::string_view digitRun(std::string_view text, std::size_t& from) {
  // "007" gives "7", while "0" gives an empty run, which is shorter than that of any non-zero
  // number.
  std::size_t end = from;
  while (end < text.size() && isDigit(text[end])) ++end;
  std::size_t first = from;
  while (first < end && text[first] == '0') ++first;
  from = end;
  return text.substr(first, end - first);
}

}  // namespace

std::string revisionOf(std::string_view version) {
  const auto dot = version.rfind('.');
  return std::string(dot == std::string_view::npos ? version : version.substr(dot + 1));
}

// With "1.10" and "1.9" the first two characters match, then "10" is longer than "9", so the first
// is higher.
std::strong_ordering compareVersions(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      const auto x = digitRun(a, i);
      const auto y = digitRun(b, j);
      // Without leading zeros the longer run is the larger number.
      if (x.size() != y.size()) return x.size() <=> y.size();
      if (const int c = x.compare(y); c != 0) return c <=> 0;
      continue;
    }
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[j]);
    if (x != y) return x <=> y;
    ++i;
    ++j;
  }
  // One text is used up here: "1.2" against "1.2.0" leaves 0 and 2 characters, so it is lower.
  return (a.size() - i) <=> (b.size() - j);
}

std::optional<std::string> latestVersionIn(std::string_view answer) {
  std::size_t start = 0;
  // Steps past three slashes: in "a/b/c/1.4/x" `start` becomes 2, 4, then 6, where "1.4" begins.
  for (int part = 0; part < 3; ++part) {
    const auto slash = answer.find('/', start);
    if (slash == std::string_view::npos) return std::nullopt;
    start = slash + 1;
  }
  const auto end = answer.find('/', start);
  return std::string(answer.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

}  // namespace dizodi::device
