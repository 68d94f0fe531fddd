// Sign-out from a signed-in user with a live MQTT session on the real broker
// and the tokens in an SQLite store on disk: nothing of the user is left when
// the app hears of it, and a sign-in started from there is not undone.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <string>

#include "dizodi/platform/ble/bluetooth_adapter.h"
#include "dizodi/platform/data_folder.h"
#include "dizodi/platform/installation_id.h"
#include "dizodi/platform/internal/key_value_store_choice.h"
#include "dizodi/platform/mesh/mesh_stack.h"
#include "dizodi/platform/mqtt/mqtt_client.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/mesh/internal/stack/library_mesh_stack.h"
#include "dizodi/mesh/internal/store/network_store.h"
#include "dizodi/mesh/internal/store/sequence_store.h"
#include "dizodi/services/account/auth_services.h"
#include "dizodi/services/account/kivo_authen_handler.h"
#include "dizodi/services/account/user_services.h"
#include "dizodi/facade/internal/messaging_hooks.h"

#include "services/account/auth_test_support.h"
#include "support/hub_fixture.h"
#include "support/sign_in.h"

namespace {

namespace fs = std::filesystem;
using dizodi::detail::rememberedToken;
using dizodi::detail::rememberToken;
using dizodi::platform::SqliteKeyValueStore;
using dizodi::test::AuthOutcome;

constexpr const char* kAccess = "secret-access-7d1e";
constexpr const char* kRefresh = "secret-refresh-93b0";

std::string fileText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::shared_ptr<KVXLocation> location(const std::string& uuid) {
  return std::make_shared<KVXLocation>(uuid, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                       uuid);
}

class SignOutTest : public dizodi::test::HubFixture {
 protected:
  SignOutTest() {
    char tmpl[] = "/tmp/dizodi-signout-XXXXXX";
    dir = ::mkdtemp(tmpl);
    path = dir / "store.sqlite";
    sqlite = SqliteKeyValueStore::open(path);
    sqlite->setString(kClientDeviceUUIDKey, std::string(kInstallation));
    // The store's folder is the data folder, as when the app gives the path.
    previousChoice = dizodi::detail::exchangeKeyValueStoreChoice({sqlite, dir});
    // The selection is remembered and followed by the hub link, as in the app.
    dizodi::detail::installMessagingHooks(dataCache(), dizodi::HubLink{mqtt, local, control});
  }
  ~SignOutTest() override {
    dataCache().clearUserData();
    dizodi::detail::exchangeKeyValueStoreChoice(std::move(previousChoice));
    sqlite.reset();
    fs::remove_all(dir);
  }

  // An authentication service over this test's objects: after the
  // user-information step a sign-in runs `lists` (no cloud); what sign-out
  // forgets of the facade is counted.
  std::shared_ptr<KVXAuthServices> makeAuth(std::shared_ptr<KVXiAuth> handler, KVXAuthMethod method) {
    KVXAuthServices::Session session{[this](dizodi::ErrorCompletion done) { lists(std::move(done)); },
                                     [this] { ++sessionsForgotten; }, std::nullopt};
    return std::make_shared<KVXAuthServices>(context(), std::move(handler), std::move(method), std::move(session));
  }

  dizodi::detail::KeyValueStoreChoice previousChoice;
  fs::path dir;
  fs::path path;
  std::shared_ptr<SqliteKeyValueStore> sqlite;
  std::function<void(dizodi::ErrorCompletion)> lists = [](dizodi::ErrorCompletion done) { done(std::nullopt); };
  int sessionsForgotten = 0;
};

TEST_F(SignOutTest, LeavesNothingOfTheUser) {
  auto& cache = dataCache();
  auto auth = makeAuth(std::make_shared<KVXKivoAuthenHandler>(restRouter), dizodi::test::kivoAccount());
  rememberToken(KVX_KIVO_AUTH_ACCESS_TOKEN_KEY, std::string(kAccess));
  rememberToken(KVX_KIVO_AUTH_REFRESH_TOKEN_KEY, std::string(kRefresh));
  restContext.setAccessToken(std::string(kAccess));
  ASSERT_TRUE(connectMqtt());
  KVXUser user;
  user.userId = kUser;
  user.token = kAccess;
  cache.setUserInfo(user);
  cache.setLocationList({location("h1")});
  KVXDevice device;
  device.uuid = "d1";
  device.locationID = "h1";
  cache.setAllDevices({device});
  cache.setSelectedLocation(cache.locationList()[0]);
  cache.setSyncInfo({std::chrono::system_clock::now(), {}});
  ASSERT_EQ(sqlite->string(dizodi::detail::kLastSelectedLocationKey), "h1");

  // The next user signs in from the completion (an app handler, its lists
  // selecting a home of their own).
  auto next = std::make_shared<dizodi::test::ScriptedHandler>();
  next->token = "next-token";
  lists = [&](dizodi::ErrorCompletion done) {
    cache.setLocationList({location("h2")});
    cache.setSelectedLocation(cache.locationList()[0]);
    done(std::nullopt);
  };
  AuthOutcome out, nextSignIn;
  std::shared_ptr<KVXAuthServices> nextAuth;
  bool checked = false;
  auth->signOut(out.alive.guard([&](KVXAuthResponse response, std::optional<KVXError> error) {
    out.completion()(response, error);
    auto fresh = SqliteKeyValueStore::open(path);
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fresh->string(KVX_KIVO_AUTH_ACCESS_TOKEN_KEY));
    EXPECT_FALSE(fresh->string(KVX_KIVO_AUTH_REFRESH_TOKEN_KEY));
    EXPECT_FALSE(fresh->string(dizodi::detail::kLastSelectedLocationKey));
    for (const auto& file : {path, fs::path(path.string() + "-wal")}) {
      const auto text = fileText(file);
      EXPECT_EQ(text.find(kAccess), std::string::npos) << file;
      EXPECT_EQ(text.find(kRefresh), std::string::npos) << file;
    }
    EXPECT_FALSE(restContext.accessToken());
    EXPECT_EQ(sessionsForgotten, 1);
    EXPECT_FALSE(cache.userInfo());
    EXPECT_FALSE(cache.appBaseInfo());
    EXPECT_TRUE(cache.locationList().empty());
    EXPECT_TRUE(cache.allDevices().empty());
    EXPECT_FALSE(cache.selectedLocation());
    EXPECT_FALSE(cache.syncInfo().lastUpdate);
    EXPECT_TRUE(!mqtt->mqtt() || mqtt->mqtt()->state() == dizodi::platform::MqttConnectionState::disconnected);
    checked = true;

    nextAuth = makeAuth(next, KVXAuthMethod::withEmail{"b@c.de", "123456"});
    nextAuth->signIn(KVXAuthMethod::withEmail{"b@c.de", "123456"}, nextSignIn.completion());
  }));
  ASSERT_TRUE(pumpUntil([&] { return nextSignIn.calls > 0; }));
  EXPECT_TRUE(checked);
  EXPECT_EQ(out.calls, 1);
  EXPECT_EQ(out.response, KVXAuthResponse::success);
  EXPECT_EQ(nextSignIn.response, KVXAuthResponse::success) << nextSignIn.message();
  queue->runReady();
  EXPECT_EQ(restContext.accessToken(), "next-token");
  ASSERT_TRUE(cache.selectedLocation());
  EXPECT_EQ(cache.selectedLocation()->uuid, "h2");
  EXPECT_EQ(sqlite->string(dizodi::detail::kLastSelectedLocationKey), "h2");
}

// The mesh network file holds the user's keys: sign-out removes it with
// every temporary of its writes (one written a moment ago too), through the
// stack when one was made, and from the data folder without one; the
// sequence file (no key) stays. It never makes a stack nor asks Bluetooth
// for its adapter: sign-out opens no bus.
TEST_F(SignOutTest, RemovesTheMeshFilesWithOrWithoutAStackAndOpensNoBus) {
  namespace pmesh = dizodi::platform::mesh;
  namespace store = dizodi::mesh::store;
  int adapters = 0, stacks = 0;
  dizodi::platform::setBluetoothBackend([&] {
    ++adapters;
    return std::shared_ptr<dizodi::platform::BluetoothAdapter>();
  });
  pmesh::setMeshStackBackend([&] {
    ++stacks;
    return std::shared_ptr<pmesh::MeshStack>();
  });
  struct Restore {
    ~Restore() {
      pmesh::setMeshStack(nullptr);
      pmesh::setMeshStackBackend([] { return pmesh::makeLibraryMeshStack(); });
      dizodi::platform::setBluetoothBackend(nullptr);
    }
  } restore;
  const std::string key = "0123456789ABCDEF0123456789ABCDEF";
  auto temporary = [&](const char* file, const char* suffix, std::chrono::seconds age) {
    const auto p = dir / (std::string(".") + file + "." + suffix);
    std::ofstream(p) << key;
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
    return p;
  };
  for (bool withStack : {true, false}) {
    SCOPED_TRACE(withStack ? "a stack was made" : "no stack, no Bluetooth");
    if (withStack) pmesh::setMeshStack(std::make_shared<dizodi::mesh::stack::LibraryMeshStack>(queue.get(), dir));
    ASSERT_TRUE(dizodi::platform::writePrivateFile(dir, store::kNetworkFileName, key).ok());
    ASSERT_TRUE(dizodi::platform::writePrivateFile(dir, store::kSequenceFileName, "{}").ok());
    const fs::path left[] = {
        dir / store::kNetworkFileName, temporary(store::kNetworkFileName, "a1B2c3", std::chrono::minutes(5)),
        temporary(store::kNetworkFileName, "Zz9yX8", std::chrono::seconds(1)),  // its writer died a moment ago
    };
    auto auth = makeAuth(std::make_shared<KVXKivoAuthenHandler>(restRouter), dizodi::test::kivoAccount());
    AuthOutcome out;
    auth->signOut(out.completion());
    ASSERT_TRUE(pumpUntil([&] { return out.calls > 0; }));
    for (const auto& p : left) EXPECT_FALSE(fs::exists(p)) << p;
    // The sequence numbers stay (no key): a network that comes back never reuses one.
    EXPECT_TRUE(fs::exists(dir / store::kSequenceFileName));
    pmesh::setMeshStack(nullptr);
  }
  EXPECT_EQ(adapters, 0);
  EXPECT_EQ(stacks, 0);
}

}  // namespace
