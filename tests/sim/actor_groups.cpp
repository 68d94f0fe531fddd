// The app's groups beyond add and delete: it renames one, asks for one, and
// binds a device's elements to a group or takes the device out of it. A bind
// or an unbind first asks the home's hub (a timed exchange over the broker)
// and only after the hub's yes records the change in the cloud.
//
// Checked: each completion runs once; a member handed out is the user's and
// is the pair asked for; a group's details name that group.
#include <algorithm>
#include <iterator>
#include <set>

#include "dizodi/frames/header_codes.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/dizodi.h"

#include "sim/world.h"
#include "support/test_facade.h"

namespace dizodi::sim {
namespace {

// The commands a hub answers with a yes or no: a group member's bind and
// unbind and a device's move to a group (section Device), a smart command's
// and a smart trigger's bind and unbind (section Smart).
struct Binding {
  std::uint8_t section;
  std::uint8_t extra;
};
constexpr Binding kBindings[] = {{0x04, 0x0A}, {0x04, 0x0B}, {0x04, 0x0C}, {0x0B, 0x0E},
                                 {0x0B, 0x0F}, {0x0B, 0x06}, {0x0B, 0x07}};

}  // namespace

void World::actOnGroups() {
  // A members' app binds and unbinds most of the time.
  auto roll = random_.below(100);
  if (mix_.memberHeavy()) roll = 20 + roll * 70 / 100;
  if (roll < 20) return renameGroup();
  if (roll < 30) return askGroupDetail();
  if (roll < 60) return bindMember(true);
  if (roll < 80) return bindMember(false);
  if (roll < 90) return listMembers();
  askMemberDetail();
}

void World::renameGroup() {
  const std::string uuid = pickUuid(uuidsIn(app().cache().groupList()), "group-");
  appChanges(uuid);
  do {
    app().group()->updateGroup(uuid, freshLabel("Renamed"), "", recordDone(track("updateGroup " + uuid)));
  } while (aimSecondEdit(uuid));
  if (!cloud_.ownerOf(uuid).empty()) aimSignOutDuring(uuid, false);
}

void World::askGroupDetail() {
  const std::string uuid = pickUuid(uuidsIn(app().cache().groupList()), "group-");
  const auto id = track("getUserGroupDetailWith " + uuid);
  app().group()->getUserGroupDetailWith(
      uuid, [this, id, uuid](std::optional<std::shared_ptr<KVXGroup>> g, std::optional<KVXError> e) {
        std::set<std::string> uuids;
        if (g && *g && (*g)->uuid) uuids.insert(*(*g)->uuid);
        completed(id, e, uuids);
        if (g && *g && (*g)->uuid != uuid) fail("the details of " + uuid + " name " + (*g)->uuid.value_or("no group"));
      });
}

void World::bindMember(bool bind) {
  const auto devices = uuidsIn(app().cache().allDevices());
  // A members' app picks what it has cached: its binds mostly reach the
  // cloud, and its unbinds find cached members to take apart. With nothing
  // cached it signs in or loads its home first.
  if (mix_.memberHeavy() && devices.empty()) return appUser_.empty() ? signIn() : reload();
  const bool cachedOnly = mix_.memberHeavy();
  std::string device = devices.empty() || (!cachedOnly && random_.chance(10)) ? "light-unknown" : random_.pick(devices);
  const auto groups = uuidsIn(app().cache().groupList());
  std::string group = cachedOnly && !groups.empty() ? random_.pick(groups) : pickUuid(groups, "group-");
  // An unbind mostly takes a cached membership apart: a random pair is
  // seldom one, and its removal would never reach the cloud.
  const auto members = app().cache().allGroupMembers();
  if (cachedOnly && members.empty()) bind = true;  // nothing to take apart yet
  if (!bind && !members.empty() && (cachedOnly || random_.chance(80))) {
    const auto& m = members[random_.below(members.size())];
    device = m.deviceID.value_or(device);
    group = m.groupID.value_or(group);
  }
  std::vector<std::int64_t> elms = {1};
  if (random_.chance(30)) elms.push_back(2);
  const auto check = [this, bind, device, group](std::size_t id, const std::optional<KVXGroupMember>& m,
                                                 const std::optional<KVXError>& e) {
    completed(id, e, m && m->uuid ? std::set<std::string>{*m->uuid} : std::set<std::string>{});
    if (!bind && !e && m && m->uuid) removed(*m->uuid);
    if (m && (m->deviceID != device || m->groupID != group)) {
      fail("the member of " + device + " in " + group + " names " + m->deviceID.value_or("no device") + " in " +
           m->groupID.value_or("no group"));
    }
  };
  if (bind) {
    const auto id = track("updateGroupMemberElement " + device + " to " + group);
    return app().group()->updateGroupMemberElement(
        elms, device, group, nullptr,
        [id, check](std::optional<KVXGroupMember> m, std::optional<KVXError> e) { check(id, m, e); });
  }
  const auto id = track("removeGroupMember " + device + " from " + group);
  app().group()->removeGroupMember(
      device, group, nullptr,
      [id, check](std::optional<KVXGroupMember> m, std::optional<KVXError> e) { check(id, m, e); });
  // A membership the cache holds: the call reaches the hub, then deletes
  // the member by its uuid.
  const auto held = std::find_if(members.begin(), members.end(), [&](const KVXGroupMember& m) {
    return m.deviceID == device && m.groupID == group && m.uuid;
  });
  if (held != members.end()) aimSignOutDuring(*held->uuid, true);
}

void World::listMembers() { app().group()->getAllUserGroupMember(listDone(trackList("getAllUserGroupMember"))); }

void World::askMemberDetail() {
  const std::string uuid = pickUuid(uuidsIn(app().cache().allGroupMembers()), "member-");
  app().group()->getGroupMemberDetailWith(uuid, recordDone(track("getGroupMemberDetailWith " + uuid)));
}

bool World::isBindingFrame(const std::vector<std::uint8_t>& payload) {
  return payload.size() >= 3 && payload[0] == rawValue(KVXIotMessageCmdType::SET_ACK) &&
         std::any_of(std::begin(kBindings), std::end(kBindings),
                     [&](const Binding& b) { return payload[1] == b.section && payload[2] == b.extra; });
}

bool World::hubBinds(const SimUser& owner, const std::vector<std::uint8_t>& payload) {
  const bool binding = std::any_of(std::begin(kBindings), std::end(kBindings),
                                   [&](const Binding& b) { return payload[1] == b.section && payload[2] == b.extra; });
  if (payload[0] != rawValue(KVXIotMessageCmdType::SET_ACK) || !binding) return false;

  // Mostly a receipt first; the answer follows it. Sometimes the hub says no.
  if (random_.chance(50)) {
    log_.add("hub of " + owner.id + " confirms the receipt of a binding");
    broker_.inject(std::string(kMqttEndpoint) + "/" + kPartnerId + "/usr/" + owner.id + "/nfy",
                   hubReply(KVXIotMessageCmdType::CONFIRM_SET_ACK_RECEIVED, payload), 0, false);
  }
  // The hub of a members' app never says no.
  const bool refuses = hubFaults_ && !mix_.memberHeavy() && mix_.fault(random_, "hub binds") == "refuses";
  if (refuses) log_.add("hub of " + owner.id + " refuses a binding");
  if (!refuses) hubTakesBinding(owner, payload);
  // The answer of a hub step under which the app switches users comes late
  // (within the exchange's five seconds), mostly after the new sign-in.
  if (aimSecondUser(owner)) holdNextAnswerMs_ = 1000 + static_cast<std::int64_t>(aims_.below(3500));
  hubAnswers(owner,
             hubReply(refuses ? KVXIotMessageCmdType::NOTIFY_ERROR : KVXIotMessageCmdType::NOTIFY_SUCESSS, payload));
  return true;
}

}  // namespace dizodi::sim
