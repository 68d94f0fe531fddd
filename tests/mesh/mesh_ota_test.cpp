// The firmware update and locate runs on a simulated node: the wire bytes and
// their timing, progress, refusals and disconnects.
#include "dizodi/mesh/mesh_ota.h"

#include <gtest/gtest.h>

#include "dizodi/core/bytes.h"
#include "dizodi/platform/key_value_store.h"
#include "dizodi/records/device/device_extra_info.h"

#include "support/manual_scheduler.h"
#include "support/scoped_settings.h"
#include "support/simulated_mesh.h"

namespace {

using namespace std::chrono_literals;
using namespace dizodi;
using Bytes = std::vector<std::uint8_t>;

// 0x4B37 is the published CRC-16/Modbus check value for the text "123456789". The second
// expectation shows that the length argument bounds the sum: the trailing 0x02 does not count.
// packet() relies on this when it sums 18 of its 20 bytes.
TEST(MeshOtaCrcTest, Modbus) {
  const std::string check = "123456789";
  EXPECT_EQ(crc16(Bytes(check.begin(), check.end()), 9), 0x4B37);
  EXPECT_EQ(crc16(Bytes{0x01, 0x02}, 1), crc16(Bytes{0x01}, 1));
}

class MeshOtaTest : public ::testing::Test {
 protected:
  // The process's store for the test; the one before it comes back after.
  test::ScopedKeyValueStore store_{std::make_shared<platform::MemoryKeyValueStore>()};
  // The hub must carry a network key and an application key, each 32 hex digits for 16 bytes,
  // before make() copies or reads it; the transfer test asserts hasNetwork() on that basis. The
  // node joins the simulated adapter before the instance is built on it.
  void SetUp() override {
    BleMesh keys;
    keys.networkKeys = std::vector<std::string>{std::string(32, 'e')};
    keys.appKeys = std::vector<std::string>{std::string(32, 'a')};
    keys.uuid = "hub-mesh";
    KVXDeviceExtraInfo extra;
    extra.bleMesh = keys;
    hub.extraInfo = extra;
    node = test::SimulatedMeshNode::make(*bt.get(), "node", {}, {});
    node->enableOta();
    ble = std::make_shared<KVXBleInstance>(platform::bluetoothAdapter());
  }

  std::shared_ptr<KVXMeshOTA> make(KVXMeshEngineAction action, Bytes image) {
    return KVXMeshOTA::make(
        ble, hub, node->peripheral(), action, image,
        [this](std::shared_ptr<platform::ble::Peripheral> p) { identified.push_back(p); },
        [this](std::int64_t p) { progress.push_back(p); }, [this](bool ok) { results.push_back(ok); });
  }

  // Picks the OTA characteristic out of everything written to the node, so the proxy configuration
  // writes do not disturb the expected lists. The UUID is normalized first because the recorded
  // writes carry that form.
  std::vector<Bytes> otaWrites() const {
    std::vector<Bytes> out;
    for (const auto& w : node->peripheral()->writes) {
      if (w.characteristic == platform::ble::normalizedUuid(KVXMeshOTA::kOtaCharacteristic)) out.push_back(w.value);
    }
    return out;
  }

  // Runs to the moment the characteristics are found (1.0 s after the proxy opened).
  void connect(const std::shared_ptr<KVXMeshOTA>& ota) {
    ota->start();
    queue->runReady();
    queue->advance(1s);
  }

  test::ScopedManualQueue queue;
  test::SimulatedAdapter::Scoped bt;
  test::SimulatedMeshStack::Scoped stack;
  KVXDevice hub;
  std::shared_ptr<test::SimulatedMeshNode> node;
  std::shared_ptr<KVXBleInstance> ble;
  std::vector<std::int64_t> progress;
  std::vector<bool> results;
  std::vector<std::shared_ptr<platform::ble::Peripheral>> identified;
};

// Builds the expected 20-byte packet: index low byte first, 16 data bytes, then the CRC of the
// first 18 bytes, low byte first. Shorter data leaves 0xFF behind it, and the CRC covers that
// padding. For index 2 and data 0x20 the packet starts 02 00 20 and goes on with fifteen 0xFF.
// Data must not exceed 16 bytes, or the CRC would overwrite it.
Bytes packet(std::uint16_t index, Bytes data) {
  Bytes p(20, 0xFF);
  p[0] = static_cast<std::uint8_t>(index);
  p[1] = static_cast<std::uint8_t>(index >> 8);
  std::copy(data.begin(), data.end(), p.begin() + 2);
  const auto crc = crc16(p, 18);
  p[18] = static_cast<std::uint8_t>(crc);
  p[19] = static_cast<std::uint8_t>(crc >> 8);
  return p;
}

// 33 bytes need three packets of 16, 16 and 1. Progress is cut to a whole percent, not rounded:
// 16/33 gives 48, 32/33 gives 96 (from 96.97), and the last byte gives 100.
TEST_F(MeshOtaTest, TransfersAnImageOf33Bytes) {
  Bytes image(33);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i);
  auto ota = make(KVXMeshEngineAction::OTA, image);
  ASSERT_TRUE(ota->hasNetwork());
  connect(ota);
  EXPECT_EQ(progress, (std::vector<std::int64_t>{-2, -1}));
  EXPECT_EQ(node->proxyConfiguration, (std::vector<Bytes>{{0x00, 0x00}}));
  queue->advance(1s);
  EXPECT_EQ(node->proxyConfiguration.back(), (Bytes{0x01, 0xFF, 0xFF}));
  // 999 ms and then 1 ms pin the start message to exactly one second after the filter
  // configuration; a single step of 1 s would not notice an early write.
  queue->advance(999ms);
  EXPECT_TRUE(otaWrites().empty());
  queue->advance(1ms);
  EXPECT_EQ(otaWrites(), (std::vector<Bytes>{{0x01, 0xFF}}));
  queue->advance(2s);
  queue->advance(10ms);
  // The end message carries the last packet index, 0x0002, low byte first, followed by its bitwise
  // complement 0xFFFD, also low byte first.
  const std::vector<Bytes> expected{
      {0x01, 0xFF},
      packet(0, Bytes(image.begin(), image.begin() + 16)),
      packet(1, Bytes(image.begin() + 16, image.begin() + 32)),
      packet(2, Bytes{image[32]}),
      {0x02, 0xFF, 0x02, 0x00, 0xFD, 0xFF},
  };
  EXPECT_EQ(otaWrites(), expected);
  // The node took every packet in order with its CRC, and the end.
  EXPECT_TRUE(node->ota.faults.empty()) << node->ota.faults.front();
  EXPECT_TRUE(node->ota.ended);
  EXPECT_EQ(Bytes(node->ota.image.begin(), node->ota.image.begin() + 33), image);
  EXPECT_EQ(progress, (std::vector<std::int64_t>{-2, -1, 48, 96, 100}));
  // The end message went out 3 ms after the first packet; true 3.0 s later.
  queue->advance(2992ms);
  EXPECT_TRUE(results.empty());
  queue->advance(1ms);
  EXPECT_EQ(results, (std::vector<bool>{true}));
  // The disconnect that follows the end message reports nothing.
  queue->runReady();
  EXPECT_EQ(results.size(), 1u);
}

// Locating skips the proxy configuration, so its start message goes out one second after the
// characteristics are found, where an update takes two. With no packets sent, the end message
// holds index 0xFFFF and its complement 0x0000.
TEST_F(MeshOtaTest, LocateWritesStartAndEmptyEndThenIdentifies) {
  auto ota = make(KVXMeshEngineAction::LocateDevice, {});
  connect(ota);
  queue->advance(1s);
  EXPECT_EQ(otaWrites(), (std::vector<Bytes>{{0x01, 0xFF}}));
  queue->advance(500ms);
  EXPECT_EQ(otaWrites().back(), (Bytes{0x02, 0xFF, 0xFF, 0xFF, 0x00, 0x00}));
  queue->advance(499ms);
  EXPECT_TRUE(identified.empty());
  queue->advance(1ms);
  ASSERT_EQ(identified.size(), 1u);
  EXPECT_EQ(identified[0], node->peripheral());
  EXPECT_TRUE(node->proxyConfiguration.empty());
  EXPECT_FALSE(node->peripheral()->connected());
}

TEST_F(MeshOtaTest, FailuresReportFalseOnce) {
  // Empty and oversized images: false before connecting.
  for (auto size : {std::size_t{0}, KVXMeshOTA::kMaxImageSize + 1}) {
    // The fixture's vectors outlive each run, so they are emptied to let the next check count
    // reports of this run alone.
    results.clear();
    auto ota = make(KVXMeshEngineAction::OTA, Bytes(size, 0x11));
    ota->start();
    queue->runReady();
    EXPECT_EQ(results, (std::vector<bool>{false}));
    EXPECT_EQ(node->peripheral()->connectCount(), 0);
  }

  // Ten refused packet writes in a row.
  results.clear();
  auto ota = make(KVXMeshEngineAction::OTA, Bytes(64, 0x22));
  connect(ota);
  queue->advance(2s);  // the start message is out
  // Refusing from here on lets the start message through and stops the packets. Refused writes
  // leave no record, which is why a single OTA write is expected below.
  node->refuseWrites();
  queue->advance(2s);
  queue->advance(1s);
  EXPECT_EQ(results, (std::vector<bool>{false}));
  EXPECT_EQ(otaWrites().size(), 1u);

  // The node drops the link after two of its four packets: false once.
  results.clear();
  progress.clear();
  // Lifts the refusal from the previous run and clears the node's counters, so that the packet
  // count of 2 belongs to this transfer.
  node->peripheral()->writeWithoutResponseBudget = SIZE_MAX;
  node->ota = {};
  node->disconnectAfterPackets = 2;
  ota = make(KVXMeshEngineAction::OTA, Bytes(64, 0x33));
  connect(ota);
  queue->advance(2s);
  queue->advance(10ms);
  queue->runReady();
  // Five more seconds run past the 3 s success delay, so a late true or a second false would show
  // up in results.
  queue->advance(5s);
  EXPECT_EQ(results, (std::vector<bool>{false}));
  EXPECT_EQ(node->ota.packets, 2);
  EXPECT_FALSE(node->ota.ended);
}

}  // namespace
