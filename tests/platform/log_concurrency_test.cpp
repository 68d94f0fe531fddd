// The log from many threads at once: the thread holding the turn delivers
// the others' lines, and the handler, whose state is plain (a race on it is
// what ThreadSanitizer reports), gets each thread's lines in its order, each
// once, one call at a time, while another thread replaces the handler.
#include <atomic>
#include <gtest/gtest.h>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dizodi/platform/internal/log_turns.h"
#include "dizodi/platform/log.h"

namespace {

TEST(LogConcurrency, ManyThreadsLinesArriveInEachThreadsOrderOneAtATime) {
  constexpr int kThreads = 8;
  constexpr int kLines = 20000;  // past several turns' shares
  // What the handlers saw: written by one handler call at a time only.
  struct Seen {
    std::vector<int> next = std::vector<int>(kThreads, 0);
    bool outOfOrder = false;
  };
  auto seen = std::make_shared<Seen>();
  const auto handler = [seen](std::string_view line) {
    const auto space = line.find(' ', 8);
    const auto t = static_cast<std::size_t>(std::stoi(std::string(line.substr(8, space - 8))));
    if (std::stoi(std::string(line.substr(space + 1))) != seen->next[t]++) seen->outOfOrder = true;
  };
  dizodi::setLogHandler(handler);
  std::latch start(kThreads + 1);
  std::atomic<int> done = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kLines; ++i) dizodi::logLine("DIZodi: " + std::to_string(t) + " " + std::to_string(i));
      ++done;
    });
  }
  // Replaces the handler with a copy of itself while the lines go.
  std::thread replacer([&] {
    start.arrive_and_wait();
    while (done < kThreads) dizodi::setLogHandler(handler);
  });
  for (auto& t : threads) t.join();
  replacer.join();
  dizodi::detail::waitForQueuedLogLines();
  dizodi::resetLogHandler();
  EXPECT_FALSE(seen->outOfOrder);
  EXPECT_EQ(seen->next, std::vector<int>(kThreads, kLines));
  EXPECT_EQ(dizodi::detail::linesWaitingToLog(), 0u);
  EXPECT_EQ(dizodi::droppedLogLines(), 0u);
}

}  // namespace
