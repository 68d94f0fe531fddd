#pragma once
// Command frames that tell a hub about devices that joined a home and about
// device elements put into or taken out of a group. Built by checked `make`s
// as the device frames are (device_messages.h): the whole frame or the
// refusal.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/core/error.h"
#include "dizodi/core/result.h"
#include "dizodi/frames/msg_bytes.h"
#include "dizodi/frames/record_lookup.h"
#include "dizodi/records/device/device.h"
#include "dizodi/records/home/group.h"
#include "dizodi/records/ir/ir_code_tables.h"

// SET_ACK Device DEVICE_SYNC_DEV_JOINED, 07 00. Blocks, in order:
// - BLOCK_ID_HEX: the uuid decoded from hex (no data when not hex); only with a uuid.
// - BLOCK_MAC_UUIDV4 (Bluetooth Mesh products) or BLOCK_MAC_HEX: the mac without
//   "-" decoded from hex (no data when not hex); only with a mac.
// - BLOCK_EID_INFO, only with an eid: eid; root address (`rootEid`, else the
//   eid of the cached device named by the device's rootUuid, else its own);
//   protocolCTL (0); the network address, exactly 2 bytes (nwkAddr when it
//   decodes to 2 bytes, else 00 00); the manufacturer code (`manufacturer`,
//   else the product model's third base-info entry, else 0; UNKNOWN is 0); the
//   product category (0 without a product type; OTHER is 0); the number of
//   the extra info's elements (1 without); the elementID of the cached group
//   named by the device's groupID (0).
// - BLOCK_ELM_TYPE_ATTRS per element, keys in text order: the element id (the
//   key as a number from 1 to 65535, else 1), its type (deviceType, devType,
//   else the category) and its attrs, with EVENT_SMOKE_LEAVE added for smoke
//   sensors and BRIGHTNESS_KELVIN for lights that have no brightness or colour
//   temperature attribute (at most 61 attributes).
// - BLOCK_MESH_DEVKEY for Bluetooth Mesh products with a device key.
// - BLOCK_TIMEDATE: the wall clock in milliseconds since 1970, 8 bytes.
class KVXSynNewDeviceJoinMessage : public KVXMsgBytes {
 public:
  static dizodi::detail::Result<KVXSynNewDeviceJoinMessage> make(const KVXDevice& device,
                                                                 std::optional<KVXManufacturer> manufacturer,
                                                                 std::optional<std::int64_t> rootEid,
                                                                 const dizodi::detail::RecordLookup& cache);

 private:
  KVXSynNewDeviceJoinMessage() = default;
};

// SET_ACK Device DEVICE_SYNC_DEV_JOINED, 00 00: one BLOCK_ID_HEX per id, in
// order (no data for an id that is not hex).
class KVXSyncMessage : public KVXMsgBytes {
 public:
  static dizodi::detail::Result<KVXSyncMessage> make(const std::vector<std::string>& ids);

 private:
  KVXSyncMessage() = default;
};

// SET_ACK Device DEVICE_BIND_GRP_ELMS, 00 00: BLOCK_EID_GRP (device eid, group
// elementID) when both exist; BLOCK_ELMS with the element addresses, always
// (at most 63); BLOCK_MESH_DEVKEY when the device has a key.
class KVXBindDeviceElemenetToGorupMessage : public KVXMsgBytes {
 public:
  static dizodi::detail::Result<KVXBindDeviceElemenetToGorupMessage> make(const std::vector<std::int64_t>& elements,
                                                                          const KVXDevice& device,
                                                                          const KVXGroup& group);

 private:
  KVXBindDeviceElemenetToGorupMessage() = default;
};

// SET_ACK Device DEVICE_UNBOUND_GRP, cmdData the group's elementID (00 00
// without): BLOCK_EID_GRP and BLOCK_MESH_DEVKEY as in the bind message.
class KVXUnBoundDeviceFromGroupMemberMessage : public KVXMsgBytes {
 public:
  static dizodi::detail::Result<KVXUnBoundDeviceFromGroupMemberMessage> make(const KVXDevice& device,
                                                                             const KVXGroup& group);

 private:
  KVXUnBoundDeviceFromGroupMemberMessage() = default;
};
