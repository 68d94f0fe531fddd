// The home network: each user's hub announces "Hub-<uuid>" under its home's
// service type and takes the commands the library sends there first; a
// neighbour's hub shows up under the same type, and so does a name that holds
// the hub's uuid only as a part of a longer one. A hub answers "00 01" (or
// late, twice, "00 00", half of it, by a reset, or never) and may call the
// phone's listener back with length-prefixed frames (twice, cut, after zero
// prefixes, or never reading the answers).
//
// Checked: the library dials only the hubs of its user's home; a command a
// hub took in time never goes over MQTT too, and none goes over MQTT twice;
// every non-zero prefix sent to the listener gets at most one "00 01 01" and
// nothing else comes back; the listener never holds more than its limit; and
// once the world is quiet no connection is left open.
#include <string>
#include <utility>

#include "dizodi/frames/header_codes.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/hub/local_network_server.h"
#include "dizodi/dizodi.h"

#include "sim/world.h"
#include "support/in_process_dnssd.h"
#include "support/manual_scheduler.h"
#include "support/test_facade.h"

namespace dizodi::sim {
namespace {

constexpr std::uint16_t kHubPort = 6667;
// A "00 01" that reaches the library this soon after it dialled is inside
// its 300 ms deadline with room to spare.
constexpr auto kSurelyInTime = std::chrono::milliseconds(250);

std::string hostOf(const std::vector<SimUser>& users, const std::string& owner) {
  for (std::size_t i = 0; i < users.size(); ++i) {
    if (users[i].id == owner) return "192.168.1." + std::to_string(10 + i);
  }
  return "192.168.1.99";
}

std::uint16_t u16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

}  // namespace

void World::setUpHomeNetwork() {
  const auto& users = cloud_.users();
  for (const auto& u : users) {
    const std::string owner = u.id;
    lan_->addEndpoint(
        hostOf(users, owner), kHubPort,
        HomeNetwork::Endpoint{
            .owner = owner,
            .dialled =
                [this, owner, home = u.home] {
                  if (killing_) return;
                  log_.add("home network: the library dials the hub of " + owner);
                  if (owner != appUser_) {
                    fail("the library dialled the hub of " + owner + " while the user is '" + appUser_ + "'");
                  }
                  checkDialledHome(home);
                },
            .accept = [this, owner](std::shared_ptr<HomePeer> peer) { hubTakesConnection(owner, peer); },
            .refuse = [this] { return !atHome_ || (hubFaults_ && mix_.fault(random_, "home network") == "refuses"); },
            .hang = [this] { return hubFaults_ && mix_.fault(random_, "home network") == "hangs"; }});
    const std::string type = "_" + u.home + "._tcp";
    for (const auto& v : users) {
      // The hub itself, the neighbour's under this home's type, and a name
      // that holds this hub's uuid only as a part of another.
      if (v.id == u.id)
        (*dnssd_)->announce({"Hub-" + u.hub, type, "local.", hostOf(users, u.id), kHubPort});
      else
        (*dnssd_)->announce({"Hub-" + v.hub, type, "local.", hostOf(users, v.id), kHubPort});
      if (v.id != u.id) (*dnssd_)->announce({"Hub-" + u.hub + "0", type, "local.", hostOf(users, v.id), kHubPort});
    }
  }
}

void World::actAtHome() {
  const auto roll = random_.below(100);
  if (roll < 70) return switchLight();
  if (roll < 85) return goHomeOrLeave();
  // A hub calls the phone by itself (a neighbour's too: the listener takes
  // any hub of the network), or opens connection after connection and never
  // speaks on them.
  auto port = lan_->listeningPort();
  if (!port || !atHome_) return;
  const std::string owner = random_.pick(cloud_.users()).id;
  if (!hubFaults_ || random_.chance(50)) return hubCallsPhone(owner, *port, 0);
  log_.add("hub of " + owner + " opens 24 connections to the phone's listener and never speaks");
  for (int i = 0; i < 24; ++i) {
    if (auto peer = lan_->connectToPhone(hostOf(cloud_.users(), owner), *port)) {
      phoneCalls_.push_back(std::make_shared<PhoneCall>(PhoneCall{peer, owner}));
    }
  }
}

void World::switchLight() {
  std::vector<std::string> lights;
  for (const auto& d : app().cache().allDevices()) {
    if (d.uuid && (d.uuid->rfind("light-", 0) == 0 || d.uuid->rfind("device-", 0) == 0)) lights.push_back(*d.uuid);
  }
  const std::string light = lights.empty() ? "light-unknown" : random_.pick(lights);
  // Every device is in its owner's first home.
  switchedHome_.clear();
  for (const auto& u : cloud_.users()) {
    if (u.id == cloud_.ownerOf(light)) switchedHome_ = u.home;
  }
  switchedAt_ = queue_->now();
  const bool on = random_.chance(50);
  aimSignOutBeforeFallback(light);
  log_.add("app: sendControlDeviceMessageWith " + light + (on ? " on" : " off"));
  app().device()->sendControlDeviceMessageWith(light, KVXValueOnOff::make(on ? 1 : 0), {1});
}

void World::goHomeOrLeave() {
  atHome_ = !atHome_;
  log_.add(atHome_ ? "app: the phone comes home" : "app: the phone leaves home");
}

void World::hubTakesConnection(const std::string& owner, const std::shared_ptr<HomePeer>& peer) {
  hubEnds_.push_back(peer);
  std::weak_ptr<HomePeer> weak = peer;
  peer->onData = [this, owner, weak](const std::vector<std::uint8_t>& frame) {
    if (auto p = weak.lock()) hubHeardLocally(owner, p, frame);
  };
}

void World::hubHeardLocally(const std::string& owner, const std::shared_ptr<HomePeer>& peer,
                            const std::vector<std::uint8_t>& frame) {
  if (killing_) return;
  if (frame.size() < 11) return log_.add("hub of " + owner + " hears a short frame on the home network");
  const std::uint16_t tId = u16(frame, 7), port = u16(frame, 5);
  auto& command = lanCommands_[tId];
  command.hub = owner;
  flowStepHappens("sendControlDeviceMessageWith", std::to_string(tId), StepKind::homeNetworkFrame);
  std::string note = "answers";
  std::vector<std::uint8_t> answer = {0x00, 0x01};
  std::int64_t delay = static_cast<std::int64_t>(random_.below(60));
  int copies = 1;
  bool finish = random_.chance(50);
  bool reset = false;
  const auto fault = hubFaults_ ? mix_.fault(random_, "hub at home") : std::string_view();
  if (fault == "silent")
    copies = 0, finish = false, note = "never answers";
  else if (fault == "resets")
    reset = true, note = "resets the connection";
  else if (fault == "late")
    delay += 400 + static_cast<std::int64_t>(random_.below(1500)), note = "answers late";
  else if (fault == "twice")
    copies = 2, note = "answers twice";
  else if (fault == "failed")
    answer = {0x00, 0x00}, note = "answers that it failed";
  else if (fault == "half")
    answer = {0x00}, finish = true, note = "sends half an answer and ends";
  if (std::exchange(homeNetworkSilentOnce_, false))
    copies = 0, finish = false, reset = false, note = "never answers (aimed)";
  log_.add("hub of " + owner + " hears command " + std::to_string(tId) + " on the home network and " + note);
  std::weak_ptr<HomePeer> weak = peer;
  queue_->postAfter(std::chrono::milliseconds(delay), [this, weak, answer, copies, finish, tId, reset] {
    auto p = weak.lock();
    if (!p || killing_) return;
    if (reset) return p->reset();
    for (int i = 0; i < copies; ++i) {
      p->send(answer, [this, p, tId, ok = answer == std::vector<std::uint8_t>{0x00, 0x01}] {
        if (!ok || queue_->now() - p->openedAt() >= kSurelyInTime) return;
        auto& c = lanCommands_[tId];
        c.tookInTime = true;
        if (c.overMqtt > 0) fail("command " + std::to_string(tId) + " went over MQTT before its hub took it in time");
      });
    }
    if (finish) p->finish();
  });
  if (random_.chance(50)) hubCallsPhone(owner, port, tId);
}

void World::hubCallsPhone(const std::string& owner, std::uint16_t port, std::uint16_t tId) {
  if (!atHome_) return;
  auto peer = lan_->connectToPhone(hostOf(cloud_.users(), owner), port);
  if (!peer)
    return log_.add("hub of " + owner + " finds nothing listening on the phone's port " + std::to_string(port));
  auto call = std::make_shared<PhoneCall>(PhoneCall{peer, owner});
  phoneCalls_.push_back(call);
  std::weak_ptr<PhoneCall> weak = call;
  peer->onData = [this, weak](const std::vector<std::uint8_t>& bytes) {
    auto c = weak.lock();
    if (!c || killing_) return;
    for (auto b : bytes) {
      if (b != (c->heard++ % 3 == 0 ? 0x00 : 0x01)) {
        return fail("the listener sent the hub of " + c->owner + " a byte that is no part of \"00 01 01\"");
      }
    }
    if (c->heard / 3 > c->prefixes) {
      fail("the listener answered the hub of " + c->owner + " " + std::to_string(c->heard / 3) + " times for " +
           std::to_string(c->prefixes) + " frames");
    }
  };
  const std::vector<std::uint8_t> body = {rawValue(KVXIotMessageCmdType::NOTIFY_MSG),
                                          0x01,
                                          0x01,
                                          0,
                                          0,
                                          0,
                                          0,
                                          static_cast<std::uint8_t>(tId >> 8),
                                          static_cast<std::uint8_t>(tId & 0xFF),
                                          rawValue(KVXIotMessageSenderFrom::DEVICE),
                                          4,
                                          0x0A,
                                          0x0B,
                                          0x0C,
                                          0x0D};
  std::vector<std::uint8_t> frame = {0x00, static_cast<std::uint8_t>(body.size())};
  frame.insert(frame.end(), body.begin(), body.end());
  int frames = 1;
  std::string note = "sends a frame";
  std::vector<std::uint8_t> before;
  bool finish = random_.chance(30);
  bool reset = false;
  const auto fault = hubFaults_ ? mix_.fault(random_, "hub calls") : std::string_view();
  {
    if (fault == "mute")
      frames = 0, finish = false, note = "connects and never speaks";
    else if (fault == "floods") {
      // Small frames, many of them, and never a read: the answers pile up.
      peer->stopReading();
      frame = {0x00, 0x01, 0xAA};
      frames = 1500;
      note = "sends 1500 frames and never reads";
    } else if (fault == "cut") {
      frame.resize(2 + body.size() / 2);
      reset = random_.chance(50);
      finish = !reset;
      note = reset ? "resets mid-frame" : "ends mid-frame";
    } else if (fault == "zero prefixes")
      before = {0, 0, 0, 0, 0, 0}, note = "sends three zero prefixes, then a frame";
    else if (fault == "twice")
      frames = 2, note = "sends a frame twice";
  }
  log_.add("hub of " + owner + " calls the phone's listener and " + note);
  std::vector<std::uint8_t> bytes = before;
  for (int i = 0; i < frames; ++i) bytes.insert(bytes.end(), frame.begin(), frame.end());
  call->prefixes += static_cast<std::size_t>(frames);
  peer->send(bytes);
  if (reset)
    peer->reset();
  else if (finish)
    peer->finish();
}

void World::commandOverMqtt(const std::vector<std::uint8_t>& payload) {
  if (payload.size() < 11) return;
  const std::uint16_t tId = u16(payload, 7);
  auto it = lanCommands_.find(tId);
  if (it == lanCommands_.end()) return;
  auto& c = it->second;
  ++c.overMqtt;
  flowStepHappens("sendControlDeviceMessageWith", std::to_string(tId), StepKind::mqttFallback);
  log_.add("command " + std::to_string(tId) + " goes over MQTT after the home network");
  if (c.tookInTime)
    fail("command " + std::to_string(tId) + " went over MQTT after the hub of " + c.hub + " took it in time");
  if (c.overMqtt > 1)
    fail("command " + std::to_string(tId) + " went over MQTT " + std::to_string(c.overMqtt) + " times");
}

void World::checkHomeNetwork() {
  std::erase_if(hubEnds_, [](const auto& p) { return !p->open() && !p->libraryHolds(); });
  std::erase_if(phoneCalls_, [](const auto& c) { return !c->peer->open() && !c->peer->libraryHolds(); });
  // Places, and the newcomers read beside a full listener until they speak.
  const auto accepted = lan_->openAccepted();
  if (accepted > KVXLocalNetworkServer::kMaxConnections + KVXLocalNetworkServer::kMaxWaitingNewcomers) {
    fail("the listener holds " + std::to_string(accepted) + " connections");
  }
}

void World::checkHomeNetworkQuiet() {
  if (const auto open = lan_->openConnections(); open > 0) {
    fail(std::to_string(open) + " connections on the home network are still open once the world is quiet");
  }
}

}  // namespace dizodi::sim
