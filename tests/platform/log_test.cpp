// The log: every line carries the library's marker, and the app's handler
// may log, replace or reset itself from inside and still gets one line at a
// time; what it throws or keeps logging about itself never stops the library.
#include "dizodi/platform/log.h"

#include <asio/post.hpp>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <functional>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "dizodi/platform/internal/log_turns.h"
#include "dizodi/platform/queue/internal/asio_scheduler.h"
#include "dizodi/platform/tcp/internal/network_thread.h"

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

// Waits until `n` threads wait for their turn at the handler (the caller
// holds the turn, inside the handler).
void waitForWaiters(std::size_t n) {
  while (dizodi::detail::threadsWaitingToLog() < n) std::this_thread::yield();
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
    std::uint64_t dropped = 0;  // lines dropped by the log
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
      {"replaces itself, then uses what it captured",
       [](auto seen, auto) {
         // Held on the heap, so that a handler let go too early is read after its end.
         const std::string name = "the first handler, with a name longer than any inline string";
         dizodi::setLogHandler([seen, name](std::string_view line) {
           dizodi::setLogHandler([seen](std::string_view l) { seen->push_back("second:" + std::string(l)); });
           seen->push_back(name.substr(0, 17) + ":" + std::string(line));
         });
       },
       {"the first handler:DIZodi: a", "second:DIZodi: b", "second:DIZodi: c"}},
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
      {"logs for every line it gets",
       [](auto seen, auto) {
         dizodi::setLogHandler([seen](std::string_view line) {
           seen->push_back("h:" + std::string(line));
           dizodi::logLine("DIZodi: about " + std::string(line.substr(8)));
           dizodi::logLine("DIZodi: and again");
         });
       },
       {"h:DIZodi: a", "h:DIZodi: about a", "h:DIZodi: and again", "h:DIZodi: b", "h:DIZodi: about b",
        "h:DIZodi: and again", "h:DIZodi: c", "h:DIZodi: about c", "h:DIZodi: and again"},
       12},
      {"throws",
       [](auto seen, auto) {
         dizodi::setLogHandler([seen](std::string_view line) {
           seen->push_back("h:" + std::string(line));
           if (line == "DIZodi: a") throw std::runtime_error("disk full");
           if (line == "DIZodi: b") throw 42;
         });
       },
       {"h:DIZodi: a", "h:DIZodi: b", "h:DIZodi: c"},
       2},
      {"throws for a line it logged itself, after logging",
       [](auto seen, auto) {
         dizodi::setLogHandler([seen](std::string_view line) {
           seen->push_back("h:" + std::string(line));
           dizodi::logLine("DIZodi: failed: " + std::string(line.substr(8)));
           if (line.starts_with("DIZodi: failed")) throw std::runtime_error("disk full");
         });
       },
       {"h:DIZodi: a", "h:DIZodi: failed: a", "h:DIZodi: b", "h:DIZodi: failed: b", "h:DIZodi: c",
        "h:DIZodi: failed: c"},
       6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectInChild([&c] {
      auto seen = std::make_shared<Lines>();
      auto overlap = std::make_shared<bool>(false);
      c.install(seen, overlap);
      for (const char* line : {"DIZodi: a", "DIZodi: b", "DIZodi: c"}) dizodi::logLine(line);
      if (*seen != c.expected || *overlap || dizodi::droppedLogLines() != c.dropped) {
        for (const auto& l : *seen) std::fprintf(stderr, "seen: %s\n", l.c_str());
        std::fprintf(stderr, "dropped: %llu\n", static_cast<unsigned long long>(dizodi::droppedLogLines()));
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
// busy, and take their turns in the order they came: the handler holds its
// first line until the other threads are waiting, then its own thread logs
// again and comes after them. The handler never runs twice at once.
TEST(LogHandlerDeathTest, LinesFromOtherThreadsWaitForAHandlerThatLogsAndGoFirst) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  expectInChild([] {
    constexpr int kOthers = 3;
    std::latch holding(1);        // the handler runs the first line
    std::atomic<int> inside = 0;  // handlers running now
    std::atomic<bool> overlapped = false;
    Lines seen;  // written by one handler at a time
    dizodi::setLogHandler([&](std::string_view line) {
      if (++inside > 1) overlapped = true;
      seen.emplace_back(line.substr(8));
      if (line == "DIZodi: first") {
        holding.count_down();
        waitForWaiters(kOthers);
      }
      if (!line.starts_with("DIZodi: inner")) dizodi::logLine("DIZodi: inner " + std::string(line.substr(8)));
      --inside;
    });
    std::vector<std::thread> others;
    for (int t = 0; t < kOthers; ++t) {
      others.emplace_back([&] {
        holding.wait();
        dizodi::logLine("DIZodi: other");
      });
    }
    dizodi::logLine("DIZodi: first");
    dizodi::logLine("DIZodi: last");
    for (auto& t : others) t.join();
    dizodi::resetLogHandler();
    const Lines expected = {"first",       "inner first", "other",       "inner other", "other",
                            "inner other", "other",       "inner other", "last",        "inner last"};
    for (const auto& l : seen) std::fprintf(stderr, "seen: %s\n", l.c_str());
    return !overlapped && seen == expected;
  });
}

// Threads take their turns in the order they came, whatever order they were
// started in: the handler holds the first line while three threads come one
// by one, in an order other than the one they were made in; each is seen
// waiting before the next comes. A log that woke a thread other than the one
// whose turn it is, or none, would give another order or never end.
TEST(LogHandlerDeathTest, ThreadsTakeTheirTurnsInTheOrderTheyCameNotTheOrderTheyWereMade) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  expectInChild([] {
    constexpr int kOthers = 3;
    const int comeInOrder[kOthers] = {2, 0, 1};  // thread 2 comes first, then 0, then 1
    std::latch holding(1);
    std::vector<std::unique_ptr<std::latch>> go;
    for (int t = 0; t < kOthers; ++t) go.push_back(std::make_unique<std::latch>(1));
    Lines seen;
    dizodi::setLogHandler([&](std::string_view line) {
      seen.emplace_back(line.substr(8));
      if (line != "DIZodi: first") return;
      holding.count_down();
      for (int n = 0; n < kOthers; ++n) {
        go[static_cast<std::size_t>(comeInOrder[n])]->count_down();
        waitForWaiters(static_cast<std::size_t>(n) + 1);
      }
    });
    std::vector<std::thread> others;
    for (int t = 0; t < kOthers; ++t) {
      others.emplace_back([&, t] {
        go[static_cast<std::size_t>(t)]->wait();
        dizodi::logLine("DIZodi: thread " + std::to_string(t));
      });
    }
    dizodi::logLine("DIZodi: first");
    for (auto& t : others) t.join();
    dizodi::logLine("DIZodi: last");
    dizodi::resetLogHandler();
    for (const auto& l : seen) std::fprintf(stderr, "seen: %s\n", l.c_str());
    return seen == Lines{"first", "thread 2", "thread 0", "thread 1", "last"} &&
           dizodi::detail::threadsWaitingToLog() == 0;
  });
}

// The log's rules met in one process and out of their usual order: a line
// dropped for a handler feeding itself, then one for a handler that throws,
// each said once; a handler replaced from outside, and one replaced from
// inside, whose captures log as they are destroyed: their lines go to the
// handler current then, and nothing waits for itself.
TEST(LogHandlerDeathTest, TheLogsRulesHoldTogether) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto eachSaidOnce = [](const std::string& err) {
    for (const char* said : {"DIZodi: the log handler logged while handling a line of its own; the line was dropped",
                             "DIZodi: the log handler threw; the line was dropped"}) {
      const auto first = err.find(said);
      if (first == std::string::npos || err.find(said, first + 1) != std::string::npos) return false;
    }
    return err.find("logged while handling") < err.find("threw;");
  };
  const auto rulesTogether = [] {
    alarm(10);
    // Logs its name when the handler holding it is destroyed.
    struct SaysGoodbye {
      explicit SaysGoodbye(std::string n) : name(std::move(n)) {}
      ~SaysGoodbye() { dizodi::logLine("DIZodi: goodbye from " + name); }
      std::string name;
    };
    auto seen = std::make_shared<Lines>();
    dizodi::setLogHandler([](std::string_view line) { dizodi::logLine(std::string(line) + " feeds"); });
    dizodi::logLine("DIZodi: a");
    dizodi::logLine("DIZodi: b");
    dizodi::setLogHandler([](std::string_view) { throw std::runtime_error("disk full"); });
    dizodi::logLine("DIZodi: c");
    dizodi::logLine("DIZodi: d");
    const bool droppedRight = dizodi::droppedLogLines() == 4;
    auto outside = std::make_shared<SaysGoodbye>("outside");
    dizodi::setLogHandler([seen, outside](std::string_view line) { seen->emplace_back(line.substr(8)); });
    outside.reset();
    // Replaced from outside: its capture's line goes to the new handler.
    dizodi::setLogHandler([seen, inside = std::make_shared<SaysGoodbye>("inside")](std::string_view line) {
      seen->emplace_back(line.substr(8));
      if (line != "DIZodi: e") return;
      // Replaced from inside: let go once it returns; its line comes after.
      dizodi::setLogHandler([seen](std::string_view l) { seen->emplace_back("next " + std::string(l.substr(8))); });
    });
    dizodi::logLine("DIZodi: e");
    dizodi::logLine("DIZodi: f");
    dizodi::resetLogHandler();
    for (const auto& l : *seen) std::fprintf(stderr, "seen: %s\n", l.c_str());
    const Lines expected = {"goodbye from outside", "e", "next goodbye from inside", "next f"};
    _exit(droppedRight && *seen == expected && dizodi::droppedLogLines() == 4 ? 0 : 1);
  };
  EXPECT_EXIT(rulesTogether(), ::testing::ExitedWithCode(0),
              ::testing::Matcher<const std::string&>(::testing::Truly(eachSaidOnce)));
}

// What a handler throws, or logs about its own lines, is said once on
// stderr however often it happens, and every such line is counted.
TEST(LogHandlerDeathTest, ADroppedLineIsSaidOnceOnStderr) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    dizodi::LogHandler handler;
    const char* said;
  };
  const Case cases[] = {
      {"throws", [](std::string_view) { throw std::runtime_error("disk full"); },
       "DIZodi: the log handler threw; the line was dropped"},
      {"feeds itself", [](std::string_view line) { dizodi::logLine(std::string(line) + "!"); },
       "DIZodi: the log handler logged while handling a line of its own; the line was dropped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string said = c.said;
    const auto once = [said](const std::string& err) {
      const auto first = err.find(said);
      return first != std::string::npos && err.find(said, first + 1) == std::string::npos;
    };
    EXPECT_EXIT(
        {
          alarm(10);
          dizodi::setLogHandler(c.handler);
          for (int i = 0; i < 3; ++i) dizodi::logLine("DIZodi: a line");
          dizodi::resetLogHandler();
          _exit(dizodi::droppedLogLines() == 3 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), ::testing::Matcher<const std::string&>(::testing::Truly(once)));
  }
}

// A handler that throws on every line stops none of the library's threads:
// a task there that logs goes on past the line, and the thread runs the next.
TEST(LogHandlerDeathTest, AThrowingHandlerStopsNoThreadOfTheLibrary) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<void(std::function<void()>)> post;
  };
  const Case cases[] = {
      {"the library queue",
       [](std::function<void()> task) {
         static auto* queue = new dizodi::platform::AsioScheduler();  // left to the child's exit
         queue->post(std::move(task));
       }},
      {"the network thread",
       [](std::function<void()> task) { asio::post(dizodi::platform::detail::networkContext(), std::move(task)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectInChild([&c] {
      dizodi::setLogHandler([](std::string_view) { throw std::runtime_error("disk full"); });
      std::promise<void> past, next;
      c.post([&] {
        dizodi::logLine("DIZodi: a line");
        past.set_value();
      });
      c.post([&] { next.set_value(); });
      past.get_future().wait();
      next.get_future().wait();
      return dizodi::droppedLogLines() == 1;
    });
  }
}

}  // namespace
