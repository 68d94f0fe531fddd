#include "sim/mix.h"

#include <stdexcept>

namespace dizodi::sim {
namespace {

// Each seam's fault kinds and the rates (percent) a kind may take; the
// largest rates of one seam add up to at most a hundred.
struct Seam {
  const char* name;
  std::vector<const char*> kinds;
  std::vector<unsigned> rates;
};
const std::vector<Seam>& seams() {
  static const std::vector<Seam> all = {
      {"http",
       {"lost request", "503", "401", "lost answer", "cut body", "too large", "runs twice", "slow"},
       {1, 3, 6, 12}},
      {"broker", {"loses", "twice", "late"}, {2, 5, 15, 30}},
      {"hub", {"silent", "twice", "late", "other tid"}, {3, 10, 20, 25}},
      {"hub at home", {"silent", "resets", "late", "twice", "failed", "half"}, {2, 5, 8, 15}},
      {"hub calls", {"mute", "floods", "cut", "zero prefixes", "twice"}, {3, 10, 20}},
      {"hub learns", {"nothing", "two", "late", "other tid"}, {5, 10, 15, 25}},
      {"home network", {"refuses", "hangs", "slow", "pieces"}, {2, 5, 10, 25}},
      {"mesh", {"link drops"}, {10, 30, 60}},
      {"plug", {"link drops", "silent", "refuses password"}, {5, 10, 20, 30}},
      // A write of a value to the data folder's store fails, or is the last
      // one that lands before the process dies.
      {"store", {"fails", "tears"}, {1, 3, 8}},
      // A hub says no to a binding (a group member's, a smart command's).
      {"hub binds", {"refuses"}, {5, 10, 20}},
      // A hub's answer (a sensor log, a firmware version) cut short on the
      // way, or padded with blocks nobody reads.
      {"hub answers", {"cut", "padded"}, {5, 10, 20}},
      // The mesh stack's data folder refuses writes for a few steps.
      {"mesh folder", {"refuses writes"}, {5, 15, 30}},
  };
  return all;
}

// The app's actions and the narrow mixes each belongs to: a = groups,
// sign-out and restarts; s = scenarios and smarts; d = adds; m = group
// members (binds and unbinds through the hub, mostly).
struct Action {
  const char* name;
  const char* in;
};
const std::vector<Action>& actionTable() {
  static const std::vector<Action> all = {
      {"sign in", "asdm"},
      {"sign out", "am"},
      {"reload", "adm"},
      {"foreground", "asm"},
      {"homes", "ad"},
      {"list groups", "am"},
      {"add group", "am"},
      {"delete group", "a"},
      {"edit groups", "am"},
      {"settings", "d"},
      {"edit devices", "adm"},
      {"forge event", "asm"},
      {"broker down or up", "a"},
      {"tokens expire", "a"},
      {"restart", "asdm"},
      {"mesh add", "d"},
      {"drop a link", "d"},
      {"plug add", "d"},
      {"list scenarios", "s"},
      {"add scenario", "s"},
      {"rename scenario", "s"},
      {"delete scenario", "s"},
      {"run scenario", "s"},
      {"list smarts", "s"},
      {"add smart", "s"},
      {"rename smart", "s"},
      {"delete smart", "s"},
      {"smart commands", "s"},
      {"schedules", "s"},
      {"automations", "s"},
      {"smart triggers", "s"},
      {"stop or cancel an add", "d"},
      {"certificate update", "d"},
      {"replace a service", "asd"},
      {"ir learning", ""},
      {"camera", ""},
      {"at home", ""},
      {"linkings", "a"},
      {"ir remotes", ""},
      {"other phone", "asm"},
      {"smart details", "s"},
      {"smart automations", "s"},
      {"account", "a"},
      {"activation codes", "d"},
      {"device records", "ad"},
      {"watch devices", "a"},
      {"ask devices", "ad"},
      {"radio", "d"},
      {"firmware", "ad"},
      {"camera cloud", "a"},
      {"zigbee", "d"},
  };
  return all;
}

}  // namespace

Mix::Mix(SimRandom& random) {
  // Faults: calm, a storm of one kind, or each kind on or off at a rate.
  const auto faultRoll = random.below(100);
  faultProfile_ = faultRoll < 15 ? "calm" : faultRoll < 30 ? "storm" : "mixed";
  std::size_t kinds = 0;
  for (const auto& s : seams()) kinds += s.kinds.size();
  const auto storm = random.below(kinds);
  std::size_t k = 0;
  for (const auto& s : seams()) {
    auto& rates = rates_[s.name];
    for (const auto* kind : s.kinds) {
      unsigned rate = 0;
      if (faultProfile_ == "storm" && k == storm) rate = s.rates.back();
      if (faultProfile_ == "mixed" && random.chance(50)) rate = s.rates[random.below(s.rates.size())];
      rates[kind] = rate;
      ++k;
    }
  }
  // Actions: everything, or one narrow mix; each action of it at a weight.
  const auto actionRoll = random.below(100);
  const char narrow = actionRoll < 15 ? 'a' : actionRoll < 30 ? 's' : actionRoll < 45 ? 'd' : actionRoll < 55 ? 'm' : 0;
  actionProfile_ = narrow == 'a'   ? "groups, sign-out and restarts"
                   : narrow == 's' ? "scenarios and smarts"
                   : narrow == 'd' ? "adds"
                   : narrow == 'm' ? "group members"
                                   : "everything";
  memberHeavy_ = narrow == 'm';
  static const std::vector<unsigned> kWeights = {1, 2, 4, 8};
  for (const auto& a : actionTable()) {
    const bool in = narrow ? std::string_view(a.in).find(narrow) != std::string_view::npos : random.chance(80);
    weights_[a.name] = in ? kWeights[random.below(kWeights.size())] : 0;
  }
  // A members' app mostly binds and unbinds.
  if (memberHeavy_) weights_["edit groups"] = kWeights.back();
  partnerSignIn_ = random.chance(30);
}

std::string_view Mix::fault(SimRandom& random, std::string_view seam) const {
  const auto it = rates_.find(seam);
  if (it == rates_.end()) throw std::logic_error("no seam " + std::string(seam));
  auto roll = random.below(100);
  for (const auto& [kind, rate] : it->second) {
    if (roll < rate) return kind;
    roll -= rate;
  }
  return {};
}

unsigned Mix::weight(std::string_view action) const {
  const auto it = weights_.find(action);
  if (it == weights_.end()) throw std::logic_error("no action " + std::string(action));
  return it->second;
}

const std::vector<std::string>& Mix::actions() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& a : actionTable()) out.emplace_back(a.name);
    return out;
  }();
  return names;
}

std::string Mix::faultsText() const {
  std::string out = "faults (" + faultProfile_ + "):";
  for (const auto& [seam, kinds] : rates_) {
    for (const auto& [kind, rate] : kinds) {
      if (rate > 0) out += " " + seam + " " + kind + " " + std::to_string(rate) + "%,";
    }
  }
  if (out.back() == ',') out.pop_back();
  return out;
}

std::string Mix::actionsText() const {
  std::string out = "actions (" + actionProfile_ + (partnerSignIn_ ? ", partner sign-in" : "") + "):";
  for (const auto& name : actions()) {
    if (const auto w = weight(name)) out += " " + name + " " + std::to_string(w) + ",";
  }
  if (out.back() == ',') out.pop_back();
  return out;
}

}  // namespace dizodi::sim
