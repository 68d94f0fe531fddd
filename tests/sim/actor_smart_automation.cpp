// The app's smart automations: one built in steps (the smart in the selected
// home, then its triggers, then its commands, each through the cloud and the
// hub of its device) and an automation turned into one (the smart, its
// trigger, a command per target; the automation deleted at the end, the
// smart deleted again when a step after its creation fails).
//
// Checked: the completion runs once; each handler of a built smart
// automation as often as its steps report (the smart once, a trigger per
// position at most, each command position once) with records of the smart
// made and the user's; a built smart is in the home selected at the call.
// A conversion that succeeded asked the cloud to delete its automation before
// it completed; one that failed left the automation in the cloud and the
// cache (unless something else removed it). Once the world is quiet: a conversion that failed after it
// made its smart asked the cloud to delete that smart (or the smart is gone
// anyway).
#include <set>

#include "dizodi/cache/data_manager.h"
#include "dizodi/dizodi.h"

#include "sim/world.h"
#include "support/test_facade.h"

namespace dizodi::sim {
namespace {

using Json = nlohmann::json;

// What one built smart automation's handlers have seen.
struct Built {
  std::string smart;
  int inits = 0;
  std::size_t triggers = 0;
  std::set<std::int64_t> commands;
  bool done = false;
  // A trigger or command that failed: the smart's records and its hub's
  // bindings may differ, though the smart itself came.
  bool partFailed = false;
};

}  // namespace

void World::actOnSmartAutomations() {
  if (random_.chance(50)) return buildSmartAutomation();
  convertAutomation();
}

void World::checkHandedOut(const std::string& what, const std::string& uuid) {
  const std::string owner = storedUser().empty() ? appUser_ : storedUser();
  const std::string of = cloud_.ownerOf(uuid);
  if (!of.empty() && of != owner)
    fail(what + " handed out " + uuid + " of " + of + " while the user is '" + owner + "'");
}

void World::buildSmartAutomation() {
  // Built on the screen of the selected home: mostly one is selected.
  if (selectedHome().empty()) selectHubHome();
  const std::string home = selectedHome();
  KVXSmart of;
  of.locID = home.empty() ? pickHome() : home;
  std::vector<KVXSmartTrigger> triggers;
  for (auto n = random_.below(3); n > 0; --n) {
    triggers.push_back(newTrigger(of));
    if (random_.chance(10)) triggers.back().devID.reset();
  }
  std::vector<KVXSmartCmd> commands;
  for (auto n = random_.below(3); n > 0; --n) {
    KVXSmartCmd c;
    c.targetID = pickDevice();
    KVXSmartCmdValue value;
    value.cmd = std::vector<std::int64_t>{1, static_cast<std::int64_t>(random_.below(2))};
    c.cmds = std::map<std::string, KVXSmartCmdValue>{{"1", value}};
    if (random_.chance(10)) c.cmds->clear();
    commands.push_back(c);
  }
  static const std::vector<KVXSmartAutomationType> kTypes = {
      KVXSmartAutomationType::TYPE_MIX_OR, KVXSmartAutomationType::TYPE_STAIR_SWITCH,
      KVXSmartAutomationType::TYPE_NOTIFICATION, KVXSmartAutomationType::TYPE_SELF_REVERSE};
  const auto type = random_.pick(kTypes);
  const auto title =
      random_.chance(30) ? std::nullopt : std::optional<std::string>("Auto " + std::to_string(random_.below(100)));
  auto built = std::make_shared<Built>();
  // The call names the home the app hands over (with none selected, maybe another user's).
  const std::string name = "addSmartAutomation in " + of.locID.value_or("") + " with " +
                           std::to_string(triggers.size()) + " triggers and " + std::to_string(commands.size()) +
                           " commands";
  const auto id = track(name);
  app().smart()->addSmartAutomation(
      title, type, triggers, commands,
      [this, built, name](std::optional<KVXSmart> smart, std::optional<KVXError>) {
        if (++built->inits > 1)
          fail("the smart of " + name + " was reported " + std::to_string(built->inits) + " times");
        if (built->done) fail("the smart of " + name + " was reported after its completion");
        built->smart = smart ? smart->uuid.value_or("") : "";
        checkHandedOut("the smart of " + name, built->smart);
      },
      [this, built, name, n = triggers.size()](std::optional<KVXSmartTrigger> trigger, std::optional<KVXError> e) {
        built->partFailed = built->partFailed || e.has_value();
        if (++built->triggers > n) fail(name + " reported " + std::to_string(built->triggers) + " triggers");
        if (!trigger || !trigger->uuid) return;
        checkHandedOut("a trigger of " + name, *trigger->uuid);
        if (trigger->smartID != built->smart) {
          fail(name + " reported the trigger " + *trigger->uuid + " of " + trigger->smartID.value_or("no smart"));
        }
      },
      [this, built, name, n = commands.size()](std::int64_t index, std::optional<KVXSmartCmd> cmd,
                                               std::optional<KVXError> e) {
        built->partFailed = built->partFailed || e.has_value();
        if (index < 0 || static_cast<std::size_t>(index) > n || !built->commands.insert(index).second) {
          fail(name + " reported command position " + std::to_string(index) + " again or out of range");
        }
        if (!cmd || !cmd->uuid) return;
        checkHandedOut("a command of " + name, *cmd->uuid);
        if (cmd->smartID != built->smart) {
          fail(name + " reported the command " + *cmd->uuid + " of " + cmd->smartID.value_or("no smart"));
        }
      },
      [this, id, built, name, home](std::optional<KVXSmart> smart, std::optional<KVXError> e) {
        built->done = true;
        completed(id, e, built->partFailed, uuidOf(smart));
        if (smart && smart->locID != home) {
          fail(name + " made a smart in " + smart->locID.value_or("no home"));
        }
      });
}

void World::convertAutomation() {
  const auto cached = app().cache().automationList();
  // Mostly one the app holds; holding none, mostly one of the user's that
  // its automation screen showed.
  auto held = uuidsIn(cached);
  if (held.empty()) {
    for (const auto& uuid : cloud_.truthOf(currentUser())) {
      if (uuid.rfind("auto-", 0) == 0) held.push_back(uuid);
    }
  }
  const std::string uuid = pickUuid(held, "auto-");
  Json a = Json::object();
  for (const auto& r : cached) {
    if (r.uuid == uuid) a = Json::parse(r.toJson().dump());
  }
  a["uuid"] = uuid;
  // Mostly an automation the conversion can take: a device's state, and
  // commands for devices the app holds (sometimes one nobody has).
  if (random_.chance(80)) {
    static const std::vector<int> kEvents = {1, 1, 1, 2, 5, 100, 7};
    a["deviceId"] = pickDevice();
    a["element"] = 1;
    a["event"] = random_.pick(kEvents);
    a["val1"] = random_.chance(50) ? 2 : 3;
    if (!a.contains("locationId") && random_.chance(50)) a["locationId"] = pickHome();
    Json cmds = Json::object();
    for (auto n = 1 + random_.below(2); n > 0; --n) {
      Json targets = Json::array();
      for (auto t = 1 + random_.below(2); t > 0; --t) targets.push_back(Json{{"id", pickDevice()}, {"elements", {1}}});
      cmds[std::to_string(n)] = Json{{"id", "c" + std::to_string(n)},
                                     {"targets", Json{{"t", targets}}},
                                     {"value", Json{{"type", 1}, {"on", random_.below(2)}}}};
    }
    a["cmds"] = cmds;
  }
  const KVXAutomation automation = KVXAutomation::fromJson(a);
  // The call names the home the app hands over (it may be another user's).
  std::string name = "convertToSmartAutomationFrom " + uuid;
  if (a.contains("locationId") && a["locationId"].is_string()) name += " in " + a["locationId"].get<std::string>();
  const auto id = track(name);
  AutomationAtCall before{deletesSent_[uuid], eventsNaming_[uuid], false, log_.nowMs};
  for (const auto& r : cached) before.cached = before.cached || r.uuid == uuid;
  app().smart()->convertToSmartAutomationFrom(
      automation, "Converted " + std::to_string(random_.below(100)),
      [this, id, uuid, user = appUser_, session = session_, deletes = deletesSent_[uuid], before](
          std::optional<KVXSmart> smart, std::optional<KVXError> e) {
        completed(id, e, uuidOf(smart));
        if (ending_ || killing_ || user != appUser_ || session != session_) return;
        // A refused refresh that ends the session fails the calls waiting on
        // it before the world hears of the end: the cache is gone with it.
        if (!facade_->accessToken()) return;
        if (e) checkFailedConversion(id, uuid, before);
        if (!smart || !smart->uuid) return;
        // The automation's delete goes out before the completion, which does not wait for it.
        if (!e && deletesSent_[uuid] == deletes) {
          fail("a conversion succeeded without asking the cloud to delete its automation " + uuid + " (call " +
               std::to_string(id) + ")");
        }
        if (e) conversions_.push_back(Conversion{id, *smart->uuid, user, session});
      });
}

void World::checkFailedConversion(std::size_t id, const std::string& uuid, const AutomationAtCall& before) {
  // Another call that may remove the automation and ran meanwhile: the app's
  // delete of it, or another conversion of it.
  const bool removedMeanwhile = callRanSince(before.ms, id, [&](const std::string& name, const std::string& removes) {
    return removes == uuid || (name + " ").rfind("convertToSmartAutomationFrom " + uuid + " ", 0) == 0;
  });
  if (removedMeanwhile) return;
  const std::string why = " (call " + std::to_string(id) + ")";
  if (deletesSent_[uuid] != before.deletes) {
    return fail("a conversion failed and asked the cloud to delete its automation " + uuid + why);
  }
  if (before.cached && eventsNaming_[uuid] == before.events && cloud_.truthOf(appUser_).count(uuid)) {
    bool cached = false;
    for (const auto& r : app().cache().automationList()) cached = cached || r.uuid == uuid;
    if (!cached) fail("a conversion failed and its automation " + uuid + " left the cache" + why);
  }
}

void World::checkConversionsQuiet() {
  for (const auto& c : conversions_) {
    if (c.session != session_ || c.user != appUser_) {
      // The undo of a failed one ends with the session it ran in.
      log_.add("world: the session of conversion call " + std::to_string(c.call) +
               " ended before the world went quiet");
      continue;
    }
    const auto held = cloud_.truthOf(c.user);
    const std::string why = " (call " + std::to_string(c.call) + ")";
    if (held.count(c.smart) && deletesSent_[c.smart] == 0) {
      fail("a conversion failed after it made " + c.smart + ", and the smart stays" + why);
    }
  }
  conversions_.clear();
}

std::function<void(bool)> World::requestSent(const platform::HttpRequest& request) {
  cameraRequestSent(request);
  auto answered = checkRequest(request);
  // A refresh of the smart data under way counts only the answers to the
  // requests sent after it began: one sent before may predate a change the
  // refresh is compared with.
  if (!refreshes_.empty()) {
    std::vector<std::size_t> refreshes;
    for (const auto& [id, refresh] : refreshes_) refreshes.push_back(id);
    // A home's part names its home in the query (a schedule part, also in its
    // path, is known by its route).
    const bool homePart = request.url.find("ownerId=") != std::string::npos;
    refreshAsked(refreshes, describe(request));
    answered = [this, refreshes, route = describe(request), homePart, answered](bool failed) {
      if (answered) answered(failed);
      refreshAnswered(refreshes, route, homePart, failed);
    };
  }
  // The deletes the library asks for, by the uuid in their bodies.
  if (request.method != "POST" || !request.body || request.url.find("/delete") == std::string::npos) return answered;
  const Json body = Json::parse(*request.body, nullptr, false);
  if (body.is_object() && body.contains("uuid") && body["uuid"].is_string())
    ++deletesSent_[body["uuid"].get<std::string>()];
  return answered;
}

}  // namespace dizodi::sim
