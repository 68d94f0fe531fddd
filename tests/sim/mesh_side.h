#pragma once
// The world's mesh side: the simulated Bluetooth adapter, a light for every
// add the app starts, the library's mesh engine on the library's own stack
// over a data folder that outlives each process, and the one check of the
// mesh: no (source, SEQ, IV index) the lights receive from the library ever
// comes twice in a run, restarts included. (To see the check fail: let the
// sequence store write back the ceiling it read instead of the one it
// claims; a seed with a restart between two adds then breaks.)
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "sim/event_log.h"
#include "sim/sim_random.h"
#include "support/simulated_bluetooth.h"
#include "support/temp_dir.h"

class KVXMeshEngine;

namespace dizodi::platform {
class Scheduler;
}

namespace dizodi::test {
class SimulatedMeshDevice;
}

namespace dizodi::sim {

class MeshSide {
 public:
  MeshSide(SimRandom& random, EventLog& log);
  ~MeshSide();
  MeshSide(const MeshSide&) = delete;
  MeshSide& operator=(const MeshSide&) = delete;

  // A process starts: a fresh mesh stack on the same data folder.
  void boot(const std::shared_ptr<platform::Scheduler>& queue);
  // The process dies: every link drops and no light takes a new one.
  void kill();
  // After the kill's drain: the engines and the stack are let go.
  void tearDown();

  // Adds a new light; `done(failed)` runs when the engine reports. One add
  // at a time, as the app's mesh helper runs one engine.
  bool adding() const { return adding_; }
  void add(std::function<void(bool failed)> done);
  // Drops the link of a light being provisioned, if any.
  void dropALink();
  // Off: no link drops.
  bool faults = true;

  // What the lights received since the last check: the first (source, SEQ,
  // IV index) that came twice, if any.
  std::optional<std::string> check();

 private:
  struct Delegate;
  struct Light {
    std::shared_ptr<test::SimulatedMeshDevice> device;
    std::size_t checked = 0;
  };

  SimRandom& random_;
  EventLog& log_;
  test::TempDir folder_;
  test::SimulatedAdapter::Scoped bt_;
  std::vector<Light> lights_;
  std::vector<std::shared_ptr<KVXMeshEngine>> engines_;
  std::vector<std::shared_ptr<Delegate>> delegates_;
  std::map<std::tuple<std::uint16_t, std::uint32_t, std::uint32_t>, std::string> seen_;
  std::uint16_t nextAddress_ = 5;
  bool adding_ = false;
};

}  // namespace dizodi::sim
