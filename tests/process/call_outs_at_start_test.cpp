// What an app's code meets at the start of a process: a log handler that
// reads the facade or the installation id while the library's first steps
// log (a data folder others can write, a store that fails its writes), and
// the app's own store and library queue while the process's facade is made.
// Each case runs in a child of its own, where the facade is not made yet; a
// child that hangs is stopped by its alarm and fails.
#include <cstdlib>
#include <gtest/gtest.h>
#include <mutex>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "dizodi/platform/installation_id.h"
#include "dizodi/platform/key_value_store.h"
#include "dizodi/platform/log.h"
#include "dizodi/dizodi.h"

#include "support/calling_back_hooks.h"
#include "support/self_child.h"
#include "support/temp_dir.h"

namespace {

constexpr const char* kCaseVariable = "DIZODI_CALL_OUTS_AT_START";
// Far past what a case takes on a loaded machine; a case that deadlocks ends here.
constexpr unsigned kHangSeconds = 90;

namespace fs = std::filesystem;
using dizodi::test::TempDir;

// The lines the handler heard, for the child's checks.
std::mutex heardMutex;
std::vector<std::string> heard;

void hear(std::string_view line) {
  std::lock_guard lock(heardMutex);
  heard.emplace_back(line);
}

std::size_t heardWith(std::string_view text) {
  std::lock_guard lock(heardMutex);
  std::size_t n = 0;
  for (const auto& line : heard) n += line.find(text) != std::string::npos;
  return n;
}

// The default data folder is one others can write: the store is refused at
// its first use, and the library says so.
void refuseTheDataFolder(const TempDir& dir) {
  ASSERT_EQ(::mkdir((dir.path() / "dizodi").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((dir.path() / "dizodi").c_str(), 0777), 0);
  ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);  // before the library's threads read it
}

// A store of the library's whose every write fails (a trigger another
// connection put in refuses them), and which keeps no id.
void installAStoreThatFailsItsWrites(const TempDir& dir) {
  const auto path = dir.path() / "store.sqlite";
  auto store = dizodi::platform::SqliteKeyValueStore::open(path);
  ASSERT_TRUE(store);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "CREATE TRIGGER refuse BEFORE INSERT ON kv BEGIN SELECT RAISE(ABORT, 'full'); END;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(other);
  dizodi::platform::setKeyValueStore(store);
}

void readTheFacade() {
  if (auto auth = DIZodi::shared().auth()) (void)auth->isAuthenticated();
}

void runCase(const std::string& which) {
  ::alarm(kHangSeconds);
  TempDir dir;
  if (which == "the facade from the handler, the data folder refused") {
    refuseTheDataFolder(dir);
    dizodi::setLogHandler([](std::string_view line) {
      hear(line);
      readTheFacade();
    });
    (void)DIZodi::shared();
    // The store is refused at its first use at the latest, and the handler hears it.
    EXPECT_TRUE(clientDeviceUUID());
    EXPECT_EQ(heardWith("keeping values in memory for this run"), 1u);
    return;
  }
  dizodi::setLogHandler([](std::string_view line) {
    hear(line);
    (void)clientDeviceUUID();
  });
  if (which == "the id from the handler, the data folder refused") {
    refuseTheDataFolder(dir);
    const auto id = clientDeviceUUID();
    ASSERT_TRUE(id);
    EXPECT_EQ(clientDeviceUUID(), id);
    EXPECT_EQ(heardWith("keeping values in memory for this run"), 1u);
    return;
  }
  if (which == "the id from the handler, the store's writes failing") {
    installAStoreThatFailsItsWrites(dir);
    EXPECT_EQ(clientDeviceUUID(), std::nullopt);
    EXPECT_GE(heardWith("key-value store write failed for key PREF_DEVICE_UUID_KEY"), 1u);
    return;
  }
  if (which == "the app's own store and queue while the facade is made") {
    // Kept to the end of the process: the library's threads call the hooks.
    static auto* hooks = new dizodi::test::CallingBackHooks();
    // Each call reaches for the facade: one made while the facade is being
    // made would wait for it for ever.
    hooks->onCall = [](const char*) { readTheFacade(); };
    hooks->install();
    dizodi::setLogHandler([](std::string_view line) {
      hear(line);
      hooks->called("the log handler");
    });
    (void)DIZodi::shared();
    // The facade at work calls them, from the library queue too.
    EXPECT_TRUE(clientDeviceUUID());
    hooks->drainQueue();
    EXPECT_GT(hooks->calls(), 0u);
    return;
  }
  FAIL() << "no case " << which;
}

TEST(CallOutsAtStart, NoCallOutWaitsForTheFacadeOrTheIdBeingMade) {
  if (const char* which = std::getenv(kCaseVariable)) return runCase(which);
  for (const char* which :
       {"the facade from the handler, the data folder refused", "the id from the handler, the data folder refused",
        "the id from the handler, the store's writes failing",
        "the app's own store and queue while the facade is made"}) {
    SCOPED_TRACE(which);
    const int status = dizodi::test::runSelfInChild("CallOutsAtStart.NoCallOutWaitsForTheFacadeOrTheIdBeingMade",
                                                    std::string(kCaseVariable) + "=" + which);
    ASSERT_NE(status, -1);
    EXPECT_FALSE(WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) << "the child hung for " << kHangSeconds << " s";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's report is above";
  }
}

}  // namespace
