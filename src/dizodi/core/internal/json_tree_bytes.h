#pragma once
// What the decode limit (kMaxDecodedBytes) counts for a tree built from the
// parser's events, value by value: at least what the tree takes of the heap,
// so that a text of small values (`[{},{},...]`) cannot hold far more than
// the limit says.
#include <algorithm>
#include <cstddef>
#include <string>

#include "dizodi/core/json.h"

namespace dizodi::json {

// The block the allocator hands out for `bytes`: a word of header, the whole
// rounded up to two words, never less than four words.
constexpr std::size_t heapBlockBytes(std::size_t bytes) {
  constexpr std::size_t word = sizeof(void*);
  return std::max(4 * word, (bytes + word + 2 * word - 1) / (2 * word) * (2 * word));
}

// The room of a list's element: a list's room grows by doubling, so up to
// half of it is empty (while it grows, the room before is held a moment too).
inline constexpr std::size_t kTreeListSlotBytes = 2 * sizeof(Json);

// What an object's member takes beside its value: its node in the object's
// map (four words of links and colour, then the key and the value), and the
// key's characters where they do not fit in the key itself.
std::size_t treeMemberBytes(const std::string& key);

// What a value holds of its own: a text, a list or an object is a block of
// its own (a text's characters another one where they do not fit in it); a
// number, a truth value and null nothing.
std::size_t treeValueBytes(const Json& value);

}  // namespace dizodi::json
