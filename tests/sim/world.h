#pragma once
// A seeded world: the whole library in one process on the manual clock, with
// an app making random calls through the facade, the cloud, the broker and the
// users' hubs as models, faults everywhere, and invariants checked after every
// step and once the world is quiet. One number replays a run exactly.
// A world installs the process's queue, clients and stores: one at a time.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dizodi/core/error.h"
#include "dizodi/platform/key_value_store.h"
#include "sim/broker_model.h"
#include "sim/cloud_model.h"
#include "sim/event_log.h"
#include "sim/mesh_side.h"
#include "sim/sarn_side.h"
#include "sim/sim_http.h"
#include "sim/sim_random.h"

namespace dizodi::test {
class ManualScheduler;
class TestFacade;
class ScopedInProcessDnssd;
}  // namespace dizodi::test

namespace dizodi::sim {

// The key-value store of the app's data folder: it outlives a process and
// can be read whole.
class WorldStore final : public platform::KeyValueStore {
 public:
  std::optional<std::string> string(std::string_view key) override;
  bool setString(std::string_view key, std::optional<std::string> value) override;
  using Values = std::map<std::string, std::string, std::less<>>;
  const Values& all() const { return values_; }
  void replaceAll(Values values) { values_ = std::move(values); }

 private:
  Values values_;
};

struct RunResult {
  bool ok = true;
  int step = 0;           // the step that broke an invariant
  std::string violation;  // what broke
  std::string lastEvents; // the last 50 events
};

class World {
 public:
  explicit World(std::uint64_t seed);
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // Runs `steps` random steps, then lets the world go quiet with the faults
  // off and checks the end state. Stops at the first broken invariant.
  RunResult run(int steps);
  const EventLog& events() const { return log_; }

 private:
  struct Call;

  // ---- processes ----
  void boot();
  void restart();
  void tearDown();

  // ---- the app ----
  void act();
  void signIn();
  void signOut();
  void reload();
  void listGroups();
  void addGroup();
  void deleteGroup();
  void askSettings();
  void meshAdd();
  void sarnAdd();
  // Starts tracking one public call; the returned id is handed to completed().
  std::size_t track(const std::string& name);
  void completed(std::size_t id, bool failed, const std::set<std::string>& uuids = {});

  // ---- the world's side ----
  void hubHeard(const std::string& topic, const std::vector<std::uint8_t>& payload);
  // The hub of `owner` sends `reply` to the user, meeting the hub's faults.
  void hubAnswers(const SimUser& owner, std::vector<std::uint8_t> reply);
  // The hub's answer to the mesh status request (actor_mesh_add.cpp); false
  // when the message is none.
  bool meshStatusAsked(const std::string& topic, const std::vector<std::uint8_t>& payload);
  void forgeEvent();
  void deliverAnswer(const std::string& route, bool failed, const std::function<void()>& deliver);
  void advance(std::int64_t ms);

  // ---- invariants ----
  void fail(const std::string& what);
  void checkStep();
  void checkQuiet();
  void checkSignedOut(const std::string& userId);
  std::string storedUser() const;
  std::set<std::string> cachedUuids() const;
  std::string fingerprint() const;

  SimRandom random_;
  EventLog log_;
  CloudModel cloud_;
  BrokerModel broker_;
  std::shared_ptr<SimHttp> http_;
  std::shared_ptr<WorldStore> store_ = std::make_shared<WorldStore>();
  std::unique_ptr<test::ScopedInProcessDnssd> dnssd_;
  std::unique_ptr<MeshSide> mesh_;
  std::unique_ptr<SarnSide> sarn_;
  std::shared_ptr<test::ManualScheduler> queue_;
  std::unique_ptr<test::TestFacade> facade_;
  int process_ = 0;
  bool hubFaults_ = true;
  // The app's own view: the user it signed in (kept over a restart through
  // the store) and the calls it has under way.
  std::string appUser_;
  bool signingIn_ = false;
  bool signingOut_ = false;
  std::optional<KVXError> lastReload_;
  std::vector<Call> calls_;
  std::vector<std::string> libraryLog_;
  std::size_t logChecked_ = 0;
  std::optional<RunResult> broken_;
  bool ending_ = false;
  bool killing_ = false;
};

}  // namespace dizodi::sim
