// Fuzz target for the cloud's change events on the MQTT event topics: any
// payload, of any size, nesting or encoding, gives an event or nothing, never
// a crash, an exception or a deep recursion; a decoded event encodes and
// decodes back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dizodi/core/json.h"
#include "dizodi/frames/mqtt_evt_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto event = KVXMqttEvtMessage::decode(text);
  if (!event) return 0;
  if (size > KVXMqttEvtMessage::kMaxBytes) std::abort();
  // (A number written as 1e18 comes back longer: past the size limit the
  // encoded text is not decoded again.)
  const auto encoded = event->toJson().dump();
  if (encoded.size() > KVXMqttEvtMessage::kMaxBytes) return 0;
  const auto again = KVXMqttEvtMessage::decode(encoded);
  if (!again || !(*again == *event)) std::abort();
  return 0;
}
