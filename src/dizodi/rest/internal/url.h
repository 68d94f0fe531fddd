#pragma once
// Small URL helpers for request building: a strict parser for the absolute
// http(s) URLs the library sends to, and RFC 3986 percent-encoding.
#include <optional>
#include <string>
#include <string_view>

namespace dizodi::detail {

struct URLParts {
  std::string scheme;                // "http" or "https", lower case
  std::string host;                  // lower case; an IPv6 literal keeps its brackets
  std::string port;                  // digits, or empty
  std::string path;                  // from the first "/" (may be empty)
  std::optional<std::string> query;  // the text after "?", as written
};

// Parses an absolute http or https URL. Refused: other schemes, an empty
// host, user information ("user@host"), a fragment, a port that is not 1 to
// 65535, and any space, control or non-ASCII character.
std::optional<URLParts> parseURL(std::string_view text);

// "localhost", 127.0.0.0/8 and [::1].
bool isLoopbackHost(std::string_view host);

// https anywhere; plain http only to a loopback host.
bool isAllowedScheme(const URLParts& url);

// "scheme://host[:port]", the port left out when it is the scheme's default.
std::string originOf(const URLParts& url);

// Appends `text` with every byte outside RFC 3986's unreserved set
// (A-Z a-z 0-9 - . _ ~) written as %XX.
void appendPercentEncoded(std::string& out, std::string_view text);
std::string percentEncoded(std::string_view text);

}  // namespace dizodi::detail
