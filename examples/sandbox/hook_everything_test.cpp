// An app whose every hook calls back into the library at once: its log
// handler, its own key-value store, library queue and DNS-SD browser, and its
// completions and delegates read the library's getters, and some start new
// calls, sign out or release a service. It walks the whole road against the
// sandbox (loopback cloud, mosquitto broker, simulated hub) and its failure
// roads: its first DIZodi::shared() inside the log handler, a data folder
// others can write, a store that fails its writes and one another process
// holds locked, sign-in and the load, a command and its state report, a hub
// exchange, a sign-out while calls are under way, a
// released service, and the process ending while a peer sends. Nothing
// deadlocks, every completion comes once, and every call-out is checked: in
// the builds that count the library's locks, one made with a lock held stops
// the process, naming it. The count of call-outs is printed at the end.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <spawn.h>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

#include "dizodi/core/library_mutex.h"
#include "dizodi/platform/installation_id.h"
#include "dizodi/platform/key_value_store.h"
#include "dizodi/platform/log.h"
#include "dizodi/dizodi.h"

#include "sandbox/sandbox.h"
#include "support/calling_back_hooks.h"
#include "support/frame_peer.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Far past what any step takes on a loaded machine: a completion that has
// not come by then never comes.
constexpr auto kAnswerWait = 60s;
constexpr const char* kLockerVariable = "DIZODI_HOOK_EVERYTHING_LOCK_STORE";

// The other process that holds the store locked: this program started again
// with the store's path in kLockerVariable. It takes the write lock, says so
// with one byte on its standard output and keeps it until its standard input
// closes.
const bool kLocker = [] {
  const char* path = std::getenv(kLockerVariable);
  if (!path) return false;
  sqlite3* db = nullptr;
  char byte = 1;
  if (sqlite3_open(path, &db) != SQLITE_OK || sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr)) {
    byte = 0;
  }
  if (::write(1, &byte, 1) != 1) std::_Exit(1);
  while (::read(0, &byte, 1) > 0) {
  }
  std::_Exit(0);
}();

class StoreLockedByAnotherProcess {
 public:
  explicit StoreLockedByAnotherProcess(const fs::path& store) {
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    std::string variable = std::string(kLockerVariable) + "=" + store.string();
    std::vector<char*> env{variable.data()};
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(nullptr);
    std::string self = "/proc/self/exe";
    char* argv[] = {self.data(), nullptr};
    if (posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv, env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    toChild_ = toChild[1];
    char byte = 0;
    locked_ = pid_ > 0 && ::read(fromChild[0], &byte, 1) == 1 && byte == 1;
    ::close(fromChild[0]);
  }
  ~StoreLockedByAnotherProcess() {
    if (toChild_ >= 0) ::close(toChild_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  int toChild_ = -1;
  bool locked_ = false;
};

// The app's hooks: kept to the end of the process, as the library's threads
// call them until then.
dizodi::test::CallingBackHooks& hooks() {
  static auto* hooks = new dizodi::test::CallingBackHooks();
  return *hooks;
}

// What every hook does: reads the library's getters, the installation id
// among them (which reads the store). A hook called from inside a call back
// calls back no further, as an app's hook would not recurse without end.
void callBack() {
  static thread_local bool inside = false;
  if (inside) return;
  inside = true;
  auto& sdk = DIZodi::shared();
  (void)sdk.accessToken();
  if (auto auth = sdk.auth()) (void)auth->isAuthenticated();
  (void)KVXDataManager::shared().locationList();
  (void)KVXDataManager::shared().selectedLocation();
  (void)clientDeviceUUID();
  inside = false;
}

std::mutex linesMutex;
std::vector<std::string> lines;

std::size_t linesWith(std::string_view text) {
  std::lock_guard lock(linesMutex);
  std::size_t n = 0;
  for (const auto& line : lines) n += line.find(text) != std::string::npos;
  return n;
}

// The app's completions and delegates, each named and counted.
class Completions {
 public:
  // A completion expected once: checked and counted as a call-out, it calls
  // back into the library, then runs `then`.
  template <class... Args>
  std::function<void(Args...)> once(const std::string& name,
                                    std::type_identity_t<std::function<void(Args...)>> then = nullptr) {
    {
      std::lock_guard lock(mutex_);
      calls_.emplace(name, 0);
    }
    return [this, name, then](Args... args) {
      hooks().called("a completion");
      {
        std::lock_guard lock(mutex_);
        ++calls_[name];
      }
      cv_.notify_all();
      if (then) then(args...);
    };
  }
  // Waits for the completion named `name`; false when it did not come.
  bool await(const std::string& name) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kAnswerWait, [&] { return calls_[name] > 0; });
  }
  // Each completion came exactly once.
  void expectEachOnce() {
    std::lock_guard lock(mutex_);
    for (const auto& [name, calls] : calls_) EXPECT_EQ(calls, 1) << name;
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, int> calls_;
};

using Errors = std::optional<KVXError>;
using DeviceList = std::optional<std::vector<KVXDevice>>;
using Settings = std::optional<std::vector<KVXDeviceSetting>>;

std::string text(const Errors& error) { return error ? error->description() : "(no error)"; }

// The data folder of the run is one others can write: the default store is
// refused at its first use.
void refuseTheDataFolder(const fs::path& home) {
  ASSERT_EQ(::mkdir((home / "dizodi").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((home / "dizodi").c_str(), 0777), 0);
  ::setenv("XDG_DATA_HOME", home.c_str(), 1);  // before the library's threads read it
}

// A store of the library's in `folder` that keeps no id and whose writes a
// trigger put in by another connection refuses.
std::shared_ptr<dizodi::platform::KeyValueStore> storeThatFailsItsWrites(const fs::path& folder) {
  const auto path = folder / "failing.sqlite";
  auto store = dizodi::platform::SqliteKeyValueStore::open(path);
  sqlite3* other = nullptr;
  if (!store || sqlite3_open(path.c_str(), &other) != SQLITE_OK) return nullptr;
  const int rc =
      sqlite3_exec(other, "CREATE TRIGGER refuse BEFORE INSERT ON kv BEGIN SELECT RAISE(ABORT, 'full'); END;", nullptr,
                   nullptr, nullptr);
  sqlite3_close(other);
  return rc == SQLITE_OK ? store : nullptr;
}

TEST(HookEverything, EveryHookCallsBackThroughTheWholeRoad) {
  static dizodi::test::TempDir home;  // the process may end with the library writing there
  refuseTheDataFolder(home.path());
  hooks().onCall = [](const char*) { callBack(); };
  // The app's queue and browser go in before anything of the library is made;
  // its store later, once the library's own stores have been tried.
  hooks().install(false);
  dizodi::setLogHandler([](std::string_view line) {
    {
      std::lock_guard lock(linesMutex);
      lines.emplace_back(line);
    }
    hooks().called("the log handler");
  });
  Completions completions;

  // The process's first DIZodi::shared() is the log handler's, and the store
  // it reads then is refused.
  dizodi::logLine("DIZodi: app: starting");
  EXPECT_EQ(linesWith("keeping values in memory for this run"), 1u);
  const auto firstId = clientDeviceUUID();
  EXPECT_TRUE(firstId);
  EXPECT_FALSE(dizodi::platform::setKeyValueStorePath(home.path() / "dizodi" / "store.sqlite"));

  // A store that fails every write: the id cannot be kept.
  auto failing = storeThatFailsItsWrites(home.path());
  ASSERT_TRUE(failing);
  dizodi::platform::setKeyValueStore(failing);
  EXPECT_EQ(clientDeviceUUID(), std::nullopt);
  EXPECT_GE(linesWith("key-value store write failed for key PREF_DEVICE_UUID_KEY"), 1u);

  // A store another process holds locked: its writes fail once the wait
  // for the lock runs out.
  {
    ASSERT_TRUE(dizodi::platform::setKeyValueStorePath(home.path() / "locked" / "store.sqlite"));
    StoreLockedByAnotherProcess locker(home.path() / "locked" / "store.sqlite");
    ASSERT_TRUE(locker.locked());
    const auto writeFailures = linesWith("key-value store write failed");
    EXPECT_EQ(clientDeviceUUID(), std::nullopt);
    EXPECT_GT(linesWith("key-value store write failed"), writeFailures);
  }

  // From here on the app's own store.
  hooks().installStore();
  ASSERT_TRUE(clientDeviceUUID());

  dizodi::sandbox::Sandbox sandbox;
  ASSERT_TRUE(sandbox.ready());
  auto& sdk = DIZodi::shared();
  KVXApiClient::shared().setHostSettings(sandbox.hostSettings());
  sdk.setTargetEnviroment(KVXNetworkEnvironment::production);
  sdk.setCustomAuthenticate(KVXAuthMethod::withKivoAuthenticate{}, nullptr);
  Errors configured;
  sdk.config(sandbox.account().appKey, sandbox.account().appSecret,
             completions.once<bool, Errors>("config", [&](bool, Errors e) { configured = std::move(e); }));
  ASSERT_TRUE(completions.await("config"));
  ASSERT_FALSE(configured) << text(configured);

  // Sign-in loads the home; its completion starts a new call.
  Errors signedIn;
  sdk.auth()->signIn(
      KVXAuthMethod::withKivoAuthenticate{.email = sandbox.account().email, .password = sandbox.account().password},
      completions.once<KVXAuthResponse, Errors>("sign-in", [&](KVXAuthResponse, Errors e) {
        signedIn = std::move(e);
        DIZodi::shared().device()->getAllDevices(
            completions.once<DeviceList, Errors>("the devices, asked from the sign-in's completion"));
      }));
  ASSERT_TRUE(completions.await("sign-in"));
  ASSERT_FALSE(signedIn) << text(signedIn);
  ASSERT_TRUE(completions.await("the devices, asked from the sign-in's completion"));
  std::optional<KVXDevice> light;
  for (const auto& location : KVXDataManager::shared().locationList()) {
    for (const auto& device : location->allDevicesInLocation()) {
      if (device.label == "Ceiling light") light = device;
    }
  }
  ASSERT_TRUE(light && light->uuid);
  Errors reloaded;
  sdk.refreshUserData(completions.once<Errors>("the reload", [&](Errors e) { reloaded = std::move(e); }));
  ASSERT_TRUE(completions.await("the reload"));
  EXPECT_FALSE(reloaded) << text(reloaded);

  // A command; its state report reaches a delegate that reads the getters
  // and starts a new call (the browse for the hub on the local network goes
  // through the app's browser first).
  auto observer = std::make_shared<int>(0);
  std::atomic<bool> reported{false};
  auto reportedOnce = completions.once<>("the light's state report", [&] {
    DIZodi::shared().device()->getAllDevices(
        completions.once<DeviceList, Errors>("the devices, asked from the state report"));
  });
  sdk.device()->subscribeStateChangeOfDeviceWith(*light->uuid, observer,
                                                 [&, reportedOnce](std::optional<KVXDeviceState> state, Errors) {
                                                   hooks().called("a delegate");
                                                   if (state && !reported.exchange(true)) reportedOnce();
                                                 });
  sdk.device()->sendControlDeviceMessageWith(*light->uuid, KVXValueOnOff::make(1), {1});
  ASSERT_TRUE(completions.await("the light's state report"));
  ASSERT_TRUE(completions.await("the devices, asked from the state report"));
  sdk.device()->unSubscribeDeviceStateChangeOf(observer);

  // A hub exchange with the light's hub ends once.
  sdk.device()->getDeviceSettings(*light->uuid, completions.once<Settings, Errors>("a hub exchange"));
  ASSERT_TRUE(completions.await("a hub exchange"));

  // A sign-out while calls are under way, itself asked from a completion:
  // every call ends once.
  std::vector<std::string> underWay = {"an exchange under way at sign-out", "a device list under way at sign-out",
                                       "a reload under way at sign-out"};
  sdk.device()->getDeviceSettings(*light->uuid, completions.once<Settings, Errors>(underWay[0]));
  sdk.device()->getAllDevices(completions.once<DeviceList, Errors>(underWay[1]));
  sdk.refreshUserData(completions.once<Errors>(underWay[2]));
  sdk.user()->getUserExtraInfo(completions.once<std::optional<KVXUserExtraInfo>, Errors>(
      "the user's information, asked before the sign-out", [&](std::optional<KVXUserExtraInfo>, Errors) {
        DIZodi::shared().auth()->signOut(completions.once<KVXAuthResponse, Errors>("sign-out"));
      }));
  ASSERT_TRUE(completions.await("sign-out"));
  for (const auto& name : underWay) ASSERT_TRUE(completions.await(name)) << name;
  EXPECT_FALSE(sdk.accessToken());

  // A service the app releases while its call is under way: the call ends once.
  auto devices = sdk.device();
  devices->getDeviceSettings(*light->uuid, completions.once<Settings, Errors>("a call of a released service"));
  sdk.setDevice(nullptr);
  devices.reset();
  ASSERT_TRUE(completions.await("a call of a released service"));

  // Every completion came once: a marker through the queue after the last.
  hooks().drainQueue();
  completions.expectEachOnce();

  const auto checked =
#ifdef DIZODI_CHECK_LOCKS
      dizodi::detail::libraryCallOutsChecked();
#else
      hooks().calls();
#endif
  std::printf(
      "hook-everything: %llu call-outs checked (%llu through the app's hooks, %zu completions), none with a "
      "lock held\n",
      static_cast<unsigned long long>(checked), static_cast<unsigned long long>(hooks().calls()), completions.size());

  // The process ends while a peer on the home network sends frames.
  dizodi::test::startFramePeer();
}

}  // namespace
