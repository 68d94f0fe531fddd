// Fuzz target for what the Bluetooth side reads from outside: advertisements
// (manufacturer data ids, the provisioning service data) and the Wi-Fi+BLE
// devices' frames. None may read outside its input; a frame built from
// fuzz-derived blocks is either refused or parses back to its header, command
// data and blocks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fuzzer/FuzzedDataProvider.h>
#include <string>
#include <vector>

#include "dizodi/platform/mesh/unprovisioned_device.h"
#include "dizodi/records/ble/advertisement_ids.h"
#include "dizodi/messages/sarn_base_message.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool loadCodes() {
  check(!dizodi::ble::AdvertisementCodes::load(
      R"({"modelCodes": {"6B77": {"2": "AAAAAA", "19": "BBBBBB", "30": "BBBBBB"}, "6B76": {"30": "CCCCCC"}}})"));
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool loaded = loadCodes();
  (void)loaded;
  const std::vector<std::uint8_t> bytes(data, data + size);

  // Advertisements.
  if (auto hex = hexIdFromManufacturerData(bytes)) check(hex->size() == 16);
  if (auto id = productIdFromManufacturerData(bytes)) check(id->size() == 14 || id->size() == 16);
  dizodi::platform::ble::Advertisement ad;
  ad.serviceData = {{"1827", bytes}};
  if (auto device = dizodi::platform::mesh::UnprovisionedDevice::fromAdvertisement(ad)) {
    check(device->uuidString().size() == 36);
  }

  // A received frame.
  const KVXSarnBaseMessage parsed(bytes);
  check(parsed.cmdData.size() == 2 && parsed.payload.empty());

  // A frame built from the input: refused, or read back whole.
  FuzzedDataProvider in(data, size);
  const auto type = in.ConsumeIntegralInRange<int>(0, 6);
  const auto cmd = static_cast<KVXIotMessageCmdType>(type);
  const std::vector<std::uint8_t> cmdData{in.ConsumeIntegral<std::uint8_t>(), in.ConsumeIntegral<std::uint8_t>()};
  std::vector<KVXBlockData> blocks;
  while (in.remaining_bytes() > 0 && blocks.size() < 8) {
    KVXBlockData b;
    b.type = in.ConsumeBool() ? KVXBlockDataType::BLOCK_LARGE_DATA_RAW : KVXBlockDataType::BLOCK_DATA_STRING;
    b.dataBytes = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 300));
    b.dataLength = in.ConsumeBool() ? static_cast<std::int64_t>(b.dataBytes->size())
                                    : in.ConsumeIntegralInRange<std::int64_t>(-1, 70000);
    blocks.push_back(b);
  }
  const auto built = KVXSarnBaseMessage::make(cmd, KVXIotMessageSectionCmd::Setting, 0x81, cmdData, blocks);
  if (!built.ok()) {
    check(!built.error().description().empty());
    return 0;
  }
  const KVXSarnBaseMessage back(built->payload);
  check(back.cmdType == cmd && back.cmdData == cmdData);
  if (!blocks.empty()) {
    check(back.blockDatas && back.blockDatas->size() == blocks.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      check((*back.blockDatas)[i].type == blocks[i].type && (*back.blockDatas)[i].dataBytes == blocks[i].dataBytes);
    }
  }
  return 0;
}
