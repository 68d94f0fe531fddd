#pragma once
// Small builders for the records the cache tests put into a fresh cache. Every
// record carries a uuid (possibly absent) and a version text in `updatedAt`,
// so that a test can tell two records with the same uuid apart.
#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/cache/data_manager.h"

namespace dizodi::test {

using Id = std::optional<std::string>;

// The text field a test record keeps its version in (schedules have no
// update time: their label serves).
template <class R>
auto& versionOf(R& r) {
  if constexpr (requires { r.updatedAt; }) {
    return r.updatedAt;
  } else {
    return r.label;
  }
}

// A cache of its own for each test (the process-wide one stays untouched).
struct FreshCache : KVXDataManager {
  FreshCache() = default;
};

inline KVXDevice device(Id uuid, Id location = std::nullopt, Id group = std::nullopt, Id mac = std::nullopt,
                        std::string version = "1") {
  KVXDevice d;
  d.uuid = std::move(uuid);
  d.locationID = std::move(location);
  d.groupID = std::move(group);
  d.mac = std::move(mac);
  d.updatedAt = std::move(version);
  return d;
}

inline std::shared_ptr<KVXLocation> location(Id uuid, std::string version = "1") {
  return std::make_shared<KVXLocation>(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                       std::move(version), std::move(uuid));
}

inline std::shared_ptr<KVXGroup> group(Id uuid, Id location, std::string version = "1") {
  return std::make_shared<KVXGroup>(std::nullopt, std::nullopt, std::nullopt, std::move(location), std::nullopt,
                                    std::nullopt, std::nullopt, std::move(version), std::move(uuid),
                                    std::vector<KVXDevice>{});
}

inline KVXGroupMember member(Id uuid, Id group, Id device, std::string version = "1") {
  KVXGroupMember m;
  m.uuid = std::move(uuid);
  m.groupID = std::move(group);
  m.deviceID = std::move(device);
  m.updatedAt = std::move(version);
  return m;
}

// Scenarios, automations and schedules: uuid, location, version.
template <class R>
R placed(Id uuid, Id location, std::string version = "1") {
  R r;
  r.uuid = std::move(uuid);
  r.locationID = std::move(location);
  versionOf(r) = std::move(version);
  return r;
}

inline KVXSchedule schedule(Id uuid, Id location, std::optional<std::int64_t> smid, std::string version = "1") {
  auto s = placed<KVXSchedule>(std::move(uuid), std::move(location), std::move(version));
  s.smid = smid;
  return s;
}

inline KVXSmart smart(Id uuid, Id location, std::optional<std::int64_t> smid = std::nullopt,
                      std::string version = "1") {
  KVXSmart s;
  s.uuid = std::move(uuid);
  s.locID = std::move(location);
  s.smid = smid;
  s.updatedAt = std::move(version);
  return s;
}

inline KVXSmartCmd smartCmd(Id uuid, Id smart, Id target, std::string version = "1") {
  KVXSmartCmd c;
  c.uuid = std::move(uuid);
  c.smartID = std::move(smart);
  c.targetID = std::move(target);
  c.updatedAt = std::move(version);
  return c;
}

inline KVXSmartTrigger smartTrigger(Id uuid, Id smart, Id device, std::string version = "1") {
  KVXSmartTrigger t;
  t.uuid = std::move(uuid);
  t.smartID = std::move(smart);
  t.devID = std::move(device);
  t.updatedAt = std::move(version);
  return t;
}

inline KVXLinkingInfo linking(Id uuid, std::string version = "1") {
  KVXLinkingInfo l;
  l.uuid = std::move(uuid);
  l.updatedAt = std::move(version);
  return l;
}

// "uuid@version" ("-" for an absent uuid), one per record, in order.
template <class R>
std::string tagOf(const R& r) {
  return r.uuid.value_or("-") + "@" + versionOf(r).value_or("?");
}
template <class R>
std::string tagOf(const std::shared_ptr<R>& r) {
  return tagOf(*r);
}
template <class List>
std::vector<std::string> tags(const List& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(tagOf(r));
  return out;
}
template <class List>
std::vector<std::string> tags(const std::optional<List>& list) {
  if (!list) return {"<absent>"};
  return tags(*list);
}

// Rebuilds every device, group and automation view, each group's members and
// each smart's schedules, commands and triggers from the flat lists the slow,
// obvious way, and compares with what the cache keeps (a list never filled
// holds nothing).
inline void expectViewsMatchAFullRebuild(const KVXDataManager& cache) {
  const auto devices = cache.allDevices();
  const auto groups = cache.groupList();
  const auto scenarios = cache.scenarioList();
  const auto automations = cache.automationList();
  const auto smarts = cache.smartList();
  for (const auto& l : cache.locationList()) {
    std::vector<std::string> ds, gs, ss, as, ms;
    for (const auto& d : devices)
      if (d.locationID == l->uuid) ds.push_back(tagOf(d));
    for (const auto& g : groups)
      if (g->locationID == l->uuid) gs.push_back(tagOf(g));
    for (const auto& s : scenarios)
      if (s.locationID == l->uuid) ss.push_back(tagOf(s));
    for (const auto& a : automations)
      if (a.locationID == l->uuid) as.push_back(tagOf(a));
    for (const auto& m : smarts)
      if (m.locID == l->uuid) ms.push_back(tagOf(m));
    EXPECT_EQ(tags(l->allDevicesInLocation()), ds) << "home " << tagOf(l);
    EXPECT_EQ(tags(l->groups()), gs) << "home " << tagOf(l);
    EXPECT_EQ(tags(l->allScenarioInLocation()), ss) << "home " << tagOf(l);
    EXPECT_EQ(tags(l->allAutomationsInLocation()), as) << "home " << tagOf(l);
    EXPECT_EQ(tags(l->allSmartInLocation()), ms) << "home " << tagOf(l);
  }
  for (const auto& g : groups) {
    std::vector<std::string> ds;
    for (const auto& d : devices)
      if (d.groupID == g->uuid) ds.push_back(tagOf(d));
    EXPECT_EQ(tags(g->devices()), ds) << "group " << tagOf(g);
  }
  const auto cached = [&](const std::optional<std::string>& uuid) {
    const auto id = uuid.value_or("");
    return std::any_of(devices.begin(), devices.end(), [&](const auto& d) { return d.uuid == id; });
  };
  const auto held = [](const auto& list) { return list ? tags(*list) : std::vector<std::string>{}; };
  for (const auto& g : groups) {
    std::vector<std::string> ms;
    for (const auto& m : cache.allGroupMembers())
      if (m.groupID == g->uuid && cached(m.deviceID)) ms.push_back(tagOf(m));
    EXPECT_EQ(held(g->groupMembers()), ms) << "members of group " << tagOf(g);
  }
  for (const auto& s : smarts) {
    std::vector<std::string> cs, ts, ss;
    for (const auto& c : cache.smartCmdList())
      if (c.smartID == s.uuid && cached(c.targetID)) cs.push_back(tagOf(c));
    for (const auto& t : cache.smartTriggerList())
      if (t.smartID == s.uuid && cached(t.devID)) ts.push_back(tagOf(t));
    for (const auto& c : cache.scheduleList())
      if (c.smid == s.smid) ss.push_back(tagOf(c));
    EXPECT_EQ(held(s.cmds), cs) << "commands of smart " << tagOf(s);
    EXPECT_EQ(held(s.triggers), ts) << "triggers of smart " << tagOf(s);
    EXPECT_EQ(held(s.lstSchedule), ss) << "schedules of smart " << tagOf(s);
  }
}

}  // namespace dizodi::test
