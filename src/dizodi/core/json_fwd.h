#pragma once
// The JSON types by name only, for headers that declare a record's coders;
// the code that reads or writes JSON includes core/json.h.
#include <nlohmann/json_fwd.hpp>

namespace dizodi::json {
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
// The keys a record reads (core/json_stream.h).
template <class R>
class FieldTable;
}  // namespace dizodi::json

// A REST route's parameter map: a JSON object (null counts as the empty map).
// Its entries travel as the route's plan says, in insertion order.
namespace dizodi {
using Params = nlohmann::ordered_json;
}  // namespace dizodi
