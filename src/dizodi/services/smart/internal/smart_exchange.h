#pragma once
// One smart frame sent to a hub and the wait for its answer, through the hub
// exchange kit: the answer carries the frame's transaction id, section Smart
// and the frame's section command; the hub's receipt is not the answer. The
// exchange reports the answer's kind (NOTIFY_SUCESSS is success; any other
// kind is a failure without error), or fails after 5.0 s of silence with
// "Timeout for request status" and the caller's code.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/core/error.h"
#include "dizodi/frames/msg_bytes.h"
#include "dizodi/frames/record_lookup.h"
#include "dizodi/records/device/device.h"
#include "dizodi/hub/hub_exchange.h"

class KVXDataManager;
class KVXMqttHelper;

namespace dizodi {
struct ServiceContext;
}  // namespace dizodi

namespace dizodi::smart {

struct SmartAnswer {
  bool success = false;               // the answer was NOTIFY_SUCESSS
  std::vector<std::uint8_t> payload;  // the answer's frame
};

struct SmartExchange {
  // After the endpoint and partner id; refused ones end the exchange at once.
  dizodi::detail::Result<std::vector<std::string>> topicLevels;
  dizodi::hub::HubStream stream = dizodi::hub::HubStream::allNotify;
  KVXErrorCode timeoutCode = KVXErrorCode::unknow;
  // When set, only an answer whose frame this accepts ends the exchange.
  std::function<bool(const std::vector<std::uint8_t>& payload)> accepts{};
};

// Completes once, on the library queue, with the answer or the error (a topic
// that cannot be built fails at once and sends nothing).
void exchange(const dizodi::ServiceContext& context, const KVXMsgBytes& frame, SmartExchange how,
              dizodi::Completion<SmartAnswer> completion);

// The hub of the cached device `deviceId`: the cached device whose uuid is
// its rootUuid, else the device itself when it has no root. Nothing when the
// id is absent, or the device or its root is not cached.
std::optional<KVXDevice> hubOf(const dizodi::detail::RecordLookup& devices, const std::optional<std::string>& deviceId);

// The topic levels of a device's hub, {"dev", locationID, eid, "cmd"}, and
// of a home for group address 49152: refused unless the home is one of the
// user's (`dizodi::hub::homeTopicLevels`).
dizodi::detail::Result<std::vector<std::string>> hubCommandLevels(const KVXDataManager& cache,
                                                                  const std::optional<std::string>& locationId,
                                                                  const std::optional<std::int64_t>& eid);
dizodi::detail::Result<std::vector<std::string>> locationCommandLevels(const KVXDataManager& cache,
                                                                       const std::optional<std::string>& locationId);

}  // namespace dizodi::smart
