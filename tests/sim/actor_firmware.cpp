// Firmware: the app asks whether a device runs the latest firmware and has
// it update, finds a light's node for an update over Bluetooth, sends it an
// image and cancels (or turns to Zigbee, actor_zigbee.cpp). Each call ends
// once; an update's progress only goes forward; a device hears a firmware
// request only when the app asked a check or update of it.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/cache/data_manager.h"
#include "dizodi/services/device/device_services.h"
#include "dizodi/services/device/firmware_version.h"
#include "dizodi/dizodi.h"

#include "sim/world.h"
#include "support/manual_scheduler.h"
#include "support/test_facade.h"

namespace dizodi::sim {

// One roll in 0..99 picks the action: below 15 a version check, below 30 an update request, below
// 55 an update or scan over Bluetooth, below 62 a stop of the scan, and the rest Zigbee.
void World::actOnFirmware() {
  auto device = app().device();
  auto roll = random_.below(100);
  // Mostly a Wi-Fi+BLE plug of the cache, when there is one: firmware over
  // MQTT is theirs, and the app then mostly checks or updates it.
  std::string uuid = pickDevice();
  // Each plug in the cache gets its own 60% draw and a later winner replaces an earlier one, so
  // the last plugs are favoured. When no plug wins, the device picked above stays.
  for (const auto& d : app().cache().allDevices()) {
    if (d.productID == CloudModel::kPlugProduct && d.uuid && random_.chance(60)) uuid = *d.uuid;
  }
  // The device as the cache has it when asked: its home and eid address it.
  const auto asked = app().cache().deviceWithUuid(uuid);
  // Scales 0..99 down to 0..29, so a plug ends up in one of the first two branches: 49 becomes 14
  // (a check), 50 becomes 15 (an update).
  if (asked && asked->productID == CloudModel::kPlugProduct) roll = roll * 30 / 100;
  // Noted before the call goes out, because deviceHearsFirmware fails the run for a device not in
  // this set. The key must keep the same "home/eid" form that it builds from the topic.
  if (roll < 30 && asked && asked->locationID && asked->eid)
    firmwareAsked_.insert(*asked->locationID + "/" + std::to_string(*asked->eid));
  if (roll < 15) {
    const auto id = track("checkFirmwareIsLatestWith " + uuid);
    return device->checkFirmwareIsLatestWith(
        uuid, [this, id, asked](std::optional<dizodi::device::FirmwareCheck> check, std::optional<KVXError> e) {
          const std::string call = "checkFirmwareIsLatestWith (call " + std::to_string(id) + ")";
          // A failed latest-version request still hands the version the device reported.
          if (check && e && (check->latestVersion || check->isLastestVersion || !check->currentVersion))
            fail(call + " answered and failed");
          // The content is compared only while the process lives and the world is not ending, but
          // completed() below runs in either case, so the call is still counted.
          if (check && !ending_ && !killing_) checkFirmwareCheck(call, asked, *check);
          completed(id, e);
        });
  }
  if (roll < 30) {
    const bool named = random_.chance(50);
    const auto id = track("requestUpdateFirmwareForDeviceWith " + uuid + (named ? " to rev300/1.2.3" : ""));
    auto done = [this, id, asked](std::optional<bool> accepted, std::optional<KVXError> e) {
      const std::string call = "an update request (call " + std::to_string(id) + ")";
      if (accepted.value_or(false) && e) fail(call + " both took and failed");
      // Only an answer without an error is held against the device. A false that comes with an
      // error says nothing of what the device decided.
      if (accepted && !e && !ending_ && !killing_) checkUpdateVerdict(call, asked, *accepted);
      completed(id, e, !accepted.value_or(false));
    };
    if (named) return device->requestUpdateFirmwareForDeviceWith(uuid, "rev300/1.2.3", done);
    return device->requestUpdateFirmwareForDeviceWith(uuid, done);
  }
  if (roll < 55) return updateOverBluetooth();
  if (roll < 62) return stopBleScan("cancelOTAProgress");
  actOnZigbee();
}

namespace {

// The device record of a light of the cache (or of one nobody has).
KVXDevice lightRecord(const std::vector<KVXDevice>& devices, const std::string& uuid) {
  // A record without a uuid never equals the string, so it is passed over. The fallback below
  // holds just the uuid and the light product, with no home or eid.
  for (const auto& d : devices) {
    if (d.uuid == uuid) return d;
  }
  KVXDevice d;
  d.uuid = uuid;
  d.productID = CloudModel::kLightProduct;
  return d;
}

}  // namespace

// Works across calls: a scan that finds a node keeps it in otaNode_, and a later call then mostly
// starts an update with that node instead of scanning again.
void World::updateOverBluetooth() {
  auto device = app().device();
  const auto light = lightRecord(app().cache().allDevices(), pickDevice());
  // A progress that goes back is a fault; one closure per call.
  const auto forward = [this](std::string call) {
    // Held by shared pointer so that copies of the callback compare against the same last value.
    // It is empty until the first report, which may thus be any number; after that 10, 10, 40
    // passes and a following 30 fails.
    auto last = std::make_shared<std::optional<std::int64_t>>();
    return [this, call = std::move(call), last](std::int64_t percent) {
      if (*last && percent < **last) {
        fail("the progress of " + call + " went back from " + std::to_string(**last) + " to " +
             std::to_string(percent));
      }
      *last = percent;
    };
  };
  // The node found last, or else the light located last (not found for an update).
  const auto node = otaNode_ ? otaNode_ : holder_ ? holder_->scanned.peripheral : nullptr;
  // A node from a scan is used 80% of the time, one merely located 40%. Otherwise, or with no node
  // at all, control falls through to the scan.
  if (node && random_.chance(otaNode_ ? 80 : 40)) {
    // The image of the update: sometimes empty.
    std::vector<std::uint8_t> image(random_.chance(10) ? 0 : 16 + random_.below(200));
    for (auto& b : image) b = static_cast<std::uint8_t>(random_.below(256));
    const auto id = track("startOTAFor " + light.uuid.value_or("") + " with " + node->identifier() + ", " +
                          std::to_string(image.size()) + " bytes");
    device->startOTAFor(light, node, std::move(image), forward("startOTAFor (call " + std::to_string(id) + ")"),
                        [this, id](bool ok) { completed(id, !ok); });
    return;
  }
  const auto id = track("scanOTADeviceWith " + light.uuid.value_or(""));
  device->scanOTADeviceWith(
      light, forward("scanOTADeviceWith (call " + std::to_string(id) + ")"),
      [this, id](std::optional<std::shared_ptr<platform::ble::Peripheral>> node, std::optional<KVXError> e) {
        // A failed or empty scan leaves the node of an earlier one in place.
        if (node && *node && !e) otaNode_ = *node;
        completed(id, e);
      });
  // The lights near keep advertising while it looks.
  const int process = process_;
  // Three advertisements at random moments of the next 20 seconds. Each compares the process
  // number taken now with the current one, so none fires into a later process.
  for (int i = 0; i < 3; ++i) {
    queue_->postAfter(std::chrono::milliseconds(random_.below(20000)), [this, process] {
      if (process == process_ && !killing_ && !ending_) advertiseNearby();
    });
  }
}

// Takes apart "<endpoint>/<partner>/dev/<home>/<eid>/cmd": levels "h1/12" give the pair h1 and 12.
// Any other shape gives nullopt.
std::optional<std::pair<std::string, std::int64_t>> World::deviceTopicOf(const std::string& topic) {
  const std::string root = std::string(kMqttEndpoint) + "/" + kPartnerId + "/dev/";
  // The size test keeps "/cmd" from overlapping the root and the length computed below from
  // wrapping under zero.
  if (topic.rfind(root, 0) != 0 || topic.size() < root.size() + 4 || topic.substr(topic.size() - 4) != "/cmd")
    return std::nullopt;
  const std::string levels = topic.substr(root.size(), topic.size() - 4 - root.size());
  const auto slash = levels.find('/');
  if (slash == std::string::npos || slash + 1 == levels.size()) return std::nullopt;
  const std::string eid = levels.substr(slash + 1);
  // At most five characters, all digits, so stoll can neither throw nor overflow. This also turns
  // away a further level such as "12/3".
  if (eid.size() > 5 || eid.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::pair{levels.substr(0, slash), std::stoll(eid)};
}

// The version is computed from a hash of home and eid, so the simulated device and the checks
// agree on it without storing anything. A hash of 273 gives 1 + 1, 17 % 3 = 2 and revisions[1],
// that is "2.2.300".
std::string World::firmwareAt(const std::string& home, std::int64_t eid) {
  // Revisions 3, 300 and 2: an update named rev300/1.2.3 suits revision 3 only.
  static const char* revisions[] = {"3", "300", "2"};
  const auto h = CloudModel::stableHash(home + "/" + std::to_string(eid));
  return std::to_string(1 + h % 2) + "." + std::to_string((h >> 4) % 3) + "." + revisions[(h >> 8) % 3];
}

// Three of four hash remainders accept. The "ota " prefix makes this a different hash from
// firmwareAt's, and checkUpdateVerdict calls the same function to know the expected verdict.
bool World::takesUpdates(const std::string& home, std::int64_t eid) {
  return CloudModel::stableHash("ota " + home + "/" + std::to_string(eid)) % 4 != 0;
}

// Plays the device's side of a firmware request. False means the payload is not such a request or
// its topic leads to no user's home; true means it was answered here.
bool World::deviceHearsFirmware(const std::string& topic, const std::vector<std::uint8_t>& payload) {
  // The minimum of 11 bytes also covers payload[10], which is read further down as a length.
  if (payload.size() < 11 || payload[1] != 0x0F || (payload[2] != 0xFD && payload[2] != 0xFC)) return false;
  const auto at = deviceTopicOf(topic);
  const SimUser* owner = nullptr;
  // An owner is found only if the topic was parsed, so past the null check below the optional can
  // be dereferenced.
  for (const auto& u : cloud_.users()) {
    if (at && at->first == u.home) owner = &u;
  }
  if (!owner) return false;
  const auto [home, eid] = *at;
  const std::string device = home + "/" + std::to_string(eid);
  if (!firmwareAsked_.count(device))
    fail("the library asked the device " + device + " about its firmware, which the app asked nothing of");
  if (payload[2] == 0xFD) {
    // The version it runs, on the user's event topic.
    const auto version = firmwareAt(home, eid);
    auto reply = hubReply(KVXIotMessageCmdType::NOTIFY_SUCESSS, payload);
    const auto header = reply.size();
    // One field of tag, length and text: "1.0.3" is sent as 0x71, 5 and its five characters. The
    // size before it is kept in header, which tells spoilAnswer where the field starts.
    reply.insert(reply.end(), {0x71, static_cast<std::uint8_t>(version.size())});
    reply.insert(reply.end(), version.begin(), version.end());
    const bool cut = spoilAnswer(reply, header);
    log_.add("device " + device + " runs " + version + (cut ? ", its answer cut short" : ""));
    hubAnswers(*owner, std::move(reply), "evt");
    return true;
  }
  // OTA information: the address's path is "<product>/rev<revision>[/<firmware>]",
  // of the revision the device runs.
  std::string address;
  // Walks tag-length-value fields that start after the 11 fixed bytes and the payload[10] bytes
  // behind them. With payload[10] = 1 the first tag is at 12; a length of 3 puts its value at
  // 14..16 and the next tag at 17.
  for (std::size_t b = 11 + payload[10]; b + 2 <= payload.size(); b += 2 + payload[b + 1]) {
    // A value that would run past the end of the payload is ignored. If tag 0x04 occurs more than
    // once, the last complete one counts.
    if (payload[b] == 0x04 && b + 2 + payload[b + 1] <= payload.size())
      address.assign(payload.begin() + static_cast<std::ptrdiff_t>(b + 2),
                     payload.begin() + static_cast<std::ptrdiff_t>(b + 2 + payload[b + 1]));
  }
  // Without "path=", npos + 5 wraps round to 4 and the min keeps substr within the address. The
  // result is then meaningless, which is why the condition below searches for "path=" again.
  const auto path = address.substr(std::min(address.size(), address.find("path=") + 5));
  const auto rev = path.find("/rev");
  const std::string revision = dizodi::device::revisionOf(firmwareAt(home, eid));
  const std::string after = rev == std::string::npos ? std::string() : path.substr(rev + 4);
  const auto named = after.find('/');
  const std::string pathRevision = after.substr(0, named);
  // For "plug/rev3/1.2.3", after is "3/1.2.3", pathRevision is "3" and "1.2.3" goes to revisionOf.
  // Both must match the device's revision; without a named firmware only the first is compared.
  if (address.find("path=") == std::string::npos || pathRevision != revision ||
      (named != std::string::npos && dizodi::device::revisionOf(after.substr(named + 1)) != revision)) {
    fail("the library handed the device " + device + " (revision " + revision + ") the OTA address " + address);
  }
  log_.add("world: compared an OTA address with the device's revision");
  const bool takes = takesUpdates(home, eid);
  log_.add("device " + device + " hears OTA information and " + (takes ? "takes" : "refuses") + " it");
  // Half the time a receipt is handed over ahead of the verdict, so the library must not take the
  // receipt for the answer.
  if (random_.chance(50)) hubAnswers(*owner, hubReply(KVXIotMessageCmdType::CONFIRM_SET_ACK_RECEIVED, payload), "evt");
  hubAnswers(*owner,
             hubReply(takes ? KVXIotMessageCmdType::NOTIFY_SUCESSS : KVXIotMessageCmdType::NOTIFY_ERROR, payload),
             "evt");
  return true;
}

// Compares the answer with the simulated truth. The record is the one taken before the call, so a
// later change of the cache does not shift the home and eid compared.
void World::checkFirmwareCheck(const std::string& call, const std::optional<KVXDevice>& asked,
                               const dizodi::device::FirmwareCheck& check) {
  if (!asked || !asked->locationID || !asked->productID) return;
  const auto current = check.currentVersion.value_or("");
  const auto truth = firmwareAt(*asked->locationID, asked->eid.value_or(0));
  if (check.currentVersion && current != truth)
    fail(call + " handed the version " + current + " while " + asked->uuid.value_or("") + " runs " + truth);
  if (check.currentVersion) log_.add("world: compared a firmware check's version with the device's");
  // Without a latest version there is nothing to compare with, so the verdict must be absent too.
  if (!check.latestVersion) {
    if (check.isLastestVersion) fail(call + " told whether the version is the latest without the latest");
    return;
  }
  log_.add("world: compared a firmware check's latest version with the cloud's");
  const auto latest = CloudModel::latestFirmware(*asked->productID, dizodi::device::revisionOf(current));
  if (*check.latestVersion != latest)
    fail(call + " handed the latest version " + *check.latestVersion + ", not " + latest);
  // An absent verdict equals neither true nor false, so it fails here as well: once the latest
  // version is given, the verdict has to come with it.
  if (check.isLastestVersion != (current == latest))
    fail(call + " told " + current + " is " + (check.isLastestVersion.value_or(false) ? "" : "not ") + "the latest " +
         latest);
}

// Needs both home and eid, since they decide through takesUpdates what the device answered; a
// record lacking either is not judged.
void World::checkUpdateVerdict(const std::string& call, const std::optional<KVXDevice>& asked, bool accepted) {
  if (!asked || !asked->locationID || !asked->eid) return;
  log_.add("world: compared an update verdict with the device's");
  if (accepted != takesUpdates(*asked->locationID, *asked->eid))
    fail(call + " reported the update " + (accepted ? "taken" : "refused") + " by " + asked->uuid.value_or("") +
         ", which " + (accepted ? "refuses" : "takes") + " it");
}

}  // namespace dizodi::sim
