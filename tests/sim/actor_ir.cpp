// IR learning: the app's learning screen asks its home's hub to learn a fan
// button; the hub answers with the code it learned (once, twice, late, with
// another transaction id, or never). Every code reaches the screen at most
// once, only while the wait that asked for it is the screen's current one,
// and never when it carried another transaction id.
#include <cstdio>

#include "dizodi/frames/header_codes.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/dizodi.h"

#include "sim/world.h"
#include "support/manual_scheduler.h"
#include "support/test_facade.h"

namespace dizodi::sim {
namespace {

constexpr std::uint8_t kIrSection = 0xC5;
constexpr std::uint8_t kLearningMode = 0x02;

}  // namespace

// Each call opens a new wait by raising irWaits_, and its callback keeps that number, so a later
// call makes any answer to this one count as stale. With no hub in the cache nothing is asked and
// no wait is counted.
void World::learnIr() {
  std::optional<KVXDevice> hub;
  for (const auto& d : app().cache().allDevices()) {
    // The loop does not stop at a match, so with several hubs the last one in the cache is asked.
    if (d.uuid && d.uuid->rfind("hub-", 0) == 0) hub = d;
  }
  if (!hub) return;
  const std::size_t wait = ++irWaits_;
  log_.add("app: setIRRemoteLearningModeFor FAN on " + *hub->uuid + " (wait " + std::to_string(wait) + ")");
  app().device()->setIRRemoteLearningModeFor(
      KVXProductCategoryType::FAN, *hub, irScreen_, true,
      [this, wait, process = process_](std::optional<dizodi::ir::LearningResult> result, std::optional<KVXError> e) {
        // While the world is ending or killing the process, a completion is neither logged nor
        // checked.
        if (ending_ || killing_) return;
        const std::string name = "IR learning (wait " + std::to_string(wait) + ")";
        if (process != process_) return fail(name + " delivered after its process ended");
        if (wait != irWaits_) return fail(name + " delivered after wait " + std::to_string(irWaits_) + " replaced it");
        if (e) return log_.add("app: " + name + ": " + e->description());
        // A missing result, another kind of result or a null message all give an empty code. The
        // lookup below then fails it, because the keys of irCodes_ are four hex digits.
        const auto* fan = result ? std::get_if<std::shared_ptr<KVXIrFanRemoteInfoMessage>>(&*result) : nullptr;
        const std::string code = fan && *fan ? (*fan)->irCmdHex.value_or("") : std::string();
        log_.add("app: " + name + " learned " + code);
        auto sent = irCodes_.find(code);
        if (sent == irCodes_.end()) return fail(name + " delivered a code no hub sent: '" + code + "'");
        // The map's value tells whether the hub's answer kept the command's transaction id.
        if (!sent->second) return fail(name + " took code " + code + " of another transaction id");
        if (!irDelivered_.insert(code).second) fail(name + " delivered code " + code + " twice");
      });
}

// The other readers get the frame first, and only what they leave is matched as a learning
// command. The payload must reach at least byte 8, which the reply copies.
void World::hubHeardCommand(const SimUser& owner, const std::vector<std::uint8_t>& payload) {
  if (hubBinds(owner, payload) || hubHearsIrCode(owner, payload)) return;
  if (payload[1] != kIrSection || payload[2] != kLearningMode) {
    log_.add("hub of " + owner.id + " hears a command");
    return;
  }
  int codes = 1;
  std::int64_t delay = static_cast<std::int64_t>(random_.below(3000));
  bool otherTId = false;
  std::string note = "learns a button";
  // Without hub faults the name stays empty and no branch matches: one code, in under three
  // seconds, with the right transaction id.
  const auto fault = hubFaults_ ? mix_.fault(random_, "hub learns") : std::string_view();
  if (fault == "nothing")
    codes = 0, note = "learns nothing";
  else if (fault == "two")
    codes = 2, note = "learns two buttons";
  else if (fault == "late")
    delay += 60000, note = "learns a button a minute later";
  else if (fault == "other tid")
    otherTId = true, note = "learns a button and answers with another transaction id";
  log_.add("hub of " + owner.id + " " + note);
  const std::string to = std::string(kMqttEndpoint) + "/" + kPartnerId + "/usr/" + owner.id + "/evt";
  for (int i = 0; i < codes; ++i) {
    // Each code adds one entry, so the map's size gives the next unused number. With 258 entries n
    // is 259, sent as bytes 0x01 and 0x03 and stored as "0103".
    const auto n = irCodes_.size() + 1;
    const std::uint8_t hi = static_cast<std::uint8_t>(n >> 8), lo = static_cast<std::uint8_t>(n & 0xFF);
    char hex[8];
    std::snprintf(hex, sizeof hex, "%02x%02x", hi, lo);
    // Recorded before the reply is queued, so the callback can look the code up.
    irCodes_[hex] = !otherTId;
    // Bytes 7 and 8 echo the command's transaction id; the fault flips every bit of the second, so
    // 0x12 becomes 0xED and can never match. The 4 and the 2 count the bytes that follow them.
    std::vector<std::uint8_t> reply = {rawValue(KVXIotMessageCmdType::NOTIFY_MSG),
                                       payload[1],
                                       payload[2],
                                       0xFF,
                                       0xFF,
                                       0,
                                       0,
                                       payload[7],
                                       static_cast<std::uint8_t>(payload[8] ^ (otherTId ? 0xFF : 0)),
                                       rawValue(KVXIotMessageSenderFrom::DEVICE),
                                       4,
                                       0x0A,
                                       0x0B,
                                       0x0C,
                                       0x0D,
                                       0x09,
                                       2,
                                       hi,
                                       lo};
    // A second code follows two seconds after the first. The topic and reply are captured by copy
    // because both locals are gone when the task runs.
    queue_->postAfter(std::chrono::milliseconds(delay + i * 2000),
                      [this, to, reply] { broker_.inject(to, reply, 0, false); });
  }
}

}  // namespace dizodi::sim
