// The app watches its devices and asks them: subscribes to what the hubs
// report of a device (its state, its settings, its events) and ends a watch;
// asks a device's hub for its state (with or without its settings), sends a
// device a setting, a group or a whole home a command, asks for a sensor's
// log and for the hubs' status. The hub answers a state request on the
// user's report topic, meeting the hub's faults.
//
// Checked: the library subscribes only to topics of the signed-in user and of
// the user's homes, none once signed out, and the report topic only while a
// state watch is on; a handler hears only of the user's devices it watches,
// never after its watch ended; each request reaches the hub of the device's
// own home with the bytes the frame kinds say (a state request: GET State 4,
// "01 00" with the settings, one eid block; a setting: SET_UNACK Setting 64,
// the device's eid and elements), a group command goes to the group's address
// in its home; a completion that ends a request runs once.
#include <algorithm>

#include "dizodi/core/bytes.h"
#include "dizodi/frames/command_values.h"
#include "dizodi/frames/header_codes.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/dizodi.h"

#include "sim/world.h"
#include "support/manual_scheduler.h"
#include "support/test_facade.h"

namespace dizodi::sim {
namespace {

const std::string kTopicRoot = std::string(kMqttEndpoint) + "/" + kPartnerId + "/";

// The level after `marker` ("usr/", "dev/", "loc/") in `topic`; empty when
// the topic has none.
std::string levelAfter(const std::string& topic, const std::string& marker) {
  if (topic.rfind(kTopicRoot + marker, 0) != 0) return {};
  const auto from = kTopicRoot.size() + marker.size();
  return topic.substr(from, topic.find('/', from) - from);
}

// A block of `tag` holding 16-bit numbers.
std::vector<std::uint8_t> block16(std::uint8_t tag, const std::vector<std::int64_t>& values) {
  std::vector<std::uint8_t> out = {tag};
  for (auto v : values)
    out.insert(out.end(), {static_cast<std::uint8_t>((v >> 8) & 0xFF), static_cast<std::uint8_t>(v & 0xFF)});
  return out;
}

// The blocks of a frame after its header and sender id, each as its tag
// followed by its data (one-byte lengths).
std::vector<std::vector<std::uint8_t>> blocksOf(const std::vector<std::uint8_t>& frame) {
  std::vector<std::vector<std::uint8_t>> out;
  if (frame.size() < 11) return out;
  for (std::size_t at = 11 + frame[10]; at + 2 <= frame.size(); at += 2 + frame[at + 1]) {
    const auto end = std::min(frame.size(), at + 2 + frame[at + 1]);
    std::vector<std::uint8_t> block = {frame[at]};
    block.insert(block.end(), frame.begin() + static_cast<std::ptrdiff_t>(at + 2),
                 frame.begin() + static_cast<std::ptrdiff_t>(end));
    out.push_back(std::move(block));
  }
  return out;
}

}  // namespace

std::string World::currentUser() const { return storedUser().empty() ? appUser_ : storedUser(); }

KVXDevice World::pickDeviceRecord() {
  const auto cached = app().cache().allDevices();
  if (!cached.empty() && random_.chance(80)) return random_.pick(std::vector<KVXDevice>(cached.begin(), cached.end()));
  // Another user's light as the app may have kept it, or one nobody has.
  KVXDevice d;
  const SimUser& other = random_.pick(cloud_.users());
  d.uuid = random_.chance(70) ? other.light : "light-unknown";
  d.eid = 9;
  d.locationID = other.home;
  d.rootUuid = other.hub;
  d.elementIDS = std::vector<std::int64_t>{1};
  return d;
}

void World::watchDevices() {
  const auto roll = random_.below(100);
  std::vector<std::size_t> on;
  for (std::size_t i = 0; i < watches_.size(); ++i) {
    if (watches_[i].process == process_ && !watches_[i].ending) on.push_back(i);
  }
  if (roll < 30 && !on.empty()) {
    auto& w = watches_[random_.pick(on)];
    log_.add("app: unSubscribeDeviceStateChangeOf watch " + std::to_string(w.observer ? *w.observer : -1));
    // Every watch of that observer ends.
    for (auto& x : watches_) {
      if (x.observer == w.observer) x.ending = true;
    }
    return app().device()->unSubscribeDeviceStateChangeOf(w.observer);
  }
  if (roll < 55) {
    // Someone switches a light (or the hub) by hand: its hub reports the new
    // state to its user.
    const SimUser* by = &random_.pick(cloud_.users());
    for (const auto& u : cloud_.users()) {
      if (u.id == currentUser() && random_.chance(70)) by = &u;
    }
    const std::uint8_t eid = random_.chance(70) ? 0x09 : 0x03;
    log_.add("world: a device of " + by->id + " (eid " + std::to_string(eid) + ") is switched by hand");
    std::vector<std::uint8_t> report = {
        0x0D, 0x01, 0x04, 0, 0, 0, 0, 0, 0, rawValue(KVXIotMessageSenderFrom::DEVICE), 4, 0x0A, 0x0B, 0x0C, 0x0D};
    report.insert(report.end(), {0x41, 4, 0x00, eid, 0x00, 0x01, 0x80, 3, 0x00, 0x01, 0x01});
    return hubAnswers(*by, std::move(report), random_.chance(80) ? "rpt/state" : "nfy");
  }
  // Mostly a new observer; sometimes one already watching (its entry is
  // replaced once the new one registers: a watch by the uuid of a device not
  // cached registers nothing).
  std::shared_ptr<int> observer;
  if (!on.empty() && random_.chance(30)) {
    observer = watches_[random_.pick(on)].observer;
  } else {
    observer = std::make_shared<int>(static_cast<int>(watches_.size()));
  }
  Watch w;
  w.observer = observer;
  w.user = currentUser();
  w.process = process_;
  const auto index = watches_.size();
  const auto heard = [this, index](const std::optional<std::string>& uuid, const std::optional<std::int64_t>& eid) {
    deviceHeard(index, uuid, eid);
  };
  const auto replaceEarlier = [this, &observer](bool registers = true) {
    if (!registers) return;
    for (auto& x : watches_) {
      if (x.observer == observer) x.replaced = true;
    }
  };
  const auto kind = random_.below(5);
  if (kind == 0) {
    const std::string device = pickDevice();
    replaceEarlier(app().cache().deviceWithUuid(device).has_value());
    w.devices = {device};
    w.state = true;
    log_.add("app: subscribeStateChangeOfDeviceWith " + device + " watch " + std::to_string(*observer));
    watches_.push_back(w);
    return app().device()->subscribeStateChangeOfDeviceWith(
        device, observer, [heard](std::optional<KVXDeviceState> s, std::optional<KVXError>) {
          if (s) heard(s->deviceUUID, s->deviceEID);
        });
  }
  if (kind == 1) {
    replaceEarlier();
    std::vector<KVXDevice> devices = {pickDeviceRecord()};
    if (random_.chance(50)) devices.push_back(pickDeviceRecord());
    std::string names;
    for (const auto& d : devices) {
      w.devices.insert(d.uuid.value_or(""));
      if (d.eid) w.eids.insert(*d.eid);
      names += " " + d.uuid.value_or("");
    }
    w.state = true;
    log_.add("app: subscribeStateChangeOf" + names + " watch " + std::to_string(*observer));
    watches_.push_back(w);
    return app().device()->subscribeStateChangeOf(devices, observer,
                                                  [heard](std::optional<KVXDeviceState> s, std::optional<KVXError>) {
                                                    if (s) heard(s->deviceUUID, s->deviceEID);
                                                  });
  }
  if (kind == 4) {
    const std::string device = pickDevice();
    replaceEarlier(app().cache().deviceWithUuid(device).has_value());
    w.devices = {device};
    log_.add("app: subscribeEventChangeOfDeviceWith " + device + " watch " + std::to_string(*observer));
    watches_.push_back(w);
    return app().device()->subscribeEventChangeOfDeviceWith(
        device, observer, [heard, device](std::shared_ptr<const KVXIotMessage> m, std::optional<KVXError>) {
          if (const auto* s = dynamic_cast<const KVXDeviceState*>(m.get())) heard(s->deviceUUID, s->deviceEID);
        });
  }
  replaceEarlier();
  const KVXDevice device = pickDeviceRecord();
  w.devices = {device.uuid.value_or("")};
  if (device.eid) w.eids = {*device.eid};
  const auto onSettings = [heard](std::optional<KVXDeviceSettingResponse> s, std::optional<KVXError>) {
    if (s) heard(s->deviceUUID, s->deviceEID);
  };
  if (kind == 2) {
    log_.add("app: subscribeSettingsOf " + device.uuid.value_or("") + " watch " + std::to_string(*observer));
    watches_.push_back(w);
    return app().device()->subscribeSettingsOf(device, observer, onSettings);
  }
  log_.add("app: subscribeStateChangeAndSettingsOf " + device.uuid.value_or("") + " watch " +
           std::to_string(*observer));
  watches_.push_back(w);
  app().device()->subscribeStateChangeAndSettingsOf(
      device, observer,
      [heard](std::optional<KVXDeviceState> s, std::optional<KVXError>) {
        if (s) heard(s->deviceUUID, s->deviceEID);
      },
      onSettings);
}

void World::deviceHeard(std::size_t index, const std::optional<std::string>& uuid,
                        const std::optional<std::int64_t>& eid) {
  if (ending_ || killing_) return;
  const auto& w = watches_[index];
  const std::string what = "watch " + std::to_string(*w.observer) + " (of " + w.user + ")";
  log_.add("app: " + what + " hears of " + uuid.value_or("?") + " eid " + std::to_string(eid.value_or(-1)));
  if (w.ended) fail(what + " heard of " + uuid.value_or("?") + " after it was ended");
  if (w.replaced) fail(what + " heard of " + uuid.value_or("?") + " after its observer subscribed anew");
  const std::string user = currentUser();
  // A watch by uuid hears of that device; one by record of a device with
  // the record's uuid or eid.
  if (uuid && !w.devices.count(*uuid) && !(eid && w.eids.count(*eid)))
    fail(what + " of " + *w.devices.begin() + " heard of " + *uuid);
  if (uuid && !cloud_.ownerOf(*uuid).empty() && cloud_.ownerOf(*uuid) != user)
    fail(what + " heard of " + *uuid + " of '" + cloud_.ownerOf(*uuid) + "' while the user is '" + user + "'");
}

void World::expectFrame(const KVXDevice& device, std::vector<std::uint8_t> head,
                        std::vector<std::vector<std::uint8_t>> blocks, const std::string& what) {
  // Only a record of a device in one of the user's homes reaches a hub.
  if (cloud_.ownerOf(device.locationID.value_or("")) != currentUser()) return;
  std::optional<std::int64_t> eid = device.eid;
  if (device.rootUuid) {
    if (auto root = app().cache().deviceWithUuid(*device.rootUuid); root && root->eid) eid = root->eid;
  }
  const std::string topic = kTopicRoot + "dev/" + device.locationID.value_or("") + "/" +
                            (eid ? std::to_string(*eid) : std::string()) + "/cmd";
  deviceAsks_.push_back(DeviceAsk{topic, std::move(head), std::move(blocks), what, process_});
}

void World::expectLocationCommand(const std::string& levels, const std::string& what) {
  deviceAsks_.push_back(DeviceAsk{kTopicRoot + "loc/" + levels + "/cmd", {0x0A, 0x01, 0x00}, {}, what, process_});
}

void World::askDevices() {
  const auto roll = random_.below(100);
  const auto on = KVXValueOnOff::make(random_.below(2));
  if (roll < 20) {
    const std::string uuid = pickDevice();
    log_.add("app: requestStateOfDeviceWith " + uuid);
    if (auto d = app().cache().deviceWithUuid(uuid))
      expectFrame(*d, {0x0C, 0x01, 0x04, 0x00, 0x00}, {block16(0x40, {d->eid.value_or(0)})},
                  "the state request of " + uuid);
    return app().device()->requestStateOfDeviceWith(uuid);
  }
  if (roll < 35) {
    const KVXDevice d = pickDeviceRecord();
    log_.add("app: requestStateAndSettingOf " + d.uuid.value_or(""));
    expectFrame(d, {0x0C, 0x01, 0x04, 0x01, 0x00}, {block16(0x40, {d.eid.value_or(0)})},
                "the state and settings request of " + d.uuid.value_or(""));
    return app().device()->requestStateAndSettingOf(d);
  }
  if (roll < 50) {
    const KVXDevice d = pickDeviceRecord();
    log_.add("app: sendDeviceSettingMessage " + d.uuid.value_or(""));
    std::vector<std::int64_t> target = {d.eid.value_or(0)};
    const auto elements = d.elementIDS.value_or(std::vector<std::int64_t>{0});
    target.insert(target.end(), elements.begin(), elements.end());
    expectFrame(d, {0x09, 0x0F, 0x40, 0x00, 0x00}, {block16(0x41, target)}, "the setting of " + d.uuid.value_or(""));
    // A setting goes to the device's hubs on the home network first.
    switchedHome_ = d.locationID.value_or("");
    switchedAt_ = queue_->now();
    return app().device()->sendDeviceSettingMessage(d, on);
  }
  if (roll < 62) {
    const std::string group = pickUuid(uuidsIn(app().cache().groupList()), "group-");
    log_.add("app: sendControlGroupMessageWith " + group);
    // A group of the user goes to its address in its home (the user's hub home).
    for (const auto& u : cloud_.users()) {
      if (u.id == currentUser() && cloud_.ownerOf(group) == u.id && app().cache().groupWithUuid(group)) {
        expectLocationCommand(u.home + "/" + std::to_string(CloudModel::groupAddress(group)),
                              "the command to " + group);
      }
    }
    return app().device()->sendControlGroupMessageWith(group, KVXProductCategoryType::LIGHT, on);
  }
  if (roll < 72) {
    const std::string home = pickHome();
    log_.add("app: sendControlLocationMessageWith " + home);
    if (cloud_.ownerOf(home) == currentUser()) {
      expectLocationCommand(home + "/49152", "the command to the home " + home);
    }
    return app().device()->sendControlLocationMessageWith(home, KVXProductCategoryType::LIGHT, on);
  }
  if (roll < 85) return askSensorLog();
  // The hubs' status: an answer per hub, then one end at the time-out.
  const KVXDevice hub = [&] {
    for (const auto& d : app().cache().allDevices()) {
      if (!d.rootUuid && random_.chance(80)) return d;
    }
    return pickDeviceRecord();
  }();
  const auto id = track("getHubsStatus " + hub.uuid.value_or(""));
  auto observer = std::make_shared<int>(0);
  auto ended = std::make_shared<bool>(false);
  app().device()->getHubsStatus(
      {hub}, observer, static_cast<std::int64_t>(1 + random_.below(4)),
      [this, id, observer, ended](std::optional<KVXNetworkStatusMessage> answer, std::optional<KVXError> e) {
        if (!answer) {
          *ended = true;
          return completed(id, e);
        }
        log_.add("world: getHubsStatus (call " + std::to_string(id) + ") hears a hub");
        if (*ended && !ending_ && !killing_)
          fail("getHubsStatus (call " + std::to_string(id) + ") answered after its end");
      });
}

bool World::hubHearsDeviceAsk(const std::string& topic, const std::vector<std::uint8_t>& payload) {
  if (payload.size() < 11) return false;
  // A control command: the hub reports the light's new state to its user.
  if (payload[0] == 0x0A && payload[1] == 0x01 && payload[2] == 0x00 && !levelAfter(topic, "dev/").empty()) {
    for (const auto& u : cloud_.users()) {
      if (topic.rfind(kTopicRoot + "dev/" + u.home + "/", 0) != 0) continue;
      auto report = hubReply(KVXIotMessageCmdType::NOTIFY_MSG, payload);
      report[2] = 0x04;
      report.insert(report.end(), {0x41, 4, 0x00, 0x09, 0x00, 0x01, 0x80, 3, 0x00, 0x01, 0x01});
      hubAnswers(u, std::move(report), "rpt/state");
    }
    return false;
  }
  const bool stateAsk = payload[0] == 0x0C && payload[1] == 0x01 && payload[2] == 0x04;
  const bool setting = payload[0] == 0x09 && payload[1] == 0x0F && payload[2] == 0x40;
  // A command to a group or a whole home, on the home's location topic.
  const bool homeControl =
      payload[0] == 0x0A && payload[1] == 0x01 && payload[2] == 0x00 && !levelAfter(topic, "loc/").empty();
  if (!stateAsk && !setting && !homeControl) return false;
  std::erase_if(deviceAsks_, [&](const DeviceAsk& a) { return a.process != process_; });
  const auto blocks = blocksOf(payload);
  const auto it = std::find_if(deviceAsks_.begin(), deviceAsks_.end(), [&](const DeviceAsk& a) {
    if (a.topic != topic || !std::equal(a.head.begin(), a.head.end(), payload.begin()) ||
        blocks.size() < a.blocks.size())
      return false;
    return std::equal(a.blocks.begin(), a.blocks.end(), blocks.begin());
  });
  if (it == deviceAsks_.end()) {
    fail("the library published a " +
         std::string(stateAsk  ? "state request"
                     : setting ? "setting"
                               : "command to a group or home") +
         " no call asked for: " + topic + " " + bytesToHexString(payload));
    return true;
  }
  if (stateAsk && blocks.size() != 1) fail(it->what + " carries " + std::to_string(blocks.size()) + " blocks");
  log_.add("hub hears " + it->what);
  deviceAsks_.erase(it);
  if (!stateAsk) return true;
  // The hub reports the device's state on its user's report topic.
  for (const auto& u : cloud_.users()) {
    if (topic.rfind(kTopicRoot + "dev/" + u.home + "/", 0) != 0) continue;
    auto report = hubReply(KVXIotMessageCmdType::NOTIFY_MSG, payload);
    report.insert(report.end(), {0x41, 4, blocks[0][1], blocks[0][2], 0x00, 0x01, 0x80, 3, 0x00, 0x01, 0x01});
    hubAnswers(u, std::move(report), "rpt/state");
  }
  return true;
}

void World::checkSubscriptions() {
  const std::string user = currentUser();
  bool stateWatched = false;
  for (auto& w : watches_) {
    if (w.process != process_) continue;
    if (w.ending) w.ended = true;
    if (!w.ended && w.state) stateWatched = true;
  }
  for (const auto& filter : broker_.filters()) {
    if (const auto of = levelAfter(filter, "usr/"); !of.empty() && of != user)
      fail("the library is subscribed to " + filter + " while the user is '" + user + "'");
    for (const char* marker : {"dev/", "loc/"}) {
      const auto home = levelAfter(filter, marker);
      if (!home.empty() && cloud_.ownerOf(home) != user)
        fail("the library is subscribed to " + filter + " of '" + cloud_.ownerOf(home) + "' while the user is '" +
             user + "'");
    }
    if (!stateWatched && filter.size() > 10 && filter.substr(filter.size() - 10) == "/rpt/state")
      fail("the library is subscribed to " + filter + " while no state watch is on");
  }
}

}  // namespace dizodi::sim
