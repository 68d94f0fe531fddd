// The app's scenarios: list, add, rename, delete and run them through the
// facade. A scenario's run goes to the hub of its home as control frames.
#include <set>

#include "dizodi/cache/data_manager.h"
#include "dizodi/dizodi.h"

#include "sim/world.h"
#include "support/test_facade.h"

namespace dizodi::sim {
void World::listScenarios() {
  const auto id = trackList("getAllScenarios");
  app().scenario()->getAllScenarios(
      [this, id](std::optional<std::vector<KVXScenario>> list, std::optional<KVXError> e) {
        // A failed call hands over no list, so value_or gives completed an empty set of uuids
        // along with the error.
        listAnswered(id, e.has_value());
        const auto uuids = uuidsIn(list.value_or(std::vector<KVXScenario>{}));
        completed(id, e, {uuids.begin(), uuids.end()});
      });
}

void World::addScenario() {
  const std::string home = pickHome();
  KVXScenario s;
  s.label = freshLabel("Scene");
  s.locationID = s.ownerID = home;
  s.ownerType = 3;
  const auto id = track("addScenario in " + home);
  // The scenario goes out without a uuid; the one completed gets comes from the record handed
  // back.
  app().scenario()->addScenario(
      s, [this, id](std::optional<KVXScenario> added, std::optional<KVXError> e) { completed(id, e, uuidOf(added)); });
}

void World::renameScenario() {
  KVXScenario s;
  s.uuid = pickUuid(uuidsIn(app().cache().scenarioList()), "scene-");
  // The cached record replaces the bare one, so the update keeps its other fields; when the cache
  // holds no such uuid, s carries just the uuid and the new label.
  for (const auto& c : app().cache().scenarioList()) {
    if (c.uuid == s.uuid) s = c;
  }
  appChanges(*s.uuid);
  // Runs once, then again for as long as aimSecondEdit says so; each pass sends a fresh label
  // under its own call id, without waiting here for the previous answer.
  for (bool again = true; again;) {
    s.label = freshLabel("Renamed");
    const auto id = track("updateScenario " + *s.uuid);
    app().scenario()->updateScenario(s, [this, id](std::optional<KVXScenario> updated, std::optional<KVXError> e) {
      completed(id, e, uuidOf(updated));
    });
    again = aimSecondEdit(*s.uuid);
  }
}

void World::deleteScenario() {
  const std::string uuid = pickUuid(uuidsIn(app().cache().scenarioList()), "scene-");
  appChanges(uuid);
  // The uuid passed on its own marks the record this call removes.
  const auto id = track("deleteScenarioWith " + uuid, uuid);
  app().scenario()->deleteScenarioWith(uuid, [this, id](std::optional<KVXError> e) { completed(id, e); });
}

void World::runScenario() {
  const auto cached = app().cache().scenarioList();
  // With nothing cached there is no index to draw, so no call is tracked or made.
  if (cached.empty()) return;
  const KVXScenario s = cached[random_.below(cached.size())];
  const auto id = track("runScenario " + s.uuid.value_or(""));
  app().scenario()->runScenario(s, [this, id](std::optional<KVXError> e) { completed(id, e); });
}

}  // namespace dizodi::sim
