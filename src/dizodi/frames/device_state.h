#pragma once
// Device state reports: the current attribute values of a device's elements as
// a hub reports them, and the public event-change record.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dizodi/frames/device_element_state.h"
#include "dizodi/frames/iot_message.h"

namespace dizodi::detail {
class RecordLookup;
}  // namespace dizodi::detail

// A state report. It keeps the elements of one device: the one whose eid the
// caller gives, or else the one whose element block comes first.
class KVXDeviceState : public KVXIotMessage {
 public:
  KVXDeviceState() = default;
  // Never fails. `deviceUUID` and `deviceEID` are what the caller already
  // knows of the device (a subscription's device), either may be absent. When
  // the report names a device by eid and no uuid was given, the uuid is looked
  // up in `lookup` (the process's look-up when null).
  explicit KVXDeviceState(std::span<const std::uint8_t> bytes, std::optional<std::string> deviceUUID = std::nullopt,
                          std::optional<std::int64_t> deviceEID = std::nullopt,
                          const dizodi::detail::RecordLookup* lookup = nullptr);

  std::optional<std::string> deviceUUID;
  std::optional<std::int64_t> deviceEID;
  std::optional<std::int64_t> cid;  // never set by the parser
  std::vector<KVXDeviceElementState> stateValues;
};

// Public record for the app; the library builds none.
class KVXDeviceEventChangeMessage : public KVXIotMessage {
 public:
  std::optional<std::string> deviceUUID;
  std::optional<std::int64_t> cid;
  std::int64_t numberEvent = 0;
  std::vector<KVXDeviceElementState> stateValues;
};
