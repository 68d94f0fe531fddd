#pragma once
// Helpers of the HTTP client tests: a completion recorder, an httplib server
// of the test's own (plain or TLS), and a fixture that runs the client on
// either of its loops (support/held_answer.h holds a request in the server).
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <httplib.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "dizodi/platform/http/curl_http_client.h"
#include "dizodi/platform/queue/internal/asio_scheduler.h"

#include "support/held_answer.h"
#include "support/loopback_cloud.h"
#include "support/manual_scheduler.h"
#include "support/mosquitto_broker.h"

namespace dizodi::test {

// What one request's completion received; filled on the library queue. The
// record outlives the Answer, so a completion arriving after a failed wait
// still has somewhere to write.
class Answer {
 public:
  platform::HttpClient::Completion completion() const {
    return [state = state_](platform::HttpResult r) {
      const bool onQueue = platform::libraryQueue()->isCurrent();
      std::lock_guard lock(state->mutex);
      state->result = std::move(r);
      ++state->calls;
      state->onQueue = state->onQueue && onQueue;
      state->changed.notify_all();
    };
  }
  bool arrived() const { return calls() > 0; }
  int calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
  }
  platform::HttpResult result() const {
    std::lock_guard lock(state_->mutex);
    return state_->result.value_or(platform::HttpError{"no answer yet"});
  }
  bool onQueue() const {
    std::lock_guard lock(state_->mutex);
    return state_->onQueue;
  }
  // Waits (real time) for the completion when the library queue runs by itself.
  bool waitForIt(std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [this] { return state_->calls > 0; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<platform::HttpResult> result;
    int calls = 0;
    bool onQueue = true;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// An httplib server of the test's own on 127.0.0.1 (TLS when given a PKI):
// for bodies and certificates the loopback cloud does not serve.
class TestServer {
 public:
  TestServer() : server_(std::make_unique<httplib::Server>()), scheme_("http") {}
  explicit TestServer(const TestPki& pki)
      : server_(std::make_unique<httplib::SSLServer>(pki.serverCertFile().c_str(), pki.serverKeyFile().c_str())),
        scheme_("https") {}
  TestServer(X509* cert, EVP_PKEY* key) : server_(std::make_unique<httplib::SSLServer>(cert, key)), scheme_("https") {}
  ~TestServer() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  httplib::Server* operator->() { return server_.get(); }

  // Starts listening; the URL of `path` on it.
  void start() {
    ASSERT_TRUE(server_->is_valid());
    // A loaded machine may take seconds for a TLS handshake or a request: the
    // tests decide what the client does, never the server's own time limits.
    server_->set_read_timeout(30, 0);
    server_->set_write_timeout(30, 0);
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // listen_after_bind starts at once; wait (with a deadline) until it accepts.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_->is_running()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the test server did not start";
      std::this_thread::yield();
    }
  }
  std::string url(const std::string& path) const { return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  int port_ = 0;
  std::thread thread_;
};

// Where the client under test runs: a thread of its own (under a manual
// library queue) or the Asio library queue itself.
enum class Loop { ownThread, libraryQueue };
inline std::string loopName(const ::testing::TestParamInfo<Loop>& info) {
  return info.param == Loop::ownThread ? "OwnThread" : "LibraryQueue";
}

// Installs the library queue of the loop under test and makes a client on it.
class CurlClientTest : public ::testing::TestWithParam<Loop> {
 protected:
  CurlClientTest() {
    if (GetParam() == Loop::libraryQueue) {
      asioQueue = std::make_shared<platform::AsioScheduler>();
      platform::setLibraryQueue(asioQueue);
    } else {
      manualQueue.emplace();
    }
    client = std::make_unique<platform::CurlHttpClient>();
  }
  ~CurlClientTest() override {
    client.reset();
    if (asioQueue) {
      platform::setLibraryQueue(nullptr);
      asioQueue->shutdown();
    } else {
      (*manualQueue)->runReady();
    }
  }

  // Waits until the completion ran, pumping the manual queue when there is one.
  // The bound is generous: a request ends by its own 30-second time-out first.
  bool wait(const Answer& answer, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    if (manualQueue) return (*manualQueue)->runUntil([&] { return answer.arrived(); }, limit);
    return answer.waitForIt(limit);
  }
  platform::HttpResult send(platform::HttpRequest request, platform::CurlHttpClient* through = nullptr) {
    Answer answer;
    (through ? through : client.get())->send(std::move(request), answer.completion());
    EXPECT_TRUE(wait(answer));
    EXPECT_EQ(answer.calls(), 1);
    EXPECT_TRUE(answer.onQueue()) << "completions run on the library queue";
    return answer.result();
  }
  static platform::HttpRequest get(const std::string& url) {
    return platform::HttpRequest{"GET", url, {}, std::nullopt};
  }

  std::shared_ptr<platform::AsioScheduler> asioQueue;
  std::optional<ScopedManualQueue> manualQueue;
  LoopbackCloud cloud;
  std::unique_ptr<platform::CurlHttpClient> client;
};

}  // namespace dizodi::test
