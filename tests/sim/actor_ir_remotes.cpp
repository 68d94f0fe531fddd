// IR remotes from the cloud's catalogue: the app lists a brand's remotes of a
// category, asks for one remote's codes (mostly one the catalogue has),
// for the remote behind a device, and for the codes the hub learned for a
// device (mostly its own, sometimes another user's or one nobody has); it
// test-sends a TV key or an air conditioner's power through its hub, and
// presses a key of the remote simulator of a device. Checked:
// each call ends once; a list holds the catalogue's remotes of that brand and
// category, in ascending remote id, and none after a failed request; codes
// are the catalogue's for that remote, or the cloud's learned ones for that
// device, and the cache holds what was handed out (a failure keeps what it
// held); the hub hears only codes of the remote the app tested, as header and
// code blocks of an IR frame on the user's own home topic; a simulated key
// reaches the device's root with the key's code.
#include <algorithm>
#include <span>

#include "dizodi/core/bytes.h"
#include "dizodi/frames/header_codes.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/dizodi.h"

#include "sim/world.h"
#include "support/test_facade.h"

namespace dizodi::sim {
namespace {

constexpr std::uint8_t kIrSection = 0xC5;
constexpr std::uint8_t kIrZipControl = 6;
constexpr std::int64_t kSharedKey = 65534;

const std::vector<KVXManufacturer>& irBrands() {
  static const std::vector<KVXManufacturer> all = {KVXManufacturer::SAMSUNG, KVXManufacturer::LG, KVXManufacturer::TCL,
                                                   KVXManufacturer::UNKNOWN};
  return all;
}

const std::vector<KVXProductCategoryType>& irCategories() {
  static const std::vector<KVXProductCategoryType> all = {KVXProductCategoryType::AC, KVXProductCategoryType::TV,
                                                          KVXProductCategoryType::FAN};
  return all;
}

// The codes of a cloud answer ({uuid: code}), as "key:ird" texts.
std::set<std::string> codeTexts(const nlohmann::json& answer) {
  std::set<std::string> out;
  for (const auto& [uuid, code] : answer.items()) {
    out.insert(std::to_string(code["key"].get<std::int64_t>()) + ":" + code["ird"].get<std::string>());
  }
  return out;
}

std::set<std::string> codeTexts(const std::vector<KVXIrRemoteCmdZipData>& codes) {
  std::set<std::string> out;
  for (const auto& c : codes) out.insert(std::to_string(c.key.value_or(-1)) + ":" + c.ird.value_or(""));
  return out;
}

}  // namespace

void World::actOnIrRemotes() {
  switch (random_.below(9)) {
    case 8:
      return askIrHubs();
    case 7:
      return addIrRemotes();
    case 6:
      return pressSimulatedKey();
    case 0:
      return listIrRemotes();
    case 1:
      return askIrCodes();
    case 2:
      return askIrRemoteOfDevice();
    case 3:
      return askLearnedIrCodes();
    default:
      return verifyIrRemote();
  }
}

void World::listIrRemotes() {
  const auto brand = random_.pick(irBrands());
  const auto category = random_.pick(irCategories());
  const std::string name =
      "getListIrRemotesInfoOf " + std::to_string(rawValue(brand)) + "/" + std::to_string(rawValue(category));
  const auto id = track(name);
  app().device()->getListIrRemotesInfoOf(
      brand, category,
      [this, id, name, brand, category](std::optional<std::vector<KVXIrRemoteInfo>> list, std::optional<KVXError> e) {
        completed(id, e);
        // The catalogue's part: the descriptions not built for a protocol family.
        std::vector<std::int64_t> rids;
        for (const auto& r : list.value_or(std::vector<KVXIrRemoteInfo>{})) {
          if (r.protocolCtlType) continue;
          rids.push_back(r.rid.value_or(-1));
          if (r.mrf != rawValue(brand) || r.type != rawValue(category))
            return fail(name + " handed out a remote of another brand or category");
        }
        if (e) {
          if (!rids.empty()) fail(name + " failed and still handed out catalogue remotes");
          return;
        }
        std::vector<std::int64_t> truth;
        const auto remotes = CloudModel::irRemotes(rawValue(brand), rawValue(category));
        for (const auto& [uuid, remote] : remotes.items()) truth.push_back(remote["rid"].get<std::int64_t>());
        std::sort(truth.begin(), truth.end());
        if (rids != truth) fail(name + " did not hand out the catalogue's remotes in ascending remote id");
      });
}

void World::askIrCodes() {
  const auto brand = random_.pick(irBrands());
  const auto category = random_.pick(irCategories());
  const auto remotes = CloudModel::irRemotes(rawValue(brand), rawValue(category));
  // Mostly a remote of the catalogue; sometimes one it does not have.
  std::int64_t rid = 999;
  if (!random_.chance(15)) {
    std::vector<std::int64_t> rids;
    for (const auto& [uuid, remote] : remotes.items()) rids.push_back(remote["rid"].get<std::int64_t>());
    rid = random_.pick(rids);
  }
  const std::string name = "getIrRemoteCommandDataOf " + std::to_string(rawValue(brand)) + "/" +
                           std::to_string(rawValue(category)) + "/" + std::to_string(rid);
  const auto id = track(name);
  app().device()->getIrRemoteCommandDataOf(
      brand, category, rid,
      [this, id, name, brand, category, rid](std::optional<std::vector<KVXIrRemoteCmdZipData>> codes,
                                             std::optional<KVXError> e) {
        completed(id, e);
        if (!codes) return fail(name + " completed without a list");
        if (e) {
          if (!codes->empty()) fail(name + " failed and still handed out codes");
          return;
        }
        if (codeTexts(*codes) != codeTexts(CloudModel::irCodes(rawValue(brand), rawValue(category), rid)))
          fail(name + " handed out codes that are not the remote's");
      });
}

void World::askIrRemoteOfDevice() {
  // The app's devices are no catalogue remotes: the address check refuses
  // them before anything is sent.
  const std::string uuid = pickDevice();
  auto device = facade_->cache().deviceWithUuid(uuid);
  if (!device) {
    device = KVXDevice{};
    device->uuid = uuid;
  }
  const auto id = track("getIrRemoteInfoDetailOf " + uuid);
  app().device()->getIrRemoteInfoDetailOf(
      *device, [this, id, uuid](std::optional<KVXIrRemoteInfo> remote, std::optional<KVXError> e) {
        completed(id, e);
        if (!e && !remote) fail("getIrRemoteInfoDetailOf " + uuid + " succeeded without a remote");
      });
}

void World::askLearnedIrCodes() {
  const std::string uuid = pickDevice();
  const auto cached = facade_->cache().deviceWithUuid(uuid);
  KVXDevice device;
  if (cached) device = *cached;
  device.uuid = uuid;
  const auto before =
      cached && cached->learnedIrRemoteCommands ? codeTexts(*cached->learnedIrRemoteCommands) : std::set<std::string>{};
  const std::string owner = sessionUser();
  const auto id = track("getLearnedIrRemoteCommandDataOf " + uuid);
  const auto asked = ++learnedAsked_;
  app().device()->getLearnedIrRemoteCommandDataOf(
      device, [this, id, uuid, owner, before, asked, process = process_](
                  std::optional<std::vector<KVXIrRemoteCmdZipData>> codes, std::optional<KVXError> e) {
        completed(id, e);
        if (process != process_ || sessionUser() != owner) return;
        const auto now = facade_->cache().deviceWithUuid(uuid);
        const auto held =
            now && now->learnedIrRemoteCommands ? codeTexts(*now->learnedIrRemoteCommands) : std::set<std::string>{};
        if (e) {
          // A list of devices may have replaced the record since; the codes
          // it holds are never another device's.
          if (asked == learnedAsked_ && !held.empty() && held != before &&
              held != codeTexts(CloudModel::learnedIrCodes(uuid)))
            fail("a failed getLearnedIrRemoteCommandDataOf " + uuid + " left another device's codes in the cache");
          return;
        }
        const auto handed = codeTexts(codes.value_or(std::vector<KVXIrRemoteCmdZipData>{}));
        if (cloud_.ownerOf(uuid) != owner || handed != codeTexts(CloudModel::learnedIrCodes(uuid)))
          return fail("getLearnedIrRemoteCommandDataOf " + uuid + " handed out codes that are not the device's");
        if (now && held != handed)
          fail("getLearnedIrRemoteCommandDataOf " + uuid + " left other learned codes in the cache");
      });
}

void World::verifyIrRemote() {
  std::optional<KVXDevice> hub;
  for (const auto& d : facade_->cache().allDevices()) {
    if (d.uuid && d.uuid->rfind("hub-", 0) == 0) hub = d;
  }
  if (!hub) return;
  const bool tv = random_.chance(50);
  const auto brand = random_.pick(irBrands());
  const auto category = tv ? KVXProductCategoryType::TV : KVXProductCategoryType::AC;
  const auto remotes = CloudModel::irRemotes(rawValue(brand), rawValue(category));
  std::vector<std::int64_t> rids;
  for (const auto& [uuid, remote] : remotes.items()) rids.push_back(remote["rid"].get<std::int64_t>());
  const auto rid = random_.pick(rids);
  // The remote as the app holds it after asking for its codes.
  KVXIrRemoteInfo remote;
  remote.rid = rid;
  remote.mrf = rawValue(brand);
  remote.type = rawValue(category);
  remote.remoteCmdData.emplace();
  std::string header;
  const auto codes = CloudModel::irCodes(rawValue(brand), rawValue(category), rid);
  for (const auto& [uuid, code] : codes.items()) {
    remote.remoteCmdData->push_back(KVXIrRemoteCmdZipData::fromJson(code));
    if (code["key"] == kSharedKey) header = code["ird"];
  }
  // The one code the hub may send for it: the key's (a TV key's number, an
  // air conditioner's power on 65535 or off 0).
  const auto mayHear = [&](std::int64_t key) {
    for (const auto& c : *remote.remoteCmdData) {
      if (c.key == key) irVerifyCodes_.insert(header + "|" + c.ird.value_or(""));
    }
  };
  if (tv) {
    const auto key = static_cast<KVXIrRemoteCmdType>(1 + random_.below(9));
    mayHear(rawValue(key));
    log_.add("app: sendVerifyIrTVCommand key " + std::to_string(rawValue(key)) + " of remote " + std::to_string(rid));
    return app().device()->sendVerifyIrTVCommand(*hub, key, remote);
  }
  const bool on = random_.chance(50);
  mayHear(on ? 65535 : 0);
  log_.add("app: sendVerifyIrAcRemoteCommand power " + std::string(on ? "on" : "off") + " of remote " +
           std::to_string(rid));
  app().device()->sendVerifyIrAcRemoteCommand(*hub, on, std::nullopt, std::nullopt, std::nullopt, remote);
}

bool World::hubHearsIrCode(const SimUser& owner, const std::vector<std::uint8_t>& payload) {
  if (payload[1] != kIrSection || payload[2] != kIrZipControl) return false;
  // SET_ACK, then a header block (0xc0) and a code block (0xc1), each with a
  // two-byte length.
  std::size_t at = 11 + static_cast<std::size_t>(payload[10]);
  std::vector<std::string> blocks;
  for (const std::uint8_t type : {0xC0, 0xC1}) {
    if (at + 3 > payload.size() || payload[at] != type) break;
    const std::size_t n = std::size_t{payload[at + 1]} << 8 | payload[at + 2];
    if (at + 3 + n > payload.size()) break;
    blocks.push_back(bytesToHexString(std::span(payload).subspan(at + 3, n)));
    at += 3 + n;
  }
  if (payload[0] != rawValue(KVXIotMessageCmdType::SET_ACK) || blocks.size() != 2 || at != payload.size()) {
    fail("the hub of " + owner.id + " heard an IR code frame that is not a header and a code");
    return true;
  }
  const std::string heard = blocks[0] + "|" + blocks[1];
  log_.add("hub of " + owner.id + " sends IR code " + blocks[1]);
  if (!irVerifyCodes_.count(heard)) fail("the hub of " + owner.id + " heard an IR code no remote the app tested has");
  return true;
}

void World::pressSimulatedKey() {
  const std::string uuid = pickDevice();
  const auto device = facade_->cache().deviceWithUuid(uuid);
  if (!device) return;
  static const std::vector<KVXSimulatorRemoteCommandType> keys = {
      KVXSimulatorRemoteCommandType::POWER, KVXSimulatorRemoteCommandType::ALLAPP, KVXSimulatorRemoteCommandType::MUTE,
      KVXSimulatorRemoteCommandType::VOL_UP, KVXSimulatorRemoteCommandType::HOME};
  const auto key = random_.pick(keys);
  // The device's root hears it (the device itself when it has none).
  const std::string target = device->rootUuid.value_or(uuid);
  simulatedKeys_.insert(target + "|" + std::to_string(rawValue(key)));
  log_.add("app: sendRemoteSimulatorControlMessage " + std::to_string(rawValue(key)) + " to " + uuid);
  app().device()->sendRemoteSimulatorControlMessage(*device, KVXValueSimulateRemoteDevice::make(key));
}

bool World::simulatorHears(const std::string& topic, const std::vector<std::uint8_t>& payload) {
  const std::string prefix = std::string(kMqttEndpoint) + "/" + kPartnerId + "/dev/";
  if (topic.rfind(prefix, 0) != 0 || payload.size() < 11 || payload[1] != rawValue(KVXIotMessageSectionCmd::Android))
    return false;
  const std::string target = topic.substr(prefix.size(), topic.size() - prefix.size() - 4);
  const std::string code = std::to_string(payload[3] << 8 | payload[4]);
  log_.add("device " + target + " hears simulated key " + code);
  if (payload[0] != rawValue(KVXIotMessageCmdType::SET_ACK) || payload[2] != 0x01 ||
      topic.compare(topic.size() - 4, 4, "/cmd") != 0 || !simulatedKeys_.count(target + "|" + code)) {
    fail("the device " + target + " heard a simulated key the app did not press for it: " + code);
  }
  return true;
}

void World::askIrHubs() {
  // The hubs of this world have no IR element: none answers, the wait ends
  // once with its time-out; a status it delivered names a device of the user.
  // Without a selected home it ends at once, and no topic of an empty home
  // level is published (checkHomeTopic).
  const auto id = track("getIRHubAvailable");
  app().device()->getIRHubAvailable(
      nullptr, 3, [this, id](std::optional<KVXNetworkStatusMessage> status, std::optional<KVXError> e) {
        if (status && !e) {
          const std::string uuid = status->uuid.value_or("");
          const std::string owner = storedUser();
          if (cloud_.ownerOf(uuid) != owner) fail("getIRHubAvailable delivered " + uuid + " of another user");
          return;
        }
        completed(id, true);
      });
}

void World::addIrRemotes() {
  // The catalogue of this world has no IR product model: the library refuses
  // before it sends anything, once; a device it did add is the user's.
  std::optional<KVXDevice> hub;
  for (const auto& d : facade_->cache().allDevices()) {
    if (d.uuid && d.uuid->rfind("hub-", 0) == 0) hub = d;
  }
  if (!hub) return;
  if (random_.chance(50)) {
    const auto id = track("addIrRemote TV");
    KVXIrRemoteInfo remote;
    remote.rid = 3;
    remote.type = rawValue(KVXProductCategoryType::TV);
    return app().device()->addIrRemote(KVXIrProtocolCtlType::KVIrRawZip, remote, KVXManufacturer::SAMSUNG, "TV",
                                       KVXProductType::IR_TV_Remote, nullptr, *hub, recordDone(id));
  }
  const auto id = track("addIrFanRemote");
  app().device()->addIrFanRemote({}, "Fan", nullptr, *hub, recordDone(id));
}

}  // namespace dizodi::sim
