/*
 * Sends a command to a root hub and judges the frames that come back until one settles it.
 * askRootHub builds the topic levels with deviceTopicLevels, joins them to the command and the
 * rule from hubConfirms in a HubRequest, and hands that to HubExchange::start. rootDevice is the
 * separate lookup that yields a record fit to pass as the root.
 */
#include "dizodi/hub/root_exchange.h"

#include <utility>

#include "dizodi/hub/mqtt_helper.h"

namespace dizodi::hub {

namespace {

bool sentByAnApp(const KVXIotMessage& frame) {
  using S = KVXIotMessageSenderFrom;
  const auto s = frame.senderFrom;
  return s == S::IOS || s == S::ANDROID || s == S::APP || s == S::WEB;
}

}  // namespace

std::optional<KVXDevice> rootDevice(const detail::RecordLookup& cache, const KVXDevice& device) {
  const auto id = device.rootUUID();
  if (!id) return std::nullopt;
  return cache.deviceWithUuid(id);
}

TopicLevels deviceTopicLevels(const KVXDataManager& cache, const KVXDevice& device) {
  return elementTopicLevels(cache, device.locationID, device.eid);
}

ReplyRule hubConfirms(dizodi::detail::TransactionId tId, KVXIotMessageSectionCmd section,
                      dizodi::detail::SectionCmdExtra command) {
  auto rule = replyTo(tId, section, {command}, "something wrong. please try again later");
  // The inner rule is moved into the closure because the returned rule is called after this
  // function has ended.
  return [rule = std::move(rule)](const dizodi::platform::MqttMessage& message,
                                  const std::optional<KVXIotMessage>& frame) {
    // Another app's copy of a command with the same header is not the hub's answer.
    if (frame && sentByAnApp(*frame)) return ReplyVerdict::skip();
    // A message without a decoded frame also gets here, so the inner rule has to accept an empty
    // frame.
    return rule(message, frame);
  };
}

HubExchange askRootHub(const dizodi::ServiceContext& context, const KVXDevice& root, const KVXMsgBytes& command,
                       KVXIotMessageSectionCmd section, dizodi::detail::SectionCmdExtra sectionCommand,
                       std::shared_ptr<const void> keepAlive, HubExchange::Completion completion) {
  // The rule takes its tId from the same command that is sent, which ties the answer to this
  // request.
  auto request = HubRequest::forCommand(command, deviceTopicLevels(context.cache, root),
                                        hubConfirms(command.tId, section, sectionCommand));
  // Capturing keepAlive in the completion is what holds it: it is released with this closure.
  return HubExchange::start(
      context, std::move(request),
      [keepAlive = std::move(keepAlive), completion = std::move(completion)](detail::Result<void> result) {
        if (completion) completion(std::move(result));
      });
}

}  // namespace dizodi::hub
