// The app's smarts: list, add, rename and delete them through the facade.
// A deleted smart's removal goes to the hubs of its home.
#include <set>

#include "dizodi/cache/data_manager.h"
#include "dizodi/dizodi.h"

#include "sim/world.h"
#include "support/test_facade.h"

namespace dizodi::sim {
void World::listSmarts() { app().smart()->getAllSmart(listDone(trackList("getAllSmart"))); }

void World::addSmart() {
  const std::string home = pickHome();
  app().smart()->addSmart(freshLabel("Smart"), home, KVXSmartType::scenario, KVXSmartSubType::scene{},
                          recordDone(track("addSmart in " + home)));
}

void World::renameSmart() {
  const std::string uuid = pickUuid(uuidsIn(app().cache().smartList()), "smart-");
  appChanges(uuid);
  do {
    app().smart()->updateSmartTitle(uuid, freshLabel("Renamed"), recordDone(track("updateSmartTitle " + uuid)));
  } while (aimSecondEdit(uuid));
}

void World::deleteSmart() {
  const std::string uuid = pickUuid(uuidsIn(app().cache().smartList()), "smart-");
  appChanges(uuid);
  app().smart()->deleteSmart(uuid, recordDone(track("deleteSmart " + uuid, uuid)));
}

}  // namespace dizodi::sim
