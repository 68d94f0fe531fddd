// The default HTTP client against loopback servers, on both loops it runs on:
// the Asio library queue itself, and a thread of its own under a manual queue.
#include "dizodi/platform/http/curl_http_client.h"

#include <atomic>
#include <deque>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <set>
#include <vector>

#include "platform/http/curl_test_support.h"
#include "support/digest_camera.h"

namespace {

using dizodi::platform::CurlHttpClient;
using dizodi::platform::CurlHttpClientOptions;
using dizodi::platform::HttpClient;
using dizodi::platform::HttpRequest;
using dizodi::platform::HttpResult;
using dizodi::test::Reply;
using ::testing::HasSubstr;
using ::testing::Not;

using dizodi::platform::HttpDigestCredentials;
using dizodi::test::Answer;
using dizodi::test::DigestCamera;
using dizodi::test::HeldAnswer;
using dizodi::test::Loop;
using dizodi::test::TestServer;

using CurlHttpClientTest = dizodi::test::CurlClientTest;

INSTANTIATE_TEST_SUITE_P(Loops, CurlHttpClientTest, ::testing::Values(Loop::ownThread, Loop::libraryQueue),
                         dizodi::test::loopName);

TEST_P(CurlHttpClientTest, AnswersWithStatusAndBodyOverOneConnection) {
  cloud.reply("GET", "/a", Reply{201, R"({"x":1})"});
  for (int i = 0; i < 3; ++i) {
    auto r = send(get(cloud.baseURL() + "/a"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->statusCode, 201);
    EXPECT_EQ(r->data, R"({"x":1})");
  }
  auto seen = cloud.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].remotePort, seen[2].remotePort) << "the connection is kept alive and reused";
}

TEST_P(CurlHttpClientTest, SendsOnlyWhatTheRequestSays) {
  auto r = send(HttpRequest{"POST", cloud.baseURL() + "/p", {{"x-a", "1"}, {"x-empty", ""}}, std::nullopt});
  ASSERT_TRUE(r.ok());
  auto seen = cloud.lastRequest();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.header("x-a"), "1");
  EXPECT_EQ(seen.header("Content-Length"), "0");
  EXPECT_FALSE(seen.header("Content-Type")) << "no form type added to a POST";
  EXPECT_FALSE(seen.header("Expect"));

  std::string big(100000, 'x');
  (void)send(HttpRequest{"POST", cloud.baseURL() + "/p", {{"Content-Type", "application/json"}}, "\"" + big + "\""});
  seen = cloud.lastRequest();
  EXPECT_EQ(seen.body.size(), big.size() + 2);
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_FALSE(seen.header("Expect"));
}

TEST_P(CurlHttpClientTest, RedirectsAreNotFollowed) {
  cloud.reply("GET", "/moved", Reply{302, "{}", "application/json", {{"Location", cloud.baseURL() + "/target"}}});
  auto r = send(get(cloud.baseURL() + "/moved"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->statusCode, 302);
  EXPECT_EQ(cloud.requestCount(), 1u);
  EXPECT_TRUE(cloud.requestsTo("/target").empty());
}

TEST_P(CurlHttpClientTest, TransportFailuresAndRefusedRequests) {
  std::string closed;
  {
    dizodi::test::LoopbackCloud gone;
    closed = gone.baseURL();
  }
  auto refused = send(HttpRequest{"GET", closed + "/", {}, std::nullopt});
  EXPECT_FALSE(refused.ok());

  // A header with a line break is never sent.
  auto injected = send(HttpRequest{"GET", cloud.baseURL() + "/", {{"x-a", "1\r\nx-b: 2"}}, std::nullopt});
  EXPECT_FALSE(injected.ok());
  EXPECT_EQ(cloud.requestCount(), 0u);

  // Only http and https.
  auto file = send(HttpRequest{"GET", "file:///etc/passwd", {}, std::nullopt});
  EXPECT_FALSE(file.ok());

  // A name that does not resolve (curl's resolver watches a socket of its own).
  auto unresolved = send(get("http://nothing.invalid/"));
  EXPECT_FALSE(unresolved.ok());

  // The client goes on as before.
  auto fine = send(get(cloud.baseURL() + "/"));
  ASSERT_TRUE(fine.ok());
  EXPECT_EQ(fine->statusCode, 404);
}

TEST_P(CurlHttpClientTest, ManyRequestsAtOnceAndChainedFromCompletions) {
  cloud.reply("GET", "/n", Reply{200, "[1]"});
  // Six at once (more would overflow the test server's listen backlog).
  std::vector<std::unique_ptr<Answer>> answers;
  for (int i = 0; i < 6; ++i) {
    answers.push_back(std::make_unique<Answer>());
    client->send(get(cloud.baseURL() + "/n"), answers.back()->completion());
  }
  for (auto& a : answers) {
    ASSERT_TRUE(wait(*a));
    EXPECT_EQ(a->calls(), 1);
    EXPECT_EQ(a->result()->data, "[1]");
  }
  // Ten in a row, each sent from the completion of the one before.
  Answer last;
  std::atomic<int> left{10};
  std::function<void(HttpResult)> next = [&](HttpResult r) {
    EXPECT_TRUE(r.ok());
    if (--left == 0) return last.completion()(std::move(r));
    client->send(get(cloud.baseURL() + "/n"), next);
  };
  client->send(get(cloud.baseURL() + "/n"), next);
  ASSERT_TRUE(wait(last));
  EXPECT_EQ(last.result()->data, "[1]");
  EXPECT_EQ(cloud.requestCount(), 16u);
}

// Requests sent one from another's completion may share the header lines of
// the one before: each still sends exactly its own headers.
TEST_P(CurlHttpClientTest, ChainedRequestsSendEachTheirOwnHeaders) {
  struct Step {
    std::string method;
    dizodi::platform::HttpHeaders headers;
  };
  const std::vector<Step> steps = {
      {"GET", {{"x-a", "1"}}},
      {"GET", {{"x-a", "1"}}},
      {"GET", {{"x-a", "2"}}},
      {"GET", {{"x-a", "2"}, {"x-b", "3"}}},
      {"GET", {}},
      {"POST", {}},
      {"POST", {{"Content-Type", "application/json"}}},
      {"GET", {{"x-a", "2"}}},
  };
  Answer last;
  std::size_t at = 0;
  std::function<void(HttpResult)> next = [&](HttpResult r) {
    EXPECT_TRUE(r.ok());
    if (++at == steps.size()) return last.completion()(std::move(r));
    client->send(HttpRequest{steps[at].method, cloud.baseURL() + "/h", steps[at].headers, std::nullopt}, next);
  };
  client->send(HttpRequest{steps[0].method, cloud.baseURL() + "/h", steps[0].headers, std::nullopt}, next);
  ASSERT_TRUE(wait(last));
  const auto seen = cloud.requests();
  ASSERT_EQ(seen.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].method, steps[i].method);
    for (const char* name : {"x-a", "x-b", "Content-Type"}) {
      std::optional<std::string> given;
      for (const auto& [n, v] : steps[i].headers)
        if (n == name) given = v;
      EXPECT_EQ(seen[i].header(name), given) << name;
    }
  }
}

// Requests past the per-host connection limit wait for a connection of the
// ones open instead of each opening its own.
TEST_P(CurlHttpClientTest, ABurstOfRequestsSharesAFewConnections) {
  constexpr int kRequests = 24;
  HeldAnswer held;
  cloud.handle("GET", "/held", held.holding(Reply{200, "[1]"}));
  std::vector<std::unique_ptr<Answer>> answers;
  for (int i = 0; i < kRequests; ++i) {
    answers.push_back(std::make_unique<Answer>());
    client->send(get(cloud.baseURL() + "/held"), answers.back()->completion());
  }
  ASSERT_TRUE(held.waitUntilAsked());
  held.release();
  for (auto& a : answers) {
    ASSERT_TRUE(wait(*a));
    EXPECT_TRUE(a->result().ok());
  }
  std::set<int> connections;
  for (const auto& r : cloud.requests()) connections.insert(r.remotePort);
  EXPECT_EQ(cloud.requestCount(), static_cast<std::size_t>(kRequests));
  EXPECT_LE(connections.size(), 8u);
}

TEST_P(CurlHttpClientTest, TimesOutWithAnError) {
  HeldAnswer held;
  cloud.handle("GET", "/slow", held.holding());
  HttpRequest request = get(cloud.baseURL() + "/slow");
  request.timeout = std::chrono::milliseconds(300);
  const auto result = send(std::move(request));
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error().message, HasSubstr("timed out"));
  held.release();
}

TEST_P(CurlHttpClientTest, RequestsStillRunningWhenTheClientGoesAreCancelled) {
  HeldAnswer held;
  cloud.handle("GET", "/slow", held.holding());
  Answer answer;
  client->send(get(cloud.baseURL() + "/slow"), answer.completion());
  // Once the server holds the request, drop the client.
  ASSERT_TRUE(held.waitUntilAsked());
  client.reset();
  held.release();
  ASSERT_TRUE(wait(answer));
  EXPECT_EQ(answer.calls(), 1);
  ASSERT_FALSE(answer.result().ok());
  EXPECT_EQ(answer.result().error().message, "The request was cancelled.");
}

TEST_P(CurlHttpClientTest, ClientDroppedInsideACompletionCancelsTheOthers) {
  HeldAnswer held;
  cloud.handle("GET", "/slow", held.holding());
  cloud.reply("GET", "/fast", Reply{200, "{}"});
  Answer slow, fast;
  client->send(get(cloud.baseURL() + "/slow"), slow.completion());
  ASSERT_TRUE(held.waitUntilAsked());
  auto dropAndTell = fast.completion();
  client->send(get(cloud.baseURL() + "/fast"), [&, dropAndTell](HttpResult r) {
    client.reset();
    dropAndTell(std::move(r));
  });
  ASSERT_TRUE(wait(fast));
  ASSERT_TRUE(wait(slow));
  held.release();
  EXPECT_TRUE(fast.result().ok());
  EXPECT_EQ(slow.calls(), 1);
  ASSERT_FALSE(slow.result().ok());
  EXPECT_EQ(slow.result().error().message, "The request was cancelled.");
}

// ---- requests past the connection limits ----

// Holds every request it handles in the server until the test lets some go.
class Gate {
 public:
  dizodi::test::LoopbackCloud::Handler holding(Reply reply) const {
    return [state = state_, reply = std::move(reply)](const dizodi::test::RecordedRequest&) {
      std::unique_lock lock(state->mutex);
      ++state->arrived;
      state->changed.notify_all();
      state->changed.wait(lock, [&] { return state->passes > 0; });
      --state->passes;
      return reply;
    };
  }
  bool waitForArrivals(int n) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, std::chrono::seconds(30), [&] { return state_->arrived >= n; });
  }
  int arrivals() const {
    std::lock_guard lock(state_->mutex);
    return state_->arrived;
  }
  void pass(int n = 1) const {
    std::lock_guard lock(state_->mutex);
    state_->passes += n;
    state_->changed.notify_all();
  }
  ~Gate() { pass(1 << 20); }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
    int passes = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The order completions run in, by the names the test gives them. The record
// outlives the test's body, as a cancelled completion may run after it.
class CompletionOrder {
 public:
  HttpClient::Completion noting(std::string name, const Answer& answer) const {
    return [names = names_, name = std::move(name), tell = answer.completion()](HttpResult r) {
      {
        std::lock_guard lock(names->mutex);
        names->seen.push_back(name);
      }
      tell(std::move(r));
    };
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(names_->mutex);
    return names_->seen;
  }

 private:
  struct Names {
    std::mutex mutex;
    std::vector<std::string> seen;
  };
  std::shared_ptr<Names> names_ = std::make_shared<Names>();
};

HttpRequest getWithin(const std::string& url, std::chrono::milliseconds timeout) {
  HttpRequest request{"GET", url, {}, std::nullopt};
  request.timeout = timeout;
  return request;
}

// A handle kept from one request runs the next with that request's own
// time-out, shorter or longer than the one before. A request on a handle of
// its own, sent just after with a time-out between the two, is the marker:
// the shorter one times out before it, the longer one outlives it.
TEST_P(CurlHttpClientTest, AReusedHandleRunsTheNextRequestWithItsOwnTimeOut) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    const char* before;  // the request that leaves its handle idle: answered or timed out
    milliseconds beforeTimeout;
    milliseconds timeout;
    bool outlivesMarker;
  } cases[] = {
      {"shorter", "/quick", milliseconds(60000), milliseconds(300), false},
      {"longer", "/held", milliseconds(300), milliseconds(60000), true},
  };
  cloud.reply("GET", "/quick", Reply{200, "quick"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate;
    cloud.handle("GET", "/held", gate.holding(Reply{200, "held"}));
    // Handles are taken back last kept first: the next request runs on the
    // one the request before just ran, and the marker on a new one.
    (void)send(getWithin(cloud.baseURL() + c.before, c.beforeTimeout));
    CompletionOrder order;
    Answer next, marker;
    client->send(getWithin(cloud.baseURL() + "/held", c.timeout), order.noting("next", next));
    client->send(getWithin(cloud.baseURL() + "/held", milliseconds(1500)), order.noting("marker", marker));
    ASSERT_TRUE(wait(marker));
    ASSERT_FALSE(marker.result().ok());
    EXPECT_THAT(marker.result().error().message, HasSubstr("timed out"));
    EXPECT_EQ(next.arrived(), !c.outlivesMarker);
    gate.pass(3);
    ASSERT_TRUE(wait(next));
    EXPECT_EQ(order.names(), c.outlivesMarker ? (std::vector<std::string>{"marker", "next"})
                                              : (std::vector<std::string>{"next", "marker"}));
    if (c.outlivesMarker) {
      ASSERT_TRUE(next.result().ok()) << next.result().error().message;
      EXPECT_EQ(next.result()->data, "held");
    } else {
      ASSERT_FALSE(next.result().ok());
      EXPECT_THAT(next.result().error().message, HasSubstr("timed out"));
    }
  }
}

class CurlHttpClientQueueTest : public dizodi::test::CurlClientTest {
 protected:
  // Fills the 8 places of `server`'s host (or `places` of them) with requests
  // held at its gate. The last goes once the others are held; with a time-out
  // of its own it frees its place when that runs out, whether or not it
  // reached the server.
  void fillHost(dizodi::test::LoopbackCloud& server, const Gate& gate,
                std::optional<std::chrono::milliseconds> lastTimeout = std::nullopt, int places = 8) {
    server.handle("GET", "/held", gate.holding(Reply{200, "held"}));
    server.reply("GET", "/quick", Reply{200, "quick"});
    for (int i = 0; i < places; ++i) {
      const bool last = i == places - 1;
      if (last) {
        ASSERT_TRUE(gate.waitForArrivals(i));
      }
      held.push_back(std::make_unique<Answer>());
      client->send(getWithin(server.baseURL() + "/held", last && lastTimeout ? *lastTimeout : std::chrono::seconds(30)),
                   held.back()->completion());
    }
    if (!lastTimeout) {
      ASSERT_TRUE(gate.waitForArrivals(places));
    }
  }

  // Fills the places of `count` more hosts of their own (`servers`), each held
  // at its gate (`gates`, index for index).
  void fillMoreHosts(int count) {
    for (int i = 0; i < count; ++i) {
      servers.push_back(std::make_unique<dizodi::test::LoopbackCloud>());
      fillHost(*servers.back(), gates.emplace_back());
    }
  }

  // Returns once the loop has taken in every request sent before: one sent
  // after them to a host of its own is answered.
  void loopCaughtUp() {
    if (!marker) {
      marker = std::make_unique<dizodi::test::LoopbackCloud>();
      marker->reply("GET", "/marker", Reply{200, "marker"});
    }
    Answer answer;
    client->send(get(marker->baseURL() + "/marker"), answer.completion());
    ASSERT_TRUE(wait(answer));
  }

  // Moves the library queue's clock, the clock of a waiting request's
  // deadline, by `d` once the loop has taken in what was sent (the Asio
  // queue's clock is real time and moves by itself).
  void passOnQueueClock(std::chrono::milliseconds d) {
    if (!manualQueue) return;
    loopCaughtUp();
    (*manualQueue)->advance(d);
  }

  std::vector<std::unique_ptr<Answer>> held;
  std::unique_ptr<dizodi::test::LoopbackCloud> marker;  // a host of its own, made on first use
  // Declared before their gates, which let the servers' held requests go first.
  std::vector<std::unique_ptr<dizodi::test::LoopbackCloud>> servers;
  std::deque<Gate> gates;  // never moved: a Gate that goes lets its requests go
};

INSTANTIATE_TEST_SUITE_P(Loops, CurlHttpClientQueueTest, ::testing::Values(Loop::ownThread, Loop::libraryQueue),
                         dizodi::test::loopName);

// The 8th request to a host and the 32nd in all go out at once; the next wait
// for a place, each host's in the order sent, and a freed place goes to the
// oldest request whose host has room.
TEST_P(CurlHttpClientQueueTest, PastTheLimitsRequestsWaitForAPlaceInTheOrderSent) {
  fillMoreHosts(4);
  gates.emplace_back();  // the fifth host's
  dizodi::test::LoopbackCloud& fifth = cloud;
  fifth.handle("GET", "/held", gates[4].holding(Reply{200, "held"}));
  fifth.reply("GET", "/quick", Reply{200, "quick"});

  CompletionOrder order;
  Answer firstHostFull, first, second;
  client->send(get(servers[0]->baseURL() + "/quick"), order.noting("host full", firstHostFull));
  client->send(get(fifth.baseURL() + "/held"), order.noting("first", first));
  client->send(get(fifth.baseURL() + "/quick"), order.noting("second", second));
  EXPECT_EQ(fifth.requestCount(), 0u) << "a 33rd transfer went out";

  // One place frees: the oldest waiting request whose host has room goes.
  gates[1].pass();
  ASSERT_TRUE(gates[4].waitForArrivals(1));
  // The first holds the 32nd place; another frees one for the second.
  gates[2].pass();
  ASSERT_TRUE(wait(second));
  EXPECT_EQ(second.result()->data, "quick");
  EXPECT_FALSE(firstHostFull.arrived()) << "a request sent earlier went ahead of one whose host was full";
  EXPECT_TRUE(servers[0]->requestsTo("/quick").empty()) << "a 9th transfer to one host went out";

  gates[0].pass();
  ASSERT_TRUE(wait(firstHostFull));
  EXPECT_EQ(firstHostFull.result()->data, "quick");
  for (auto& g : gates) g.pass(8);
  ASSERT_TRUE(wait(first));
  for (auto& a : held) ASSERT_TRUE(wait(*a));
  EXPECT_EQ(order.names(), (std::vector<std::string>{"second", "host full", "first"}));
}

// A place that frees goes to the request that waited for it before the
// completion of the request that held it runs: one sent from that completion
// waits behind it, to a host with room too, when the places in all are taken.
// (A client on a thread of its own posts the completion, which then runs
// after the waiting request started whatever the order.)
TEST_P(CurlHttpClientQueueTest, ARequestSentFromACompletionWaitsBehindTheWaitingOnes) {
  fillMoreHosts(3);
  gates.emplace_back();  // the fourth host's
  // The fourth host's last place is held by a request whose completion sends
  // another to that host.
  servers.push_back(std::make_unique<dizodi::test::LoopbackCloud>());
  dizodi::test::LoopbackCloud& fourth = *servers.back();
  HeldAnswer chain;
  fourth.handle("GET", "/chain", chain.holding(Reply{200, "chain"}));
  fourth.reply("GET", "/quick", Reply{200, "quick"});
  CompletionOrder order;
  Answer chained, waiting;
  auto sendChained = order.noting("sent from a completion", chained);
  client->send(get(fourth.baseURL() + "/chain"), [this, &fourth, sendChained](HttpResult) {
    client->send(get(fourth.baseURL() + "/quick"), sendChained);
  });
  ASSERT_TRUE(chain.waitUntilAsked());
  fillHost(fourth, gates[3], std::nullopt, 7);  // the rest of its places: 32 in all
  client->send(get(cloud.baseURL() + "/quick"), order.noting("waiting", waiting));
  EXPECT_EQ(cloud.requestCount(), 0u) << "a 33rd transfer went out";

  chain.release();
  ASSERT_TRUE(wait(waiting));
  for (auto& g : gates) g.pass(8);
  ASSERT_TRUE(wait(chained));
  EXPECT_EQ(chained.result()->data, "quick");
  // The place the waiting one frees goes to the one sent from the completion,
  // whose answer so comes second (it goes as soon as that place frees, so it
  // may be under way before the waiting one's answer is seen).
  EXPECT_EQ(order.names(), (std::vector<std::string>{"waiting", "sent from a completion"}))
      << "the request sent from the completion went ahead";
  for (auto& a : held) ASSERT_TRUE(wait(*a));
}

TEST_P(CurlHttpClientQueueTest, AWaitingRequestTimesOutUnsent) {
  Gate gate;
  fillHost(cloud, gate);
  Answer late;
  client->send(getWithin(cloud.baseURL() + "/quick", std::chrono::milliseconds(300)), late.completion());
  passOnQueueClock(std::chrono::milliseconds(300));
  ASSERT_TRUE(wait(late));
  const auto result = late.result();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "The request timed out while it waited for a connection.");
  EXPECT_EQ(gate.arrivals(), 8) << "the held requests run on";

  // Once places are free, a later request goes; the one that timed out never did.
  gate.pass(8);
  EXPECT_TRUE(send(get(cloud.baseURL() + "/quick")).ok());
  EXPECT_EQ(cloud.requestsTo("/quick").size(), 1u);
}

// A request that waited for a place has only what is left of its time-out
// once it starts, on the library queue's clock (a manual one here). Its host's
// places stay held while the clock moves: a step short of its time-out it
// still waits, and starts with a millisecond left when a place frees, so it
// times out under way while its server holds the answer; at its time-out it
// leaves unsent, before any place frees.
TEST_P(CurlHttpClientQueueTest, ARequestThatWaitedHasOnlyWhatIsLeftOfItsTimeOut) {
  using std::chrono::milliseconds;
  if (!manualQueue) GTEST_SKIP() << "the Asio queue's clock is real time";
  constexpr milliseconds kTimeout = std::chrono::minutes(10);  // far past any wait of the test
  struct Case {
    const char* name;
    milliseconds waited;
    bool sent;  // started with what was left, or left unsent
  };
  const Case cases[] = {
      {"a step short of its time-out", kTimeout - milliseconds(1), true},
      {"its whole time-out", kTimeout, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate, waitedGate;
    held.clear();
    fillHost(cloud, gate);
    cloud.handle("GET", "/waited", waitedGate.holding(Reply{200, "waited"}));
    Answer waited;
    client->send(getWithin(cloud.baseURL() + "/waited", kTimeout), waited.completion());
    passOnQueueClock(c.waited);
    if (c.sent) {
      loopCaughtUp();  // what the clock's move set off has run
      EXPECT_FALSE(waited.arrived()) << "it timed out before its deadline";
      gate.pass();  // a place frees: it starts with a millisecond left
      ASSERT_TRUE(wait(waited)) << "it started with its whole time-out again";
      ASSERT_FALSE(waited.result().ok());
      EXPECT_THAT(waited.result().error().message, HasSubstr("timed out"));
      EXPECT_THAT(waited.result().error().message, Not(HasSubstr("waited"))) << "it timed out under way";
    } else {
      ASSERT_TRUE(wait(waited));
      EXPECT_EQ(waited.result().error().message, "The request timed out while it waited for a connection.");
      EXPECT_EQ(waitedGate.arrivals(), 0);
    }
    gate.pass(8);
    waitedGate.pass();
    for (auto& a : held) EXPECT_TRUE(wait(*a));
    // Every place is free again: the next request goes at once.
    EXPECT_TRUE(send(get(cloud.baseURL() + "/quick")).ok());
  }
}

// A waiting request's deadline stays in the clock's range whatever its
// time-out: with one below zero it times out unsent, with the longest it goes
// once there is a place.
TEST_P(CurlHttpClientQueueTest, AWaitingRequestTakesATimeOutOfAnyLength) {
  Gate gate;
  fillHost(cloud, gate);
  Answer shortest, longest;
  client->send(getWithin(cloud.baseURL() + "/quick?shortest", std::chrono::milliseconds::min()), shortest.completion());
  passOnQueueClock(std::chrono::milliseconds(0));
  ASSERT_TRUE(wait(shortest));
  ASSERT_FALSE(shortest.result().ok());
  EXPECT_EQ(shortest.result().error().message, "The request timed out while it waited for a connection.");
  client->send(getWithin(cloud.baseURL() + "/quick?longest", std::chrono::milliseconds::max()), longest.completion());
  gate.pass();
  ASSERT_TRUE(wait(longest));
  ASSERT_TRUE(longest.result().ok()) << longest.result().error().message;
  EXPECT_EQ(longest.result()->data, "quick");
  const auto quick = cloud.requestsTo("/quick");
  ASSERT_EQ(quick.size(), 1u);
  EXPECT_EQ(quick[0].target, "/quick?longest");
  gate.pass(8);
  for (auto& a : held) EXPECT_TRUE(wait(*a));
}

// A request whose sender gave it up while it waited leaves the queue unsent:
// the place goes to the next one. Whether it was given up can be asked on the
// library queue alone: a client on a thread of its own sends it.
TEST_P(CurlHttpClientQueueTest, AnAbandonedWaitingRequestIsNotSent) {
  Gate gate;
  fillHost(cloud, gate);
  auto givenUp = std::make_shared<std::atomic<bool>>(false);
  HttpRequest abandoned = get(cloud.baseURL() + "/quick?abandoned");
  abandoned.abandoned = [givenUp] { return givenUp->load(); };
  Answer dropped, next;
  client->send(std::move(abandoned), dropped.completion());
  client->send(get(cloud.baseURL() + "/quick?next"), next.completion());
  givenUp->store(true);
  gate.pass();
  if (GetParam() == Loop::ownThread) gate.pass();
  ASSERT_TRUE(wait(next));
  ASSERT_TRUE(wait(dropped));
  EXPECT_EQ(dropped.calls(), 1);
  EXPECT_TRUE(next.result().ok());
  const auto quick = cloud.requestsTo("/quick");
  if (GetParam() == Loop::ownThread) {
    EXPECT_TRUE(dropped.result().ok());
    EXPECT_EQ(quick.size(), 2u);
  } else {
    ASSERT_FALSE(dropped.result().ok());
    EXPECT_EQ(dropped.result().error().message, "The request was cancelled.");
    ASSERT_EQ(quick.size(), 1u);
    EXPECT_EQ(quick[0].target, "/quick?next");
  }
  gate.pass(8);
}

TEST_P(CurlHttpClientQueueTest, WaitingRequestsAreCancelledWhenTheClientGoes) {
  Gate gate;
  fillHost(cloud, gate);
  Answer waiting;
  client->send(get(cloud.baseURL() + "/quick"), waiting.completion());
  client.reset();
  gate.pass(8);
  ASSERT_TRUE(wait(waiting));
  EXPECT_EQ(waiting.calls(), 1);
  ASSERT_FALSE(waiting.result().ok());
  EXPECT_EQ(waiting.result().error().message, "The request was cancelled.");
  for (auto& a : held) ASSERT_TRUE(wait(*a));
  EXPECT_TRUE(cloud.requestsTo("/quick").empty());
}

// ---- answer size ----

TEST(CurlHttpClientLimit, DefaultsTo16MiB) { EXPECT_EQ(HttpRequest{}.maxResponseBytes, 16777216u); }

TEST_P(CurlHttpClientTest, AnswersPastTheSizeLimitEndWithAnError) {
  // Bodies of `size` bytes (forever when negative), with a length or chunked.
  auto serve = [](std::int64_t size, bool chunked) {
    return [size, chunked](const httplib::Request&, httplib::Response& res) {
      if (!chunked) {
        res.set_content(std::string(static_cast<std::size_t>(size), 'x'), "application/octet-stream");
        return;
      }
      res.set_chunked_content_provider("application/octet-stream", [size](std::size_t offset, httplib::DataSink& sink) {
        static const std::string block(64 * 1024, 'x');
        std::size_t n = block.size();
        if (size >= 0) {
          if (offset >= static_cast<std::size_t>(size)) {
            sink.done();
            return true;
          }
          n = std::min<std::size_t>(n, static_cast<std::size_t>(size) - offset);
        }
        return sink.write(block.data(), n);
      });
    };
  };
  TestServer server;
  server->Get("/length-at-limit", serve(16777216, false));
  server->Get("/length-over", serve(16777217, false));
  server->Get("/chunked-at-limit", serve(1048576, true));
  server->Get("/chunked-over", serve(1048577, true));
  server->Get("/endless", serve(-1, true));
  server->Get("/small", serve(7, false));
  server.start();

  // The default limit with announced lengths (a longer one is refused before
  // any of it is read); a limit of the request's own for bodies without a
  // length, which end only when the collected body passes it. Each body that
  // must be read whole is read once: on a loaded machine 16 MiB take seconds,
  // longer than a request's usual time-out. What ends each request is its
  // size, never the time it took: the time-out and the wait only stop a hang.
  struct Case {
    const char* path;
    std::optional<std::uint64_t> limit;  // the request's own, else the default
    std::uint64_t accepted;              // the body size taken, 0 when refused
    const char* message;
  } cases[] = {
      {"/length-at-limit", std::nullopt, 16777216, nullptr},
      {"/length-over", std::nullopt, 0, "The response is larger than 16777216 bytes."},
      {"/chunked-at-limit", 1048576, 1048576, nullptr},
      {"/chunked-over", 1048576, 0, "The response is larger than 1048576 bytes."},
      {"/endless", 1048576, 0, "The response is larger than 1048576 bytes."},
      {"/small", 6, 0, "The response is larger than 6 bytes."},
  };
  constexpr auto kHang = std::chrono::minutes(10);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    HttpRequest request = get(server.url(c.path));
    if (c.limit) request.maxResponseBytes = *c.limit;
    request.timeout = kHang;
    Answer answer;
    client->send(std::move(request), answer.completion());
    ASSERT_TRUE(wait(answer, kHang + std::chrono::minutes(1)));
    auto r = answer.result();
    if (c.accepted) {
      ASSERT_TRUE(r.ok());
      ASSERT_TRUE(r->data);
      EXPECT_EQ(r->data->size(), c.accepted);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().responseTooLarge);
      EXPECT_EQ(r.error().message, c.message);
    }
    // The client goes on.
    auto after = send(get(server.url("/small")));
    EXPECT_EQ(after->data, "xxxxxxx");
  }
  // The server stops without waiting out a kept connection.
  client.reset();
}

// ---- TLS ----

TEST_P(CurlHttpClientTest, KeepsATlsConnectionForTheNextRequests) {
  dizodi::test::TestPki pki("IP:127.0.0.1");
  TestServer server(pki);
  // The server keeps an idle connection for longer than a loaded machine may
  // take between two requests (the client closes it before the server stops).
  server->set_keep_alive_timeout(30);
  std::mutex mutex;
  std::vector<int> ports;
  server->Get("/t", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    ports.push_back(req.remote_port);
    res.set_content(R"({"tls":true})", "application/json");
  });
  server.start();
  auto tls = std::make_unique<CurlHttpClient>(CurlHttpClientOptions{pki.caPem()});
  for (int i = 0; i < 3; ++i) {
    auto r = send(get(server.url("/t")), tls.get());
    ASSERT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    EXPECT_EQ(r->data, R"({"tls":true})");
  }
  tls.reset();
  std::lock_guard lock(mutex);
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0], ports[2]) << "the TLS connection is kept alive and reused";
}

TEST_P(CurlHttpClientTest, TlsPeersMustBeTrustedAndNameTheHost) {
  struct Case {
    const char* serverNames;
    bool trustTheCa;
    bool accepted;
  } cases[] = {
      {"IP:127.0.0.1", true, true},        // the right name, from the extra CA
      {"DNS:other.example", true, false},  // another host's certificate from the same CA
      {"DNS:localhost", true, false},      // a name, where the URL has the address
      {"IP:127.0.0.1", false, false},      // a CA nobody trusts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.serverNames) + (c.trustTheCa ? " trusted" : " untrusted"));
    dizodi::test::TestPki pki(c.serverNames);
    TestServer server(pki);
    std::atomic<bool> reached{false};
    server->Get("/", [&](const httplib::Request&, httplib::Response& res) {
      reached = true;
      res.set_content("{}", "application/json");
    });
    server.start();
    CurlHttpClientOptions options;
    if (c.trustTheCa) options.extraCaPem = pki.caPem();
    auto tls = std::make_unique<CurlHttpClient>(options);
    auto r = send(get(server.url("/")), tls.get());
    tls.reset();
    if (c.accepted) {
      ASSERT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
      EXPECT_EQ(r->statusCode, 200);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_FALSE(reached.load());
      if (c.trustTheCa) {
        EXPECT_THAT(r.error().message, HasSubstr("host name"));
      }
    }
  }
}

// A handle that ran a request with Digest credentials keeps nothing of it for
// the requests after it: not the credentials (a challenge to the next request
// is its answer) and not the rule of plain http alone (https goes again).
TEST_P(CurlHttpClientTest, AHandleThatRanADigestRequestKeepsNothingOfIt) {
  dizodi::test::TestPki pki("IP:127.0.0.1");
  TestServer server(pki);
  server->Get("/t", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  server.start();
  DigestCamera camera("admin", "pw");
  camera.setAnswer({200, "<ok/>"});
  const std::string address = "http://127.0.0.1:" + std::to_string(camera.port()) + "/info";
  // One client: each request takes the handle the one before ran.
  auto tls = std::make_unique<CurlHttpClient>(CurlHttpClientOptions{pki.caPem()});
  HttpRequest withCredentials = get(address);
  withCredentials.digest = HttpDigestCredentials{"admin", "pw"};
  auto first = send(withCredentials, tls.get());
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(first->statusCode, 200);
  auto plain = send(get(address), tls.get());
  ASSERT_TRUE(plain.ok()) << plain.error().message;
  EXPECT_EQ(plain->statusCode, 401);
  auto secure = send(get(server.url("/t")), tls.get());
  ASSERT_TRUE(secure.ok()) << secure.error().message;
  EXPECT_EQ(secure->statusCode, 200);
  tls.reset();
  EXPECT_EQ(camera.authenticated(), 1u);
  const auto authorizations = camera.authorizations();
  ASSERT_EQ(authorizations.size(), 3u);  // the challenge, the answer, the plain request
  EXPECT_EQ(authorizations.back(), "");
}

// A self-signed certificate for 127.0.0.1 that no trust store knows.
struct SelfSigned {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  SelfSigned() {
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
  }
  ~SelfSigned() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TEST_P(CurlHttpClientTest, UntrustedTlsPeersAreRefused) {
  SelfSigned identity;
  TestServer server(identity.cert, identity.key);
  std::atomic<bool> reached{false};
  server->Get("/", [&](const httplib::Request&, httplib::Response& res) {
    reached = true;
    res.set_content("{}", "application/json");
  });
  server.start();

  auto r = send(get(server.url("/")));
  EXPECT_FALSE(r.ok()) << "a certificate no trust store knows is refused";
  EXPECT_FALSE(reached.load());
}

}  // namespace
