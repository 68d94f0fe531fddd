#pragma once
// The cloud's change event on the MQTT event topics: a small JSON object
// saying that an entity of the user's data was created, updated or deleted.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dizodi/core/json_fwd.h"
#include "dizodi/core/result.h"

struct KVXMqttEvtMessage {
  std::optional<std::string> event;   // "event": the change code, such as "EDC"
  std::optional<std::string> id;      // "id": the entity's uuid
  std::optional<std::string> fromid;  // "fromid": the installation that made the change
  std::optional<std::int64_t> type;   // "type": carried unchanged

  // Limits on an event's text, checked before any JSON is built.
  static constexpr std::size_t kMaxBytes = 16 * 1024;
  static constexpr std::size_t kMaxDepth = 16;

  // The event in an MQTT payload's text; nothing when the text is over
  // kMaxBytes, not UTF-8, nested deeper than kMaxDepth, not JSON, not an
  // object, or holds one of the four keys with a value of the wrong type.
  // Other keys are ignored. Never throws.
  static std::optional<KVXMqttEvtMessage> decode(std::string_view text);
  // The same, or why the text is refused, in a few words that hold nothing
  // of its content.
  static dizodi::detail::Result<KVXMqttEvtMessage> read(std::string_view text);

  static KVXMqttEvtMessage fromJson(const dizodi::json::Json& j);
  // The present fields only, in the order event, id, fromid, type.
  dizodi::json::OrderedJson toJson() const;

  friend bool operator==(const KVXMqttEvtMessage&, const KVXMqttEvtMessage&) = default;
};
