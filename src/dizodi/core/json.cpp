/*
 * Builds decode errors and does the tree-side work of reading and writing JSON. A failure raised
 * by fail starts with an empty path; a caller that catches it puts its own key or index in front
 * through under or at, so the path grows from the inside out. Bytes that are not UTF-8 are
 * replaced on the way out, so they do not make a dump throw.
 */
#include "dizodi/core/json.h"

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "dizodi/core/json_text.h"

namespace dizodi::json {

// The base is initialised first, so the message is built from path and reason before the members
// move them away.
DecodeError::DecodeError(std::string path, std::string reason)
    : std::runtime_error(path.empty() ? reason : path + ": " + reason),
      path_(std::move(path)),
      reason_(std::move(reason)) {}

DecodeError DecodeError::under(std::string_view key) const {
  std::string p(key);
  if (!path_.empty()) {
    // An index joins without a dot: key "a" over path "[0].b" gives "a[0].b", while over "b" it
    // gives "a.b".
    if (path_.front() != '[') p += '.';
    p += path_;
  }
  return DecodeError(std::move(p), reason_);
}

DecodeError DecodeError::at(std::size_t index) const {
  // Appended piece by piece: GCC 12 at -O3 warns (wrongly) of overlapping
  // copies for "[" + std::to_string(index).
  std::string p(1, '[');
  p += std::to_string(index);
  p += ']';
  if (!path_.empty()) {
    if (path_.front() != '[') p += '.';
    p += path_;
  }
  return DecodeError(std::move(p), reason_);
}

void fail(std::string reason) { throw DecodeError({}, std::move(reason)); }

void requireObject(const Json& j) {
  if (!j.is_object()) fail("expected an object");
}

const Json* find(const Json& obj, std::string_view key) {
  if (!obj.is_object()) fail("expected an object");
  auto it = obj.find(key);
  // A null counts as absent here, so a caller that must tell the two apart has to look at the
  // object itself.
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

namespace detail {

DecodeError syntaxError(std::size_t byte) { return DecodeError("byte " + std::to_string(byte), "not valid JSON"); }

}  // namespace detail

Json parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    throw detail::syntaxError(e.byte);
  } catch (const Json::exception&) {
    // Its message quotes the text (a number that does not fit): say less.
    throw DecodeError({}, "not valid JSON");
  }
}

OrderedJson encodeRaw(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return dizodi::detail::toValidUtf8(v.get_ref<const Json::string_t&>());
    case Json::value_t::array: {
      OrderedJson out = OrderedJson::array();
      for (const auto& item : v) out.push_back(encodeRaw(item));
      return out;
    }
    case Json::value_t::object: {
      OrderedJson out = OrderedJson::object();
      // Keys that differ only in replaced bytes can become the same key; the later one in the
      // map's order then overwrites the earlier.
      for (auto it = v.begin(); it != v.end(); ++it) out[dizodi::detail::toValidUtf8(it.key())] = encodeRaw(it.value());
      return out;
    }
    default:
      return OrderedJson(v);
  }
}

DecodeError libraryFailure() { return DecodeError({}, "the value could not be read"); }

DecodeError decodeLimitError() { return DecodeError({}, "the value is larger than the decode limit"); }

DecodeError outOfMemoryError() { return DecodeError({}, "out of memory"); }

std::string dumpText(const Json& j, int indent) { return j.dump(indent, ' ', false, Json::error_handler_t::replace); }

std::string dumpText(const OrderedJson& j, int indent) {
  return j.dump(indent, ' ', false, OrderedJson::error_handler_t::replace);
}

// Dumping a string value adds the quotes and the escapes: the three characters a"b come out as
// "a\"b".
std::string quotedText(std::string_view text) { return dumpText(Json(std::string(text))); }

}  // namespace dizodi::json
