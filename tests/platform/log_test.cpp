// The log: every line carries the library's marker, and the app's handler
// may log, replace or reset itself from inside and still gets one line at a time.
#include "dizodi/platform/log.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/log_capture.h"

namespace {

// Runs `scenario` in a child that an alarm ends after ten seconds, so a
// handler that deadlocks fails the test instead of hanging it; the child
// exits 0 when the scenario returns true.
void expectInChild(const std::function<bool()>& scenario) {
  EXPECT_EXIT(
      {
        alarm(10);
        const bool ok = scenario();
        dizodi::resetLogHandler();
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

using Lines = std::vector<std::string>;

TEST(LogHandlerDeathTest, AHandlerMayChangeTheHandlerOrLogFromInside) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    // Installs the handler under test; lines reach `seen`, each as
    // "<handler>:<line>", and `overlap` turns true when a line arrives while
    // the handler is still busy with another.
    std::function<void(std::shared_ptr<Lines> seen, std::shared_ptr<bool> overlap)> install;
    Lines expected;
  };
  const std::vector<Case> cases = {
      {"replaces itself",
       [](auto seen, auto) {
         dizodi::setLogHandler([seen](std::string_view line) {
           seen->push_back("first:" + std::string(line));
           dizodi::setLogHandler([seen](std::string_view l) { seen->push_back("second:" + std::string(l)); });
         });
       },
       {"first:DIZodi: a", "second:DIZodi: b", "second:DIZodi: c"}},
      {"resets itself",
       [](auto seen, auto) {
         dizodi::setLogHandler([seen](std::string_view line) {
           seen->push_back("only:" + std::string(line));
           dizodi::setLogHandler(nullptr);  // silences the library
         });
       },
       {"only:DIZodi: a"}},
      {"goes back to stderr",
       [](auto seen, auto) {
         dizodi::setLogHandler([seen](std::string_view line) {
           seen->push_back("only:" + std::string(line));
           dizodi::resetLogHandler();
         });
       },
       {"only:DIZodi: a"}},
      {"logs",
       [](auto seen, auto overlap) {
         auto busy = std::make_shared<bool>(false);
         dizodi::setLogHandler([seen, overlap, busy](std::string_view line) {
           if (*busy) *overlap = true;
           *busy = true;
           seen->push_back("h:" + std::string(line));
           if (line.find("echo ") == std::string_view::npos)
             dizodi::logLine("DIZodi: echo " + std::string(line.substr(8)));
           *busy = false;
         });
       },
       {"h:DIZodi: a", "h:DIZodi: echo a", "h:DIZodi: b", "h:DIZodi: echo b", "h:DIZodi: c", "h:DIZodi: echo c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectInChild([&c] {
      auto seen = std::make_shared<Lines>();
      auto overlap = std::make_shared<bool>(false);
      c.install(seen, overlap);
      for (const char* line : {"DIZodi: a", "DIZodi: b", "DIZodi: c"}) dizodi::logLine(line);
      if (*seen != c.expected || *overlap) {
        for (const auto& l : *seen) std::fprintf(stderr, "seen: %s\n", l.c_str());
        return false;
      }
      return true;
    });
  }
}

TEST(LogLine, EveryLineCarriesTheLibrarysMarker) {
  struct Case {
    const char* written;
    const char* logged;
  };
  const Case cases[] = {
      {"DIZodi: didConnectAck", "DIZodi: didConnectAck"},
      {"DIZodi mesh: element info", "DIZodi mesh: element info"},
      {"Bluetooth: adapter poweredOn", "DIZodi: Bluetooth: adapter poweredOn"},
      {"DIZ", "DIZodi: DIZ"},
      {"", "DIZodi: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    dizodi::test::LogCapture log;
    dizodi::logLine(c.written);
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.logged});
  }
}

// Lines from other threads wait while a handler that logs from inside is
// busy: the handler never runs twice at once.
TEST(LogHandlerDeathTest, LinesFromOtherThreadsWaitForAHandlerThatLogs) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  expectInChild([] {
    std::atomic<int> inside = 0;  // handlers running now
    std::atomic<bool> overlapped = false;
    std::atomic<std::size_t> count = 0;
    dizodi::setLogHandler([&](std::string_view line) {
      if (++inside > 1) overlapped = true;
      ++count;
      if (line == "DIZodi: from a thread") dizodi::logLine("DIZodi: inner");
      --inside;
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([] {
        for (int i = 0; i < 200; ++i) dizodi::logLine("DIZodi: from a thread");
      });
    }
    for (auto& t : threads) t.join();
    dizodi::resetLogHandler();
    return !overlapped && count == 4 * 200 * 2;
  });
}

}  // namespace
