#pragma once
// Checks on the texts a user types when signing in or up.
#include <cstddef>
#include <string_view>

namespace dizodi::detail {

// True when the whole of `text` is an e-mail address of the form
// local@domain.tld: the local part one or more of A-Z a-z 0-9 . _ % + -, the
// domain one or more of A-Z a-z 0-9 . -, the top-level domain 2 to 64 letters.
// One pass over the text, so any length is safe.
bool isEmailAddress(std::string_view text);

// The number of Unicode code points in UTF-8 `text` (bytes that do not
// continue a sequence).
std::size_t codePointCount(std::string_view text);

}  // namespace dizodi::detail
