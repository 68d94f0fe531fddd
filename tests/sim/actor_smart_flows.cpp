// The app's further smart and scenario calls: a smart asked for, run at once
// on its home's hub, every smart list refreshed in one call; a home's
// scenarios listed and one scenario asked for; what fits an automation, from
// the product models the cloud handed out; a smart automation built in steps
// (the smart, its triggers, its commands) and an automation turned into a
// smart automation.
//
// Checked: each completion (and each handler of a built smart automation)
// runs as often as it may and hands out only the user's records, each of what
// was asked for; an activation goes to the selected home, naming the smart
// passed; after a refresh each of its lists (smarts, schedules, scenarios,
// automations, smart commands, smart triggers) whose one answer came whole
// while the cloud changed nothing of its kind is as the cloud holds it (at
// the world's quiet moments too, where every list is); what fits
// an automation is what the whole catalogue says once one came (never a part
// of it), or what no catalogue says before; a conversion that failed after it made its smart asks the
// cloud to delete that smart, and one that succeeded deletes its automation.
#include <algorithm>
#include <set>

#include "dizodi/records/home/location.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/services/automation/automation_eligibility.h"
#include "dizodi/dizodi.h"

#include "sim/world.h"
#include "support/test_facade.h"

namespace dizodi::sim {
namespace {

using Json = nlohmann::json;

template <class Handed>
std::string handedUuid(const Handed& handed) {
  return handed && handed->uuid ? *handed->uuid : std::string();
}

}  // namespace

void World::actOnSmartFlows() {
  const auto roll = random_.below(100);
  if (roll < 20) return askSmartDetail();
  if (roll < 40) return activateSmart();
  if (roll < 55) return refreshSmarts();
  if (roll < 80) return askHomeScenarios();
  askCatalogue();
}

void World::askSmartDetail() {
  const std::string uuid = pickUuid(uuidsIn(app().cache().smartList()), "smart-");
  const auto id = track("getSmartDetail " + uuid);
  app().smart()->getSmartDetail(uuid, [this, id, uuid](std::optional<KVXSmart> smart, std::optional<KVXError> e) {
    completed(id, e, uuidOf(smart));
    if (smart && handedUuid(smart) != uuid) fail("getSmartDetail " + uuid + " handed out " + handedUuid(smart));
  });
}

void World::activateSmart() {
  // The app runs a smart from its home's screen: mostly one is selected.
  if (selectedHome().empty()) selectHubHome();
  KVXSmart smart = pickSmart();
  // Sometimes a smart of another user's home, as the app may hold one.
  if (random_.chance(20)) smart.locID = random_.pick(cloud_.users()).home;
  const auto tId = nextTId_;
  activations_[tId] = Activation{selectedHome(), smart.smid};
  const auto id = track("activeSmart " + smart.uuid.value_or("") + " of " + smart.locID.value_or("no home"));
  app().smart()->activeSmart(smart, [this, id](auto, std::optional<KVXError> e) { completed(id, e); });
}

bool World::hubHearsActivation(const std::string& topic, const std::vector<std::uint8_t>& payload) {
  // ".../loc/<home>/49152/cmd", section Smart, command 0x01.
  const std::string prefix = std::string(kMqttEndpoint) + "/" + kPartnerId + "/loc/";
  if (topic.rfind(prefix, 0) != 0 || payload.size() < 11 || payload[1] != 0x0B || payload[2] != 0x01) return false;
  const std::string home = topic.substr(prefix.size(), topic.find('/', prefix.size()) - prefix.size());
  const auto tId = static_cast<std::uint16_t>(payload[7] << 8 | payload[8]);
  log_.add("hub of " + cloud_.ownerOf(home) + " runs a smart");
  const auto it = activations_.find(tId);
  if (it == activations_.end()) return true;
  if (home != it->second.home) {
    fail("a smart's activation went to " + home + " while '" + it->second.home + "' was selected");
  }
  // The smid block (0x50, two bytes) names the smart passed.
  std::optional<std::int64_t> smid;
  for (std::size_t at = 11 + payload[10]; at + 2 <= payload.size(); at += 2 + payload[at + 1]) {
    if (payload[at] == 0x50 && payload[at + 1] == 2 && at + 4 <= payload.size())
      smid = payload[at + 2] << 8 | payload[at + 3];
  }
  if (smid != it->second.smid) {
    fail("a smart's activation names smid " + (smid ? std::to_string(*smid) : "none") + " instead of " +
         (it->second.smid ? std::to_string(*it->second.smid) : "none"));
  }
  return true;
}

void World::refreshSmarts() {
  const auto id = trackList("refreshSmartData");
  refreshes_[id] = Refresh{appUser_, process_, session_, {}, {}, {}, {}, {}, {}};
  app().smart()->refreshSmartData([this, id] {
    const auto refresh = refreshes_[id];
    refreshes_.erase(id);
    listAnswered(id, false);
    completed(id, false);
    if (ending_) return;
    if (refresh.user != appUser_ || refresh.user.empty() || refresh.process != process_ ||
        refresh.session != session_ || storedUser() != appUser_) {
      return log_.add("world: not compared: a refresh of the smart data: another session or process");
    }
    // Each list of the refresh on its own: compared when its one answer
    // meanwhile came whole and the cloud changed nothing of its kind.
    static const std::vector<std::pair<std::string, std::string>> kLists = {
        {"GET partner/smart/get", "smart-"},       {"GET partner/schedule/getAll", "sched-"},
        {"GET partner/scenario/get", "scene-"},    {"GET partner/automation/getAll", "auto-"},
        {"GET partner/smartcmd/get", "smartcmd-"}, {"GET partner/smarttrigger/get", "trig-"}};
    std::vector<std::string> kinds;
    std::string left;
    for (const auto& [route, prefix] : kLists) {
      const auto answers = refresh.answers.find(route);
      const int n = answers == refresh.answers.end() ? 0 : answers->second;
      const bool whole = refresh.wholeAnswered.count(route) > 0;
      const bool changed = std::any_of(refresh.changed.begin(), refresh.changed.end(),
                                       [&](const std::string& uuid) { return uuid.rfind(prefix, 0) == 0; });
      const char* why = n == 0                              ? "no answer"
                        : !whole                            ? "a home's part alone"
                        : refresh.failedRoutes.count(route) ? "a failed answer"
                        : refresh.endedRoutes.count(route)  ? "asked by a call a replaced service ended"
                        : n > 1                             ? "a second answer"
                        : changed                           ? "a change"
                                                            : nullptr;
      if (why) {
        left += " " + prefix + " (" + why + ")";
      } else {
        kinds.push_back(prefix);
      }
    }
    if (!left.empty()) log_.add("world: a refresh of the smart data leaves out" + left);
    if (kinds.empty()) {
      return log_.add("world: not compared: a refresh of the smart data: no list came whole without a change");
    }
    const auto refreshed = [&](const std::string& x) {
      return std::any_of(kinds.begin(), kinds.end(), [&](const std::string& p) { return x.rfind(p, 0) == 0; });
    };
    auto truth = cloud_.labelledTruthOf(appUser_);
    auto cached = cachedLabelled();
    std::erase_if(truth, [&](const std::string& x) { return !refreshed(x); });
    std::erase_if(cached, [&](const std::string& x) { return !refreshed(x); });
    if (truth == cached) {
      return log_.add(std::string("world: compared after a refresh of the smart data") +
                      (kinds.size() == kLists.size() ? "" : ", some of its lists"));
    }
    std::string t, c;
    for (const auto& x : truth) t += x + " ";
    for (const auto& x : cached) c += x + " ";
    fail("after a refresh of the smart data the cache is {" + c + "} but the cloud holds {" + t + "}");
  });
}

void World::refreshQuietly() {
  refreshSmarts();
  for (int i = 0; i < 2 && !broken_; ++i) advance(30000);
}

namespace {

// The list a route's answer counts for: a home's schedules count as the
// schedule list.
std::string refreshedList(const std::string& route) {
  return route.rfind("GET partner/schedule/getByOwner/", 0) == 0 ? "GET partner/schedule/getAll" : route;
}

}  // namespace

void World::refreshAsked(const std::vector<std::size_t>& ids, const std::string& route) {
  for (const auto id : ids) {
    if (const auto it = refreshes_.find(id); it != refreshes_.end()) ++it->second.underWay[refreshedList(route)];
  }
}

void World::refreshServiceReplaced() {
  for (auto& [id, refresh] : refreshes_) {
    for (const auto& [list, n] : refresh.underWay) {
      if (n > 0) refresh.endedRoutes.insert(list);
    }
  }
}

void World::refreshAnswered(const std::vector<std::size_t>& ids, const std::string& route, bool homePart, bool failed) {
  const bool homeSchedules = route.rfind("GET partner/schedule/getByOwner/", 0) == 0;
  for (const auto id : ids) {
    const auto it = refreshes_.find(id);
    if (it == refreshes_.end()) continue;
    auto& refresh = it->second;
    const std::string list = refreshedList(route);
    --refresh.underWay[list];
    ++refresh.answers[list];
    if (!homeSchedules && !homePart) refresh.wholeAnswered.insert(list);
    if (failed) refresh.failedRoutes.insert(list);
  }
}

void World::askScenarioDetail() {
  const std::string uuid = pickUuid(uuidsIn(app().cache().scenarioList()), "scene-");
  const auto id = track("getScenarioDetailWith " + uuid);
  app().scenario()->getScenarioDetailWith(
      uuid, [this, id, uuid](std::optional<KVXScenario> scenario, std::optional<KVXError> e) {
        completed(id, e, uuidOf(scenario));
        if (scenario && handedUuid(scenario) != uuid)
          fail("getScenarioDetailWith " + uuid + " handed out " + handedUuid(scenario));
      });
}

void World::askHomeScenarios() {
  if (random_.chance(40)) return askScenarioDetail();
  std::string home = pickHome();
  if (random_.chance(30)) {
    for (const auto& u : cloud_.users()) {
      if (u.id == appUser_) home = u.cabin;
    }
  }
  const KVXLocation at(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, home);
  const auto id = trackList("getListScenarioAt " + home);
  app().scenario()->getListScenarioAt(
      at, [this, id, home](std::optional<std::vector<KVXScenario>> list, std::optional<KVXError> e) {
        listAnswered(id, e.has_value());
        completed(id, e, uuidOf(list));
        for (const auto& s : list.value_or(std::vector<KVXScenario>{})) {
          if (s.locationID != home) {
            fail("getListScenarioAt " + home + " handed out " + s.uuid.value_or("a scenario") + " of " +
                 s.locationID.value_or("no home"));
          }
        }
      });
  // Aimed: a scenario asked for or changed while the home's part is under
  // way, answered before or after it.
  if (!appUser_.empty() && aim(40)) {
    log_.add("world: aimed: a record request or change during a home's part of a list");
    aims_.chance(50) ? renameScenario() : askScenarioDetail();
  }
}

void World::askCatalogue() {
  // The app's devices, and one of each product the cloud knows.
  std::vector<KVXDevice> devices;
  for (const auto& d : app().cache().allDevices()) devices.push_back(d);
  std::vector<KVXProductModel> whole;
  for (const auto& model : CloudModel::catalogue()) {
    whole.push_back(KVXProductModel::fromJson(model));
    KVXDevice d;
    d.uuid = "catalogue-" + model.value("modelId", "");
    d.productID = model.value("modelId", "");
    devices.push_back(d);
  }
  const auto cached = app().cache().productList();
  const std::vector<KVXProductModel> none;
  // What the service's three lists say of the devices, against what a
  // catalogue says: the kinds they start, and for each kind each device's
  // event states and trigger values.
  struct Ask {
    std::function<std::vector<KVXAutomationEventType>(const std::vector<KVXDevice>&)> kinds;
    std::function<std::vector<KVXEventStateType>(const KVXDevice&, KVXAutomationEventType)> states;
    std::function<std::vector<KVXSmartTriggerEventType>(const KVXDevice&, KVXAutomationEventType)> values;
  };
  const auto said = [&](const Ask& ask) {
    std::string out;
    for (const auto kind : ask.kinds(devices)) {
      out += std::to_string(rawValue(kind)) + ":";
      for (const auto& d : devices) {
        for (const auto state : ask.states(d, kind)) out += std::to_string(rawValue(state)) + ",";
        out += "/";
        for (const auto& value : ask.values(d, kind)) {
          out += std::to_string(static_cast<int>(value.kind())) + "." + std::to_string(value.payload()) + ",";
        }
        out += ";";
      }
      out += " ";
    }
    return out;
  };
  const auto of = [&](const std::vector<KVXProductModel>& products) {
    return said(Ask{[&](const auto& ds) { return automation::getListAutomationSupportFor(ds, products); },
                    [&](const auto& d, auto kind) { return automation::getListEventStateSupportOf(d, kind, products); },
                    [&](const auto& d, auto kind) {
                      return automation::getListTriggerCmdValueTypesSupportOf(
                          d, kind, KVXSmartAutomationType::TYPE_MIX_OR, products);
                    }});
  };
  auto service = app().automation();
  const std::string count = std::to_string(devices.size());
  for (const char* op :
       {"getListAutomationSupportFor", "getListEventStateSupportOf", "getListTriggerCmdValueTypesSupportOf"}) {
    log_.add(std::string("app: ") + op + " for " + count + " devices");
  }
  const std::string got =
      said(Ask{[&](const auto& ds) { return service->getListAutomationSupportFor(ds); },
               [&](const auto& d, auto kind) { return service->getListEventStateSupportOf(d, kind); },
               [&](const auto& d, auto kind) {
                 return service->getListTriggerCmdValueTypesSupportOf(d, kind, KVXSmartAutomationType::TYPE_MIX_OR);
               }});
  const std::string ofWhole = of(whole), ofNone = of(none);
  log_.add(std::string("world: what fits an automation is ") +
           (got == ofWhole && got != ofNone ? "the whole catalogue's"
            : got == ofNone                 ? "what no catalogue says"
                                            : "neither the whole catalogue's nor what none says") +
           " {" + got + "}");
  // Before the first catalogue came, what none says; after, the whole's.
  const bool fetched = !cached.empty();
  if (got != (fetched ? ofWhole : ofNone) || (fetched && cached.size() != whole.size())) {
    fail("what fits an automation is {" + got + "}; the cloud's catalogue says {" + ofWhole + "}, none says {" +
         ofNone + "} (" + std::to_string(cached.size()) + " of " + std::to_string(whole.size()) +
         " product models cached)");
  }
}

}  // namespace dizodi::sim
