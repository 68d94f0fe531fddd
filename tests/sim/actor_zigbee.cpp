// Zigbee through a hub's USB dongle: the app asks the dongles of a home, puts
// a hub into pairing mode and takes it out, and adds a device the hub paired,
// mostly with the user's own records, sometimes with another user's or with a
// hub of no home. The user's hub answers as its dongle is (section Zigbee):
// a status request (GET 0xC0) with NOTIFY_MSG 0xC0, "01" while its dongle is
// in, and its eid block; a start (SET_ACK 0xC1) with its confirmation, or,
// while the dongle is out, with a success of the cancel command that refuses
// it; then, while pairing, one report (NOTIFY_MSG 0xC3) of what it paired;
// a stop (SET_ACK 0xC2) ends the pairing. The answers meet the hub's faults
// and now and then come cut short.
//
// Checked: each call ends once; a status handed is one the user's hub sent,
// read as its frame says (the dongle's state, the eid, the hub's uuid); a
// paired list handed is one the user's hub reported, led by the kind asked
// for; a device added is the cloud's record of the paired device under that
// hub, and the cache holds it as the cloud does. No record of another user's
// and no home of none reaches a hub (checkHomeTopic).
#include <optional>
#include <string>
#include <vector>

#include "dizodi/core/bytes.h"
#include "dizodi/messages/device_messages.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/services/device/device_services.h"
#include "dizodi/dizodi.h"

#include "sim/world.h"
#include "support/manual_scheduler.h"
#include "support/test_facade.h"

namespace dizodi::sim {
namespace {

const std::string kZigbeeTopicRoot = std::string(kMqttEndpoint) + "/" + kPartnerId + "/";
constexpr std::uint8_t kZigbeeSection = 0xC3;
constexpr std::uint8_t kNetworkAvailable = 0xC0, kPairingStart = 0xC1, kPairingCancel = 0xC2, kPairedReport = 0xC3;
constexpr const char* kZigbeeDoor = "FXZB109282490";  // Zigbee_DoorSensor, in the cloud's product models
constexpr const char* kZigbeePlug = "FXZB063154980";  // Zigbee_Plug, not among them

// The category byte a start for `type` carries.
std::uint8_t pairingCategory(KVXProductType type) {
  auto m = KVXSetZigbeePairingModeMessage::make(true, type, 0, std::nullopt);
  return m.ok() && m->payloadData.size() > 3 ? m->payloadData[3] : 0;
}

// A dongle status and a paired list as the hub side notes them.
std::string dongleText(bool available, const std::optional<std::int64_t>& eid) {
  return std::string(available ? "1|" : "0|") + (eid ? std::to_string(*eid) : "-");
}
std::string pairedText(const std::vector<KVXMeshScannedDevice>& devices) {
  std::string out;
  for (const auto& d : devices) {
    out += d.mac.value_or("-") + "/" + d.id.value_or("-") + "/" + (d.nwkAddr ? std::to_string(*d.nwkAddr) : "-") + ";";
  }
  return out;
}

const SimUser* userOf(const std::vector<SimUser>& users, const std::string& id) {
  for (const auto& u : users) {
    if (u.id == id) return &u;
  }
  return nullptr;
}

}  // namespace

void World::actOnZigbee() {
  const std::string user = currentUser();
  // The dongle of the user's hub is pulled out or put back.
  if (!user.empty() && random_.chance(10)) {
    bool& down = dongleDown_[user];
    down = !down;
    log_.add("hub of " + user + ": its Zigbee dongle is " + (down ? "out" : "in"));
  }
  // Mostly the user's hub as cached; sometimes another user's hub, with its
  // home or with none.
  KVXDevice hub;
  const SimUser* own = userOf(cloud_.users(), user);
  for (const auto& d : app().cache().allDevices()) {
    if (own && d.uuid == own->hub) hub = d;
  }
  if (!hub.uuid || random_.chance(15)) {
    const SimUser& other = random_.pick(cloud_.users());
    hub = KVXDevice{};
    hub.uuid = other.hub;
    hub.eid = std::stoll(kHubEid);
    if (random_.chance(70)) hub.locationID = other.home;
  }
  const auto roll = random_.below(100);
  if (roll < 30) return askDongles();
  if (roll < 60) return startZigbeePairing(hub);
  if (roll < 75) {
    log_.add("app: stopScanZigbeeDevice " + hub.uuid.value_or("") + " of " + hub.locationID.value_or("no home"));
    return app().device()->stopScanZigbeeDevice(hub);
  }
  addZigbeeDevice(hub);
}

void World::askDongles() {
  // Mostly a home of the user's as cached; sometimes another user's or none.
  std::optional<std::string> home;
  const auto homes = app().cache().locationList();
  if (!homes.empty() && homes[0] && random_.chance(80)) {
    home = homes[random_.below(homes.size())]->uuid;
  } else if (random_.chance(70)) {
    home = random_.pick(cloud_.users()).home;
  }
  const KVXLocation at(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, home);
  const std::string user = currentUser();
  const auto id = track("getZigbeeDongleStatus of " + home.value_or("no home"));
  // Each answer of a hub is handed on; the call ends once, at its time-out.
  app().device()->getZigbeeDongleStatus(
      at, nullptr, 1 + random_.below(5),
      [this, id, user, process = process_, ended = std::make_shared<bool>(false)](
          std::optional<KVXUsbZigbeeStatus> status, std::optional<KVXError> e) {
        if (!status) {
          *ended = true;
          return completed(id, e);
        }
        if (ending_ || process != process_) return;
        const std::string call = "getZigbeeDongleStatus (call " + std::to_string(id) + ")";
        if (*ended) fail(call + " handed a status after it ended");
        if (e) fail(call + " handed a status with an error");
        const std::string text = dongleText(status->isAvailable, status->eid);
        log_.add("app: getZigbeeDongleStatus (call " + std::to_string(id) + ") handed " + text);
        if (!dongleAnswers_[user].count(text))
          fail(call + " handed the status " + text + ", which the hub of '" + user + "' never sent");
        const SimUser* own = userOf(cloud_.users(), user);
        if (status->deviceUUID && (!own || *status->deviceUUID != own->hub))
          fail(call + " handed the status of " + *status->deviceUUID + ", not of the hub of '" + user + "'");
      });
}

void World::startZigbeePairing(const KVXDevice& hub) {
  const auto type = random_.chance(70) ? KVXProductType::Zigbee_DoorSensor : KVXProductType::Zigbee_Plug;
  const std::string user = currentUser();
  const int process = process_;
  const auto id = track(std::string("startScanZigbeeDevice for ") +
                        (type == KVXProductType::Zigbee_Plug ? "a plug" : "a door sensor") + " with " +
                        hub.uuid.value_or("") + " of " + hub.locationID.value_or("no home"));
  aimSignOutMidFlow("a Zigbee scan");
  app().device()->startScanZigbeeDevice(
      type, hub, 1 + random_.below(30),
      [this, id, user, process, type](std::optional<std::vector<KVXMeshScannedDevice>> paired,
                                      std::optional<KVXError> e) {
        completed(id, e);
        const std::string call = "startScanZigbeeDevice (call " + std::to_string(id) + ")";
        if (paired && e) fail(call + " paired and failed");
        if (!paired || e || ending_ || process != process_) return;
        const std::string text = pairedText(*paired);
        if (!pairedReports_[user].count(text))
          fail(call + " handed " + text + ", which the hub of '" + user + "' never reported");
        if (paired->empty() || paired->front().productType != type)
          fail(call + " handed " + text + ", not led by the kind it asked for");
        for (const auto& d : *paired) {
          if (d.id && d.mac) pairedHanded_.push_back(d);
        }
      });
}

void World::addZigbeeDevice(const KVXDevice& hub) {
  // Mostly a device a pairing handed; sometimes one the app made up.
  KVXMeshScannedDevice paired;
  if (!pairedHanded_.empty() && random_.chance(80)) {
    paired = random_.pick(pairedHanded_);
  } else {
    paired.id = kZigbeeDoor;
    paired.mac =
        "0a0b0c0dff" + bytesToHexString(std::vector<std::uint8_t>{static_cast<std::uint8_t>(random_.below(4))});
    paired.nwkAddr = 0x2000;
    paired.productType = KVXProductType::Zigbee_DoorSensor;
  }
  const std::string user = currentUser();
  const int process = process_;
  const std::int64_t startMs = log_.nowMs;
  const auto id = track("addZigbeeDevice " + paired.mac.value_or("") + " (" + paired.id.value_or("") + ") to " +
                        hub.uuid.value_or("") + " of " + hub.locationID.value_or("no home"));
  aimSignOutMidFlow("a Zigbee add");
  app().device()->addZigbeeDevice(
      paired, hub, nullptr,
      [this, id, user, process, startMs, paired, hub](std::optional<KVXDevice> d, std::optional<KVXError> e) {
        completed(id, e, uuidOf(d));
        const std::string call = "addZigbeeDevice (call " + std::to_string(id) + ")";
        if (d && e) fail(call + " added and failed");
        if (!d || e || ending_ || process != process_) return;
        const auto record = cloud_.addedDevice(user, d->uuid.value_or(""));
        if (!record) {
          // The app (or another phone) may delete the new device before the
          // hub's part of the add is over.
          const auto deleted = cloud_.deviceDeletedAt(d->uuid.value_or(""));
          if (deleted && *deleted >= startMs) return;
          return fail(call + " handed " + d->uuid.value_or("(none)") + ", which the cloud does not hold");
        }
        // The cloud's record is of the paired device under that hub ...
        const auto text = [](const nlohmann::json& r, const char* key) {
          return r.contains(key) && r[key].is_string() ? r[key].get<std::string>() : std::string("-");
        };
        if (text(*record, "mac") != paired.mac.value_or("") || text(*record, "productId") != paired.id.value_or("") ||
            text(*record, "rootUuid") != hub.uuid.value_or("") ||
            text(*record, "locationId") != hub.locationID.value_or(""))
          fail(call + " made the record " + record->dump() + ", not one of the paired device under its hub");
        // ... and what the app is handed, and the cache holds, is that record.
        const auto same = [&](const KVXDevice& x) {
          return x.mac.value_or("-") == text(*record, "mac") &&
                 x.productID.value_or("-") == text(*record, "productId") &&
                 x.rootUuid.value_or("-") == text(*record, "rootUuid") &&
                 x.locationID.value_or("-") == text(*record, "locationId") &&
                 x.eid == record->value("eid", std::int64_t{-1});
        };
        if (!same(*d)) fail(call + " handed a record not the cloud's: " + record->dump());
        if (currentUser() != user) return;
        const auto cached = app().cache().deviceWithUuid(d->uuid);
        if (!cached) return fail(call + " ended before the cache held " + *d->uuid);
        if (!same(*cached)) fail("the cache holds " + *d->uuid + " not as the cloud does: " + record->dump());
      });
}

// ---- the hub's side ----

bool World::hubHearsZigbee(const std::string& topic, const std::vector<std::uint8_t>& payload) {
  if (payload.size() < 11 || payload[1] != kZigbeeSection) return false;
  for (const auto& u : cloud_.users()) {
    const bool homeTopic = topic == kZigbeeTopicRoot + "loc/" + u.home + "/49152/cmd";
    const bool hubTopic = topic == kZigbeeTopicRoot + "dev/" + u.home + "/" + kHubEid + "/cmd";
    if (!homeTopic && !hubTopic) continue;
    const bool down = dongleDown_[u.id];
    if (homeTopic && payload[0] == rawValue(KVXIotMessageCmdType::GET) && payload[2] == kNetworkAvailable) {
      auto reply = hubReply(KVXIotMessageCmdType::NOTIFY_MSG, payload);
      reply[3] = down ? 0 : 1;
      reply[4] = 0;
      reply.insert(reply.end(), {0x40, 2, 0x00, static_cast<std::uint8_t>(std::stoi(kHubEid))});
      bool available = !down;
      std::optional<std::int64_t> eid = std::stoll(kHubEid);
      if (hubFaults_ && random_.chance(10)) {
        // Cut short: after the head (no state, no eid), or inside the eid.
        if (random_.chance(50)) {
          reply.resize(3);
          available = false;
        } else {
          reply.pop_back();
        }
        eid.reset();
        log_.add("hub of " + u.id + ": its dongle status comes cut short");
      }
      dongleAnswers_[u.id].insert(dongleText(available, eid));
      hubAnswers(u, std::move(reply));
      return true;
    }
    if (!hubTopic || payload[0] != rawValue(KVXIotMessageCmdType::SET_ACK)) return false;
    if (payload[2] == kPairingStart) {
      auto reply = hubReply(KVXIotMessageCmdType::NOTIFY_SUCESSS, payload);
      if (down) {
        // No dongle, no pairing: the success of a cancel refuses the start.
        reply[2] = kPairingCancel;
        pairingNow_[u.id] = 0;
        log_.add("hub of " + u.id + ": no pairing without its dongle");
        hubAnswers(u, std::move(reply));
        return true;
      }
      hubAnswers(u, std::move(reply));
      const int pairing = pairingNow_[u.id] = ++pairings_;
      const std::uint8_t category = payload[3];
      // Mostly within the start's time, sometimes a little after it.
      const auto within = 1000 * (static_cast<std::int64_t>(payload[4]) + (random_.chance(20) ? 3 : 0));
      queue_->postAfter(std::chrono::milliseconds(random_.below(static_cast<std::uint64_t>(within))),
                        [this, owner = &u, category, pairing] {
                          if (!ending_) hubReportsPaired(*owner, category, pairing);
                        });
      return true;
    }
    if (payload[2] == kPairingCancel) {
      pairingNow_[u.id] = 0;
      hubAnswers(u, hubReply(KVXIotMessageCmdType::NOTIFY_SUCESSS, payload));
      return true;
    }
    return false;
  }
  return false;
}

void World::hubReportsPaired(const SimUser& owner, std::uint8_t category, int pairing) {
  if (pairingNow_[owner.id] != pairing) return;  // stopped, or a newer start
  pairingNow_[owner.id] = 0;
  // One or two devices, mostly led by the kind asked for.
  const bool door = category == pairingCategory(KVXProductType::Zigbee_DoorSensor);
  const std::string wanted = door ? kZigbeeDoor : kZigbeePlug;
  const std::string other = door ? kZigbeePlug : kZigbeeDoor;
  const auto count = static_cast<std::uint8_t>(1 + random_.below(2));
  std::vector<std::uint8_t> report = {rawValue(KVXIotMessageCmdType::NOTIFY_MSG),
                                      kZigbeeSection,
                                      kPairedReport,
                                      count,
                                      0,
                                      0,
                                      0,
                                      0,
                                      0,
                                      rawValue(KVXIotMessageSenderFrom::DEVICE),
                                      4,
                                      0x0A,
                                      0x0B,
                                      0x0C,
                                      0x0D};
  std::string text;
  for (std::uint8_t i = 0; i < count; ++i) {
    const std::string product = random_.chance(i == 0 ? 85 : 50) ? wanted : other;
    const auto n = static_cast<std::uint16_t>(++zigbeeMacs_);
    const std::vector<std::uint8_t> mac = {
        0x0a, 0x0b, 0x0c, 0x0d, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n & 0xFF)};
    const auto nwk = static_cast<std::uint16_t>(0x1000 + n);
    report.insert(report.end(), {0x20, 6});
    report.insert(report.end(), mac.begin(), mac.end());
    report.insert(report.end(), {0x02, static_cast<std::uint8_t>(product.size())});
    report.insert(report.end(), product.begin(), product.end());
    report.insert(report.end(), {0x05, 2, static_cast<std::uint8_t>(nwk >> 8), static_cast<std::uint8_t>(nwk & 0xFF)});
    text += bytesToHexString(mac) + "/" + product + "/" + std::to_string(nwk) + ";";
  }
  if (hubFaults_ && random_.chance(10)) {
    // Malformed: the count names one device more than the blocks carry.
    report[3] = static_cast<std::uint8_t>(count + 1);
    text += "-/-/-;";
    log_.add("hub of " + owner.id + ": its pairing report counts one device too many");
  }
  pairedReports_[owner.id].insert(text);
  log_.add("hub of " + owner.id + " paired " + text);
  hubAnswers(owner, std::move(report));
}

}  // namespace dizodi::sim
