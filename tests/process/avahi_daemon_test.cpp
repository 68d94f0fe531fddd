// The default DNS-SD browser against a real avahi daemon: one of the test's
// own, in namespaces of its own (avahi_daemon.sh, as root), reached through
// its bus's socket. A program of its own: the D-Bus library reads the system
// bus's address once a process, so it is set here before the first browse.
#include <atomic>
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <mutex>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "dizodi/platform/dnssd/dnssd_browser.h"

#include "support/manual_scheduler.h"
#include "support/tied_child.h"

namespace {

using namespace std::chrono_literals;
using dizodi::platform::DnssdService;
namespace fs = std::filesystem;

constexpr const char* kType = "_loc-1._tcp";

// The folder of this process's bus: made once, before the first browse.
const fs::path& busFolder() {
  static const fs::path folder = [] {
    std::string pattern = (fs::temp_directory_path() / "dizodi-avahi-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return fs::path();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + pattern + "/bus").c_str(), 1);
    return fs::path(pattern);
  }();
  return folder;
}

// The daemon in its namespaces, started by the constructor; empty why() when up.
class PrivateAvahiDaemon {
 public:
  PrivateAvahiDaemon() {
    if (::geteuid() != 0) {
      why_ = "needs root for its own network namespace";
      return;
    }
    const std::string log = (busFolder() / "daemon.log").string();
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = dizodi::test::spawnTiedChild({"unshare", "-n", "-m", "-p", "-f", "--kill-child", "--", "bash",
                                         DIZODI_AVAHI_DAEMON_SCRIPT, busFolder().string()},
                                        out);
    ::close(out);
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(log);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.find("ready\n") != std::string::npos) return;
      int status = 0;
      if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        why_ = "it ended: " + text;
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    why_ = "it did not come up";
  }
  ~PrivateAvahiDaemon() {
    if (pid_ <= 0) return;
    // unshare waits out a SIGTERM for its child; killed, it takes the child
    // and with it the namespace's every process.
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  const std::string& why() const { return why_; }

 private:
  pid_t pid_ = -1;
  std::string why_;
};

// Publishes services on the daemon as another program would, over a client of
// its own.
class Publisher {
 public:
  Publisher() : poll_(avahi_threaded_poll_new()) {
    int error = 0;
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), static_cast<AvahiClientFlags>(0), &Publisher::onClient,
                               this, &error);
    if (client_) avahi_threaded_poll_start(poll_);
  }
  ~Publisher() {
    avahi_threaded_poll_stop(poll_);
    if (client_) avahi_client_free(client_);
    avahi_threaded_poll_free(poll_);
  }
  // Publishes `name` on `port`; true once the daemon took it.
  bool publish(const std::string& name, std::uint16_t port) {
    if (!waitFor([this] { return running_.load(); })) return false;
    avahi_threaded_poll_lock(poll_);
    AvahiEntryGroup* group = avahi_entry_group_new(client_, nullptr, nullptr);
    const bool ok =
        group &&
        avahi_entry_group_add_service(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, static_cast<AvahiPublishFlags>(0),
                                      name.c_str(), kType, nullptr, nullptr, port, nullptr) == 0 &&
        avahi_entry_group_commit(group) == 0;
    if (group) groups_.push_back(group);
    avahi_threaded_poll_unlock(poll_);
    return ok;
  }
  // Withdraws every service published so far.
  void withdrawAll() {
    avahi_threaded_poll_lock(poll_);
    for (auto* group : groups_) avahi_entry_group_free(group);
    groups_.clear();
    avahi_threaded_poll_unlock(poll_);
  }

  template <class Done>
  static bool waitFor(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

 private:
  static void onClient(AvahiClient*, AvahiClientState state, void* self) {
    static_cast<Publisher*>(self)->running_ = state == AVAHI_CLIENT_S_RUNNING;
  }

  AvahiThreadedPoll* poll_;
  AvahiClient* client_ = nullptr;
  std::atomic<bool> running_{false};
  std::vector<AvahiEntryGroup*> groups_;
};

// The sets one browse delivered, in order.
struct Deliveries {
  std::vector<std::vector<DnssdService>> sets;
  auto handler() {
    return [this](std::vector<DnssdService> found) { sets.push_back(std::move(found)); };
  }
  bool lastHas(const std::string& name) const {
    if (sets.empty()) return false;
    for (const auto& s : sets.back()) {
      if (s.name == name) return true;
    }
    return false;
  }
};

class AvahiDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(busFolder().empty()); }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(busFolder(), ec);
  }
  dizodi::test::ScopedManualQueue queue;
  std::shared_ptr<dizodi::platform::DnssdBrowser> browser = dizodi::platform::makeAvahiDnssdBrowser();
};

TEST_F(AvahiDaemonTest, SaysWhyWhereNoDaemonAnswers) {
  auto browse = browser->browse(kType, "local.", [](std::vector<DnssdService>) { ADD_FAILURE(); });
  ASSERT_FALSE(browse.ok());
  EXPECT_EQ(browse.error(), "avahi: Daemon not running");
}

TEST_F(AvahiDaemonTest, FindsAServiceResolvedAndSeesItGo) {
  PrivateAvahiDaemon daemon;
  if (!daemon.why().empty()) GTEST_SKIP() << "no avahi daemon of the test's own: " << daemon.why();
  Deliveries seen;
  auto browse = browser->browse(kType, "local.", seen.handler());
  ASSERT_TRUE(browse.ok()) << browse.error();
  Publisher publisher;
  ASSERT_TRUE(publisher.publish("Hub-hub0000000001", 9490));
  ASSERT_TRUE(queue->runUntil([&] { return seen.lastHas("Hub-hub0000000001"); }, 60s));
  // Resolved to the address a connection can reach, once per change.
  EXPECT_EQ(seen.sets.back(), (std::vector<DnssdService>{{"Hub-hub0000000001", kType, "local", "192.0.2.1", 9490}}));
  ASSERT_TRUE(publisher.publish("Hub-hub0000000002", 9491));
  ASSERT_TRUE(queue->runUntil([&] { return seen.lastHas("Hub-hub0000000002"); }, 60s));
  EXPECT_EQ(seen.sets.back().size(), 2u);
  for (std::size_t i = 1; i < seen.sets.size(); ++i) EXPECT_NE(seen.sets[i], seen.sets[i - 1]);

  publisher.withdrawAll();
  ASSERT_TRUE(queue->runUntil([&] { return !seen.sets.empty() && seen.sets.back().empty(); }, 60s));
}

// A scheduler that counts what is posted to it and runs it on the test's queue.
class CountingQueue final : public dizodi::platform::Scheduler {
 public:
  explicit CountingQueue(std::shared_ptr<Scheduler> inner) : inner_(std::move(inner)) {}
  void post(Task task) override {
    ++posted;
    inner_->post(std::move(task));
  }
  dizodi::platform::TimerHandle postAfter(Clock::duration delay, Task task) override {
    return inner_->postAfter(delay, std::move(task));
  }
  Clock::time_point now() const override { return inner_->now(); }
  bool isCurrent() const override { return inner_->isCurrent(); }
  std::atomic<int> posted{0};

 private:
  std::shared_ptr<Scheduler> inner_;
};

TEST_F(AvahiDaemonTest, NothingArrivesAfterTheHandleIsDestroyed) {
  PrivateAvahiDaemon daemon;
  if (!daemon.why().empty()) GTEST_SKIP() << "no avahi daemon of the test's own: " << daemon.why();
  auto counting = std::make_shared<CountingQueue>(queue.get());
  dizodi::platform::setLibraryQueue(counting);
  struct PutBack {
    std::shared_ptr<dizodi::platform::Scheduler> queue;
    ~PutBack() { dizodi::platform::setLibraryQueue(queue); }
  } putBack{queue.get()};

  int ended = 0;
  auto browse = browser->browse(kType, "local.", [&](std::vector<DnssdService>) { ++ended; });
  ASSERT_TRUE(browse.ok()) << browse.error();
  Publisher publisher;
  ASSERT_TRUE(publisher.publish("Hub-hub0000000001", 9490));
  // Its results are on the queue, not yet delivered, when the handle goes.
  ASSERT_TRUE(Publisher::waitFor([&] { return counting->posted.load() > 0; }));
  std::move(browse).value().reset();

  // Another browse then sees the service and one published after: the first
  // would have been told of both by now.
  Deliveries later;
  auto marker = browser->browse(kType, "local.", later.handler());
  ASSERT_TRUE(marker.ok()) << marker.error();
  ASSERT_TRUE(publisher.publish("Hub-hub0000000002", 9491));
  ASSERT_TRUE(
      queue->runUntil([&] { return later.lastHas("Hub-hub0000000002") && later.lastHas("Hub-hub0000000001"); }, 60s));
  EXPECT_EQ(ended, 0);
}

}  // namespace
