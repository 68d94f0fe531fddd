#pragma once
// The checked JSON layer: the one way records read and write JSON.
//
// Reading rules (every record follows them):
//  - readIfPresent: an absent key or a null gives an absent field; a value of
//    the wrong JSON type throws DecodeError naming the key, which fails the
//    whole record.
//  - readRequired: absent, null or wrongly typed all throw.
//  - readLenient: a wrongly typed value gives an absent field (optionally
//    logged, naming only the record and the key, never the value).
//  - Integers refuse booleans, non-whole numbers and values outside the target
//    type; booleans come only from true/false; text only from strings.
// Writing: writeIfPresent writes present fields only, writeRequired always writes; records build their
// output in their declared key order with OrderedJson (records with a field
// table write it with writeFields, core/json_stream.h).
//
// A record type R takes part by declaring
//   static R fromJson(const dizodi::json::Json&);      // throws DecodeError
//   dizodi::json::OrderedJson toJson() const;
// (fromJson may also return std::shared_ptr<R> for records shared by reference).
// A record may list its keys in a field table instead (core/json_stream.h),
// which serves both its reading and its writing: then it is read from text
// without building a tree.
// Enumerations with an EnumTraits table are coded by raw value.
#include <cmath>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "dizodi/core/enum_table.h"
#include "dizodi/core/heap_optional.h"
#include "dizodi/core/json_fwd.h"
#include "dizodi/core/utf8.h"

namespace dizodi::json {

// A value that does not fit its record. `path` names the key (and the keys or
// positions above it, "apiEndpoints[0].url"); `reason` says what was wrong.
// Neither ever carries the offending value.
class DecodeError : public std::runtime_error {
 public:
  DecodeError(std::string path, std::string reason);
  const std::string& path() const noexcept { return path_; }
  const std::string& reason() const noexcept { return reason_; }
  // The same error one level further out: key "a" turns path "b" into "a.b".
  DecodeError under(std::string_view key) const;
  DecodeError at(std::size_t index) const;

 private:
  std::string path_;
  std::string reason_;
};

[[noreturn]] void fail(std::string reason);

// Throws unless `j` is a JSON object; every record's fromJson starts with it.
void requireObject(const Json& j);

template <class T, class Enable = void>
struct Codec;

template <class T>
concept Decodable = requires(const Json& j) {
  Codec<T>::decode(j);
};

template <class T>
T decode(const Json& j) {
  return Codec<T>::decode(j);
}

template <class T>
OrderedJson encode(const T& v) {
  return Codec<T>::encode(v);
}

// ---- scalar codecs ----

template <>
struct Codec<bool> {
  static bool decode(const Json& j) {
    if (!j.is_boolean()) fail("expected a Boolean");
    return j.get_ref<const Json::boolean_t&>();
  }
  static OrderedJson encode(bool v) { return v; }
};

template <>
struct Codec<std::string> {
  static std::string decode(const Json& j) {
    if (!j.is_string()) fail("expected text");
    return j.get_ref<const Json::string_t&>();
  }
  // Text from outside (camera XML) may not be UTF-8: such bytes become
  // U+FFFD, so writing the JSON out never fails.
  static OrderedJson encode(const std::string& v) { return dizodi::detail::toValidUtf8(v); }
};

// A whole number as an I; one that does not fit is refused.
template <std::integral I, std::integral V>
I wholeAs(V v) {
  if (!std::in_range<I>(v)) fail("integer out of range");
  return static_cast<I>(v);
}

template <std::integral I>
requires(!std::is_same_v<I, bool>) struct Codec<I> {
  static I decode(const Json& j) {
    switch (j.type()) {
      case Json::value_t::number_integer:
        return wholeAs<I>(j.get_ref<const Json::number_integer_t&>());
      case Json::value_t::number_unsigned:
        return wholeAs<I>(j.get_ref<const Json::number_unsigned_t&>());
      case Json::value_t::number_float: {
        double d = j.get_ref<const Json::number_float_t&>();
        if (!std::isfinite(d) || std::trunc(d) != d) fail("expected a whole number");
        // Compare in long double so the range ends are exact for 64-bit types.
        long double ld = d;
        if (ld < static_cast<long double>(std::numeric_limits<I>::min()) ||
            ld > static_cast<long double>(std::numeric_limits<I>::max()))
          fail("integer out of range");
        return static_cast<I>(d);
      }
      default:
        fail("expected an integer");
    }
  }
  static OrderedJson encode(I v) { return v; }
};

template <std::floating_point F>
struct Codec<F> {
  static F decode(const Json& j) {
    if (!j.is_number()) fail("expected a number");
    return j.get<F>();  // checked: is_number above
  }
  static OrderedJson encode(F v) { return v; }
};

// Raw JSON passes through unchanged (for fields whose content is opaque),
// texts and keys that are not UTF-8 aside (see Codec<std::string>).
OrderedJson encodeRaw(const Json& v);

template <>
struct Codec<Json> {
  static Json decode(const Json& j) { return j; }
  static OrderedJson encode(const Json& v) { return encodeRaw(v); }
};

// ---- enumerations with a raw-value table ----

template <RawEnum E>
struct Codec<E> {
  static E decode(const Json& j) {
    auto raw = Codec<std::remove_cvref_t<RawOf<E>>>::decode(j);
    auto e = fromRawValue<E>(raw);
    if (!e) fail("value names no case");
    return *e;
  }
  static OrderedJson encode(E e) { return rawValue(e); }
};

template <RawEnum E>
requires std::is_same_v<RawOf<E>, std::string_view>
struct Codec<E> {
  static E decode(const Json& j) {
    if (!j.is_string()) fail("expected text");
    auto e = fromRawValue<E>(std::string_view(j.get_ref<const Json::string_t&>()));
    if (!e) fail("value names no case");
    return *e;
  }
  static OrderedJson encode(E e) { return std::string(rawValue(e)); }
};

// ---- records ----

template <class T>
concept JsonRecord = requires(const Json& j, const T& t) {
  { T::fromJson(j) } -> std::same_as<T>;
  { t.toJson() } -> std::convertible_to<OrderedJson>;
};

template <JsonRecord T>
struct Codec<T> {
  static T decode(const Json& j) { return T::fromJson(j); }
  static OrderedJson encode(const T& v) { return v.toJson(); }
};

// Records shared by reference: fromJson may build the object itself.
template <class T>
struct Codec<std::shared_ptr<T>> {
  static std::shared_ptr<T> decode(const Json& j) {
    if constexpr (requires {
                    { T::fromJson(j) } -> std::same_as<std::shared_ptr<T>>;
                  }) {
      return T::fromJson(j);
    } else {
      return std::make_shared<T>(Codec<T>::decode(j));
    }
  }
  static OrderedJson encode(const std::shared_ptr<T>& v) {
    if (!v) return nullptr;
    return Codec<T>::encode(*v);
  }
};

// ---- containers ----

// An element of a list or map that may be null ("a list of optional texts"):
// null is an absent element, kept in its place.
template <class T>
struct Codec<std::optional<T>> {
  static std::optional<T> decode(const Json& j) {
    if (j.is_null()) return std::nullopt;
    return Codec<T>::decode(j);
  }
  static OrderedJson encode(const std::optional<T>& v) {
    if (!v) return nullptr;
    return Codec<T>::encode(*v);
  }
};

// What the values decoded from one text by its events may take: the elements
// of its lists (their room too: it never grows past what the limit leaves), the
// entries of its maps, the records shared by pointer and the values of the
// trees built for it; the bytes of texts and keys aside, which the text's own
// size bounds. A text that needs more fails at once with decodeLimitError(),
// whatever else it holds; nothing of it is kept.
inline constexpr std::size_t kMaxDecodedBytes = std::size_t{256} << 20;

// Decodes text from the parser's events (core/json_stream.h).
template <class T>
T decodeEvents(std::string_view text, std::size_t decodeLimit = kMaxDecodedBytes);
// The same into `out`, which holds the empty value: on failure it holds part
// of the text's values.
template <class T>
void decodeEventsInto(T& out, std::string_view text, std::size_t decodeLimit = kMaxDecodedBytes);

template <class T>
struct Codec<std::vector<T>> {
  static std::vector<T> decode(const Json& j) {
    if (!j.is_array()) fail("expected a list");
    std::vector<T> out;
    out.reserve(j.size());
    std::size_t i = 0;
    for (const auto& item : j) {
      try {
        out.push_back(Codec<T>::decode(item));
      } catch (const DecodeError& e) {
        throw e.at(i);
      }
      ++i;
    }
    return out;
  }
  static OrderedJson encode(const std::vector<T>& v) {
    OrderedJson out = OrderedJson::array();
    for (const auto& item : v) out.push_back(Codec<T>::encode(item));
    return out;
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static std::map<std::string, T> decode(const Json& j) {
    if (!j.is_object()) fail("expected an object");
    std::map<std::string, T> out;
    for (auto it = j.begin(); it != j.end(); ++it) {
      try {
        out.emplace(it.key(), Codec<T>::decode(it.value()));
      } catch (const DecodeError& e) {
        throw e.under(it.key());
      }
    }
    return out;
  }
  static OrderedJson encode(const std::map<std::string, T>& v) {
    OrderedJson out = OrderedJson::object();
    for (const auto& [k, item] : v) out[k] = Codec<T>::encode(item);
    return out;
  }
};

// ---- reading keys of an object ----

// The value under `key`, or nullptr when the key is absent or null.
const Json* find(const Json& obj, std::string_view key);

template <class T>
std::optional<T> readIfPresent(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v) return std::nullopt;
  try {
    return Codec<T>::decode(*v);
  } catch (const DecodeError& e) {
    throw e.under(key);
  }
}

template <class T>
T readRequired(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v) throw DecodeError(std::string(key), "missing");
  try {
    return Codec<T>::decode(*v);
  } catch (const DecodeError& e) {
    throw e.under(key);
  }
}

// Lenient records: a bad value is dropped. `record` names the record in the log
// line; pass nullptr to drop silently. The line is written through the
// library's log, so this is defined with it (platform/log.cpp): core writes
// nothing itself.
void logLenientDrop(const char* record, std::string_view key, const DecodeError& e);

template <class T>
std::optional<T> readLenient(const Json& obj, std::string_view key, const char* record = nullptr) {
  const Json* v = find(obj, key);
  if (!v) return std::nullopt;
  try {
    return Codec<T>::decode(*v);
  } catch (const DecodeError& e) {
    if (record) logLenientDrop(record, key, e);
    return std::nullopt;
  }
}

// ---- writing ----

template <class T>
void writeRequired(OrderedJson& out, std::string_view key, const T& v) {
  out[std::string(key)] = Codec<T>::encode(v);
}

template <class T>
void writeIfPresent(OrderedJson& out, std::string_view key, const std::optional<T>& v) {
  if (v) out[std::string(key)] = Codec<T>::encode(*v);
}

template <class T>
void writeIfPresent(OrderedJson& out, std::string_view key, const HeapOptional<T>& v) {
  if (v) out[std::string(key)] = Codec<T>::encode(*v);
}

// ---- whole documents ----

// Parses text; a syntax error throws DecodeError with the byte position as
// path, and so does anything else the JSON library refuses (a number beyond
// a double's range such as 1e400, nesting too deep).
Json parse(std::string_view text);

// Text of a JSON value that never throws: bytes that are not UTF-8 become
// U+FFFD. `indent` as for nlohmann's dump.
std::string dumpText(const Json& j, int indent = -1);
std::string dumpText(const OrderedJson& j, int indent = -1);

// What a decode that failed inside the JSON library (not on a value of the
// wrong kind) reports. Never carries the value.
DecodeError libraryFailure();
// What a decode past kMaxDecodedBytes reports, and one that ran out of memory.
DecodeError decodeLimitError();
DecodeError outOfMemoryError();

// Decodes a value from text, throwing DecodeError: read from the parser's
// events, within kMaxDecodedBytes (see decodeEvents).
template <class T>
T decodeText(std::string_view text) {
  return decodeEvents<T>(text);
}

// Decodes a value from text or JSON without throwing (any failure of the
// JSON library included, and running out of memory: what was decoded is
// freed by then); on failure fills `error` (when given) and returns nothing.
namespace detail {
// Runs `decodeInto`, which decodes into a value the caller holds; false (and
// `error` filled, when given) when it failed.
template <class DecodeInto>
bool tryDecodingInto(std::optional<DecodeError>* error, DecodeInto decodeInto) {
  try {
    decodeInto();
    return true;
  } catch (const DecodeError& e) {
    if (error) *error = e;
  } catch (const Json::exception&) {
    if (error) *error = libraryFailure();
  } catch (const std::bad_alloc&) {
    if (error) *error = outOfMemoryError();
  }
  return false;
}
}  // namespace detail

template <class T>
std::optional<T> tryDecode(const Json& j, std::optional<DecodeError>* error = nullptr) {
  std::optional<T> out;
  detail::tryDecodingInto(error, [&] { out.emplace(Codec<T>::decode(j)); });
  return out;
}

template <class T>
std::optional<T> tryDecodeText(std::string_view text, std::optional<DecodeError>* error = nullptr) {
  // Decoded where it is returned, not moved there.
  std::optional<T> out(std::in_place);
  if (!detail::tryDecodingInto(error, [&] { decodeEventsInto(*out, text); })) out.reset();
  return out;
}

}  // namespace dizodi::json

#include "dizodi/core/json_stream.h"  // IWYU pragma: export
