/*
 * Takes http and https URLs apart, decides which of them may be used, rebuilds their origin and
 * percent-encodes text. parseURL lower-cases the scheme and the host, and isLoopbackHost,
 * isAllowedScheme and originOf compare them exactly, so they rely on parts in that form. No
 * function keeps state between calls.
 */
#include "dizodi/rest/internal/url.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

namespace dizodi::detail {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for a negative char.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// RFC 3986's unreserved characters: ASCII letters and digits, "-", ".", "_", "~".
constexpr std::array<bool, 256> kUnreserved = [] {
  std::array<bool, 256> unreserved{};
  for (int c = 0; c < 256; ++c) {
    unreserved[static_cast<std::size_t>(c)] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                              (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
  }
  return unreserved;
}();

bool isUnreserved(unsigned char c) { return kUnreserved[c]; }

bool validHostText(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    // At least one character must stand between the brackets: "[]" has size 2 and is refused.
    if (host.size() < 3 || host.back() != ']') return false;
    return std::all_of(host.begin() + 1, host.end() - 1,
                       [](unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; });
  }
  return std::all_of(host.begin(), host.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_'; });
}

}  // namespace

std::optional<URLParts> parseURL(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7F) return std::nullopt;
  }
  if (text.find('#') != std::string_view::npos) return std::nullopt;
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  URLParts u;
  u.scheme = lower(text.substr(0, sep));
  if (u.scheme != "http" && u.scheme != "https") return std::nullopt;
  std::string_view rest = text.substr(sep + 3);
  auto authorityEnd = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authorityEnd);
  // substr throws when its start is npos, so a URL that ends with its authority gets an empty rest
  // here.
  rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  // Only the authority is searched: an "@" in the path or the query is allowed.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host = authority;
  std::string_view port;
  auto colon = authority.rfind(':');
  // A colon with a "]" after it lies inside an IPv6 literal: "[::1]" has no port, while
  // "[::1]:8080" splits into "[::1]" and "8080".
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    int value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The number must use up the whole text: "80a" stops at the "a" and is refused, as is the
    // empty port of "host:".
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) {
      return std::nullopt;
    }
  }
  if (!validHostText(host)) return std::nullopt;
  u.host = lower(host);
  u.port = std::string(port);

  auto q = rest.find('?');
  u.path = std::string(rest.substr(0, q));
  // A "?" with nothing after it gives an empty query, not an absent one.
  if (q != std::string_view::npos) u.query = std::string(rest.substr(q + 1));
  return u;
}

bool isLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  std::size_t i = 0;
  // The bound includes size(), so that a trailing dot yields one more, empty part: "127.0.0." is
  // refused there.
  while (i <= host.size()) {
    auto dot = host.find('.', i);
    auto part = host.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
    int value = -1;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() || value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    i = dot + 1;
  }
  // Short forms do not count: "127.1" has two parts.
  return parts == 4;
}

bool isAllowedScheme(const URLParts& url) {
  return url.scheme == "https" || (url.scheme == "http" && isLoopbackHost(url.host));
}

std::string originOf(const URLParts& url) {
  std::string out = url.scheme + "://" + url.host;
  const bool defaultPort = (url.scheme == "https" && url.port == "443") || (url.scheme == "http" && url.port == "80");
  if (!url.port.empty() && !defaultPort) out += ":" + url.port;
  return out;
}

// `text` must not point into `out`: growing `out` could move its buffer and leave `p` dangling.
void appendPercentEncoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end) {
    // A run of characters that stand as they are, then one that is escaped.
    const char* run = p;
    while (p != end && isUnreserved(static_cast<unsigned char>(*p))) ++p;
    out.append(run, static_cast<std::size_t>(p - run));
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p++);
    // The high four bits come first: "/" is 0x2F, so it becomes "%2F".
    const char escaped[3] = {'%', kHex[c >> 4], kHex[c & 0x0F]};
    out.append(escaped, 3);
  }
}

std::string percentEncoded(std::string_view text) {
  std::string out;
  // A lower bound: an escaped byte takes three characters, so the string may still grow.
  out.reserve(text.size());
  appendPercentEncoded(out, text);
  return out;
}

}  // namespace dizodi::detail
