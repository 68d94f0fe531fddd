// A tour of the library against a local sandbox (loopback cloud, mosquitto
// broker, simulated hub): configure, sign in, load the home, list its rooms
// and devices, sign out. Needs no account, no root and no network beyond
// loopback; everything it starts stops at exit, also on an error or Ctrl-C.
//
// Exit status: 0 when every step worked; otherwise 1, after a line naming
// the step that failed.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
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
  std::optional<std::string> wait(std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!finished_) {
      if (interrupted) return std::string("interrupted");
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
    char pattern[] = "/tmp/dizodi-tour-XXXXXX";
    if (char* made = ::mkdtemp(pattern)) path = made;
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

int tour(dizodi::sandbox::Sandbox& sandbox, const std::filesystem::path& store) {
  auto& sdk = DIZodi::shared();
  if (!dizodi::platform::setKeyValueStorePath(store / "store.sqlite")) return fail("open the store", "cannot open");
  const std::string cloud = sandbox.cloudURL();
  KVXApiClient::shared().setHostSettings(KVXHostSettings{cloud, cloud, cloud, cloud, cloud, cloud});
  KVXApiClient::shared().setEnvironment(KVXNetworkEnvironment::production);

  Waiter configured;
  sdk.config(sandbox.account().appKey, sandbox.account().appSecret,
             [&](bool, std::optional<KVXError> error) { configured.done(std::move(error)); });
  if (auto why = configured.wait()) return fail("configure", *why);
  std::printf("Configured the library against the sandbox cloud\n");

  sdk.setCustomAuthenticate(KVXAuthMethod::withKivoAuthenticate{}, nullptr);
  Waiter signedIn;
  sdk.auth()->signIn(
      KVXAuthMethod::withKivoAuthenticate{sandbox.account().email, std::nullopt, std::nullopt, sandbox.account().password},
      [&](KVXAuthResponse, std::optional<KVXError> error) { signedIn.done(std::move(error)); });
  if (auto why = signedIn.wait()) return fail("sign in", *why);
  std::printf("Signed in as %s\n", sandbox.account().email.c_str());

  const auto homes = KVXDataManager::shared().locationList();
  if (homes.size() == 0) return fail("load the home", "no home");
  const auto& home = homes[0];
  const auto rooms = home->groups();
  const auto devices = home->allDevicesInLocation();
  std::printf("Home \"%s\": %zu rooms, %zu devices\n", home->label.value_or("").c_str(), rooms.size(),
              devices.size());
  for (const auto& room : rooms) std::printf("  Room \"%s\"\n", room->label.value_or("").c_str());
  for (const auto& device : devices) std::printf("  Device \"%s\"\n", device.label.value_or("").c_str());

  Waiter signedOut;
  sdk.auth()->signOut([&](KVXAuthResponse, std::optional<KVXError> error) { signedOut.done(std::move(error)); });
  if (auto why = signedOut.wait()) return fail("sign out", *why);
  std::printf("Signed out; cached homes: %zu\n", KVXDataManager::shared().locationList().size());
  return 0;
}

}  // namespace

int main() {
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  TempFolder store;
  if (store.path.empty()) return fail("make a temporary folder", "mkdtemp failed");
  dizodi::sandbox::Sandbox sandbox;
  if (!sandbox.ready()) return fail("start the sandbox", "the cloud, broker or hub did not come up");
  return tour(sandbox, store.path);
}
