// The app's smarts: list, add, rename and delete them through the facade.
// A deleted smart's removal goes to the hubs of its home.
#include <set>

#include "dizodi/cache/data_manager.h"
#include "dizodi/dizodi.h"

#include "sim/world.h"
#include "support/test_facade.h"

namespace dizodi::sim {
void World::listSmarts() {
  const auto id = trackList("getAllSmart");
  app().smart()->getAllSmart([this, id](std::optional<std::vector<KVXSmart>> list, std::optional<KVXError> e) {
    listAnswered(id, e.has_value());
    const auto uuids = uuidsIn(list.value_or(std::vector<KVXSmart>{}));
    completed(id, e.has_value(), {uuids.begin(), uuids.end()});
  });
}

void World::addSmart() {
  const std::string home = pickHome();
  const auto id = track("addSmart in " + home);
  app().smart()->addSmart("Smart " + std::to_string(random_.below(100)), home, KVXSmartType::scenario,
                          KVXSmartSubType::scene{},
                          [this, id](std::optional<KVXSmart> added, std::optional<KVXError> e) {
                            completed(id, e.has_value(), uuidOf(added));
                          });
}

void World::renameSmart() {
  const std::string uuid = pickUuid(uuidsIn(app().cache().smartList()), "smart-");
  const auto id = track("updateSmartTitle " + uuid);
  app().smart()->updateSmartTitle(uuid, "Renamed " + std::to_string(random_.below(100)),
                                  [this, id](std::optional<KVXSmart> updated, std::optional<KVXError> e) {
                                    completed(id, e.has_value(), uuidOf(updated));
                                  });
}

void World::deleteSmart() {
  const std::string uuid = pickUuid(uuidsIn(app().cache().smartList()), "smart-");
  const auto id = track("deleteSmart " + uuid, uuid);
  app().smart()->deleteSmart(uuid, [this, id](std::optional<KVXSmart> deleted, std::optional<KVXError> e) {
    completed(id, e.has_value(), uuidOf(deleted));
  });
}

}  // namespace dizodi::sim
