// The hubs' bindings: each user's hub keeps what the binding frames it took
// asked (a device's elements bound to a group, a smart's command for a
// device, a smart's trigger on a device) under the numbers the frames name
// them by. Once the world is quiet each hub must hold what the cloud's
// records of its user ask: no binding the cloud does not have, none missing,
// none with other values. A key is left out, and counted apart, when a fault
// made it uncertain: another phone changed the record (no hub here hears
// that phone; it stays so until a quiet check finds both sides alike), or,
// since it last changed with no call under way that made it uncertain
// before, a call that touched the key (it names the key's
// device, group or smart or a record that asked it, or is a smart
// automation's flow) and could act when either side changed it failed or
// never ended (a frame or an answer lost, a hub that stayed silent, a
// process that died), or the cloud held two records of the key at once (the hub
// holds one). A key that failed calls touched is compared all the same when
// each of them undid on the hub what it did there (the library's rollback: a
// frame for the key after the call wrote to the cloud, which comes after its
// hub step) and the cloud's records of the key did not change meanwhile. They are compared at every quiet moment of a
// run and at its end; a key left out whose sides are alike then, with one record, is certain again from there on (a
// call that ends well changes both sides).
#include <algorithm>
#include <set>
#include <string>

#include "sim/world.h"
#include "sim/world_call.h"

namespace dizodi::sim {
namespace {

// The blocks of a frame: type and data as 16-bit words.
using Blocks = std::vector<std::pair<std::uint8_t, std::vector<std::int64_t>>>;

Blocks blocksOf(const std::vector<std::uint8_t>& payload) {
  Blocks out;
  if (payload.size() < 11) return out;
  for (std::size_t at = 11 + payload[10]; at + 2 <= payload.size(); at += 2 + payload[at + 1]) {
    const std::size_t end = std::min(payload.size(), at + 2 + payload[at + 1]);
    std::vector<std::int64_t> words;
    for (std::size_t i = at + 2; i + 1 < end; i += 2) words.push_back(payload[i] << 8 | payload[i + 1]);
    out.emplace_back(payload[at], std::move(words));
  }
  return out;
}

const std::vector<std::int64_t>* firstBlock(const Blocks& blocks, std::uint8_t type, std::size_t words) {
  for (const auto& [t, data] : blocks) {
    if (t == type) return data.size() >= words ? &data : nullptr;
  }
  return nullptr;
}

std::string joined(const std::vector<std::int64_t>* words) {
  std::string out;
  for (std::size_t i = 0; words && i < words->size(); ++i) out += std::to_string((*words)[i]) + ".";
  return out;
}

// The operations whose failed cloud write the library undoes on the hub
// (the others leave the hub as their hub step made it).
bool undoesHubStep(const std::string& operation) {
  static const std::set<std::string> undoing = {"addSmartCmd", "updateSmartCmd", "deleteSmartCmd",
                                                "updateSmartTrigger"};
  return undoing.count(operation) > 0;
}

}  // namespace

void World::tagBinding(const std::string& userId, const std::string& key, bool elsewhere, bool twofold, bool hubFrame) {
  auto& tag = bindingTags_[userId][key];
  // Both sides change at once with the library's steps (the cloud as a
  // request reaches it, the hub as a frame is published): once the calls
  // that made a key uncertain can act no more, a change starts their part of
  // the tag afresh, and a call that then ends well has written both sides.
  // Two records of one key stay uncertain: the hub held one of them.
  const auto underWay = callsTouching(userId, key);
  // Only the calls' part starts afresh: a change the library never heard of
  // (another phone's, its event lost) keeps the key uncertain until a quiet
  // check finds both sides alike, whatever calls come after it.
  if (std::none_of(tag.calls.begin(), tag.calls.end(),
                   [&](std::size_t id) { return std::find(underWay.begin(), underWay.end(), id) != underWay.end(); })) {
    tag.calls.clear();
    tag.hubFrames = 0;
    tag.cloudChanged = false;
  }
  if (hubFrame) ++tag.hubFrames;
  if (!hubFrame) tag.cloudChanged = true;
  tag.calls.insert(underWay.begin(), underWay.end());
  tag.elsewhere = tag.elsewhere || elsewhere;
  tag.twofold = tag.twofold || twofold;
}

bool World::rolledBack(const BindingTag& tag, const std::string& key) const {
  if (tag.elsewhere || tag.twofold || tag.cloudChanged) return false;
  return std::all_of(tag.calls.begin(), tag.calls.end(), [&](std::size_t id) {
    const auto f = calls_[id].hubFrames.find(key);
    if (f == calls_[id].hubFrames.end() || f->second.all == 0) return endedWell(id);
    return !endedWell(id) && !calls_[id].flow() && undoesHubStep(operationOf(calls_[id].name)) &&
           !calls_[id].endedAfterItsSession && f->second.afterWrite > 0;
  });
}

std::vector<std::string> World::namesInBindingKey(const std::string& key) {
  const auto space = key.find(' ');
  const auto split = key.find(key.rfind("member ", 0) == 0 ? '@' : '/', space + 1);
  if (space == std::string::npos || split == std::string::npos) return {};
  return {key.substr(space + 1, split - space - 1), key.substr(split + 1)};
}

std::vector<std::size_t> World::callsTouching(const std::string& userId, const std::string& key) const {
  // The names the binding goes by, and every record that asked it.
  const auto inKey = namesInBindingKey(key);
  std::set<std::string> names(inKey.begin(), inKey.end());
  if (const auto user = bindingRecords_.find(userId); user != bindingRecords_.end()) {
    if (const auto records = user->second.find(key); records != user->second.end()) {
      names.insert(records->second.begin(), records->second.end());
    }
  }
  std::vector<std::size_t> out;
  for (const auto id : callsMayAct()) {
    const auto words = wordsOfName(calls_[id].name);
    if (calls_[id].flow() ||
        std::any_of(words.begin(), words.end(), [&](const std::string& w) { return names.count(w) > 0; })) {
      out.push_back(id);
    }
  }
  return out;
}

void World::hubTakesBinding(const SimUser& owner, const std::vector<std::uint8_t>& payload) {
  const auto names = cloud_.hubNamesOf(owner.id);
  const auto name = [](const std::map<std::int64_t, std::string>& of, std::int64_t n, const char* kind) {
    const auto it = of.find(n);
    return it == of.end() ? kind + std::to_string(n) : it->second;
  };
  const auto blocks = blocksOf(payload);
  std::string key;
  HubBinding binding;
  bool bind = false;
  const auto named = [&](const char* kind, std::string a, std::string b) {
    key = std::string(kind) + " " + a + (kind[0] == 'm' ? "@" : "/") + b;
    binding.names = {a, b};
  };
  const int command = payload[1] << 8 | payload[2];
  if (command == 0x040C || command == 0x040B) {
    // A device's elements bound to a group, or the device taken out of it:
    // the device's eid and the group's address.
    const auto* pair = firstBlock(blocks, 0x43, 2);
    if (!pair) return log_.add("hub of " + owner.id + " takes a group binding that names no device");
    named("member", name(names.devices, (*pair)[0], "eid "), name(names.groups, (*pair)[1], "group address "));
    bind = command == 0x040C;
    const auto* elms = firstBlock(blocks, 0x82, 0);
    if (bind) binding.value = CloudModel::memberLabel("", "", elms ? *elms : std::vector<std::int64_t>{});
  } else if (command == 0x0B0E || command == 0x0B0F || command == 0x0B06 || command == 0x0B07) {
    // A smart's command or trigger: the smart's smid and the device's eid.
    const bool cmd = command == 0x0B0E || command == 0x0B0F;
    bind = command == 0x0B0E || command == 0x0B06;
    const auto* head = firstBlock(blocks, bind ? (cmd ? 0x54 : 0x5A) : 0x52, bind && !cmd ? 6 : 2);
    if (!head) return log_.add("hub of " + owner.id + " takes a smart binding that names no smart or device");
    const std::int64_t smid = bind && !cmd ? (*head)[1] : (*head)[0];
    const std::int64_t eid = bind && !cmd ? (*head)[4] : (*head)[1];
    named(cmd ? "cmd" : "trigger", name(names.smarts, smid, "smid "), name(names.devices, eid, "eid "));
    if (bind && cmd) {
      // Each element's block: its command words, then reversing, delay and the element.
      std::map<std::string, std::vector<std::int64_t>> words;
      for (const auto& [type, data] : blocks) {
        if (type == 0x86 && data.size() >= 3) {
          words[std::to_string(data.back())] = std::vector<std::int64_t>(data.begin(), data.end() - 3);
        }
      }
      binding.value = CloudModel::smartCmdLabel("", "", words);
    } else if (bind) {
      binding.value = std::to_string((*head)[5]) + "/" + joined(firstBlock(blocks, 0x80, 0));
    }
  } else {
    return;
  }
  // The calls that touch the key reach their hub step; a frame of one call
  // for the key after it wrote to the cloud is its undo when the cloud
  // refused that write (a trigger is bound after its cloud step as a rule),
  // and the call is under way or ends with it.
  for (const auto id : callsTouching(owner.id, key)) {
    if (calls_[id].calls == 0) reached(id, "hub step");
    auto& frames = calls_[id].hubFrames[key];
    if (++frames.all == 1 && calls_[id].calls == 0 && !calls_[id].wroteCloud && !calls_[id].flow() &&
        (aim(15) || aimRollback(operationOf(calls_[id].name)))) {
      refuseWriteOf_.insert(id);
    }
    // A smart automation's flow writes its smart before its hub steps.
    bool undo = false;
    if (calls_[id].wroteCloud && !calls_[id].flow()) {
      ++frames.afterWrite;
      // Its undo comes before its completion, or with it.
      const bool ending = calls_[id].calls == 0 || calls_[id].endedMs == log_.nowMs;
      undo = calls_[id].writeFailed && ending && undoesHubStep(operationOf(calls_[id].name));
      if (undo) reached(id, "rollback");
    }
    stepHappens(id, undo ? StepKind::rollback : StepKind::hubFrame);
  }
  auto& held = hubBindings_[owner.id];
  log_.add("hub of " + owner.id + (bind ? " binds " : " unbinds ") + key + (bind ? " as " + binding.value : ""));
  if (bind) {
    held[key] = binding;
  } else {
    held.erase(key);
  }
  tagBinding(owner.id, key, false, false, true);
}

void World::cloudBindingsChanged(const std::string& userId, const std::string& event) {
  auto now = cloud_.hubBindingsOf(userId);
  auto& seen = cloudBindings_[userId];
  for (auto& [key, uuids] : cloud_.hubBindingRecordsOf(userId)) bindingRecords_[userId][key].merge(uuids);
  const bool elsewhere = event.find("phone-2") != std::string::npos;
  std::set<std::string> keys;
  for (const auto& [key, values] : now) {
    const auto it = seen.find(key);
    if (it == seen.end() || it->second != values) keys.insert(key);
  }
  for (const auto& [key, values] : seen) {
    if (!now.count(key)) keys.insert(key);
  }
  for (const auto& key : keys) {
    const auto it = now.find(key);
    tagBinding(userId, key, elsewhere, it != now.end() && it->second.size() > 1);
  }
  seen = std::move(now);
}

void World::checkHubBindings() {
  int compared = 0, uncertain = 0, gone = 0, settled = 0, judgedRollbacks = 0;
  // Why keys were left out: each reason once per check, for the tallies.
  std::set<std::string> reasons;
  const auto reasonOf = [&](const BindingTag& t) -> std::string {
    if (t.twofold) return "two records of one key";
    if (t.elsewhere) return "changed from another phone";
    for (const auto id : t.calls) {
      if (!endedWell(id)) return callEnd(id);
    }
    return "two frames of calls at once";
  };
  for (const auto& u : cloud_.users()) {
    const auto cloud = cloud_.hubBindingsOf(u.id);
    const auto names = cloud_.hubNamesOf(u.id);
    std::set<std::string> held;
    for (const auto& [n, uuid] : names.devices) held.insert(uuid);
    for (const auto& [n, uuid] : names.groups) held.insert(uuid);
    for (const auto& [n, uuid] : names.smarts) held.insert(uuid);
    std::map<std::string, std::string> hub;
    for (const auto& [key, b] : hubBindings_[u.id]) {
      // A binding of a device, group or smart that is gone now is the hub's
      // own business.
      if (std::all_of(b.names.begin(), b.names.end(), [&](const std::string& n) { return held.count(n) > 0; })) {
        hub[key] = b.value;
      } else {
        ++gone;
      }
    }
    std::set<std::string> keys;
    for (const auto& [key, values] : cloud) keys.insert(key);
    for (const auto& [key, value] : hub) keys.insert(key);
    for (const auto& key : keys) {
      const auto tag = bindingTags_[u.id].find(key);
      const auto certain = [&](const BindingTag& t) {
        return (!t.elsewhere && !t.twofold && t.hubFrames < 2 &&
                std::all_of(t.calls.begin(), t.calls.end(), [&](std::size_t id) { return endedWell(id); })) ||
               rolledBack(t, key);
      };
      const auto c = cloud.find(key);
      const auto h = hub.find(key);
      const std::string asked = c == cloud.end() ? "nothing" : c->second.front();
      const std::string holds = h == hub.end() ? "nothing" : h->second;
      if (tag != bindingTags_[u.id].end() && !certain(tag->second)) {
        ++uncertain;
        reasons.insert(reasonOf(tag->second));
        // Quiet now, with both sides alike and one record of the key: from
        // here on a call that ends well changes both, as from the start.
        if (asked == holds && (c == cloud.end() || c->second.size() == 1)) {
          bindingTags_[u.id].erase(tag);
          ++settled;
        }
        continue;
      }
      const bool undone = tag != bindingTags_[u.id].end() && !tag->second.calls.empty() && rolledBack(tag->second, key);
      if (asked != holds) {
        return fail("the hub of " + u.id + " holds " + holds + " for " + key + " while the cloud's records ask " +
                    asked + (undone ? " (after a failed call's rollback)" : ""));
      }
      ++compared;
      if (undone) ++judgedRollbacks;
    }
  }
  log_.add("world: the hubs' bindings: " + std::to_string(compared) + " compared with the cloud, " +
           std::to_string(uncertain) + " made uncertain by a fault (" + std::to_string(settled) +
           " of them alike on both sides: certain from now), " + std::to_string(gone) + " of things gone");
  for (const auto& why : reasons) log_.add("world: not compared: a hub binding: " + why);
  if (judgedRollbacks > 0) log_.add("world: compared a hub binding a failed call rolled back");
  if (compared > 0) return log_.add("world: compared the hubs' bindings with the cloud's records");
  log_.add(std::string("world: not compared: the hubs' bindings: ") +
           (uncertain > 0 ? "every binding was made uncertain by a fault" : "no binding was made"));
}

}  // namespace dizodi::sim
