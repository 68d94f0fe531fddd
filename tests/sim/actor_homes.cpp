// The app's homes: it selects one (its own, another user's, one nobody has;
// sometimes while a load runs or right before it signs out), lists them and
// asks for one's details.
//
// Checked: the selection is none or one of the signed-in user's homes, and
// the stored selection is the selected home; a load ends with the stored
// home selected again (also in a new process); and a hub the library dials
// on the home network is in the home of the device switched, or else in the
// selected home.
#include <chrono>
#include <set>

#include "dizodi/cache/data_manager.h"
#include "dizodi/dizodi.h"

#include "sim/world.h"
#include "support/manual_scheduler.h"
#include "support/test_facade.h"

namespace dizodi::sim {
namespace {

// A home id of the same form as the users' that nobody has.
constexpr const char* kNobodysHome = "0c0c0c0c";

}  // namespace

void World::actOnHomes() {
  const auto roll = random_.below(100);
  if (roll < 40) return selectHome();
  if (roll < 50) {
    selectHome();
    return signOut();
  }
  if (roll < 55) {
    signOut();
    return selectHome();
  }
  if (roll < 65) {
    reload();
    return selectHome();
  }
  if (roll < 80) return listHomes();
  if (roll < 88) return askHomeDetail();
  editHome();
}

std::string World::pickSelection() {
  const auto homes = app().cache().locationList();
  if (!homes.empty() && random_.chance(70)) return homes[random_.below(homes.size())]->uuid.value_or("");
  if (random_.chance(70)) return random_.pick(cloud_.homesHeldBy(random_.pick(cloud_.users())));
  return kNobodysHome;
}

void World::selectHome() {
  const std::string home = pickSelection();
  log_.add("app: setSelectedLocation " + home);
  app().user()->setSelectedLocation(home);
}

void World::selectHubHome() {
  // Most times the app adds a device in the hub's home; otherwise in
  // whatever home is selected.
  if (!random_.chance(80)) return;
  for (const auto& u : cloud_.users()) {
    if (u.id != appUser_) continue;
    const auto selected = app().cache().selectedLocation();
    if (selected && selected->uuid == u.home) return;
    log_.add("app: setSelectedLocation " + u.home);
    app().user()->setSelectedLocation(u.home);
  }
}

void World::listHomes() { app().user()->getUserLocations(listDone(trackList("getUserLocations"))); }

void World::askHomeDetail() {
  const std::string home = pickSelection();
  const auto id = track("getUserLocationDetailWith " + home);
  app().user()->getUserLocationDetailWith(
      home, [this, id, home](std::optional<std::shared_ptr<KVXLocation>> h, std::optional<KVXError> e) {
        std::set<std::string> uuids;
        if (h && *h && (*h)->uuid) uuids.insert(*(*h)->uuid);
        completed(id, e, uuids);
        if (h && *h && (*h)->uuid != home) fail("the details of " + home + " name " + (*h)->uuid.value_or("no home"));
      });
}

void World::editHome() {
  const auto roll = random_.below(100);
  const auto done = [this](std::size_t id, const std::optional<std::shared_ptr<KVXLocation>>& h,
                           const std::optional<KVXError>& e) {
    std::set<std::string> uuids;
    if (h && *h && (*h)->uuid) uuids.insert(*(*h)->uuid);
    completed(id, e, uuids);
  };
  const std::string label = freshLabel("Place");
  if (roll < 40) {
    const auto id = track("createLocation");
    return app().user()->createLocation(
        label, "",
        [id, done](std::optional<std::shared_ptr<KVXLocation>> h, std::optional<KVXError> e) { done(id, h, e); });
  }
  const std::string home = pickSelection();
  appChanges(home);
  if (roll < 70) {
    const auto id = track("updateLocations " + home);
    return app().user()->updateLocations(
        home, label, "",
        [id, done](std::optional<std::shared_ptr<KVXLocation>> h, std::optional<KVXError> e) { done(id, h, e); });
  }
  const auto id = track("deletedLocations " + home, home);
  app().user()->deletedLocations(home, [this, id](bool ok, std::optional<KVXError> e) { completed(id, e, !ok); });
}

std::string World::selectedHome() const {
  const auto selected = facade_->cache().selectedLocation();
  return selected ? selected->uuid.value_or("") : std::string();
}

void World::checkSelection() {
  // The selection's owner is checked with the rest of the cache.
  const auto stored = store_->string(detail::kLastSelectedLocationKey);
  const std::string selected = selectedHome();
  // A remembered selection whose write failed is older than the cache's.
  const bool unwritten = store_->unwritten(detail::kLastSelectedLocationKey);
  if (!selected.empty() && stored != selected && !unwritten) {
    fail(selected + " is selected but the store remembers " + stored.value_or("none"));
  }
  // A session whose tokens could not be stored ran from memory alone: the
  // next process starts with nobody signed in and that session's remembered
  // home, which the first home list of whoever signs in next forgets. (A
  // sign-out that leaves a home behind is caught by checkSignedOut.)
  if (stored && homeLoaded_) {
    const std::string user = storedUser().empty() ? appUser_ : storedUser();
    const std::string of = cloud_.ownerOf(*stored);
    if (of != user)
      fail("the store remembers the selection " + *stored + " of '" + of + "' while the user is '" + user + "'");
  }
}

void World::checkRestored() {
  // A load ends with the remembered home selected, when the user has it.
  const auto stored = store_->string(detail::kLastSelectedLocationKey);
  if (!stored || store_->unwritten(detail::kLastSelectedLocationKey)) return;
  if (!KVXDataManager::findLocation(facade_->cache().locationList(), *stored)) return;
  if (selectedHome() != *stored) {
    fail("a load ended with '" + selectedHome() + "' selected while the store remembers " + *stored);
  }
}

void World::checkHomeTopic(const std::string& topic) {
  // "<endpoint>/<partner>/loc/<home>/<group>/cmd" or ".../dev/<home>/<eid>/cmd"
  std::string prefix = std::string(kMqttEndpoint) + "/" + kPartnerId + "/loc/";
  if (topic.rfind(prefix, 0) != 0) prefix = std::string(kMqttEndpoint) + "/" + kPartnerId + "/dev/";
  if (topic.rfind(prefix, 0) != 0) return;
  const std::string home = topic.substr(prefix.size(), topic.find('/', prefix.size()) - prefix.size());
  const std::string user = storedUser().empty() ? appUser_ : storedUser();
  const std::string of = cloud_.ownerOf(home);
  if (of != user)
    fail("the library published to the home " + home + " of '" + of + "' while the user is '" + user + "'");
}

void World::checkDialledHome(const std::string& home) {
  // A device command goes to the hubs of the device's home; any other
  // command browses the hubs of the selected home, the one selected now or
  // when the step before ended (a command sent then may dial now).
  const bool deviceCommand = home == switchedHome_ && queue_->now() - switchedAt_ <= std::chrono::seconds(1);
  if (deviceCommand || home == selectedHome() || home == selectedBefore_) return;
  fail("the library dialled the hub of " + home + " while '" + selectedHome() + "' is selected");
}

}  // namespace dizodi::sim
