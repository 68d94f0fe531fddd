// Races at every step of every flow. The world sees each step of a call as it
// happens (StepKind), names it by the call's operation, the step's
// kind and its ordinal among the call's steps of that kind, and the seed may
// land one of three races on it while its request or frame is in flight:
//
// - "sign-out": the app signs out before the step is answered;
// - "second user": the app signs out and the other user signs in;
// - "refusal": the cloud refuses the step, when it is a request; for a step
//   that is not (a hub frame, a publish, a Bluetooth write, a home-network
//   frame), the cloud refuses the call's next write, which is what makes the
//   library undo what the step did.
//
// The world's checks then judge what follows (one completion with "You are
// not logged in", nothing of the user who left sent, the rollback, the
// hubs' bindings). Each cell (operation, step) the run reaches is logged
// once ("world: step: ..."), with the races that can never land on it and
// why; each race that landed is logged ("world: race: ..."):
// tests/sim/coverage.sh counts both over a sweep.
#include <array>

#include "sim/world.h"
#include "sim/world_call.h"
#include "support/manual_scheduler.h"
#include "support/test_facade.h"

namespace dizodi::sim {
namespace {

constexpr std::array<Race, 3> kRaces = {Race::signOut, Race::secondUser, Race::refusal};

const char* raceName(Race race) {
  switch (race) {
    case Race::signOut:
      return "sign-out";
    case Race::secondUser:
      return "second user";
    case Race::refusal:
      return "refusal";
  }
  return "";
}

const char* kindName(StepKind kind) {
  switch (kind) {
    case StepKind::cloudRequest:
      return "cloud request";
    case StepKind::hubFrame:
      return "hub frame";
    case StepKind::rollback:
      return "rollback";
    case StepKind::hubPublish:
      return "hub publish";
    case StepKind::bluetoothWrite:
      return "bluetooth write";
    case StepKind::homeNetworkFrame:
      return "home-network frame";
    case StepKind::mqttFallback:
      return "mqtt fallback";
  }
  return "";
}

// The races a run takes at most: enough to reach every cell over a sweep,
// few enough that most of a run is still the run the seed made.
constexpr int kRacesPerRun = 6;

// In how many of a thousand first steps of a cell in a run a race lands: a
// call's first request is taken by nearly every flow and needs few; the
// steps further on and those off the cloud are rarer, and need more.
unsigned racePerMille(StepKind kind, int ordinal) {
  if (kind == StepKind::cloudRequest) return ordinal == 1 ? 150 : ordinal == 2 ? 400 : 600;
  return 900;
}

}  // namespace

std::optional<std::string> World::raceCannotLand(const std::string& operation, StepKind kind, Race race, bool tracked) {
  if (race == Race::refusal) {
    // Nothing of the call follows its undo on the hub; a flow without a
    // completion (a device command) writes nothing to the cloud.
    if (kind == StepKind::rollback) return "nothing of the call follows its undo";
    if (!tracked && kind != StepKind::cloudRequest) return "the flow writes nothing to the cloud";
    return std::nullopt;
  }
  // A sign-out ends only what is of a session.
  if (!boundToSession(operation)) return "the call needs no session";
  return std::nullopt;
}

void World::stepHappens(std::size_t id, StepKind kind) {
  const auto& c = calls_[id];
  // A call's undo on the hub may reach the hub once the call completed with
  // it; its other steps come while it is under way.
  const bool under = c.calls == 0 || (kind == StepKind::rollback && c.endedMs == log_.nowMs);
  if (!under || c.abandoned || c.process != process_) return;
  onStep(operationOf(c.name), std::to_string(id), kind, id);
}

void World::flowStepHappens(const std::string& operation, const std::string& flow, StepKind kind) {
  onStep(operation, operation + "#" + flow, kind, std::nullopt);
}

void World::onStep(const std::string& operation, const std::string& flow, StepKind kind,
                   std::optional<std::size_t> id) {
  if (killing_ || ending_) return;
  const int ordinal = ++stepOrdinals_[flow + " " + kindName(kind)];
  const std::string step = std::string(kindName(kind)) + " " + (ordinal >= 3 ? "3+" : std::to_string(ordinal));
  const std::string cell = operation + " " + step;
  // Each cell is told once a run, and a race drawn for it once a run: the
  // first time it happens where one can land.
  if (cellsDrawn_.count(cell)) return;
  const bool told = cellsSeen_.insert(cell).second;
  std::string never;
  std::vector<Race> can;
  for (const auto race : kRaces) {
    if (const auto why = raceCannotLand(operation, kind, race, id.has_value())) {
      never += std::string(never.empty() ? " (" : "; ") + "no " + raceName(race) + " - " + *why;
    } else {
      can.push_back(race);
    }
  }
  if (told) log_.add("world: step: " + cell + (never.empty() ? "" : never + ")"));
  // A sign-out needs the app's user signed in, in the session the call
  // began in: the race is drawn among those that can land now.
  if (appUser_.empty() || storedUser() != appUser_ || signingOut_ ||
      (id && (calls_[*id].signOuts != signOuts_ || calls_[*id].process != process_))) {
    std::erase_if(can, [](Race race) { return race != Race::refusal; });
  }
  // Races land in the run's own steps, not while the world goes quiet with
  // the faults off (which judges the end state as the run left it).
  if (!aimed || !raced || !http_->faults || can.empty() || racesLanded_ >= kRacesPerRun) return;
  cellsDrawn_.insert(cell);
  if (raceAims_.below(1000) >= racePerMille(kind, ordinal)) return;
  const auto race = can[raceAims_.below(can.size())];
  if (race == Race::refusal) {
    if (kind == StepKind::cloudRequest) {
      refuseNextRequest_ = true;
    } else {
      refuseWriteOf_.insert(*id);
    }
  } else {
    std::string next;
    for (const auto& u : cloud_.users()) {
      if (race == Race::secondUser && u.id != appUser_) next = u.id;
    }
    queue_->post(
        [this, next, user = appUser_, process = process_, landed = "world: race: " + cell + ": " + raceName(race)] {
          if (process != process_ || killing_ || ending_ || signingOut_ || appUser_ != user) return;
          log_.add(landed);
          signOutThen([this, next] {
            for (const auto& u : cloud_.users()) {
              if (u.id == next) signInAs(u, false);
            }
          });
        });
  }
  // The step's answer comes after the race: a request's from the cloud, a
  // frame's from the hub (within an exchange's five seconds).
  const auto later = 1000 + static_cast<std::int64_t>(raceAims_.below(3000));
  if (kind == StepKind::cloudRequest) {
    holdNextRequestMs_ = later;
  } else if (kind == StepKind::hubFrame || kind == StepKind::rollback || kind == StepKind::hubPublish ||
             kind == StepKind::mqttFallback) {
    holdNextAnswerMs_ = later;
  }
  // A sign-out's race is told as the sign-out begins.
  ++racesLanded_;
  if (race == Race::refusal) log_.add("world: race: " + cell + ": " + raceName(race));
}

void World::framesFor(std::vector<std::size_t> calls) {
  framesFor_ = std::move(calls);
  framesForMs_ = log_.nowMs;
}

void World::frameTaken(std::uint16_t tId) {
  if (framesForMs_ == log_.nowMs) {
    callsOfFrame_[tId] = framesFor_;
  } else {
    callsOfFrame_.erase(tId);
  }
}

void World::hubPublishHeard(const std::string& topic, const std::vector<std::uint8_t>& payload) {
  if (payload.size() < 9 || isBindingFrame(payload) || cloud_.ownerOf(hubLevelOf(topic)).empty()) return;
  const auto calls = callsOfFrame_.find(static_cast<std::uint16_t>(payload[7] << 8 | payload[8]));
  if (calls == callsOfFrame_.end()) return;
  for (const auto id : calls->second) stepHappens(id, StepKind::hubPublish);
}

}  // namespace dizodi::sim
