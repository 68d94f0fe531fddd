#pragma once
// The device service's IR operations against the real broker, the simulated
// hub and the loopback cloud, on a manual clock. The home "L1" holds the hub
// (eid 3, mac AABBCCDDEEFF), a second hub with a hex uuid (eid 5) and a hub
// under a root hub (eid 7).
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "dizodi/platform/http/curl_http_client.h"
#include "dizodi/records/home/location.h"
#include "dizodi/services/device/device_services.h"

#include "support/catalogue_fixture.h"
#include "support/hub_fixture.h"
#include "support/loopback_cloud.h"
#include "support/rest_fixture.h"

namespace dizodi::test {

using Bytes = std::vector<std::uint8_t>;

class IrHubTest : public HubFixture {
 protected:
  static constexpr const char* kHub = "hub0000000001";
  static constexpr const char* kSecondHub = "aabbccdd0002";

  IrHubTest() {
    loadFixtureCatalogue();
    platform::setHttpClient(std::make_shared<platform::CurlHttpClient>());
    restContext.partner = cloud.baseURL() + "/partner/";
    restContext.installation = kInstallation;
    service = std::make_shared<KVXDeviceServices>(context());
    service->setAssistantSync(
        {[] { return true; }, [this](const KVXDevice& d) { resynced.push_back(d.uuid.value_or("")); }});
    dataCache().setLocationList({std::make_shared<KVXLocation>(std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                               std::nullopt, std::nullopt, std::string("L1"))});
    dataCache().setSelectedLocation(dataCache().locationList().front());
    dataCache().setAllDevices(
        {device(kHub, 3, "AABBCCDDEEFF"), device(kSecondHub, 5, "0011"), device("root-hub", 7, std::nullopt)});
    EXPECT_TRUE(connectMqtt());
  }
  ~IrHubTest() override {
    queue->runUntil([] { return false; }, std::chrono::milliseconds(0));
    platform::setHttpClient(nullptr);
    queue->runReady();
  }

  static KVXDevice device(std::string uuid, std::optional<std::int64_t> eid, std::optional<std::string> mac) {
    KVXDevice d;
    d.uuid = std::move(uuid);
    d.eid = eid;
    d.mac = std::move(mac);
    d.locationID = "L1";
    return d;
  }
  KVXDevice theHub() const { return *dataCache().deviceWithUuid(std::string(kHub)); }

  std::vector<Bytes> on(const std::string& t) const {
    std::vector<Bytes> out;
    for (const auto& c : hub.commands()) {
      if (c.topic == t) out.push_back(c.payload);
    }
    return out;
  }
  std::size_t commandCount() const { return hub.commands().size(); }

  // The first block of `type` of a frame built here (its header skipped by
  // its layout: eleven bytes, then the sender id).
  static std::optional<Bytes> blockOf(const Bytes& frame, KVXBlockDataType type) {
    if (frame.size() < 11 || frame.size() < 11u + frame[10]) return std::nullopt;
    for (const auto& b :
         KVXIotMessage::parseBlockDatas(std::span<const std::uint8_t>(frame).subspan(11u + frame[10]))) {
      if (b.type == type) return b.dataBytes.value_or(Bytes{});
    }
    return std::nullopt;
  }
  // A reply to `command` with the given kind and command data.
  Bytes reply(const Bytes& command, KVXIotMessageCmdType kind, Bytes cmdData = {0, 0}, const Bytes& blocks = {}) const {
    Bytes f = hub.replyFrame(command, kind, blocks);
    f[3] = cmdData[0];
    f[4] = cmdData[1];
    return f;
  }

  LoopbackCloud cloud;
  std::shared_ptr<KVXDeviceServices> service;
  std::vector<std::string> resynced;
};

}  // namespace dizodi::test
