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

// Waits until `n` lines wait for the handler (the caller holds the turn,
// inside the handler).
void waitForWaiters(std::size_t n) {
  while (dizodi::detail::linesWaitingToLog() < n) std::this_thread::yield();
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
// busy, and go in the order they came: the handler holds its first line
// until the other threads' lines wait, then its own thread logs again and
// comes after them. The handler never runs twice at once.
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

// Lines go in the order they came, whatever order their threads were
// started in: the handler holds the first line while three threads come one
// by one, in an order other than the one they were made in; each line is
// seen waiting before the next comes. A log that delivered the waiting lines
// in another order, or left one behind, would give another order or never
// end.
TEST(LogHandlerDeathTest, LinesGoInTheOrderTheyCameNotTheOrderTheirThreadsWereMade) {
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
           dizodi::detail::linesWaitingToLog() == 0;
  });
}

// The thread holding the turn delivers the lines another thread logged
// meanwhile, by the rules of its own: the handler holds the first line until
// the other thread has logged three lines and got back from each, then does
// with those what the case says.
TEST(LogHandlerDeathTest, TheTurnDeliversOtherThreadsLinesByTheSameRules) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    // Called for each line after it is seen (as the line without "DIZodi: ").
    std::function<void(std::string_view line, Lines& seen)> onLine;
    Lines expected;
    std::uint64_t dropped = 0;
  };
  const std::vector<Case> cases = {
      {"logs",
       [](std::string_view line, Lines&) {
         if (!line.starts_with("inner")) dizodi::logLine("DIZodi: inner " + std::string(line));
       },
       {"first", "inner first", "a", "inner a", "b", "inner b", "c", "inner c"}},
      {"throws at one",
       [](std::string_view line, Lines&) {
         if (line == "b") throw std::runtime_error("disk full");
       },
       {"first", "a", "b", "c"},
       1},
      {"feeds itself",
       [](std::string_view line, Lines&) { dizodi::logLine("DIZodi: " + std::string(line) + "!"); },
       {"first", "first!", "a", "a!", "b", "b!", "c", "c!"},
       4},
      {"replaces itself",
       [](std::string_view line, Lines& seen) {
         if (line != "a") return;
         dizodi::setLogHandler([&seen](std::string_view l) { seen.push_back("second " + std::string(l.substr(8))); });
       },
       {"first", "a", "second b", "second c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectInChild([&c] {
      std::latch holding(1);
      std::atomic<bool> othersBack = false;
      Lines seen;
      dizodi::setLogHandler([&](std::string_view line) {
        seen.emplace_back(line.substr(8));
        if (line == "DIZodi: first") {
          holding.count_down();
          while (!othersBack) std::this_thread::yield();
          if (dizodi::detail::linesWaitingToLog() != 3) return;  // seen as a missing line
        }
        c.onLine(line.substr(8), seen);
      });
      std::thread other([&] {
        holding.wait();
        for (const char* line : {"DIZodi: a", "DIZodi: b", "DIZodi: c"}) dizodi::logLine(line);
        othersBack = true;
      });
      dizodi::logLine("DIZodi: first");
      other.join();
      dizodi::resetLogHandler();
      for (const auto& l : seen) std::fprintf(stderr, "seen: %s\n", l.c_str());
      return seen == c.expected && dizodi::droppedLogLines() == c.dropped;
    });
  }
}

// More lines than may wait at once: each thread's lines reach the handler in
// the order it logged them, each once, one call at a time. The handler holds
// the first line until the queue is full and every thread waits for room;
// they are let in as it empties, and no more ever wait.
TEST(LogHandlerDeathTest, EachThreadsLinesArriveInItsOrderOneAtATime) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  expectInChild([] {
    constexpr int kThreads = 4;
    constexpr int kLines = 3000;  // all together past a turn's share
    std::latch holding(1);
    std::atomic<int> inside = 0;
    bool overlapped = false, outOfOrder = false, overfull = false;
    std::vector<int> next(kThreads, 0);  // written by one handler at a time
    dizodi::setLogHandler([&](std::string_view line) {
      if (++inside > 1) overlapped = true;
      // No more wait than the queue holds and one line of each thread.
      if (dizodi::detail::linesWaitingToLog() > dizodi::detail::kWaitingLogLines + kThreads) overfull = true;
      if (line == "DIZodi: first") {
        holding.count_down();
        waitForWaiters(dizodi::detail::kWaitingLogLines + kThreads);
      } else {
        const auto space = line.find(' ', 8);
        const auto t = static_cast<std::size_t>(std::stoi(std::string(line.substr(8, space - 8))));
        if (std::stoi(std::string(line.substr(space + 1))) != next[t]++) outOfOrder = true;
      }
      --inside;
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        holding.wait();
        for (int i = 0; i < kLines; ++i) dizodi::logLine("DIZodi: " + std::to_string(t) + " " + std::to_string(i));
      });
    }
    dizodi::logLine("DIZodi: first");
    for (auto& t : threads) t.join();
    dizodi::resetLogHandler();
    return !overlapped && !outOfOrder && !overfull && next == std::vector<int>(kThreads, kLines) &&
           dizodi::detail::linesWaitingToLog() == 0 && dizodi::droppedLogLines() == 0;
  });
}

// A thread that holds the turn while another keeps logging gets back: after
// its share of the other's lines it hands the turn to that thread, which
// waits by then. The handler keeps a line waiting behind each it is given on
// the first thread, so the queue never runs empty there.
TEST(LogHandlerDeathTest, AThreadHoldingTheTurnGetsBackWhileAnotherKeepsLogging) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  expectInChild([] {
    const auto first = std::this_thread::get_id();
    std::latch holding(1);
    std::atomic<bool> stop = false;
    std::atomic<std::size_t> onFirst = 0, onOther = 0;
    dizodi::setLogHandler([&](std::string_view line) {
      if (std::this_thread::get_id() != first) {
        ++onOther;
        return;
      }
      ++onFirst;
      if (line == "DIZodi: first") holding.count_down();
      waitForWaiters(1);
    });
    std::thread other([&] {
      holding.wait();
      while (!stop) dizodi::logLine("DIZodi: more");
    });
    dizodi::logLine("DIZodi: first");
    stop = true;
    other.join();
    dizodi::resetLogHandler();
    std::fprintf(stderr, "on the first thread: %zu, on the other: %zu\n", onFirst.load(), onOther.load());
    return onFirst <= 1 + dizodi::detail::kLogLinesPerTurn + dizodi::detail::kWaitingLogLines && onOther > 0;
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
