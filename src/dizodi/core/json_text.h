#pragma once
// JSON text without a tree: a walk over its structure, and a text quoted as a
// JSON string.
#include <cstddef>
#include <string>
#include <string_view>

namespace dizodi::json {

// `text` as a JSON string: in double quotes, with quotes, backslashes and
// control characters escaped and bytes that are not UTF-8 as U+FFFD. Text
// from a peer goes into a log line so: it cannot end the line or forge another.
std::string quotedText(std::string_view text);

// A walk over the structure of JSON text without parsing it: the brackets,
// braces and commas outside strings, for quick measures of a text before it
// is parsed (how deep it nests, how long its elements are). The text is not
// checked: malformed text is walked as far as it goes.

// Calls `visit(i, c)` for each '{', '[', '}', ']' and ',' of `text` outside
// strings, from byte `from` on, until it returns false or the text ends.
template <class Visit>
void walkStructure(std::string_view text, std::size_t from, Visit visit) {
  bool inString = false;
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '{':
      case '[':
      case '}':
      case ']':
      case ',':
        if (!visit(i, c)) return;
        break;
      default:
        break;
    }
  }
}

}  // namespace dizodi::json
