#pragma once
// The data cache's hooks into hub messaging.
//
// Selecting a location (also the one already selected) announces the app on
// that home's command topic through the MQTT publish gate, remembers the
// location's uuid under "kivo.base.last.selected.location.id" (an absent uuid
// removes the entry) and starts the local-network listener again. Storing a
// user record that has extra information subscribes the MQTT event topics.
// Selecting no location changes nothing.

class KVXDataManager;

namespace dizodi {
struct HubLink;
}  // namespace dizodi

namespace dizodi::detail {

// Installs both hooks on `cache`, driving `hub`'s helpers.
void installMessagingHooks(KVXDataManager& cache, const HubLink& hub);

}  // namespace dizodi::detail
