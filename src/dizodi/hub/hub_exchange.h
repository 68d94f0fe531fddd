#pragma once
// One request to a hub and the wait for its answer: every service that waits
// for a hub goes through here.
//
// An exchange publishes one command frame on a topic of the broker's tree and
// listens on one or more of the MQTT helper's received-message streams. Each
// received message goes, with its decoded frame (absent for text such as the
// cloud's JSON events), to the exchange's reply rule, which tells whether it is
// not the answer (skip), an answer after which the exchange waits on
// (deliver), or the final answer (finish, or fail with an error). Frames that
// carry an app's sender kind and this installation's own sender id never
// reach the rule. Answers the
// rule accepts go to the optional per-reply callback.
//
// Starting runs, in this order on the library queue: the listeners are
// registered under the exchange's own token (so no other exchange or app
// registration is disturbed, and none disturbs it), the reply timer is armed,
// then the frame goes out through the MQTT publish gate (QoS 0, no retain; a
// frame sent while the connection is starting goes out on the
// acknowledgement). The first of the final answer, the time-out and an early
// end through the handle wins and cancels the others: the exchange removes its
// own listeners, stops its timer and calls its completion exactly once, on the
// library queue. It keeps itself alive until then, but not its MQTT helper:
// when the helper shuts down or goes while exchanges wait on it, each of them
// ends with "MQTT is not available" from a task posted to the queue.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/core/error.h"
#include "dizodi/core/result.h"
#include "dizodi/core/service_context.h"
#include "dizodi/platform/add_device_timer.h"
#include "dizodi/platform/mqtt/mqtt_client.h"
#include "dizodi/frames/header_codes.h"
#include "dizodi/frames/iot_message.h"
#include "dizodi/frames/msg_bytes.h"
#include "dizodi/cache/session_scope.h"
#include "dizodi/hub/hub_target.h"

class KVXMqttHelper;

namespace dizodi::hub {

// The received-message streams of the MQTT helper.
enum class HubStream { event, notify, report, allNotify };

// What a reply rule makes of one received message.
struct ReplyVerdict {
  enum class Kind { skip, deliver, finish };
  Kind kind = Kind::skip;
  std::optional<KVXError> error;  // with `finish`: the exchange fails with it

  static ReplyVerdict skip() { return {Kind::skip, std::nullopt}; }
  static ReplyVerdict deliver() { return {Kind::deliver, std::nullopt}; }
  static ReplyVerdict finish() { return {Kind::finish, std::nullopt}; }
  static ReplyVerdict fail(KVXError error) { return {Kind::finish, std::move(error)}; }
};

// A received message and its frame: the frame when the payload starts with a
// whole frame head (command type, section and section command), else absent.
using ReplyRule =
    std::function<ReplyVerdict(const platform::MqttMessage& message, const std::optional<KVXIotMessage>& frame)>;
using ReplyCallback =
    std::function<void(const platform::MqttMessage& message, const std::optional<KVXIotMessage>& frame)>;

// The standard rule for a command the hub confirms: a frame whose tId equals
// `tId` byte for byte, of `section` and one of `commands`, is the answer; the
// hub's receipt (CONFIRM_SET_ACK_RECEIVED) is not final (the timer runs on),
// NOTIFY_SUCESSS is success, and any other kind fails with `failureText`.
ReplyRule replyTo(dizodi::detail::TransactionId tId, KVXIotMessageSectionCmd section,
                  std::vector<dizodi::detail::SectionCmdExtra> commands, std::string failureText,
                  KVXErrorCode failureCode = KVXErrorCode::unknow);

struct HubRequest {
  // The topic's levels after the MQTT endpoint and the partner id (both read
  // when the exchange starts), e.g. {"dev", locationId, "42", "cmd"}, or the
  // error the request was refused with as it was made (`homeTopicLevels`: its
  // home is not the user's). A refused request, and one with a level holding
  // "/", "+", "#" or NUL ("Cannot build the MQTT topic"), completes at once
  // with its error, with nothing registered or published.
  TopicLevels topicLevels = std::vector<std::string>{};
  // The command frame and its transaction id. Without a frame the exchange
  // only listens: no topic is built and nothing is published.
  std::vector<std::uint8_t> payload;
  dizodi::detail::TransactionId tId{};
  // Where the answers arrive (each listed stream once; a message that reaches
  // two listed streams is seen twice).
  std::vector<HubStream> streams{HubStream::allNotify};
  ReplyRule rule;
  ReplyCallback onReply;  // optional
  // The reply timer: its key, its length and the error it ends the exchange with.
  KVAddDeviceStatus timeoutKey = KVAddDeviceStatus::DEVICE_STATUS;
  double timeoutSeconds = 5.0;
  KVXError timeoutError = KVXError::custom("Timeout for request status", KVXErrorCode::unknow);
  // False for a wait without a timer: it runs until its rule finishes it or
  // its handle ends it.
  bool timed = true;
  // The session of the flow the exchange belongs to. An exchange of an ended
  // session does not start; the session's end (a sign-out) ends the exchange
  // at once, before the sign-out goes on: its listeners and timer go, nothing
  // is published for it afterwards, and its completion gets "You are not
  // logged in" from a task posted to the queue.
  std::optional<dizodi::detail::SessionScope> session;
  // The service whose call the exchange belongs to: when it goes, the
  // exchange ends at once (its listeners and timer go, nothing is published
  // for it afterwards) and its completion gets "The library instance of
  // this service is gone" from a task posted to the queue; a reply that
  // comes later changes nothing. Without one: the service of the
  // ServiceCall held where the exchange starts, else the context's.
  std::optional<dizodi::detail::ServiceMark> service;

  // A request for a built command: its frame and transaction id.
  static HubRequest forCommand(const KVXMsgBytes& command, TopicLevels topicLevels, ReplyRule rule);
  // The same on levels written out.
  static HubRequest forCommand(const KVXMsgBytes& command, std::vector<std::string> topicLevels, ReplyRule rule);
};

class HubExchange {
 public:
  // Success when the rule finished the exchange without an error.
  using Completion = std::function<void(detail::Result<void>)>;

  struct State;

  // Starts an exchange of a service over the context's hub link, in the
  // session of its flow: `request.session` when the flow holds one, else the
  // session the context's router is in when the exchange starts on the
  // library queue. At once when called on the library queue, else posted
  // there. A refused request completes at once (see above).
  // There is no other way to start one: every exchange belongs to a session.
  static HubExchange start(const dizodi::ServiceContext& context, HubRequest request, Completion completion);

  HubExchange() = default;
  // Ends the exchange early (any thread): it completes with `error`, or with
  // success when none is given, unless it has already ended.
  void end(std::optional<KVXError> error = std::nullopt) const;

 private:
  explicit HubExchange(std::weak_ptr<State> state) : state_(std::move(state)) {}
  std::weak_ptr<State> state_;
};

}  // namespace dizodi::hub
