// A tour of the library against a local sandbox (loopback cloud, mosquitto
// broker, simulated hub): configure, sign in, load the home, list its rooms
// and devices, switch a light and read its state report, sign out. Needs no account, no root and no network beyond
// loopback; everything it starts stops at exit, also on an error or Ctrl-C.
//
// Exit status: 0 when every step worked; otherwise 1, after a line naming
// the step that failed.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "dizodi/dizodi.h"

#include "sandbox/sandbox.h"

namespace {

std::atomic<bool> interrupted{false};

void onSignal(int) { interrupted = true; }

// Waits for a completion delivered on the library's queue.
class Waiter {
 public:
  void done(std::optional<KVXError> error = std::nullopt) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
    finished_ = true;
    cv_.notify_all();
  }
  // Nothing when the step completed without an error; else why it did not.
  // An interrupt ends the wait unless `evenIfInterrupted`.
  std::optional<std::string> wait(std::chrono::seconds limit = std::chrono::seconds(30),
                                  bool evenIfInterrupted = false) {
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!finished_) {
      if (interrupted && !evenIfInterrupted) return std::string("interrupted");
      if (cv_.wait_for(lock, std::chrono::milliseconds(100)) == std::cv_status::timeout &&
          std::chrono::steady_clock::now() > deadline) {
        return std::string("no answer in time");
      }
    }
    if (error_) return error_->description();
    return std::nullopt;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool finished_ = false;
  std::optional<KVXError> error_;
};

int fail(const char* step, const std::string& why) {
  std::printf("Step failed: %s (%s)\n", step, why.c_str());
  return 1;
}

// A private folder for the library's store, removed at exit.
struct TempFolder {
  std::filesystem::path path;
  TempFolder() {
    std::error_code ec;
    std::string pattern = (std::filesystem::temp_directory_path(ec) / "dizodi-tour-XXXXXX").string();
    if (!ec && ::mkdtemp(pattern.data())) path = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

// After a failed step: forgets the user and ends the library's sessions.
void signOutQuietly() {
  auto auth = DIZodi::shared().auth();
  if (!auth) return;
  Waiter signedOut;
  auth->signOut([&](KVXAuthResponse, std::optional<KVXError> error) { signedOut.done(std::move(error)); });
  (void)signedOut.wait(std::chrono::seconds(5), true);
}

int tour(dizodi::sandbox::Sandbox& sandbox, const std::filesystem::path& store) {
  auto& sdk = DIZodi::shared();
  if (!dizodi::platform::setKeyValueStorePath(store / "store.sqlite")) return fail("open the store", "cannot open");
  // Once per launch, before any request: the hosts, the environment, the
  // sign-in method, then the app credentials.
  // Every host at the sandbox's cloud, and the listener for hubs on the home
  // network on any free loopback port (Sandbox::hostSettings).
  KVXApiClient::shared().setHostSettings(sandbox.hostSettings());
  sdk.setTargetEnviroment(KVXNetworkEnvironment::production);
  sdk.setCustomAuthenticate(KVXAuthMethod::withKivoAuthenticate{}, nullptr);

  Waiter configured;
  sdk.config(sandbox.account().appKey, sandbox.account().appSecret,
             [&](bool, std::optional<KVXError> error) { configured.done(std::move(error)); });
  if (auto why = configured.wait()) return fail("configure", *why);
  std::printf("Configured the library against the sandbox cloud\n");

  Waiter signedIn;
  sdk.auth()->signIn(
      KVXAuthMethod::withKivoAuthenticate{.email = sandbox.account().email, .password = sandbox.account().password},
      [&](KVXAuthResponse, std::optional<KVXError> error) { signedIn.done(std::move(error)); });
  if (auto why = signedIn.wait()) return fail("sign in", *why);
  std::printf("Signed in as %s\n", sandbox.account().email.c_str());

  const auto homes = KVXDataManager::shared().locationList();
  if (homes.size() == 0) return fail("load the home", "no home");
  const auto& home = homes[0];
  const auto rooms = home->groups();
  const auto devices = home->allDevicesInLocation();
  std::printf("Home \"%s\": %zu rooms, %zu devices\n", home->label.value_or("").c_str(), rooms.size(), devices.size());
  for (const auto& room : rooms) std::printf("  Room \"%s\"\n", room->label.value_or("").c_str());
  for (const auto& device : devices) std::printf("  Device \"%s\"\n", device.label.value_or("").c_str());

  // The library connected to the broker when the sign-in brought its hosts.
  // Switch the light through its hub and wait for the hub's state report.
  std::optional<KVXDevice> light;
  for (const auto& device : devices) {
    if (device.label == "Ceiling light") light = device;
  }
  if (!light || !light->uuid) return fail("find the light", "no device \"Ceiling light\"");
  Waiter reported;
  std::mutex reportMutex;
  std::optional<std::string> reportLine;
  auto observer = std::make_shared<int>(0);
  sdk.device()->subscribeStateChangeOfDeviceWith(
      *light->uuid, observer, [&](std::optional<KVXDeviceState> state, std::optional<KVXError>) {
        if (!state || state->stateValues.empty() || state->stateValues[0].commandValues.empty()) return;
        auto onOff = std::dynamic_pointer_cast<KVXValueOnOff>(state->stateValues[0].commandValues[0]);
        if (!onOff) return;
        {
          std::lock_guard lock(reportMutex);
          if (reportLine) return;
          reportLine = *light->label + (onOff->on ? " is on" : " is off");
        }
        reported.done();
      });
  std::printf("Switching \"%s\" on\n", light->label->c_str());
  sdk.device()->sendControlDeviceMessageWith(*light->uuid, KVXValueOnOff::make(1), {1});
  if (auto why = reported.wait()) return fail("receive the state report", *why);
  sdk.device()->unSubscribeDeviceStateChangeOf(observer);
  {
    std::lock_guard lock(reportMutex);
    std::printf("State report: %s\n", reportLine->c_str());
  }

  Waiter signedOut;
  sdk.auth()->signOut([&](KVXAuthResponse, std::optional<KVXError> error) { signedOut.done(std::move(error)); });
  if (auto why = signedOut.wait()) return fail("sign out", *why);
  std::printf("Signed out; cached homes: %zu\n", KVXDataManager::shared().locationList().size());
  return 0;
}

// The library's log lines, with a word where one reads like a failure of
// the tour.
void logLine(std::string_view line) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  if (line.find("service discovery is not available") != std::string_view::npos) {
    std::fprintf(stderr, "  (commands to hubs go over the broker here: the tour needs no mDNS daemon)\n");
  }
}

}  // namespace

int main() {
  dizodi::setLogHandler(logLine);
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  TempFolder store;
  if (store.path.empty()) return fail("make a temporary folder", "mkdtemp failed");
  int status = 0;
  {
    dizodi::sandbox::Sandbox sandbox;
    status = interrupted       ? fail("start the sandbox", "interrupted")
             : sandbox.ready() ? tour(sandbox, store.path)
                               : fail("start the sandbox", sandbox.failure());
    // The library's connections end before the stand-ins go: signing out
    // also closes its MQTT session.
    if (status != 0) signOutQuietly();
  }
  // The broker has been stopped and waited for.
  std::printf("Sandbox stopped\n");
  return status;
}
