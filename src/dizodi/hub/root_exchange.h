#pragma once
// A command that a device's root hub must confirm: the frame goes out on the
// root's device topic "<endpoint>/<partner>/dev/<location>/<eid>/cmd" and the
// exchange waits (5.0 s) on the all-notify stream for the hub's answer.
//
// The answer is a frame with the command's tId, section and section command,
// sent by neither this installation nor any app (IOS, ANDROID, APP, WEB): the
// hub's receipt (CONFIRM_SET_ACK_RECEIVED) keeps the exchange waiting,
// NOTIFY_SUCESSS confirms, any other kind is a refusal ("something wrong.
// please try again later"). No answer in time: "Timeout for request status".
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/core/error.h"
#include "dizodi/frames/header_codes.h"
#include "dizodi/frames/msg_bytes.h"
#include "dizodi/frames/record_lookup.h"
#include "dizodi/records/device/device.h"
#include "dizodi/hub/hub_exchange.h"
#include "dizodi/hub/hub_target.h"

class KVXMqttHelper;

namespace dizodi {
struct ServiceContext;
}  // namespace dizodi
class KVXDataManager;

namespace dizodi::hub {

// The device through which `device` is reached: the cached device named by
// its rootUuid, or by its own uuid when it has none; nothing when neither is
// set or that device is not cached.
std::optional<KVXDevice> rootDevice(const detail::RecordLookup& cache, const KVXDevice& device);

// The topic levels after the endpoint and partner id of a device's command
// topic: {"dev", its locationID, its eid in decimal, "cmd"}
// (elementTopicLevels: refused for a home not the user's and without an eid).
TopicLevels deviceTopicLevels(const KVXDataManager& cache, const KVXDevice& device);

// The reply rule above.
ReplyRule hubConfirms(dizodi::detail::TransactionId tId, KVXIotMessageSectionCmd section,
                      dizodi::detail::SectionCmdExtra command);

// Starts the exchange of `command` (of `section` and `sectionCommand`) with
// `root` over the service context's hub link, in the session of the call (a
// root whose topic is refused ends at once with the refusal). `keepAlive` is
// held until the exchange ends. The completion runs once, on the library
// queue: success when the hub confirmed.
HubExchange askRootHub(const dizodi::ServiceContext& context, const KVXDevice& root, const KVXMsgBytes& command,
                       KVXIotMessageSectionCmd section, dizodi::detail::SectionCmdExtra sectionCommand,
                       std::shared_ptr<const void> keepAlive, HubExchange::Completion completion);

}  // namespace dizodi::hub
