// The app's further actions: which one a step takes, and the uuids it picks.
#include "dizodi/cache/data_manager.h"
#include "dizodi/dizodi.h"

#include "sim/world.h"
#include "support/test_facade.h"

namespace dizodi::sim {

void World::actMore() {
  const auto roll = random_.below(100);
  if (roll < 10) return listScenarios();
  if (roll < 22) return addScenario();
  if (roll < 30) return renameScenario();
  if (roll < 38) return deleteScenario();
  if (roll < 46) return runScenario();
  if (roll < 54) return listSmarts();
  if (roll < 64) return addSmart();
  if (roll < 70) return renameSmart();
  if (roll < 78) return deleteSmart();
  if (roll < 86) return learnIr();
  if (roll < 92) return askCamera();
  cloud_.changeFromAnotherPhone(random_.pick(cloud_.users()).id);
}

std::string World::pickUuid(const std::vector<std::string>& cached, const std::string& prefix) {
  if (!cached.empty() && random_.chance(70)) return random_.pick(cached);
  if (random_.chance(50)) {
    std::vector<std::string> anyone;
    for (const auto& u : cloud_.users()) {
      for (const auto& uuid : cloud_.truthOf(u.id)) {
        if (uuid.rfind(prefix, 0) == 0) anyone.push_back(uuid);
      }
    }
    if (!anyone.empty()) return random_.pick(anyone);
  }
  return prefix + "unknown";
}

std::string World::pickHome() {
  std::string home = "home-none";
  const auto homes = facade_->cache().locationList();
  if (!homes.empty() && !random_.chance(10))
    home = homes[0]->uuid.value_or("");
  else if (random_.chance(50))
    home = random_.pick(cloud_.users()).home;
  return home;
}

}  // namespace dizodi::sim
