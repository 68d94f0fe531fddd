// The default HTTP client used from several threads at once, on both loops.
#include <atomic>
#include <barrier>
#include <gtest/gtest.h>
#include <set>
#include <thread>
#include <vector>

#include "platform/http/curl_test_support.h"

// ThreadSanitizer cannot see the synchronisation inside the test server's
// uninstrumented library (the guards of its function-local statics, such as
// the regular expressions it parses requests with), and would report its
// worker threads reading what another one built.
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libcpp-httplib.so.0.11\n"; }

namespace {

using dizodi::test::Answer;
using dizodi::test::HeldAnswer;
using dizodi::test::Loop;
using dizodi::test::Reply;

using CurlHttpClientConcurrencyTest = dizodi::test::CurlClientTest;

INSTANTIATE_TEST_SUITE_P(Loops, CurlHttpClientConcurrencyTest, ::testing::Values(Loop::ownThread, Loop::libraryQueue),
                         dizodi::test::loopName);

TEST_P(CurlHttpClientConcurrencyTest, RequestsFromManyThreadsEachCompleteOnceOnTheQueue) {
  cloud.reply("GET", "/n", Reply{200, "[2]"});
  constexpr int kThreads = 4;
  constexpr int kEach = 12;
  std::vector<std::vector<Answer>> answers;
  for (int t = 0; t < kThreads; ++t) answers.emplace_back(kEach);  // each Answer a record of its own
  std::atomic<int> finished{0};
  std::vector<std::thread> senders;
  // Each thread sends its requests one after the other, waiting for each
  // answer; the threads send each round's request together, so they meet.
  std::barrier round(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (auto& a : answers[t]) {
        round.arrive_and_wait();
        client->send(get(cloud.baseURL() + "/n"), a.completion());
        if (!a.waitForIt(std::chrono::seconds(10))) {
          round.arrive_and_drop();  // the others go on without this thread
          break;
        }
      }
      ++finished;
      dizodi::platform::libraryQueue()->post([] {});  // wakes a manual queue's pump to look again
    });
  }
  // A manual queue runs only when this thread pumps it.
  if (manualQueue) {
    EXPECT_TRUE((*manualQueue)->runUntil([&] { return finished.load() == kThreads; }));
  }
  for (auto& s : senders) s.join();
  for (auto& perThread : answers) {
    for (auto& a : perThread) {
      EXPECT_EQ(a.calls(), 1);
      EXPECT_TRUE(a.onQueue());
      EXPECT_EQ(a.result()->data, "[2]");
    }
  }
  EXPECT_EQ(cloud.requestCount(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_P(CurlHttpClientConcurrencyTest, ManyRequestsInFlightShareAFewWarmConnections) {
  cloud.reply("GET", "/n", Reply{200, "[3]"});
  constexpr int kInFlight = 64;
  // Two bursts: the second finds the first's connections kept, none closed
  // for want of room in the cache, and no new one opened.
  for (int burst = 0; burst < 2; ++burst) {
    std::vector<Answer> answers(kInFlight);
    for (auto& a : answers) client->send(get(cloud.baseURL() + "/n"), a.completion());
    for (auto& a : answers) {
      ASSERT_TRUE(wait(a));
      EXPECT_EQ(a.calls(), 1);
      ASSERT_TRUE(a.result().ok());
      EXPECT_EQ(a.result()->data, "[3]");
    }
  }
  std::set<int> ports;
  for (const auto& r : cloud.requests()) ports.insert(r.remotePort);
  EXPECT_EQ(cloud.requestCount(), static_cast<std::size_t>(2 * kInFlight));
  EXPECT_LE(ports.size(), 8U) << "requests past the limit per host wait for a warm connection";
}

TEST_P(CurlHttpClientConcurrencyTest, ClientDroppedOnAnotherThreadWhileRequestsRun) {
  HeldAnswer held;
  cloud.handle("GET", "/slow", held.holding());
  cloud.reply("GET", "/fast", Reply{200, "{}"});
  Answer slow;
  std::vector<Answer> fast(5);
  client->send(get(cloud.baseURL() + "/slow"), slow.completion());
  ASSERT_TRUE(held.waitUntilAsked());
  for (auto& a : fast) client->send(get(cloud.baseURL() + "/fast"), a.completion());
  std::thread([&] { client.reset(); }).join();
  held.release();
  ASSERT_TRUE(wait(slow));
  EXPECT_EQ(slow.calls(), 1);
  ASSERT_FALSE(slow.result().ok());
  EXPECT_EQ(slow.result().error().message, "The request was cancelled.");
  // The others either finished or were cancelled; each completed once.
  for (auto& a : fast) {
    ASSERT_TRUE(wait(a));
    EXPECT_EQ(a.calls(), 1);
    if (!a.result().ok()) {
      EXPECT_EQ(a.result().error().message, "The request was cancelled.");
    }
  }
}

}  // namespace
