// The app's further actions: which one a step takes, and the uuids it picks.
#include <map>
#include <stdexcept>

#include "dizodi/cache/data_manager.h"
#include "dizodi/services/automation/scenario_services.h"
#include "dizodi/services/automation/schedule_services.h"
#include "dizodi/services/device/device_services.h"
#include "dizodi/services/home/group_services.h"
#include "dizodi/services/smart/smart_services.h"
#include "dizodi/dizodi.h"

#include "sim/world.h"
#include "support/test_facade.h"

namespace dizodi::sim {

// Looks the name up in the table first and falls back to the branches below it for actions that
// need an argument, a choice or a log line of their own. The names are plain strings matched
// exactly, so whoever passes one must spell it as here.
void World::actNamed(const std::string& name) {
  // Static, so the table is built on the first call and shared by later ones. An entry must be a
  // World method that takes no arguments and returns nothing; anything else needs its own branch
  // below.
  static const std::map<std::string, void (World::*)(), std::less<>> simple = {
      {"sign in", &World::signIn},
      {"sign out", &World::signOut},
      {"reload", &World::reload},
      {"homes", &World::actOnHomes},
      {"list groups", &World::listGroups},
      {"add group", &World::addGroup},
      {"delete group", &World::deleteGroup},
      {"edit groups", &World::actOnGroups},
      {"settings", &World::askSettings},
      {"edit devices", &World::editDevice},
      {"forge event", &World::forgeEvent},
      {"restart", &World::restart},
      {"mesh add", &World::meshAdd},
      {"plug add", &World::sarnAdd},
      {"list scenarios", &World::listScenarios},
      {"add scenario", &World::addScenario},
      {"rename scenario", &World::renameScenario},
      {"delete scenario", &World::deleteScenario},
      {"run scenario", &World::runScenario},
      {"list smarts", &World::listSmarts},
      {"add smart", &World::addSmart},
      {"rename smart", &World::renameSmart},
      {"delete smart", &World::deleteSmart},
      {"smart commands", &World::actOnSmartCmds},
      {"schedules", &World::actOnSchedules},
      {"automations", &World::actOnAutomations},
      {"smart triggers", &World::actOnSmartTriggers},
      {"stop or cancel an add", &World::controlAdds},
      {"certificate update", &World::updateCertificate},
      {"replace a service", &World::replaceService},
      {"ir learning", &World::learnIr},
      {"camera", &World::askCamera},
      {"at home", &World::actAtHome},
      {"smart details", &World::actOnSmartFlows},
      {"smart automations", &World::actOnSmartAutomations},
      {"account", &World::actOnAccount},
      {"activation codes", &World::actOnActiveCodes},
      {"linkings", &World::actOnLinkings},
      {"camera cloud", &World::actOnPartnerCameras},
      {"ir remotes", &World::actOnIrRemotes},
      {"device records", &World::actOnDeviceRecords},
      {"watch devices", &World::watchDevices},
      {"ask devices", &World::askDevices},
      {"radio", &World::actOnRadio},
      {"firmware", &World::actOnFirmware},
      {"zigbee", &World::actOnZigbee},
  };
  if (const auto it = simple.find(name); it != simple.end()) return (this->*it->second)();
  if (name == "foreground") {
    log_.add("app: applicationWillEnterForeground");
    return app().applicationWillEnterForeground();
  }
  // One name serves both directions: the broker's present state decides, so two such steps in a
  // row take it down and bring it back.
  if (name == "broker down or up") return broker_.up() ? broker_.goDown() : broker_.restart();
  if (name == "tokens expire") {
    log_.add("cloud: every access token expires");
    return cloud_.expireAccessTokens();
  }
  if (name == "drop a link") return mesh_->dropALink();
  // The user is drawn from all of the cloud's users, so the change may hit an account other than
  // the one signed in here.
  if (name == "other phone") return cloud_.changeFromAnotherPhone(random_.pick(cloud_.users()).id);
  // An unknown name throws, so a misspelt action can't pass as a step that did nothing.
  throw std::logic_error("no action " + name);
}

void World::replaceService() {
  // A service of the app's own making, on the facade's context, in place of
  // the facade's: what the old one has under way ends, once.
  const auto& context = app().serviceContext();
  // Has to come before the switch, since each of its cases returns.
  refreshServiceReplaced();
  // The draw is 0 to 4, so default stands for 4; a new case needs the bound raised too.
  switch (random_.below(5)) {
    case 0:
      log_.add("app: setDevice");
      return app().setDevice(std::make_shared<KVXDeviceServices>(context));
    case 1:
      log_.add("app: setGroup");
      return app().setGroup(std::make_shared<KVXGroupServices>(context));
    case 2:
      log_.add("app: setSmart");
      return app().setSmart(std::make_shared<KVXSmartServices>(context));
    case 3:
      log_.add("app: setSchedule");
      return app().setSchedule(std::make_shared<KVXScheduleServices>(context));
    default:
      log_.add("app: setScenario");
      return app().setScenario(std::make_shared<KVXScenarioServices>(context));
  }
}

// The random number may repeat, but the counter grows with each call and keeps labels apart: stem
// "Smart", a draw of 42 and a third label give "Smart 42#3".
std::string World::freshLabel(const std::string& stem) {
  return stem + " " + std::to_string(random_.below(100)) + "#" + std::to_string(++labelsMade_);
}

// With a filled cache about 70% of picks are cached, 15% come from any user's records in the cloud
// and 15% are unknown; with an empty cache the last two share evenly. The prefix filters only the
// cloud's uuids, so the caller must pass cached ones of the right kind.
std::string World::pickUuid(const std::vector<std::string>& cached, const std::string& prefix) {
  if (!cached.empty() && random_.chance(70)) return random_.pick(cached);
  if (random_.chance(50)) {
    std::vector<std::string> anyone;
    for (const auto& u : cloud_.users()) {
      for (const auto& uuid : cloud_.truthOf(u.id)) {
        // rfind from position 0 can match only at the start, so this is a starts-with test.
        if (uuid.rfind(prefix, 0) == 0) anyone.push_back(uuid);
      }
    }
    // When no user has a uuid with this prefix, the pick falls through to the unknown one.
    if (!anyone.empty()) return random_.pick(anyone);
  }
  return prefix + "unknown";
}

// With homes cached, about 90% of picks are the first of them, 5% a random user's home and 5%
// "home-none"; with none cached, the last two are even. A cached home without a uuid gives an
// empty string.
std::string World::pickHome() {
  std::string home = "home-none";
  const auto homes = app().cache().locationList();
  if (!homes.empty() && !random_.chance(10))
    home = homes[0]->uuid.value_or("");
  else if (random_.chance(50))
    home = random_.pick(cloud_.users()).home;
  return home;
}

}  // namespace dizodi::sim
