// The cache's views by home, group and smart against its flat lists, after
// every step: a view the app reads holds what the flat list holds of its
// holder, record for record, as the flat list has it.
#include <map>
#include <set>
#include <string>

#include "dizodi/cache/data_manager.h"

#include "sim/world.h"
#include "support/test_facade.h"

namespace dizodi::sim {

namespace {

// A record as the comparison names it: "<uuid>=<label>", the label as the
// record's JSON writes it, so a view's stale copy of a renamed record shows.
template <class Record>
std::string viewItem(const Record& record) {
  if constexpr (requires { record->uuid; }) {
    return record ? record->uuid.value_or("?") + "=" + record->toJson().dump() : "?";
  } else {
    return record.uuid.value_or("?") + "=" + record.toJson().dump();
  }
}

// Per view ("the <kind> view of <holder>"), the records it holds.
using Views = std::map<std::string, std::multiset<std::string>>;

std::string viewName(const std::string& kind, const std::string& holder) {
  return "the " + kind + " view of " + holder;
}

template <class List>
void putAll(Views& views, const std::string& kind, const std::string& holder, const List& list) {
  auto& view = views[viewName(kind, holder)];
  for (const auto& record : list) view.insert(viewItem(record));
}

// What the views of the cached holders hold now.
Views viewsHeld(const KVXDataManager& cache) {
  Views out;
  for (const auto& l : cache.locationList()) {
    if (!l || !l->uuid) continue;
    putAll(out, "group", *l->uuid, l->groups());
    putAll(out, "device", *l->uuid, l->allDevicesInLocation());
    putAll(out, "scenario", *l->uuid, l->allScenarioInLocation());
    putAll(out, "smart", *l->uuid, l->allSmartInLocation());
    putAll(out, "schedule", *l->uuid, l->allScheduleInLocation());
    putAll(out, "automation", *l->uuid, l->allAutomationsInLocation());
  }
  for (const auto& g : cache.groupList()) {
    if (!g || !g->uuid) continue;
    putAll(out, "device", *g->uuid, g->devices());
    const auto members = g->groupMembers();
    putAll(out, "member", *g->uuid, members ? *members : dizodi::Snapshot<KVXGroupMember>{});
  }
  for (const auto& s : cache.smartList()) {
    if (!s.uuid) continue;
    putAll(out, "command", *s.uuid, s.cmds.value_or(std::vector<KVXSmartCmd>{}));
    putAll(out, "trigger", *s.uuid, s.triggers.value_or(std::vector<KVXSmartTrigger>{}));
  }
  return out;
}

// What the flat lists say the same views hold: a record in the view of its
// home, group or smart when that holder is cached; a member, command or
// trigger only while its device is cached too.
Views viewsOfFlatLists(const KVXDataManager& cache) {
  Views out;
  std::set<std::string> homes, groups, smarts, devices;
  for (const auto& l : cache.locationList()) {
    if (l && l->uuid) homes.insert(*l->uuid);
  }
  for (const auto& g : cache.groupList()) {
    if (g && g->uuid) groups.insert(*g->uuid);
  }
  for (const auto& s : cache.smartList()) {
    if (s.uuid) smarts.insert(*s.uuid);
  }
  const auto allDevices = cache.allDevices();
  for (const auto& d : allDevices) {
    if (d.uuid) devices.insert(*d.uuid);
  }
  // Every holder's view is named, empty or not.
  for (const auto& home : homes) {
    for (const char* kind : {"group", "device", "scenario", "smart", "schedule", "automation"}) {
      out[viewName(kind, home)];
    }
  }
  for (const auto& group : groups) {
    out[viewName("device", group)];
    out[viewName("member", group)];
  }
  for (const auto& smart : smarts) {
    out[viewName("command", smart)];
    out[viewName("trigger", smart)];
  }
  const auto in = [&](const std::set<std::string>& holders, const std::optional<std::string>& holder,
                      const std::string& kind, const std::string& item) {
    if (holder && holders.count(*holder)) out[viewName(kind, *holder)].insert(item);
  };
  const auto held = [&](const std::optional<std::string>& device) { return device && devices.count(*device) > 0; };
  for (const auto& d : allDevices) {
    in(homes, d.locationID, "device", viewItem(d));
    in(groups, d.groupID, "device", viewItem(d));
  }
  for (const auto& g : cache.groupList()) {
    if (g) in(homes, g->locationID, "group", viewItem(g));
  }
  for (const auto& s : cache.scenarioList()) in(homes, s.locationID, "scenario", viewItem(s));
  for (const auto& s : cache.smartList()) in(homes, s.locID, "smart", viewItem(s));
  for (const auto& s : cache.scheduleList()) in(homes, s.locationID, "schedule", viewItem(s));
  for (const auto& a : cache.automationList()) in(homes, a.locationID, "automation", viewItem(a));
  for (const auto& m : cache.allGroupMembers()) {
    if (held(m.deviceID)) in(groups, m.groupID, "member", viewItem(m));
  }
  for (const auto& c : cache.smartCmdList()) {
    if (held(c.targetID)) in(smarts, c.smartID, "command", viewItem(c));
  }
  for (const auto& t : cache.smartTriggerList()) {
    if (held(t.devID)) in(smarts, t.smartID, "trigger", viewItem(t));
  }
  return out;
}

std::string joined(const std::multiset<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : " ") + item;
  return out;
}

}  // namespace

void World::checkViews() {
  if (!facade_ || loading_ > 0 || broken_) return;
  const auto& cache = facade_->cache();
  const Views held = viewsHeld(cache);
  const Views flat = viewsOfFlatLists(cache);
  for (const auto& [view, want] : flat) {
    const auto got = held.find(view);
    const std::multiset<std::string> none;
    const auto& has = got == held.end() ? none : got->second;
    if (has == want) continue;
    std::multiset<std::string> extra, missing;
    for (const auto& item : has) {
      if (has.count(item) > want.count(item)) extra.insert(item);
    }
    for (const auto& item : want) {
      if (want.count(item) > has.count(item)) missing.insert(item);
    }
    return fail(view + " holds " + std::to_string(has.size()) + " where the flat list has " +
                std::to_string(want.size()) + ": it holds {" + joined(extra) + "} where the flat list has {" +
                joined(missing) + "}");
  }
}

}  // namespace dizodi::sim
