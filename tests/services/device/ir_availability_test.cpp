// IR hub availability: the request on the home's IR group address, the
// replies that count, and the one time-out of each call.
#include <gtest/gtest.h>

#include "services/device/ir_hub_fixture.h"
#include "support/test_frames.h"

namespace {

using dizodi::test::block;
using dizodi::test::Bytes;
using dizodi::test::bytes;
using Cmd = KVXIotMessageCmdType;

struct Heard {
  std::vector<std::string> uuids;
  std::vector<std::string> errors;
  dizodi::Completion<KVXNetworkStatusMessage> completion() {
    return [this](std::optional<KVXNetworkStatusMessage> status, std::optional<KVXError> error) {
      if (status) uuids.push_back(status->uuid.value_or("(none)"));
      if (error) errors.push_back(error->description());
    };
  }
};

class IrAvailabilityTest : public dizodi::test::IrHubTest {
 protected:
  // Every IR status request is answered by the two cached hubs, after replies
  // that must not count.
  void answerRequests() {
    hub.setScript([this](const dizodi::test::MqttMessage& command, const KVXIotMessage& frame) {
      std::vector<dizodi::test::HubReply> out;
      if (frame.cmdSection != KVXIotMessageSectionCmd::IR) return out;
      const std::string t = hub.userNotifyTopic();
      const Bytes eid3 = block(0x40, "00 03");
      Bytes otherTId = reply(command.payload, Cmd::NOTIFY_MSG, {2, 0}, eid3);
      otherTId[8] ^= 0xFF;
      Bytes echo = reply(command.payload, Cmd::NOTIFY_MSG, {2, 0}, eid3);
      echo[9] = 0x0F;  // this installation's own sender kind and id
      const Bytes self = bytes(kInstallation);
      std::copy(self.begin(), self.end(), echo.begin() + 11);
      out = {{t, reply(command.payload, Cmd::NOTIFY_MSG, {2, 0}, block(0x40, "00 63"))},  // uncached sender
             {t, reply(command.payload, Cmd::NOTIFY_MSG, {1, 0}, eid3)},                  // cmdData starting 1
             {t, reply(command.payload, Cmd::NOTIFY_ERROR, {2, 0}, eid3)},
             {t, otherTId},
             {t, echo},
             {t, reply(command.payload, Cmd::NOTIFY_MSG, {2, 0}, eid3)},                               // by eid
             {t, reply(command.payload, Cmd::NOTIFY_MSG, {2, 1}, block(0x01, "aa bb cc dd 00 02"))}};  // by uuid
      return out;
    });
  }
};

TEST_F(IrAvailabilityTest, EveryCachedHubIsDeliveredThenTheTimeOutOnce) {
  answerRequests();
  Heard heard;
  service->getIRHubAvailable(nullptr, 5, heard.completion());
  ASSERT_TRUE(pumpUntil([&] { return heard.uuids.size() == 2; }));
  settle();
  EXPECT_EQ(heard.uuids, (std::vector<std::string>{kHub, kSecondHub}));
  auto sent = on(topic("loc/L1/49152/cmd"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ((Bytes{sent[0][0], sent[0][1], sent[0][2], sent[0][3], sent[0][4]}), (Bytes{0x0C, 0xC5, 0x01, 0x00, 0x00}));

  queue->advance(std::chrono::milliseconds(4999));
  EXPECT_TRUE(heard.errors.empty());
  queue->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(heard.errors, std::vector<std::string>{"Timeout for request status"});
  queue->advance(std::chrono::seconds(60));
  EXPECT_EQ(heard.errors.size(), 1u);
  EXPECT_EQ(heard.uuids.size(), 2u);
}

TEST_F(IrAvailabilityTest, CallsNeverReplaceOneAnotherAndAGoneObserverHearsNothing) {
  answerRequests();
  auto observer = std::make_shared<int>(1);
  auto leaving = std::make_shared<int>(2);
  Heard first, second, none, released;
  service->getIRHubAvailable(observer, 3, first.completion());
  service->getIRHubAvailable(observer, 3, second.completion());
  service->getIRHubAvailable(nullptr, 3, none.completion());
  service->getIRHubAvailable(leaving, 3, released.completion());
  leaving.reset();
  ASSERT_TRUE(pumpUntil([&] { return first.uuids.size() == 2 && second.uuids.size() == 2 && none.uuids.size() == 2; }));
  settle();
  EXPECT_TRUE(released.uuids.empty());
  queue->advance(std::chrono::seconds(3));
  for (const auto* h : {&first, &second, &none, &released}) {
    EXPECT_EQ(h->errors, std::vector<std::string>{"Timeout for request status"});
  }
}

// Without a selected home there is no hub to ask: the call fails at once and
// nothing is published, not even to an empty home level.
TEST_F(IrAvailabilityTest, WithoutASelectedHomeItFailsAtOnce) {
  dataCache().setSelectedLocation(nullptr);
  Heard heard;
  service->getIRHubAvailable(nullptr, 1, heard.completion());
  queue->runReady();
  EXPECT_EQ(heard.errors, std::vector<std::string>{"The hub's home is not one of the user's homes."});
  queue->advance(std::chrono::seconds(1));
  settle();
  EXPECT_TRUE(hub.commands().empty());
  EXPECT_EQ(heard.errors.size(), 1u);
}

}  // namespace
