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
  app().smart()->getSmartCmdDetail(uuid, recordDone(track("getSmartCmdDetail " + uuid)));
}

void World::addSmartCmd() {
  const std::string device = pickDevice();
  const std::string smart = pickUuid(uuidsIn(app().cache().smartList()), "smart-");
  KVXSmartCmdValue value;
  value.cmd = std::vector<std::int64_t>{1, static_cast<std::int64_t>(random_.below(2))};
  std::vector<std::string> elements = {"1"};
  if (random_.chance(30)) elements.push_back("2");
  const auto id = track("addSmartCmd " + device + " to " + smart);
  app().smart()->addSmartCmd(
      smart, device, elements, value,
      [this, id, smart, device](std::optional<KVXSmartCmd> c, std::optional<KVXError> e) {
        completed(id, e, uuidOf(c));
        if (c && (c->smartID != smart || c->targetID != device)) {
          fail("the command added for " + device + " in " + smart + " is for " + c->targetID.value_or("no device") +
               " in " + c->smartID.value_or("no smart"));
        }
        // Aimed: the app deletes or changes the command it just added.
        if (!e && c && c->uuid && aim(90)) {
          const bool remove = aims_.chance(60);
          log_.add(std::string("world: aimed: ") + (remove ? "a delete" : "an update") + " of the command just added");
          changeSmartCmd(remove, *c->uuid);
        }
      });
}

void World::changeSmartCmd(bool remove, std::optional<std::string> which) {
  const auto cached = app().cache().smartCmdList();
  const std::string uuid = which ? *which : pickUuid(uuidsIn(cached), "smartcmd-");
  KVXSmartCmd cmd;
  cmd.uuid = uuid;
  for (const auto& c : cached) {
    if (c.uuid == uuid) cmd = c;
  }
  if (remove) return app().smart()->deleteSmartCmd(uuid, recordDone(track("deleteSmartCmd " + uuid, uuid)));
  if (cmd.cmds) {
    for (auto& [element, value] : *cmd.cmds) value.cmd = std::vector<std::int64_t>{1, random_.chance(50) ? 1 : 0};
  }
  app().smart()->updateSmartCmd(cmd.smartID.value_or(pickUuid({}, "smart-")), cmd,
                                recordDone(track("updateSmartCmd " + uuid)));
}

void World::listSmartCmds() { app().smart()->getAllSmartCmd(listDone(trackList("getAllSmartCmd"))); }

}  // namespace dizodi::sim
