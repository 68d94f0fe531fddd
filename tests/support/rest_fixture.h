#pragma once
// A fixture for tests that talk to the cloud through the REST client: a
// manual library queue, an in-memory key-value store, the loopback cloud as
// every host (a second one as the staging hosts), and a facade of the test's
// own (its cache, REST client, hub link and services) without credentials,
// token or authentication service, whose cache holds partner information with
// the endpoint "<cloud>/partner/".
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/core/error.h"
#include "dizodi/platform/key_value_store.h"

#include "support/cloud_settled.h"
#include "support/liveness.h"
#include "support/log_capture.h"
#include "support/loopback_cloud.h"
#include "support/manual_scheduler.h"
#include "support/test_facade.h"

namespace dizodi::test {

// What a completion received, and how often it was called (a completion
// that runs after the outcome is gone does nothing).
template <class T>
struct Outcome {
  std::optional<T> value;
  std::optional<KVXError> error;
  int calls = 0;
  Liveness alive;

  dizodi::Completion<T> completion() {
    return [this, token = alive.token()](std::optional<T> v, std::optional<KVXError> e) {
      if (token.expired()) return;
      value = std::move(v);
      error = std::move(e);
      ++calls;
    };
  }
  std::string message() const { return error ? error->description() : std::string("(no error)"); }
};

struct ErrorOutcome {
  std::optional<KVXError> error;
  int calls = 0;
  Liveness alive;

  dizodi::ErrorCompletion completion() {
    return [this, token = alive.token()](std::optional<KVXError> e) {
      if (token.expired()) return;
      error = std::move(e);
      ++calls;
    };
  }
  std::string message() const { return error ? error->description() : std::string("(no error)"); }
};

class RestTest : public ::testing::Test {
 protected:
  RestTest();
  ~RestTest() override;

  // The partner endpoint's base URL ("<cloud>/partner/").
  std::string partnerBase() const { return cloud.baseURL() + "/partner/"; }
  // Pumps the library queue until `done` holds (real-time limit: 10 s).
  bool runUntil(const std::function<bool()>& done) { return queue->runUntil(done); }
  template <class T>
  bool runUntilCalled(const Outcome<T>& o) {
    return runUntil([&] { return o.calls > 0; });
  }
  bool runUntilCalled(const ErrorOutcome& o) {
    return runUntil([&] { return o.calls > 0; });
  }

  // One answer to a call that returns a record: the route the call meets, the
  // body the cloud gives, the uuid of the record the call must complete with
  // (none: "We could not decode the response.") and what `cached` then lists.
  template <class T>
  struct AnswerCase {
    const char* name;
    const std::function<void(dizodi::Completion<T>)>& call;
    const char* method;
    const char* path;
    std::string body;
    std::optional<std::string> uuid;
    std::vector<std::string> after;
  };
  // Runs the cases in order; each completion runs once, with what its case says.
  template <class T>
  void expectAnswers(const std::vector<AnswerCase<T>>& cases,
                     const std::function<std::optional<std::string>(const T&)>& uuidOf,
                     const std::function<std::vector<std::string>()>& cached) {
    std::vector<std::unique_ptr<Outcome<T>>> outcomes;
    for (const auto& c : cases) {
      cloud.reply(c.method, c.path, Reply{200, c.body});
      auto& out = *outcomes.emplace_back(std::make_unique<Outcome<T>>());
      c.call(out.completion());
      ASSERT_TRUE(runUntilCalled(out)) << c.name;
      if (c.uuid) {
        EXPECT_FALSE(out.error) << c.name << ": " << out.message();
        ASSERT_TRUE(out.value) << c.name;
        EXPECT_EQ(uuidOf(*out.value), c.uuid) << c.name;
      } else {
        EXPECT_FALSE(out.value) << c.name;
        EXPECT_EQ(out.message(), "We could not decode the response.") << c.name;
      }
      EXPECT_EQ(cached(), c.after) << c.name;
    }
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(outcomes[i]->calls, 1) << cases[i].name;
  }

  // Lets every request sent so far reach `to` (see support/cloud_settled.h),
  // so a check that nothing was sent there can look.
  void cloudSettled(const LoopbackCloud& to) { ASSERT_TRUE(dizodi::test::cloudSettled(*queue, to)); }
  void cloudSettled() { cloudSettled(cloud); }

  // The facade's objects.
  KVXDataManager& cache() const { return facade.cache(); }
  KVXRouter& router() const { return facade.router(); }
  KVXApiClient& client() const { return facade.apiClient(); }

  ScopedManualQueue queue;
  LoopbackCloud cloud;    // production hosts and the partner endpoint
  LoopbackCloud staging;  // staging hosts
  std::shared_ptr<platform::MemoryKeyValueStore> store = std::make_shared<platform::MemoryKeyValueStore>();
  TestFacade facade;
};

}  // namespace dizodi::test
