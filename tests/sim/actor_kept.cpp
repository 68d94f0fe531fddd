// The app's schedules, automations and smart triggers. Schedules: listed (all
// or a home's), asked for, added (as a record or for a smart), changed and
// deleted. Automations: the same; each change ends with a resync frame to the
// hub of its trigger device, a timed exchange after the cloud step. Smart
// triggers: added to a smart (by the smart service or the automation
// service), changed (unbound on the hub, changed in the cloud, bound again),
// listed and asked for; a smart's trigger mode set and read on its home's hub.
//
// Checked: each completion runs once and hands out only the user's records;
// the comparisons and the failed-answer check cover the three lists.
#include <set>

#include "dizodi/records/home/location.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/dizodi.h"

#include "sim/world.h"
#include "support/test_facade.h"

namespace dizodi::sim {
namespace {

template <class List>
auto cachedWith(const List& list, const std::string& uuid) -> std::optional<std::decay_t<decltype(*list.begin())>> {
  for (const auto& r : list) {
    if (r.uuid == uuid) return r;
  }
  return std::nullopt;
}

}  // namespace

dizodi::ErrorCompletion World::errorDone(std::size_t id) {
  return [this, id](std::optional<KVXError> e) { completed(id, e); };
}

std::string World::pickDevice() {
  const auto devices = uuidsIn(app().cache().allDevices());
  return devices.empty() || random_.chance(10) ? "light-unknown" : random_.pick(devices);
}

KVXSmart World::pickSmart() {
  const auto smarts = app().cache().smartList();
  const std::string uuid = pickUuid(uuidsIn(smarts), "smart-");
  KVXSmart smart;
  smart.uuid = uuid;
  return cachedWith(smarts, uuid).value_or(smart);
}

void World::actOnSchedules() {
  auto schedules = app().schedule();
  const auto cached = app().cache().scheduleList();
  const std::string uuid = pickUuid(uuidsIn(cached), "sched-");
  const auto n = static_cast<std::int64_t>(random_.below(1440));
  const auto roll = random_.below(100);
  if (roll < 15) return schedules->getAllSchedules(listDone(trackList("getAllSchedules")));
  if (roll < 25) {
    const std::string at = pickHome();
    const KVXLocation home(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, at);
    return schedules->getListSchedulesAt(home, listDone(trackList("getListSchedulesAt " + at)));
  }
  if (roll < 35) {
    return schedules->getScheduleDetailWith(uuid, recordDone(track("getScheduleDetailWith " + uuid)));
  }
  if (roll < 55) {
    const std::string home = pickHome();
    KVXSchedule s(0, n, std::nullopt, "Wake " + std::to_string(n), home, std::nullopt, std::nullopt, std::nullopt,
                  std::nullopt, std::nullopt, std::nullopt, 3, home, KVXSchedule::Days{1, 2}, std::nullopt,
                  std::nullopt, "", std::nullopt);
    return schedules->addSchedule(s, recordDone(track("addSchedule in " + home)));
  }
  if (roll < 65) {
    const auto smart = pickSmart();
    return schedules->addSchedule(smart, n, {0, 6}, recordDone(track("addSchedule for " + smart.uuid.value_or(""))));
  }
  if (roll < 85) {
    KVXSchedule s = cachedWith(cached, uuid).value_or(KVXSchedule());
    s.uuid = uuid;
    s.label = "Changed " + std::to_string(n);
    return schedules->updateSchedule(s, recordDone(track("updateSchedule " + uuid)));
  }
  schedules->deleteScheduleWith(uuid, errorDone(track("deleteScheduleWith " + uuid, uuid)));
}

void World::actOnAutomations() {
  auto automations = app().automation();
  const auto cached = app().cache().automationList();
  const std::string uuid = pickUuid(uuidsIn(cached), "auto-");
  const auto n = static_cast<std::int64_t>(random_.below(100));
  KVXAutomation a = cachedWith(cached, uuid).value_or(KVXAutomation());
  a.uuid = uuid;
  const auto roll = random_.below(100);
  if (roll < 15) return automations->getAllAutomation(listDone(trackList("getAllAutomation")));
  if (roll < 25) {
    return automations->getAutomationDetailWith(uuid, recordDone(track("getAutomationDetailWith " + uuid)));
  }
  if (roll < 50) {
    KVXAutomation added;
    added.locationID = pickHome();
    added.deviceID = pickDevice();
    added.element = 1;
    added.event = 1;
    added.val1 = n;
    return automations->addAutomation(
        added, recordDone(track("addAutomation for " + *added.deviceID + " in " + *added.locationID)));
  }
  if (roll < 70) {
    a.val1 = n;
    return automations->updateAutomation(a, recordDone(track("updateAutomation " + uuid)));
  }
  if (roll < 85) return automations->deleteAutomationWith(a, errorDone(track("deleteAutomationWith " + uuid, uuid)));
  // Triggers put onto a smart through the automation service.
  const auto smart = pickSmart();
  std::vector<KVXSmartTrigger> triggers;
  for (const auto& t : app().cache().smartTriggerList()) {
    if (t.smartID == smart.uuid) triggers.push_back(t);
  }
  if (triggers.empty() || random_.chance(50)) triggers = {newTrigger(smart)};
  const bool update = random_.chance(40);
  const auto id = track(std::string(update ? "updateSmartTrigger" : "addSmartTrigger") + " on " +
                        smart.uuid.value_or("") + " through the automations");
  auto done = recordDone(id);
  if (update) return automations->updateSmartTrigger(smart, KVXAutomationEventType::StateChange, triggers, done);
  automations->addSmartTrigger(smart, KVXAutomationEventType::StateChange, triggers, done);
}

void World::updateTrigger(const std::string& uuid, const std::optional<KVXSmart>& smart) {
  KVXSmartTrigger t = cachedWith(app().cache().smartTriggerList(), uuid).value_or(KVXSmartTrigger());
  t.uuid = uuid;
  t.value = std::vector<std::int64_t>{static_cast<std::int64_t>(random_.below(2))};
  KVXSmart of = smart.value_or(KVXSmart{});
  if (t.smartID) of = cachedWith(app().cache().smartList(), *t.smartID).value_or(of);
  // A failed update hands back the trigger as sent: the app's own.
  const auto id = track("updateSmartTrigger " + uuid);
  app().smart()->updateSmartTrigger(of, t, [this, id](std::optional<KVXSmartTrigger> r, std::optional<KVXError> e) {
    completed(id, e, e ? std::set<std::string>{} : uuidOf(r));
  });
}

KVXSmartTrigger World::newTrigger(const KVXSmart& smart) {
  const std::string device = pickDevice();
  const auto on = KVXSmartTriggerEventType(random_.chance(50) ? KVXSmartTriggerEventType::Case::ON
                                                              : KVXSmartTriggerEventType::Case::OFF);
  return KVXSmartTrigger(std::nullopt, KVXAutomationEventType::StateChange, {on}, 1, std::nullopt, std::nullopt,
                         std::nullopt, device, smart.locID.value_or(pickHome()), smart.uuid.value_or(""), std::nullopt,
                         std::nullopt, KVXSmartTriggerType::OWNER, app().cache().deviceWithUuid(device), appUser_);
}

void World::actOnSmartTriggers() {
  auto smarts = app().smart();
  const auto cached = app().cache().smartTriggerList();
  const std::string uuid = pickUuid(uuidsIn(cached), "trig-");
  const auto smart = pickSmart();
  const std::string smartId = smart.uuid.value_or("");
  const auto roll = random_.below(100);
  if (roll < 15) return smarts->getAllSmartTrigger(listDone(trackList("getAllSmartTrigger")));
  if (roll < 25) {
    return smarts->getSmartTriggerDetail(uuid, recordDone(track("getSmartTriggerDetail " + uuid)));
  }
  if (roll < 40) {
    const auto id = track("addSmartTrigger to " + smartId);
    return smarts->addSmartTrigger(smartId, newTrigger(smart),
                                   [this, id](std::optional<KVXSmartTrigger> t, std::optional<KVXError> e) {
                                     completed(id, e, uuidOf(t));
                                     // Aimed: the app changes the trigger it just added.
                                     if (!e && t && t->uuid && aim(90)) {
                                       log_.add("world: aimed: an update of the trigger just added");
                                       updateTrigger(*t->uuid);
                                     }
                                   });
  }
  if (roll < 55) {
    const std::string device = pickDevice();
    return smarts->addSmartTrigger(
        smartId, KVXAutomationEventType::StateChange, {KVXSmartTriggerEventType(KVXSmartTriggerEventType::Case::ON)},
        device, 1, smart.locID.value_or(pickHome()), std::nullopt, std::nullopt, KVXSmartTriggerType::OWNER,
        recordDone(track("addSmartTrigger to " + smartId + " for " + device)));
  }
  if (roll < 75) return updateTrigger(uuid, smart);
  if (roll < 88) {
    const auto id = track("setSmartTriggerMode " + smartId);
    return smarts->setSmartTriggerMode(
        smartId, random_.chance(50), random_.chance(50) ? std::optional<std::int64_t>(30) : std::nullopt,
        [this, id](std::optional<bool>, std::optional<KVXError> e) { completed(id, e); });
  }
  const auto id = track("getSmartTriggerMode " + smartId);
  smarts->getSmartTriggerMode(
      smartId, [this, id](std::optional<KVXSmartTriggerMode>, std::optional<KVXError> e) { completed(id, e); });
}

bool World::hubHearsSetting(const std::string& topic, const std::vector<std::uint8_t>& payload) {
  if (payload.size() < 11) return false;
  const std::string prefix = std::string(kMqttEndpoint) + "/" + kPartnerId;
  for (const auto& u : cloud_.users()) {
    // A part of a device's certificate on its home's device topic (section
    // Setting, 0x81): the hub acknowledges it on the user's event topic.
    if (topic.rfind(prefix + "/dev/" + u.home + "/", 0) == 0 && payload[1] == 0x0F && payload[2] == 0x81) {
      log_.add("hub of " + u.id + " takes a part of a certificate");
      hubAnswers(u, hubReply(KVXIotMessageCmdType::NOTIFY_SUCESSS, payload), "evt");
      return true;
    }
    // A sync frame on the hub's own topic (section Device, 0x05): an
    // automation's resync or a device's join.
    if (topic == prefix + "/dev/" + u.hub + "/cmd" && payload[1] == 0x04 && payload[2] == 0x05) {
      log_.add("hub of " + u.id + " takes a sync frame");
      hubAnswers(u, hubReply(KVXIotMessageCmdType::NOTIFY_SUCESSS, payload));
      return true;
    }
    // A smart's trigger mode on the home's topic: section Smart, 0x08 sets
    // it, 0xFF asks for it (the answer holds the mode block).
    if (topic != prefix + "/loc/" + u.home + "/49152/cmd" || payload[1] != 0x0B) continue;
    if (payload[2] != 0x08 && payload[2] != 0xFF) return false;
    auto reply = hubReply(KVXIotMessageCmdType::NOTIFY_SUCESSS, payload);
    if (payload[2] == 0xFF) reply.insert(reply.end(), {0x48, 8, 0x00, 0x03, 0x00, 0x00, 0x00, 0x1E, 0x00, 0x01});
    log_.add("hub of " + u.id + (payload[2] == 0x08 ? " sets" : " tells") + " a smart's trigger mode");
    hubAnswers(u, std::move(reply));
    return true;
  }
  return false;
}

}  // namespace dizodi::sim
