/*
 * Estimates the heap a JSON tree takes, one value or one member at a time, for a caller to add up;
 * the figure for a list or an object covers its own block and leaves out its elements.
 */
#include "dizodi/core/internal/json_tree_bytes.h"

#include <string>

namespace dizodi::json {

namespace {

// The characters a text holds beside its own block: none while they fit in it.
std::size_t textCharsBytes(const std::string& text) {
  static const std::size_t inPlace = std::string().capacity();
  // The extra byte is the terminating null: on a 64-bit platform a capacity of 30 asks for 31
  // bytes, which counts as a 48-byte block.
  return text.capacity() > inPlace ? heapBlockBytes(text.capacity() + 1) : 0;
}

}  // namespace

std::size_t treeMemberBytes(const std::string& key) {
  return heapBlockBytes(4 * sizeof(void*) + sizeof(Json::object_t::value_type)) + textCharsBytes(key);
}

std::size_t treeValueBytes(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return heapBlockBytes(sizeof(Json::string_t)) + textCharsBytes(value.get_ref<const Json::string_t&>());
    case Json::value_t::array:
      return heapBlockBytes(sizeof(Json::array_t));
    case Json::value_t::object:
      return heapBlockBytes(sizeof(Json::object_t));
    case Json::value_t::binary:
      return heapBlockBytes(sizeof(Json::binary_t)) + heapBlockBytes(value.get_binary().capacity());
    default:
      return 0;
  }
}

}  // namespace dizodi::json
