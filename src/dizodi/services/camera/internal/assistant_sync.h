#pragma once
// The voice-assistant resync: after a device of a category the assistants
// drive (lights, switches, plugs, air conditioners, fans, motor controllers)
// changed, the platform is asked once, fire-and-forget, to resynchronise the
// assistants the user's extra information lists.
#include <map>
#include <string>

#include "dizodi/rest/api_router.h"
#include "dizodi/records/account/user.h"
#include "dizodi/records/device/device.h"

class KVXRouter;
class KVXDataManager;

namespace dizodi::detail {

// Sets, for each entry of the map, `params[key]` to {"to": the entry's type}
// (null without one), adding or replacing.
void makeAssistantSyncParams(const std::map<std::string, KVXSUserExtraInfo>& extraInfo, dizodi::Params& params);

// POST "assistant/requestsync" with those parameters when the device's
// catalogue category calls for it and the cached user's map is not empty;
// otherwise nothing. The answer is dropped; nothing is reported.
void requestAssistantSyncIfNeeded(KVXRouter& router, const KVXDataManager& cache, const KVXDevice& device);

}  // namespace dizodi::detail
