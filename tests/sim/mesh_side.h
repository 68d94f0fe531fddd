#pragma once
// The world's mesh side: the simulated Bluetooth adapter, a light for every
// add the app starts (through the facade), the library's own mesh stack over
// a data folder that outlives each process, and the one check of the mesh: no
// (source, SEQ, IV index) of one network that the lights receive from the
// library ever comes twice in a run, restarts included. (To see the check fail: let the
// sequence store write back the ceiling it read instead of the one it
// claims; a seed with a restart between two adds then breaks.)
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "dizodi/records/ble/mesh_scanned_device.h"

#include "sim/event_log.h"
#include "sim/mix.h"
#include "sim/sim_random.h"
#include "support/simulated_bluetooth.h"
#include "support/temp_dir.h"

namespace dizodi::platform {
class Scheduler;
}

namespace dizodi::test {
class SimulatedMeshDevice;
}

namespace dizodi::sim {

class MeshSide {
 public:
  MeshSide(SimRandom& random, EventLog& log, const Mix& mix);
  ~MeshSide();
  MeshSide(const MeshSide&) = delete;
  MeshSide& operator=(const MeshSide&) = delete;

  // A process starts: a fresh mesh stack on the same data folder.
  void boot(const std::shared_ptr<platform::Scheduler>& queue);
  // The process dies: every link drops and no light takes a new one; the
  // data folder is taken as it is.
  void kill();
  // After the kill's drain: the stack is let go and the data folder put
  // back as it was at the kill.
  void tearDown();

  // A new unprovisioned light of product `productId`, as the app's scan
  // finds it, for the mesh network `network` (its PDUs are checked there).
  KVXMeshScannedDevice newLight(const std::string& network, const std::string& productId);
  // Drops the link of a light being provisioned, if any.
  void dropALink();
  // A light of `network` added before, other than `besides`: its
  // peripheral, if there is one.
  std::optional<std::string> proxyOf(const std::string& network, const std::string& besides) const;
  // The light `peripheral`, added before and not linked now, advertises as a
  // proxy named by its product, strong: true when it did.
  bool advertiseProxy(const std::string& peripheral, const std::string& productId);
  // Drops the link of the light `peripheral`, if it has one.
  void dropLinkOf(const std::string& peripheral);
  // Some of the lights advertise as the scans see them, named by their
  // product: unprovisioned ("light") or as a proxy once added ("proxy").
  // Each (peripheral, kind, rssi) advertised, in order.
  struct Advert {
    std::string peripheral, kind;
    std::int64_t rssi = 0;
  };
  std::vector<Advert> advertiseSome(const std::string& productId);
  // The simulated Bluetooth adapter the lights (and the world's other
  // devices) sit on.
  test::SimulatedAdapter& adapter() { return *bt_.get(); }
  // Off: no link drops, and the data folder takes writes.
  bool faults = true;
  // Once a step: while lights are about, the data folder may stop taking
  // writes for a few steps (a full disk, a folder made read-only), and
  // takes them again afterwards or when the faults go off.
  void stepFolder();

  // The files of the data folder now (path inside it -> contents).
  std::map<std::filesystem::path, std::string> files() const;
  // The folder the mesh files live in: the process's data folder.
  std::filesystem::path folder() const { return folder_.path(); }

  // What the lights received since the last check: the first (source, SEQ,
  // IV index) that came twice, or a SEQ that went out while the sequence
  // file did not hold a ceiling above it, if any.
  std::optional<std::string> check();
  // The network key (hex) of the light `peripheral` once it is provisioned.
  std::optional<std::string> networkKeyOf(const std::string& peripheral) const;

 private:
  struct Light {
    std::shared_ptr<test::SimulatedMeshDevice> device;
    std::string network;
    std::size_t checked = 0;
  };

  SimRandom& random_;
  EventLog& log_;
  const Mix& mix_;
  // The random numbers of the library's mesh stack (its own source address
  // and first sequence number), a stream of its own from the seed.
  SimRandom meshRandom_;
  test::TempDir folder_;
  // The files of the folder at the last kill (path inside it -> contents).
  std::optional<std::map<std::filesystem::path, std::string>> atKill_;
  test::SimulatedAdapter::Scoped bt_;
  std::vector<Light> lights_;
  std::map<std::tuple<std::string, std::uint16_t, std::uint32_t, std::uint32_t>, std::string> seen_;
  // The steps the folder still refuses writes for (0: it takes them).
  unsigned unwritableSteps_ = 0;
  void setWritable(bool writable);
  // The first PDU received whose SEQ the sequence file holds no ceiling
  // above (every number is claimed on disk before it goes out).
  std::optional<std::string> unclaimed(const Light& light, std::size_t from) const;
};

}  // namespace dizodi::sim
