#pragma once
// What hubs report about themselves: their status (next free mesh address and
// identity), their Zigbee dongle, the Zigbee devices they have just paired,
// and the public IR hub availability record.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dizodi/frames/iot_message.h"
#include "dizodi/records/ble/mesh_scanned_device.h"

namespace dizodi::detail {
class RecordLookup;
}  // namespace dizodi::detail

// A hub's status, parsed from its reply or built by the app. Devices share it
// (KVXDevice::meshStatus).
class KVXNetworkStatusMessage : public KVXIotMessage {
 public:
  KVXNetworkStatusMessage() = default;
  // Never fails. cmdData gives nextAddress (and marks the hub available); the
  // first BLOCK_EID gives eid, and the first cached device with that eid (in
  // `lookup`, the process's look-up when null) gives uuid and
  // mac; a BLOCK_ID_HEX block's lower-case hex replaces the uuid. The parser
  // reads nextAddress from any frame with cmdData: feed it only the replies of
  // a status request.
  explicit KVXNetworkStatusMessage(std::span<const std::uint8_t> bytes,
                                   const dizodi::detail::RecordLookup* lookup = nullptr);
  // The app's own status record; eid and the frame fields stay absent.
  KVXNetworkStatusMessage(std::optional<bool> connected, std::optional<std::string> mac,
                          std::optional<std::int64_t> nextAddress, std::optional<std::int64_t> rssi,
                          std::optional<bool> scanning, bool isAvailable,
                          std::optional<dizodi::detail::TransactionId> tId, std::optional<std::string> uuid,
                          std::optional<std::int64_t> type);

  std::optional<bool> connected;  // never set by the parser
  std::optional<std::string> mac;
  std::optional<std::int64_t> nextAddress;
  std::optional<std::int64_t> rssi;  // never set by the parser
  std::optional<bool> scanning;      // never set by the parser
  bool isAvailable = false;
  std::optional<std::string> uuid;
  std::optional<std::int64_t> eid;
  std::optional<std::int64_t> type;  // never set by the parser
};

// Public record for the app; the library builds none.
class KVXIRHubAvailableInfo : public KVXIotMessage {
 public:
  std::vector<std::int64_t> detectedEids;
};

// The Zigbee devices a hub's dongle has just paired.
class KVXZigbeePairedMessage : public KVXIotMessage {
 public:
  KVXZigbeePairedMessage() = default;
  // The frame only; parsePayload() reads the devices.
  explicit KVXZigbeePairedMessage(std::span<const std::uint8_t> bytes) : KVXIotMessage(bytes) {}

  // For N (cmdData's first byte, when not 0) devices in turn, takes the first
  // remaining BLOCK_MAC_HEX (mac as lower-case hex), BLOCK_ID_STRING (product
  // id, when UTF-8, and its catalogue type) and BLOCK_DATA_SHORT (network
  // address) block, each removed once used. Exactly N records are made, the
  // later ones empty when the blocks run out.
  void parsePayload();

  std::optional<std::string> getwayUUID;  // never set by the library
  std::optional<std::int64_t> pairedDeviceNumber;
  std::vector<KVXMeshScannedDevice> pairedDevices;
};

// The status of a hub's Zigbee USB dongle.
class KVXUsbZigbeeStatus : public KVXIotMessage {
 public:
  KVXUsbZigbeeStatus() = default;
  // Never fails. isAvailable when cmdData's first byte is 01; eid from the
  // first BLOCK_EID, whose cached device (in `lookup`, the process's look-up
  // when null) gives deviceUUID, replaced by the upper-case hex of
  // the frame's first block when that is a BLOCK_ID_HEX block.
  explicit KVXUsbZigbeeStatus(std::span<const std::uint8_t> bytes,
                              const dizodi::detail::RecordLookup* lookup = nullptr);

  std::optional<std::string> deviceUUID;
  bool isAvailable = false;
  std::optional<std::int64_t> eid;
};
