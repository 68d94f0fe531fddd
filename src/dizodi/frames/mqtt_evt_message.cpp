/*
 * Turns the text of a change event into a KVXMqttEvtMessage and back. All text goes through read,
 * which tests size, UTF-8 and nesting in that order before the JSON parser builds anything; decode
 * takes the same path and drops the reason for a refusal. fromJson and toJson map the same four
 * optional keys, so a field that was absent on the way in is left out again on the way out.
 */
#include "dizodi/frames/mqtt_evt_message.h"

#include "dizodi/core/json.h"
#include "dizodi/core/json_text.h"
#include "dizodi/core/utf8.h"

using dizodi::json::readIfPresent;
using dizodi::json::writeIfPresent;

namespace {

// The deepest nesting of objects and arrays in JSON text (brackets inside
// strings not counted), stopping early once it passes `limit`.
std::size_t jsonNestingDepth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  dizodi::json::walkStructure(text, 0, [&](std::size_t, char c) {
    if (c == '{' || c == '[') {
      if (++depth > deepest) deepest = depth;
      // Returning false ends the walk: with a limit of 16 it stops at the 17th open bracket, so a
      // result above the limit means only "too deep", not the true depth.
      return deepest <= limit;
    }
    // The depth test keeps a stray closing bracket from wrapping the unsigned counter; text such
    // as "]]" is left for the parser to refuse.
    if ((c == '}' || c == ']') && depth > 0) --depth;
    return true;
  });
  return deepest;
}

}  // namespace

KVXMqttEvtMessage KVXMqttEvtMessage::fromJson(const dizodi::json::Json& j) {
  dizodi::json::requireObject(j);
  KVXMqttEvtMessage m;
  m.event = readIfPresent<std::string>(j, "event");
  m.id = readIfPresent<std::string>(j, "id");
  m.fromid = readIfPresent<std::string>(j, "fromid");
  m.type = readIfPresent<std::int64_t>(j, "type");
  return m;
}

dizodi::json::OrderedJson KVXMqttEvtMessage::toJson() const {
  dizodi::json::OrderedJson o = dizodi::json::OrderedJson::object();
  writeIfPresent(o, "event", event);
  writeIfPresent(o, "id", id);
  writeIfPresent(o, "fromid", fromid);
  writeIfPresent(o, "type", type);
  return o;
}

std::optional<KVXMqttEvtMessage> KVXMqttEvtMessage::decode(std::string_view text) {
  auto message = read(text);
  if (!message.ok()) return std::nullopt;
  return std::move(message).value();
}

dizodi::detail::Result<KVXMqttEvtMessage> KVXMqttEvtMessage::read(std::string_view text) {
  auto refused = [](const std::string& why) { return KVXError::custom(why, KVXErrorCode::unknow); };
  if (text.size() > kMaxBytes) return refused("larger than " + std::to_string(kMaxBytes) + " bytes");
  if (!dizodi::detail::isValidUtf8(text)) return refused("not UTF-8");
  if (jsonNestingDepth(text, kMaxDepth) > kMaxDepth) {
    return refused("nested deeper than " + std::to_string(kMaxDepth) + " levels");
  }
  // With exceptions off, a syntax error comes back as a discarded value, which has to be tested
  // before the result is used.
  const auto json = dizodi::json::Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return refused("not JSON");
  // Valid JSON of the wrong shape, such as an array or a numeric "id", is refused here.
  auto message = dizodi::json::tryDecode<KVXMqttEvtMessage>(json);
  if (!message) return refused("not a change event");
  return std::move(*message);
}
