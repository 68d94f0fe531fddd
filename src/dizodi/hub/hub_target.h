#pragma once
// Where a per-device command goes (the levels of its topic "<endpoint>/<partner>/
// dev/<location>/<eid>/cmd", and the hubs tried first on the local network), and
// the one maker of command topics, which refuses a home not the user's.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dizodi/core/result.h"

class KVXDataManager;

namespace dizodi::hub {

struct HubTarget {
  std::string locationId;
  std::string topicEid;
  std::vector<std::string> localTargets;
};

// The target of a command addressed only by element id text and location id:
// the first device with that eid (an empty or unreadable text matches the
// first device without one), looked for in the given location first, then
// among all cached devices; the local target is the uuid of that device's
// root hub (its rootUuid, else its own uuid), empty when no device matches.
HubTarget hubTargetOfElement(const KVXDataManager& cache, const std::string& eidText, const std::string& locationId);

// Whether `locationId` is one of the signed-in user's homes as the cache
// knows them: a cached home, or the home of a cached device (the device list
// is loaded before the homes). An absent or empty id is none.
bool isUsersHome(const KVXDataManager& cache, const std::optional<std::string>& locationId);

// The two command topics of a home, by their levels after the endpoint and
// partner id: a group address in it, {"loc", home, address, "cmd"}, and a
// device by its element id, {"dev", home, eid, "cmd"}.
enum class HomeTopic { group, device };

// A command topic's levels after the endpoint and partner id, e.g.
// {"dev", home, "42", "cmd"}, or the error the command was refused with as it
// was made.
using TopicLevels = detail::Result<std::vector<std::string>>;

// The levels of a command topic of `home`. Every topic of a home a command
// goes to is made here, so a record or id the app passes in reaches a hub
// only in one of the user's homes (`isUsersHome`): any other home (another
// user's, or none at all) is refused with an error, and nothing is sent.
TopicLevels homeTopicLevels(const KVXDataManager& cache, HomeTopic kind, const std::optional<std::string>& home,
                            std::string address);

// The levels of the device topic of element `eid` in `home`, as
// homeTopicLevels makes them, refused too without an eid: no element answers
// on an empty level, and no other element's address may stand in for it.
TopicLevels elementTopicLevels(const KVXDataManager& cache, const std::optional<std::string>& home,
                               const std::optional<std::int64_t>& eid);

// The command topic "<endpoint>/<partner>/<levels>", or why there is none:
// the error `levels` was refused with, or "Cannot build the MQTT topic" when a
// level holds "/", "+", "#" or NUL (logged without the levels). Every command
// topic of the router and of a hub exchange is made here.
detail::Result<std::string> commandTopic(std::string_view endpoint, std::string_view partner,
                                         const TopicLevels& levels);

}  // namespace dizodi::hub
