// The sandbox as an app meets it: the demo account signs in, another password
// is refused as the cloud refuses it, and each fault its command line names
// shows the way an app must handle.
#include "sandbox/sandbox.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/dizodi.h"

#include "support/log_capture.h"

namespace {

using dizodi::sandbox::Faults;
using dizodi::sandbox::Sandbox;

// Expected both when the cloud cannot be reached and when no host is set. The error text cannot
// tell these cases apart, so the test for them reads the log as well.
constexpr const char* kNetwork = "Please check your network connection.";
constexpr const char* kUnauthenticated = "You need to be authenticated first.";

// Flattens the optional to a string, so that success and failure compare with one EXPECT_EQ and a
// mismatch prints the library's message.
std::string text(const std::optional<KVXError>& error) { return error ? error->description() : "(no error)"; }

// Waits for one completion (completions run on the library's thread).
std::optional<KVXError> await(const std::function<void(dizodi::ErrorCompletion)>& call) {
  std::promise<std::optional<KVXError>> done;
  call([&done](std::optional<KVXError> error) { done.set_value(std::move(error)); });
  // The completion may already have run by now. The promise keeps its value, so taking the future
  // after the call loses nothing.
  auto answer = done.get_future();
  // A completion that never comes turns into an ordinary error here, so the test fails with a text
  // instead of hanging.
  if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    return KVXError::custom("no answer in time", KVXErrorCode::unknow);
  }
  return answer.get();
}

class SandboxTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite: the store path, environment and sign-in method belong to
  // process-wide singletons. What differs from test to test, the hosts and keys, is set in
  // configure().
  static void SetUpTestSuite() {
    // mkdtemp overwrites the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/dizodi-sandbox-test-XXXXXX";
    folder() = ::mkdtemp(pattern);
    ASSERT_TRUE(dizodi::platform::setKeyValueStorePath(folder() / "store.sqlite"));
    DIZodi::shared().setTargetEnviroment(KVXNetworkEnvironment::production);
    DIZodi::shared().setCustomAuthenticate(KVXAuthMethod::withKivoAuthenticate{}, nullptr);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(folder()); }
  static std::filesystem::path& folder() {
    static std::filesystem::path path;
    return path;
  }

  // Points the library at `sandbox` and configures it.
  static std::optional<KVXError> configure(const Sandbox& sandbox) {
    // The hosts must be in place before config(), which already sends requests to them.
    KVXApiClient::shared().setHostSettings(sandbox.hostSettings());
    return await([&](dizodi::ErrorCompletion done) {
      DIZodi::shared().config(sandbox.account().appKey, sandbox.account().appSecret,
                              [done](bool, std::optional<KVXError> error) { done(std::move(error)); });
    });
  }
  static std::optional<KVXError> signIn(const Sandbox& sandbox, const std::string& password) {
    const KVXAuthMethod method =
        KVXAuthMethod::withKivoAuthenticate{.email = sandbox.account().email, .password = password};
    return await([&](dizodi::ErrorCompletion done) {
      DIZodi::shared().auth()->signIn(
          method, [done](KVXAuthResponse, std::optional<KVXError> error) { done(std::move(error)); });
    });
  }
  // Signs out so that no session in the shared singleton leaks into the next test. The test's own
  // Sandbox is a local of the test body and is already destroyed here, so the sign-out may well
  // fail; its result is dropped on purpose.
  void TearDown() override {
    (void)await([](dizodi::ErrorCompletion done) {
      DIZodi::shared().auth()->signOut(
          [done](KVXAuthResponse, std::optional<KVXError> error) { done(std::move(error)); });
    });
  }
};

TEST_F(SandboxTest, TheDemoPasswordSignsInAndAnotherIsRefusedAsTheCloudRefusesIt) {
  Sandbox sandbox;
  ASSERT_TRUE(sandbox.ready());
  ASSERT_EQ(text(configure(sandbox)), "(no error)");
  // The near misses are empty, one character short, one trailing space and the wrong case. The
  // sandbox compares the password exactly, so trimming it on the way would let the third one sign
  // in.
  for (const std::string wrong : {"", "sandbox-passwor", "sandbox-password ", "SANDBOX-PASSWORD"}) {
    SCOPED_TRACE(wrong);
    const auto refused = signIn(sandbox, wrong);
    EXPECT_EQ(text(refused), Sandbox::kWrongPassword);
    EXPECT_FALSE(DIZodi::shared().auth()->isAuthenticated());
  }
  EXPECT_EQ(text(signIn(sandbox, sandbox.account().password)), "(no error)");
  // The scripted account has one home. The list is read without further waiting, so the sign-in
  // must have loaded it before completing.
  EXPECT_EQ(KVXDataManager::shared().locationList().size(), 1u);
}

// After a sign-out the sandbox answers the user's requests as the cloud does:
// without a token there is nothing to read, and nothing lands in the cache.
TEST_F(SandboxTest, NobodySignedInReadsNothing) {
  Sandbox sandbox;
  ASSERT_TRUE(sandbox.ready());
  ASSERT_EQ(text(configure(sandbox)), "(no error)");
  ASSERT_EQ(text(signIn(sandbox, sandbox.account().password)), "(no error)");
  ASSERT_EQ(text(await([](dizodi::ErrorCompletion done) {
              DIZodi::shared().auth()->signOut(
                  [done](KVXAuthResponse, std::optional<KVXError> error) { done(std::move(error)); });
            })),
            "(no error)");
  const auto devices = await([](dizodi::ErrorCompletion done) {
    DIZodi::shared().device()->getAllDevices([done](auto, std::optional<KVXError> error) { done(std::move(error)); });
  });
  // This wording is the library's own: the sandbox's HTTP 401 body carries a different message.
  EXPECT_EQ(text(devices), kUnauthenticated);
  const auto homes = await([](dizodi::ErrorCompletion done) {
    DIZodi::shared().user()->getUserLocations([done](auto, std::optional<KVXError> error) { done(std::move(error)); });
  });
  EXPECT_EQ(text(homes), kUnauthenticated);
  EXPECT_TRUE(KVXDataManager::shared().locationList().empty());
  EXPECT_TRUE(KVXDataManager::shared().allDevices().empty());
  EXPECT_FALSE(DIZodi::shared().auth()->isAuthenticated());
}

TEST_F(SandboxTest, ACloudThatIsDownIsToldApartFromAMissingSetting) {
  // ready() still holds with this fault, because the real loopback cloud keeps running. Only
  // cloudURL() changes, to the address of a listener that has already been destroyed.
  Sandbox sandbox(Faults{.cloudDown = true});
  ASSERT_TRUE(sandbox.ready());
  dizodi::test::LogCapture log;
  EXPECT_EQ(text(configure(sandbox)), kNetwork);
  EXPECT_TRUE(log.contains("DIZodi: the getBaseInfo request got no answer: ")) << ::testing::PrintToString(log.lines());
  EXPECT_FALSE(log.contains("is not set"));

  // Without this, the "got no answer" line of the first half would fail the last check below.
  log.clear();
  KVXApiClient::shared().setHostSettings(dizodi::HostSettings{});
  EXPECT_EQ(text(await([](dizodi::ErrorCompletion done) {
              DIZodi::shared().config("key", "secret",
                                      [done](bool, std::optional<KVXError> error) { done(std::move(error)); });
            })),
            kNetwork);
  EXPECT_TRUE(log.contains("DIZodi: the host setting openAPIProduction is not set"));
  EXPECT_FALSE(log.contains("got no answer"));
}

// What a fault did, as the sandbox says it.
struct Said {
  // The sandbox reports from its own threads while the test reads, so both sides lock.
  std::mutex mutex;
  std::vector<std::string> lines;
  Sandbox::Say sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    };
  }
  bool has(const std::string& text) {
    std::lock_guard lock(mutex);
    return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.find(text) != std::string::npos; });
  }
};

TEST_F(SandboxTest, AnExpiredTokenIsRefreshedAndTheHomeLoads) {
  // Declared before the sandbox and therefore destroyed after it: the sink holds a pointer to this
  // object.
  Said said;
  Sandbox sandbox(Faults{.expiredToken = true}, said.sink());
  ASSERT_TRUE(sandbox.ready());
  ASSERT_EQ(text(configure(sandbox)), "(no error)");
  dizodi::test::LogCapture log;
  // The login hands out "sandbox-expired-access", a request carrying it gets HTTP 401, and the
  // refresh token is exchanged for "sandbox-access". The caller sees none of this, only a sign-in
  // that succeeds.
  EXPECT_EQ(text(signIn(sandbox, sandbox.account().password)), "(no error)");
  ASSERT_EQ(KVXDataManager::shared().locationList().size(), 1u);
  EXPECT_EQ(KVXDataManager::shared().locationList()[0]->label, "Sandbox home");
  EXPECT_EQ(DIZodi::shared().accessToken(), "sandbox-access") << "the expired token was exchanged";
  EXPECT_TRUE(said.has("with HTTP 401: its access token has expired"));
  EXPECT_TRUE(said.has("sandbox: refreshed the access token: handed out a fresh one"));
}

TEST_F(SandboxTest, RefusedCommandsEndWithTheCloudsError) {
  Said said;
  Sandbox sandbox(Faults{.refuseCommands = true}, said.sink());
  ASSERT_TRUE(sandbox.ready());
  ASSERT_EQ(text(configure(sandbox)), "(no error)");
  // Signing in works despite the fault, since only a POST under /partner/ is refused and the login
  // is a POST to /api/v1/authen/login.
  ASSERT_EQ(text(signIn(sandbox, sandbox.account().password)), "(no error)");
  const auto renamed = await([](dizodi::ErrorCompletion done) {
    DIZodi::shared().group()->updateGroup("room-1", "Lounge", "",
                                          [done](auto, std::optional<KVXError> error) { done(std::move(error)); });
  });
  EXPECT_EQ(text(renamed), Sandbox::kRefused);
  EXPECT_TRUE(said.has("sandbox: refused the command POST /partner/"));
}

TEST_F(SandboxTest, SlowAnswersComeLate) {
  Sandbox sandbox(Faults{.answerDelay = std::chrono::milliseconds(400)});
  ASSERT_TRUE(sandbox.ready());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(text(configure(sandbox)), "(no error)");
  // Only a lower bound: each answer is held back 400 ms, so two requests in a row would take at
  // least 800 ms and still pass.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
}

}  // namespace
