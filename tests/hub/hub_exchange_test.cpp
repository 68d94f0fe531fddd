// The hub exchange kit against the real broker and the simulated hub, with
// time-outs on the manual clock.
#include "dizodi/hub/hub_exchange.h"

#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/cache/session_scope.h"
#include "dizodi/hub/mqtt_helper.h"

#include "support/hub_fixture.h"
#include "support/test_bytes.h"

namespace {

using dizodi::hub::HubExchange;
using dizodi::hub::HubRequest;
using dizodi::hub::HubStream;
using dizodi::hub::ReplyVerdict;
using dizodi::test::bytes;
using dizodi::test::HubReply;
using dizodi::test::MqttMessage;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// The failure text bindRequest hands to its rule. It differs from the time-out and topic texts, so
// an error's text alone tells which path ended an exchange.
constexpr const char* kRefused = "something wrong. please try again later";

// Records how an exchange ended. The completion writes through a captured this, so an Outcome has
// to stay in place and outlive every call its exchange can still make; the tests declare it before
// they start the exchange.
struct Outcome {
  int calls = 0;
  std::optional<KVXError> error;

  // A second call would raise the count and also overwrite the error, so a test that checks both
  // notices a late completion whatever result it carries.
  HubExchange::Completion completion() {
    return [this](dizodi::detail::Result<void> r) {
      ++calls;
      error = dizodi::detail::errorOf(std::move(r));
    };
  }
  // Demands exactly one call, because an exchange that has not ended yet has no error either and
  // would otherwise pass as a success.
  bool succeeded() const { return calls == 1 && !error; }
  // Gives an empty text for a success and also for an exchange still running, so an empty result
  // alone does not prove that the exchange ended.
  std::string errorText() const { return error ? error->message() : std::string(); }
};

// A bind command (SET_ACK, Device, DEVICE_BIND_GRP_ELMS) with the given tId.
Bytes bindCommand(dizodi::detail::TransactionId tId) {
  // In the bytes this gives, the kind stands at index 0, the section at 1, the command 0x0C at 2,
  // the tId at 7 and 8, and the sender kind at 9. The tests below that alter single bytes or write
  // frames by hand rely on these places.
  return *KVXMsgBytes::buildHeader(KVXIotMessageCmdType::SET_ACK, KVXIotMessageSectionCmd::Device, 0x0C, {0, 0}, tId,
                                   KVXIotMessageSenderFrom::IOS);
}

// Gives every test an app listener beside the exchanges and a count of callbacks to return to. An
// exchange that ends without removing its callbacks, or that removes someone else's, shows as a
// difference from that count.
class HubExchangeTest : public dizodi::test::HubFixture {
 protected:
  HubExchangeTest() {
    // Frames built here carry this installation's id, as the facade arranges.
    dizodi::setSenderIdSource([] { return std::optional<std::string>(kInstallation); });
    // An app's own listener on the all-notify stream: it must keep hearing
    // everything whatever the exchanges do.
    mqtt->allNotifyTopicDidReceiveMessage.addObserver(
        app, {KVXObservableOptions::new_}, [this](const std::optional<dizodi::platform::MqttMessage>& m, auto) {
          // The stream's value is optional; an empty one is skipped, so the size of appHeard
          // counts real messages.
          if (m) appHeard.push_back(*m);
        });
    // Taken after the app's listener is added, so the baseline includes it. Taken earlier, every
    // check against it would be off by one.
    baseline = callbacks();
  }
  // The source is set through a free function and not on the fixture, so it would outlast this
  // test and put the installation id into frames built by later ones.
  ~HubExchangeTest() override { dizodi::setSenderIdSource({}); }

  // Every callback registered on the helper's four streams.
  std::size_t callbacks() const {
    // Adds up all four streams, so a callback left on any of them is noticed. An exchange
    // listening on two streams counts as two.
    return mqtt->evtTopicDidReceiveMessage.callbackCount() + mqtt->nfyTopicDidReceiveMessage.callbackCount() +
           mqtt->rptTopicDidReceiveMessage.callbackCount() + mqtt->allNotifyTopicDidReceiveMessage.callbackCount();
  }

  // Builds a valid request whose tId goes into the frame, the request and the rule alike; these
  // must agree or the hub's answer would not match. Streams, time-out, timing and session keep
  // their defaults, which the tests rely on: one callback and five seconds.
  HubRequest bindRequest(dizodi::detail::TransactionId tId) {
    HubRequest r;
    r.topicLevels = std::vector<std::string>{"dev", "L1", "42", "cmd"};
    r.payload = bindCommand(tId);
    r.tId = tId;
    // With this rule a receipt is passed over, NOTIFY_SUCESSS ends the exchange well, and another
    // kind ends it with kRefused, provided section, command and tId all match.
    r.rule = dizodi::hub::replyTo(tId, KVXIotMessageSectionCmd::Device,
                                  {KVXIotMessageDeviceSectionCmdExtra::DEVICE_BIND_GRP_ELMS}, kRefused);
    return r;
  }

  // The hub answers every command with these kinds, in order, on the user's
  // notify topic.
  void hubAnswers(std::vector<KVXIotMessageCmdType> kinds) {
    // The kinds are captured by value because the script runs later, when a command arrives. Each
    // reply is made from that command's own payload, so it answers whichever exchange sent it.
    hub.setScript([this, kinds](const MqttMessage& command, const KVXIotMessage&) {
      std::vector<HubReply> replies;
      for (auto kind : kinds) replies.push_back({hub.userNotifyTopic(), hub.replyFrame(command.payload, kind)});
      return replies;
    });
  }

  // Waits until the app has heard at least this many messages since the test began; the count is
  // never reset. It gives a point at which a reply has demonstrably come in, so that a check for
  // no completion is not merely made too early.
  bool appHears(std::size_t count) {
    return pumpUntil([&] { return appHeard.size() >= count; });
  }

  // Identifies the app's listener to addObserver; the number it holds is never read.
  std::shared_ptr<int> app = std::make_shared<int>(0);
  std::vector<dizodi::platform::MqttMessage> appHeard;
  std::size_t baseline = 0;
};

TEST_F(HubExchangeTest, ReceiptThenSuccess) {
  ASSERT_TRUE(connectMqtt());
  // The receipt alone keeps the exchange waiting.
  hubAnswers({KVXIotMessageCmdType::CONFIRM_SET_ACK_RECEIVED});
  // Read after connecting, so timers that belong to the connection are in the count and the later
  // comparison concerns the exchange alone.
  const auto timers = queue->pendingTimers();
  Outcome outcome;
  HubExchange::start(context(), bindRequest({0x12, 0x34}), outcome.completion());
  // The queue has not run since start, so this shows that the callback is registered inside the
  // call itself.
  EXPECT_EQ(callbacks(), baseline + 1);
  ASSERT_TRUE(appHears(1));
  EXPECT_EQ(outcome.calls, 0);

  // The command went out as given: QoS 0, no retain, on the device topic.
  ASSERT_EQ(hub.commands().size(), 1U);
  const MqttMessage command = hub.commands()[0];
  EXPECT_EQ(command.topic, topic("dev/L1/42/cmd"));
  EXPECT_EQ(command.payload, bytes("0A 04 0C 00 00 00 00 12 34 0F 04 0A 0B 0C 0D"));
  EXPECT_EQ(command.qos, 0);
  EXPECT_FALSE(command.retain);

  // A second answer to the same command, sent outside the script. It can succeed only if the
  // receipt left the callback in place.
  hub.publish(hub.userNotifyTopic(), hub.replyFrame(command.payload, KVXIotMessageCmdType::NOTIFY_SUCESSS));
  ASSERT_TRUE(pumpUntil([&] { return outcome.calls > 0; }));
  EXPECT_TRUE(outcome.succeeded());
  EXPECT_EQ(callbacks(), baseline);
  EXPECT_EQ(queue->pendingTimers(), timers);  // the reply timer is gone
}

TEST_F(HubExchangeTest, AnyOtherKindGivesTheFailureText) {
  ASSERT_TRUE(connectMqtt());
  hubAnswers({KVXIotMessageCmdType::NOTIFY_ERROR});
  Outcome outcome;
  HubExchange::start(context(), bindRequest({0x12, 0x34}), outcome.completion());
  ASSERT_TRUE(pumpUntil([&] { return outcome.calls > 0; }));
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.errorText(), kRefused);
  EXPECT_EQ(outcome.error->errorCode(), KVXErrorCode::unknow);
  EXPECT_EQ(callbacks(), baseline);
}

// Each of the first three frames is a success that differs from the right answer in one respect,
// so accepting any of them would complete the exchange and show in the call count.
TEST_F(HubExchangeTest, IgnoresOtherSectionsItsOwnEchoAndOtherTransactions) {
  ASSERT_TRUE(connectMqtt());
  hub.setScript([this](const MqttMessage& command, const KVXIotMessage&) {
    Bytes otherSection = hub.replyFrame(command.payload, KVXIotMessageCmdType::NOTIFY_SUCESSS);
    otherSection[1] = 0x0F;  // Setting
    otherSection[2] = 0x40;
    Bytes otherCommand = hub.replyFrame(command.payload, KVXIotMessageCmdType::NOTIFY_SUCESSS);
    otherCommand[2] = 0x0B;  // DEVICE_UNBOUND_GRP
    Bytes otherTId = hub.replyFrame(command.payload, KVXIotMessageCmdType::NOTIFY_SUCESSS);
    // Changes the second tId byte from 0x34 to 0xCB and leaves the first at 0x12, so a comparison
    // of the first byte alone would wrongly match.
    otherTId[8] ^= 0xFF;
    // This installation's own frame with the same tId (sender 0a0b0c0d).
    const Bytes echo = bytes("0E 04 0C 00 00 00 00 12 34 0F 04 0A 0B 0C 0D");
    const std::string t = hub.userNotifyTopic();
    // The last reply is two bytes long, too short for a header, and must be passed over like the
    // rest.
    return std::vector<HubReply>{{t, otherSection}, {t, otherCommand}, {t, otherTId}, {t, echo}, {t, {0x7B, 0x7D}}};
  });
  Outcome outcome;
  HubExchange::start(context(), bindRequest({0x12, 0x34}), outcome.completion());
  // Waiting for all five means that none is still on its way when the call count is checked.
  ASSERT_TRUE(appHears(5));
  EXPECT_EQ(outcome.calls, 0);

  // The right answer, sent last, shows that the exchange was still listening and had not simply
  // gone deaf.
  hub.publish(hub.userNotifyTopic(), hub.replyFrame(hub.commands()[0].payload, KVXIotMessageCmdType::NOTIFY_SUCESSS));
  ASSERT_TRUE(pumpUntil([&] { return outcome.calls > 0; }));
  EXPECT_TRUE(outcome.succeeded());
}

// A hub whose device id equals this installation's id is still heard: only
// a frame of an app's sender kind with our id is our own echo.
TEST_F(HubExchangeTest, AHubSharingTheInstallationIdIsHeard) {
  ASSERT_TRUE(connectMqtt());
  hub.setScript([this](const MqttMessage&, const KVXIotMessage&) {
    const std::string t = hub.userNotifyTopic();
    // Our own kinds carry a failure the exchange must never see.
    return std::vector<HubReply>{{t, bytes("0F 04 0C 00 00 00 00 12 34 0D 04 0A 0B 0C 0D")},   // APP
                                 {t, bytes("0F 04 0C 00 00 00 00 12 34 10 04 0A 0B 0C 0D")},   // ANDROID
                                 {t, bytes("0E 04 0C 00 00 00 00 12 34 11 04 0A 0B 0C 0D")}};  // DEVICE
  });
  Outcome outcome;
  HubExchange::start(context(), bindRequest({0x12, 0x34}), outcome.completion());
  ASSERT_TRUE(pumpUntil([&] { return outcome.calls > 0; }));
  EXPECT_TRUE(outcome.succeeded()) << outcome.errorText();
  // The echo filter belongs to the exchange: the app's listener gets the two echoes as well as the
  // hub's frame.
  EXPECT_EQ(appHeard.size(), 3u);
}

TEST_F(HubExchangeTest, SilenceTimesOutAtExactlyFiveSecondsOnce) {
  ASSERT_TRUE(connectMqtt());
  Outcome outcome;
  HubExchange::start(context(), bindRequest({0x12, 0x34}), outcome.completion());
  // The broker works in real time while the time-out runs on the manual clock. Waiting here costs
  // no manual time, so the full five seconds still lie ahead.
  ASSERT_TRUE(pumpUntil([&] { return !hub.commands().empty(); }));
  // 4999 ms leaves the exchange one millisecond short of its limit; the next step of 1 ms brings
  // it to exactly 5000.
  queue->advance(4999ms);
  EXPECT_EQ(outcome.calls, 0);
  queue->advance(1ms);
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.errorText(), "Timeout for request status");
  EXPECT_EQ(outcome.error->errorCode(), KVXErrorCode::unknow);
  EXPECT_EQ(callbacks(), baseline);

  // A late answer changes nothing.
  hub.publish(hub.userNotifyTopic(), hub.replyFrame(hub.commands()[0].payload, KVXIotMessageCmdType::NOTIFY_SUCESSS));
  // Makes sure the late answer has really come in before the count is checked again.
  ASSERT_TRUE(appHears(1));
  queue->advance(10s);
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.errorText(), "Timeout for request status");
}

// The script replies as soon as the command arrives, so the exchange has to listen before it
// publishes. The clock is never moved here, so a missed answer would leave the wait unfulfilled.
TEST_F(HubExchangeTest, AnInstantAnswerIsHeard) {
  ASSERT_TRUE(connectMqtt());
  hubAnswers({KVXIotMessageCmdType::NOTIFY_SUCESSS});
  Outcome outcome;
  HubExchange::start(context(), bindRequest({0x12, 0x34}), outcome.completion());
  ASSERT_TRUE(pumpUntil([&] { return outcome.calls > 0; }));
  EXPECT_TRUE(outcome.succeeded());
  EXPECT_EQ(callbacks(), baseline);
}

TEST_F(HubExchangeTest, TwoExchangesAnsweredInReverseOrderBothSucceed) {
  ASSERT_TRUE(connectMqtt());
  // The same bytes the first exchange sends, built beforehand so that the script can answer it
  // while handling the second command.
  const Bytes first = bindCommand({0x00, 0x01});
  // The hub answers the second command, then the first.
  hub.setScript([this, first](const MqttMessage& command, const KVXIotMessage& frame) {
    // The first command gets no reply of its own. Its exchange therefore sees the answer for tId
    // 00 02 first and has to pass over it.
    if (frame.tId != dizodi::detail::TransactionId{0x00, 0x02}) return std::vector<HubReply>{};
    return std::vector<HubReply>{
        {hub.userNotifyTopic(), hub.replyFrame(command.payload, KVXIotMessageCmdType::NOTIFY_SUCESSS)},
        {hub.userNotifyTopic(), hub.replyFrame(first, KVXIotMessageCmdType::NOTIFY_SUCESSS)}};
  });
  Outcome a, b;
  HubExchange::start(context(), bindRequest({0x00, 0x01}), a.completion());
  HubExchange::start(context(), bindRequest({0x00, 0x02}), b.completion());
  EXPECT_EQ(callbacks(), baseline + 2);
  ASSERT_TRUE(pumpUntil([&] { return a.calls > 0 && b.calls > 0; }));
  EXPECT_TRUE(a.succeeded());
  EXPECT_TRUE(b.succeeded());
  EXPECT_EQ(callbacks(), baseline);
}

TEST_F(HubExchangeTest, OnesTimeOutLeavesTheOtherAndTheAppListening) {
  ASSERT_TRUE(connectMqtt());
  Outcome a, b;
  HubExchange::start(context(), bindRequest({0x00, 0x01}), a.completion());
  auto longer = bindRequest({0x00, 0x02});
  longer.timeoutSeconds = 10.0;
  HubExchange::start(context(), longer, b.completion());
  ASSERT_TRUE(pumpUntil([&] { return hub.commands().size() == 2; }));

  // Brings the clock to 5 s: the first exchange reaches its default limit, while the second has
  // five of its ten seconds left.
  queue->advance(5s);
  EXPECT_EQ(a.errorText(), "Timeout for request status");
  EXPECT_EQ(b.calls, 0);
  // One callback beyond the baseline remains, the second exchange's. The first must remove its own
  // and leave its neighbours on the stream alone.
  EXPECT_EQ(callbacks(), baseline + 1);

  hub.publish(hub.userNotifyTopic(), hub.replyFrame(hub.commands()[1].payload, KVXIotMessageCmdType::NOTIFY_SUCESSS));
  ASSERT_TRUE(pumpUntil([&] { return b.calls > 0; }));
  EXPECT_TRUE(b.succeeded());
  EXPECT_EQ(appHeard.size(), 1U);
  EXPECT_EQ(callbacks(), baseline);
  EXPECT_EQ(a.calls, 1);
}

TEST_F(HubExchangeTest, KeepGoingDeliversEachAnswerThenTimesOut) {
  ASSERT_TRUE(connectMqtt());
  hub.setScript([this](const MqttMessage& command, const KVXIotMessage&) {
    std::vector<HubReply> replies;
    // The three replies differ in their last data byte, n, which lets the test check order as well
    // as number.
    for (std::uint8_t n = 1; n <= 3; ++n) {
      replies.push_back({hub.userNotifyTopic(),
                         hub.replyFrame(command.payload, KVXIotMessageCmdType::NOTIFY_MSG, {0x05, 0x02, 0x00, n})});
    }
    return replies;
  });
  auto request = bindRequest({0x12, 0x34});
  // This rule never gives a verdict that finishes the exchange, so the answers pile up in onReply
  // and the timer has to end it.
  request.rule = [](const dizodi::platform::MqttMessage&, const std::optional<KVXIotMessage>& frame) {
    return frame && frame->tId == dizodi::detail::TransactionId{0x12, 0x34} ? ReplyVerdict::deliver()
                                                                            : ReplyVerdict::skip();
  };
  std::vector<std::uint8_t> delivered;
  request.onReply = [&](const dizodi::platform::MqttMessage&, const std::optional<KVXIotMessage>& frame) {
    // A failed ASSERT returns from this lambda alone; it keeps the next line from reading a frame
    // without data, and the test body goes on.
    ASSERT_TRUE(frame && frame->blockDatas && !frame->blockDatas->empty());
    delivered.push_back(frame->blockDatas->front().dataBytes->back());
  };
  Outcome outcome;
  HubExchange::start(context(), request, outcome.completion());
  ASSERT_TRUE(pumpUntil([&] { return delivered.size() == 3; }));
  EXPECT_EQ(delivered, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(outcome.calls, 0);
  queue->advance(5s);
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.errorText(), "Timeout for request status");
  EXPECT_EQ(callbacks(), baseline);
}

TEST_F(HubExchangeTest, StartedWhileConnectingTheCommandGoesOutAfterTheAcknowledgement) {
  // The script is set before anything connects, since the command goes out as soon as the
  // connection is ready.
  hubAnswers({KVXIotMessageCmdType::NOTIFY_SUCESSS});
  ASSERT_EQ(mqtt->mqtt(), nullptr);
  Outcome outcome;
  HubExchange::start(context(), bindRequest({0x12, 0x34}), outcome.completion());
  queue->runReady();
  ASSERT_NE(mqtt->mqtt(), nullptr);  // the gate started the connection
  ASSERT_TRUE(pumpUntil([&] { return outcome.calls > 0; }));
  EXPECT_TRUE(outcome.succeeded());
  // Exactly one command: holding it back until the connection stands must not lead to its being
  // sent twice.
  EXPECT_EQ(hub.commands().size(), 1U);
  EXPECT_EQ(callbacks(), baseline);
}

TEST_F(HubExchangeTest, TheBrokerKilledMidWaitEndsInOneTimeOut) {
  ASSERT_TRUE(connectMqtt());
  Outcome outcome;
  HubExchange::start(context(), bindRequest({0x12, 0x34}), outcome.completion());
  ASSERT_TRUE(pumpUntil([&] { return !hub.commands().empty(); }));
  // The command has arrived and no answer is scripted, so the lost connection is the one thing
  // that happens during the wait. It must not complete the exchange early; the timer does that.
  broker.stop(/*kill=*/true);
  queue->advance(4999ms);
  EXPECT_EQ(outcome.calls, 0);
  queue->advance(1ms);
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.errorText(), "Timeout for request status");
  EXPECT_EQ(callbacks(), baseline);
  queue->advance(10s);
  EXPECT_EQ(outcome.calls, 1);
}

// No connection is made first, on purpose: mqtt() staying null then proves that a refused request
// did not even begin to connect.
TEST_F(HubExchangeTest, ARefusedTopicCompletesAtOnceWithNothingRegistered) {
  const auto timers = queue->pendingTimers();
  struct Row {
    std::string name;
    dizodi::hub::TopicLevels levels;
    const char* error;
  };
  std::vector<Row> rows;
  // A slash would split one level into two, and + and # are MQTT wildcards, not allowed in a topic
  // published to. The explicit length 3 keeps the NUL inside the string; without it the level
  // would be a plain "a" and be accepted.
  for (const std::string& level : std::vector<std::string>{"a/b", "+", "#", std::string("a\0b", 3)}) {
    rows.push_back({level, std::vector<std::string>{"dev", level, "42", "cmd"}, "Cannot build the MQTT topic"});
  }
  // The levels can hold an error in place of a list. It reaches the completion with its own text,
  // not the general one about the topic.
  rows.push_back({"refused as made", KVXError::custom("not this home", KVXErrorCode::unknow), "not this home"});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto request = bindRequest({0x12, 0x34});
    request.topicLevels = row.levels;
    Outcome outcome;
    HubExchange::start(context(), request, outcome.completion());
    // The completion comes from the queue without moving the clock, so a refusal does not wait for
    // the time-out.
    queue->runReady();
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.errorText(), row.error);
    EXPECT_EQ(callbacks(), baseline);
    EXPECT_EQ(queue->pendingTimers(), timers);
    EXPECT_EQ(mqtt->mqtt(), nullptr);  // nothing was sent: no connection was even started
  }
}

TEST_F(HubExchangeTest, AnEarlyEndWinsOverLaterAnswersAndTheTimer) {
  ASSERT_TRUE(connectMqtt());
  Outcome ended, cancelled;
  auto first = HubExchange::start(context(), bindRequest({0x00, 0x01}), ended.completion());
  auto second = HubExchange::start(context(), bindRequest({0x00, 0x02}), cancelled.completion());
  ASSERT_TRUE(pumpUntil([&] { return hub.commands().size() == 2; }));
  // Ending without an error counts as success; ending with one, as on the next line, passes that
  // error on. Both completions are looked at after the queue has run.
  first.end();
  second.end(KVXError::custom("cancelled", KVXErrorCode::unknow));
  queue->runReady();
  EXPECT_TRUE(ended.succeeded());
  EXPECT_EQ(cancelled.errorText(), "cancelled");
  EXPECT_EQ(callbacks(), baseline);

  // A failure for the second exchange: had it still been listening, its text would have become
  // kRefused instead of "cancelled".
  hub.publish(hub.userNotifyTopic(), hub.replyFrame(hub.commands()[1].payload, KVXIotMessageCmdType::NOTIFY_ERROR));
  ASSERT_TRUE(appHears(1));
  queue->advance(10s);
  // Ending an exchange that is already over has to do nothing, even with an error in hand.
  first.end(KVXError::custom("again", KVXErrorCode::unknow));
  queue->runReady();
  EXPECT_EQ(ended.calls, 1);
  EXPECT_EQ(cancelled.calls, 1);
  EXPECT_EQ(cancelled.errorText(), "cancelled");
}

TEST_F(HubExchangeTest, ListensOnTheStreamsItNames) {
  ASSERT_TRUE(connectMqtt());
  mqtt->subscribeUserReportTopic();
  // Answers on the report topic reach an exchange on the report stream only.
  hub.setScript([this](const MqttMessage& command, const KVXIotMessage&) {
    return std::vector<HubReply>{
        {hub.userReportTopic(), hub.replyFrame(command.payload, KVXIotMessageCmdType::NOTIFY_SUCESSS)}};
  });
  auto onNotify = bindRequest({0x00, 0x01});
  onNotify.streams = {HubStream::notify, HubStream::event};
  auto onReport = bindRequest({0x00, 0x02});
  // The stream is named twice but must be registered once, or a single answer would be handled
  // twice.
  onReport.streams = {HubStream::report, HubStream::report};
  Outcome notify, report;
  HubExchange::start(context(), onNotify, notify.completion());
  HubExchange::start(context(), onReport, report.completion());
  // Three callbacks: two for the notify and event streams, one for the doubled report stream.
  EXPECT_EQ(callbacks(), baseline + 3);
  // Waits for both answers, since the one meant for the first exchange also arrives on the report
  // topic. Without that, its having no call could just mean the answer was not there yet.
  ASSERT_TRUE(pumpUntil([&] { return report.calls > 0 && appHeard.size() >= 2; }));
  EXPECT_TRUE(report.succeeded());
  EXPECT_EQ(notify.calls, 0);
  queue->advance(5s);
  EXPECT_EQ(notify.errorText(), "Timeout for request status");
  EXPECT_EQ(callbacks(), baseline);
}

// Calls still waiting on a helper that shuts down, or goes without shutting
// down, end once each with "MQTT is not available", from a task posted to the
// queue; they keep neither the helper nor its connection alive.
// An exchange belongs to the session it started in: the sign-out ends one
// under way at once, and one of a flow whose session has already ended never
// publishes.
TEST_F(HubExchangeTest, ASignOutEndsTheExchangesOfItsSession) {
  ASSERT_TRUE(connectMqtt());
  const auto timers = queue->pendingTimers();
  Outcome waiting;
  HubExchange::start(context(), bindRequest({0x00, 0x01}), waiting.completion());
  ASSERT_TRUE(pumpUntil([&] { return hub.commands().size() == 1; }));
  const auto command = hub.commands().back();
  // Takes hold of the current session before the sign-out; taken afterwards, it would not stand
  // for the ended one.
  const auto flowsSession = dizodi::detail::SessionScope(context());

  signOut(std::string("T2-next-user"));
  EXPECT_EQ(waiting.calls, 0) << "nothing is called back inside the sign-out";
  // Callbacks and timer are gone before signOut returns, though the completion waits for the
  // queue. Nothing can therefore slip in between and complete the exchange differently.
  EXPECT_EQ(callbacks(), baseline);
  EXPECT_EQ(queue->pendingTimers(), timers);
  queue->runReady();
  EXPECT_EQ(waiting.calls, 1);
  EXPECT_EQ(waiting.error->description(), "You are not logged in");

  // The hub's late answer and the timer's moment change nothing.
  hubAnswer(command, KVXIotMessageCmdType::NOTIFY_SUCESSS);
  queue->advance(10s);
  settle();
  EXPECT_EQ(waiting.calls, 1);

  // A step of a flow that began in the ended session sends nothing.
  Outcome late;
  auto request = bindRequest({0x00, 0x02});
  // Ties the request to the ended session, as a later step of a longer flow would be. It must fail
  // like the first, and the hub's command count has to stay at one.
  request.session = flowsSession;
  HubExchange::start(context(), std::move(request), late.completion());
  queue->runReady();
  settle();
  EXPECT_EQ(late.calls, 1);
  EXPECT_EQ(late.error->description(), "You are not logged in");
  EXPECT_EQ(hub.commands().size(), 1U);
  EXPECT_EQ(callbacks(), baseline);
}

TEST_F(HubExchangeTest, AHelperThatShutsDownOrGoesEndsTheCallsWaitingOnIt) {
  for (const bool shutDown : {true, false}) {
    SCOPED_TRACE(shutDown ? "shut down" : "gone");
    // The first pass gives up the helper, so the second makes its own. The new one lacks the app's
    // listener, which is why the baseline is read again.
    if (!mqtt) {
      mqtt = KVXMqttHelper::make(dataCache());
      baseline = callbacks();
    }
    ASSERT_TRUE(connectMqtt());
    // The hub keeps its commands across both passes, so the wait below counts from here: two more
    // than before.
    const std::size_t sent = hub.commands().size();
    Outcome timed, untimed;
    HubExchange::start(context(), bindRequest({0x00, 0x01}), timed.completion());
    auto request = bindRequest({0x00, 0x02});
    // Without a timer nothing but an answer or the helper's end can finish this exchange; if the
    // helper's end were missed, it would wait for ever.
    request.timed = false;
    HubExchange::start(context(), std::move(request), untimed.completion());
    ASSERT_TRUE(pumpUntil([&] { return hub.commands().size() >= sent + 2; }));

    // A weak pointer watches the helper without owning it, so it can show whether the waiting
    // exchanges still do.
    std::weak_ptr<KVXMqttHelper> helper = mqtt;
    // Let go before mqtt, so that mqtt is the last owner on the test's side and the expiry check
    // below is about the exchanges.
    control.reset();
    if (shutDown) {
      mqtt->shutDown();
      EXPECT_EQ(timed.calls + untimed.calls, 0) << "nothing is called back inside the shut-down";
      EXPECT_EQ(callbacks(), baseline);
    }
    mqtt.reset();
    EXPECT_TRUE(helper.expired()) << "the waiting calls keep the helper, its client and its thread alive";
    EXPECT_EQ(timed.calls + untimed.calls, 0) << "nothing is called back inside the helper's end";
    queue->runReady();
    for (const Outcome* outcome : {&timed, &untimed}) {
      EXPECT_EQ(outcome->calls, 1);
      EXPECT_EQ(outcome->errorText(), "MQTT is not available");
    }
    // Goes past the timed exchange's limit, to show that its timer does not complete it a second
    // time.
    queue->advance(10s);
    EXPECT_EQ(timed.calls, 1);
    EXPECT_EQ(untimed.calls, 1);
  }
}

}  // namespace
