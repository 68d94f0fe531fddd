#include "dizodi/hub/hub_target.h"

#include <charconv>
#include <cstdint>
#include <optional>

#include "dizodi/cache/data_manager.h"
#include "dizodi/hub/internal/mqtt_topics.h"

namespace dizodi::hub {

namespace {

// The element id text as a number; nothing for an empty or unreadable text.
std::optional<std::int64_t> parseEid(const std::string& text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The first device whose eid is `eid` (or, without one, the first device
// without an eid).
const KVXDevice* findByEid(const dizodi::Snapshot<KVXDevice>& devices, const std::optional<std::int64_t>& eid) {
  for (const auto& d : devices) {
    if (d.eid == eid) return &d;
  }
  return nullptr;
}

}  // namespace

HubTarget hubTargetOfElement(const KVXDataManager& cache, const std::string& eidText, const std::string& locationId) {
  // Element ids are numbered per hub: look in the given home first, then in
  // every cached device.
  const auto number = parseEid(eidText);
  dizodi::Snapshot<KVXDevice> inLocation;
  if (auto location = KVXDataManager::findLocation(cache.locationList(), locationId)) {
    inLocation = location->allDevicesInLocation();
  }
  const KVXDevice* device = findByEid(inLocation, number);
  dizodi::Snapshot<KVXDevice> all;
  if (!device) {
    all = cache.allDevices();
    device = findByEid(all, number);
  }
  // A device without a rootUuid is itself the root hub.
  const auto root = device ? device->rootUUID() : std::nullopt;
  return HubTarget{locationId, eidText, {root.value_or("")}};
}

bool isUsersHome(const KVXDataManager& cache, const std::optional<std::string>& locationId) {
  return locationId && cache.knowsHome(*locationId);
}

TopicLevels homeTopicLevels(const KVXDataManager& cache, HomeTopic kind, const std::optional<std::string>& home,
                            std::string address) {
  if (!isUsersHome(cache, home)) {
    return KVXError::custom("The hub's home is not one of the user's homes.", KVXErrorCode::unknow);
  }
  return std::vector<std::string>{kind == HomeTopic::group ? "loc" : "dev", *home, std::move(address), "cmd"};
}

TopicLevels elementTopicLevels(const KVXDataManager& cache, const std::optional<std::string>& home,
                               const std::optional<std::int64_t>& eid) {
  auto levels = homeTopicLevels(cache, HomeTopic::device, home, eid ? std::to_string(*eid) : std::string());
  if (levels.ok() && !eid) return KVXError::custom("The device has no element id.", KVXErrorCode::unknow);
  return levels;
}

detail::Result<std::string> commandTopic(std::string_view endpoint, std::string_view partner,
                                         const TopicLevels& levels) {
  if (!levels.ok()) return levels.error();
  auto topic = detail::joinTopic({endpoint, partner}, levels.value());
  if (!topic) return KVXError::custom("Cannot build the MQTT topic", KVXErrorCode::unknow);
  return std::move(*topic);
}

}  // namespace dizodi::hub
