#pragma once
// The device records of IR remotes, built on the phone before they are
// registered with the cloud: a remote from the catalogue (or an
// air-conditioner protocol family, or a learned air conditioner), and the
// descriptions of remotes driven by protocol state. Pure: the caller hands in
// the cached model, the hub and the library's current state.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/core/error.h"
#include "dizodi/core/result.h"
#include "dizodi/frames/command_type.h"
#include "dizodi/records/device/device.h"
#include "dizodi/records/device/product_model.h"
#include "dizodi/records/ir/ir_code_tables.h"
#include "dizodi/records/ir/ir_remote_info.h"

namespace dizodi::ir {

// What every new remote record takes from the library's state.
struct RecordState {
  std::optional<std::string> locationId;  // the selected location's uuid
  std::string endpoint;                   // the MQTT endpoint, "" without one
  std::string partnerId;                  // "" without one
  std::int64_t unixSeconds = 0;           // now, whole seconds
};

// The remote's address text: the hub mac's first four bytes (zeros for a mac
// that is short, absent, of odd length or not hex) and the time as eight
// signed big-endian bytes, 24 lower-case hex digits.
std::string remoteMacText(const std::optional<std::string>& hubMac, std::int64_t unixSeconds);

// A catalogue model's element table with element "1" (when there is one)
// replaced whole by `first`, and the ids of its keys in ascending order.
// Keys that are not decimal integers (optional sign) stay in the table and
// are left out of the ids, with a log line. Both absent without a table.
struct RemoteElements {
  std::optional<std::map<std::string, KVXDeviceElementInfo>> infos;
  std::optional<std::vector<std::int64_t>> ids;
};
RemoteElements remoteElements(const std::optional<KVXProductModel>& model, const KVXDeviceElementInfo& first);

// What tells one new remote record from another.
struct RemoteRecordParts {
  std::string label;
  std::vector<std::int64_t> features;
  RemoteElements elements;
  std::vector<std::int64_t> productInfos;
  std::optional<std::string> productId;
  std::optional<std::string> groupId;
  std::uint16_t address = 0;  // the network address: the remote id or the protocol
  std::optional<std::int64_t> protocolCtl;
};
// A new IR remote record under `hub`: the parts, an empty description and
// firmware, the selected home, the address text, the IR device code, the
// MQTT endpoint and partner id, and empty extra information.
KVXDevice newRemoteRecord(RemoteRecordParts parts, const KVXDevice& hub, const RecordState& state);

// The record of `addIrRemote`, or the refusal of a remote id below
// -32768 ("The remote id is out of range"). `model` is the first cached
// catalogue model of `productType` (the caller refuses when there is none).
dizodi::detail::Result<KVXDevice> buildIrRemoteRecord(KVXIrProtocolCtlType protocolType, const KVXIrRemoteInfo& remote,
                                                      KVXManufacturer manufacturer, const std::string& label,
                                                      KVXProductType productType, const KVXProductModel& model,
                                                      const std::optional<std::string>& groupId, const KVXDevice& hub,
                                                      const RecordState& state);

// The brand a join announcement names for a device: the product model's
// third base-info entry, else the first productInfos entry (nothing when that
// raw value names no brand).
std::optional<KVXManufacturer> joinManufacturer(const KVXDevice& device);

// The description of a remote driven by the state of `family`'s protocol, as
// the catalogue list offers it: 16-30 degrees, every mode and fan speed.
KVXIrRemoteInfo protocolRemoteInfo(KVXIrProtocolType family);
// The description of an air conditioner whose protocol a hub detected while
// learning: modes, fan speeds and temperature modes as the protocol's
// features allow. `rid` is the protocol's number (the hub's own for OTHER).
KVXIrRemoteInfo detectedRemoteInfo(KVXIrProtocolType protocol, std::optional<std::int64_t> rawProtocolValue,
                                   const std::vector<KVXCommandType>& features);

}  // namespace dizodi::ir
