// The app's smart commands: it adds one for a device to a smart, changes or
// deletes one, lists them and asks for one. Each change goes to the hub of
// the device first (a timed exchange over the broker; an update unbinds and
// binds again) and to the cloud only after the hub's yes.
//
// Checked: each completion runs once and hands out only the user's commands;
// a command handed out is of the smart and device asked for.
#include <set>

#include "dizodi/cache/data_manager.h"
#include "dizodi/dizodi.h"

#include "sim/world.h"
#include "support/test_facade.h"

namespace dizodi::sim {

void World::actOnSmartCmds() {
  const auto roll = random_.below(100);
  if (roll < 40) return addSmartCmd();
  if (roll < 60) return changeSmartCmd(false);
  if (roll < 75) return changeSmartCmd(true);
  if (roll < 90) return listSmartCmds();
  const std::string uuid = pickUuid(uuidsIn(app().cache().smartCmdList()), "smartcmd-");
  const auto id = track("getSmartCmdDetail " + uuid);
  app().smart()->getSmartCmdDetail(uuid, [this, id](std::optional<KVXSmartCmd> c, std::optional<KVXError> e) {
    completed(id, e.has_value(), uuidOf(c));
  });
}

void World::addSmartCmd() {
  std::vector<std::string> devices;
  for (const auto& d : app().cache().allDevices()) {
    if (d.uuid) devices.push_back(*d.uuid);
  }
  const std::string device = devices.empty() || random_.chance(10) ? "light-unknown" : random_.pick(devices);
  const std::string smart = pickUuid(uuidsIn(app().cache().smartList()), "smart-");
  KVXSmartCmdValue value;
  value.cmd = std::vector<std::int64_t>{1, static_cast<std::int64_t>(random_.below(2))};
  std::vector<std::string> elements = {"1"};
  if (random_.chance(30)) elements.push_back("2");
  const auto id = track("addSmartCmd " + device + " to " + smart);
  app().smart()->addSmartCmd(smart, device, elements, value,
                             [this, id, smart, device](std::optional<KVXSmartCmd> c, std::optional<KVXError> e) {
                               completed(id, e.has_value(), uuidOf(c));
                               if (c && (c->smartID != smart || c->targetID != device)) {
                                 fail("the command added for " + device + " in " + smart + " is for " +
                                      c->targetID.value_or("no device") + " in " + c->smartID.value_or("no smart"));
                               }
                             });
}

void World::changeSmartCmd(bool remove) {
  const auto cached = app().cache().smartCmdList();
  const std::string uuid = pickUuid(uuidsIn(cached), "smartcmd-");
  KVXSmartCmd cmd;
  cmd.uuid = uuid;
  for (const auto& c : cached) {
    if (c.uuid == uuid) cmd = c;
  }
  const auto done = [this](std::size_t id, const std::optional<KVXSmartCmd>& c, const std::optional<KVXError>& e) {
    completed(id, e.has_value(), uuidOf(c));
  };
  if (remove) {
    const auto id = track("deleteSmartCmd " + uuid, uuid);
    return app().smart()->deleteSmartCmd(
        uuid, [id, done](std::optional<KVXSmartCmd> c, std::optional<KVXError> e) { done(id, c, e); });
  }
  if (cmd.cmds) {
    for (auto& [element, value] : *cmd.cmds) value.cmd = std::vector<std::int64_t>{1, random_.chance(50) ? 1 : 0};
  }
  const auto id = track("updateSmartCmd " + uuid);
  app().smart()->updateSmartCmd(
      cmd.smartID.value_or(pickUuid({}, "smart-")), cmd,
      [id, done](std::optional<KVXSmartCmd> c, std::optional<KVXError> e) { done(id, c, e); });
}

void World::listSmartCmds() {
  const auto id = trackList("getAllSmartCmd");
  app().smart()->getAllSmartCmd([this, id](std::optional<std::vector<KVXSmartCmd>> list, std::optional<KVXError> e) {
    listAnswered(id, e.has_value());
    const auto uuids = uuidsIn(list.value_or(std::vector<KVXSmartCmd>{}));
    completed(id, e.has_value(), {uuids.begin(), uuids.end()});
  });
}

}  // namespace dizodi::sim
