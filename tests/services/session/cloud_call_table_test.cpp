// Every public call that waits on the cloud, through the facade's own
// services: signed out at each request it sends (the loopback cloud holds that
// request's answer until after the sign-out), whoever signs in next: nobody,
// a user of the same home, or a user of a home of the same id whose records
// are its own. And the same calls with the app releasing the service while the
// request waits. Real sign-ins and sign-outs through the built-in handler; the
// cloud answers by the request's token.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/platform/http/http_client.h"
#include "dizodi/records/account/account_settings.h"
#include "dizodi/records/automation/automation.h"
#include "dizodi/records/automation/scenario.h"
#include "dizodi/records/automation/schedule.h"
#include "dizodi/records/camera/camera_info.h"
#include "dizodi/records/camera/qmx_camera.h"
#include "dizodi/records/home/group.h"
#include "dizodi/records/ir/ir_code_tables.h"
#include "dizodi/records/smart/smart.h"
#include "dizodi/records/smart/smart_cmd.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/services/account/auth_services.h"
#include "dizodi/services/account/user_services.h"
#include "dizodi/services/automation/automation_services.h"
#include "dizodi/services/automation/scenario_services.h"
#include "dizodi/services/automation/schedule_services.h"
#include "dizodi/services/camera/linking_services.h"
#include "dizodi/services/camera/qmx_camera_services.h"
#include "dizodi/services/device/device_services.h"
#include "dizodi/services/home/group_services.h"
#include "dizodi/services/product/product_services.h"
#include "dizodi/services/smart/smart_services.h"
#include "dizodi/dizodi.h"

#include "services/session/session_rows.h"
#include "support/catalogue_fixture.h"
#include "support/cloud_paths.h"
#include "support/device_records.h"
#include "support/error_texts.h"
#include "support/held_answer.h"
#include "support/record_lists.h"
#include "support/rest_fixture.h"
#include "support/sign_in.h"
#include "support/smart_records.h"

namespace {
namespace cloud_table {

using dizodi::test::HeldAnswer;
using dizodi::test::RecordedRequest;
using dizodi::test::Reply;
using dizodi::test::session::Ended;
using dizodi::test::session::Ends;
using dizodi::test::session::errorOutcome;
using dizodi::test::session::expectEndedWith;
using dizodi::test::session::outcome;
using dizodi::test::session::rowName;
using dizodi::test::session::rowsOfPart;
using dizodi::test::session::trueOutcome;
using dizodi::test::session::WhoSignsInNext;

// The users by their token: the first (who makes the calls), one of the same
// home, one of a home of the same id.
constexpr const char* kFirst = "Bearer a-1";
constexpr const char* kSameHome = "Bearer a-2";

// The service a call belongs to, as the facade hands it out and takes it back.
enum class Service {
  none,
  auth,
  user,
  product,
  device,
  scenario,
  schedule,
  automation,
  smart,
  group,
  qmxCamera,
  linking
};

// A list completion: whether the list it got holds anything.
template <class T>
std::function<void(std::vector<T>, std::optional<KVXError>)> listOutcome(Ended ended) {
  return [ended](std::vector<T> v, std::optional<KVXError> e) { ended(!v.empty(), std::move(e)); };
}
template <class T>
dizodi::Completion<std::vector<T>> optionalListOutcome(Ended ended) {
  return [ended](std::optional<std::vector<T>> v, std::optional<KVXError> e) { ended(v && !v->empty(), std::move(e)); };
}
std::function<void(bool, std::optional<KVXError>)> boolOutcome(Ended ended) {
  return [ended](bool ok, std::optional<KVXError> e) { ended(ok, std::move(e)); };
}
dizodi::AuthCompletion authOutcome(Ended ended) {
  return [ended](KVXAuthResponse r, std::optional<KVXError> e) { ended(r == KVXAuthResponse::success, std::move(e)); };
}

// The user's records as the cloud holds them: `who` 1 is the first user, 2
// the user of the same home (the same records), 3 the user of a home of the
// same id (records of its own).
std::string userInfo(int who) { return R"({"userId":"u-)" + std::to_string(who) + R"(","userMode":0})"; }
std::string homes(int who) {
  return who == 3 ? R"([{"uuid":"L1","label":"theirs"}])" : R"([{"uuid":"L1","label":"ours"}])";
}
std::string devices(int who) {
  using dizodi::test::device;
  if (who == 3) return dizodi::test::jsonArray(std::vector<KVXDevice>{device("hub-3", 3, std::nullopt, "L1")});
  // The home's two cameras added from the partner camera account.
  const auto camera = [](const char* uuid) {
    auto d = device(uuid, std::nullopt, std::nullopt, "L1");
    d.link = 64;
    d.linkID = "lk-qmx";
    return d;
  };
  return dizodi::test::jsonArray(std::vector<KVXDevice>{
      device("hub-1", 3, std::nullopt, "L1"), device("plug-1", 20, "hub-1", "L1"), camera("cam-1"), camera("cam-2")});
}
std::string groups(int who) {
  const KVXGroup g(std::nullopt, std::int64_t{0}, std::nullopt, "L1", std::nullopt, 0xC15C, std::nullopt, std::nullopt,
                   who == 3 ? "G3" : "G1", std::vector<KVXDevice>{});
  return "[" + g.toJson().dump() + "]";
}
std::string members(int who) {
  return dizodi::test::jsonArray(std::vector<KVXGroupMember>{
      KVXGroupMember(std::nullopt, who == 3 ? "hub-3" : "plug-1", who == 3 ? "G3" : "G1", std::nullopt, std::nullopt,
                     who == 3 ? "m3" : "m1", std::vector<std::int64_t>{1})});
}
std::string smarts(int who) {
  return dizodi::test::jsonArray(std::vector<KVXSmart>{
      KVXSmart{.smid = 7, .locID = "L1", .subType = 65, .type = 2, .uuid = who == 3 ? "s3" : "s1"}});
}
KVXSmartTrigger triggerT1() {
  auto t = dizodi::test::smartTrigger("plug-1");
  t.uuid = "t1";
  t.smartID = "s1";
  return t;
}
std::string commands(int who) {
  return who == 3 ? "[]" : dizodi::test::jsonArray(std::vector<KVXSmartCmd>{dizodi::test::smartCommandC1("plug-1")});
}
std::string triggers(int who) {
  return who == 3 ? "[]" : dizodi::test::jsonArray(std::vector<KVXSmartTrigger>{triggerT1()});
}
std::string scenarios(int who) {
  return dizodi::test::jsonArray(
      std::vector<KVXScenario>{KVXScenario{.locationID = "L1", .uuid = who == 3 ? "sc3" : "sc1"}});
}
std::string schedules(int who) { return who == 3 ? "[]" : R"([{"uuid":"sh1","label":"Wake","locationId":"L1"}])"; }
std::string automations(int who) {
  return dizodi::test::jsonArray(std::vector<KVXAutomation>{
      KVXAutomation{.locationID = "L1", .deviceID = who == 3 ? "hub-3" : "plug-1", .uuid = who == 3 ? "a3" : "a1"}});
}
std::string linkings(int who) {
  return who == 3 ? "[]"
                  : R"([{"uuid":"lk-1","service":48,"info":{"id":"acct"}},{"uuid":"lk-cam","service":1},)"
                    R"({"uuid":"lk-qmx","service":64,"info":{"accessToken":"qmx-token"}}])";
}

// An app's authentication handler that asks the app's own server (here the
// loopback cloud: "GET /app/user", "GET /app/token") for the user and the
// token, each answer handed on when it comes.
class AppServerHandler : public KVXiAuth {
 public:
  explicit AppServerHandler(std::string server) : server_(std::move(server)) {}
  bool isAuthenticated(const KVXAuthMethod&) override { return true; }
  void getUserInfo(const KVXAuthMethod&, dizodi::Completion<KVXUser> completion) override {
    ask("/app/user", [completion](bool answered) {
      if (!answered) return completion(std::nullopt, KVXError::unAuthenticated());
      KVXUser user;
      user.userId = "u-1";
      completion(std::move(user), std::nullopt);
    });
  }
  void getAccessToken(const KVXAuthMethod&, dizodi::Completion<std::string> completion) override {
    ask("/app/token", [completion](bool answered) {
      if (!answered) return completion(std::nullopt, KVXError::unAuthenticated());
      completion(std::string("app-token"), std::nullopt);
    });
  }
  void refreshAccessToken(const KVXAuthMethod&, dizodi::Completion<std::string> completion) override {
    completion(std::nullopt, KVXError::unAuthenticated());
  }

 private:
  void ask(const char* path, std::function<void(bool)> answered) {
    dizodi::platform::HttpRequest request;
    request.url = server_ + path;
    dizodi::platform::httpClient()->send(std::move(request),
                                         [answered](const dizodi::platform::HttpResult& r) { answered(r.ok()); });
  }
  std::string server_;
};

class CloudCallsTest : public dizodi::test::RestTest {
 public:
  using RestTest::cache;
  using RestTest::client;
  using RestTest::cloud;
  using RestTest::cloudSettled;
  using RestTest::facade;
  using RestTest::queue;
  using RestTest::runUntil;

  CloudCallsTest() {
    const auto byUser = [](std::string (*of)(int)) {
      return [of](const RecordedRequest& r) {
        const auto token = r.header("authorization").value_or("");
        return Reply{200, of(token == kFirst ? 1 : token == kSameHome ? 2 : 3)};
      };
    };
    routes_ = {
        {"POST " + std::string(dizodi::test::kLoginPath),
         [](const RecordedRequest& r) {
           const auto email = r.json().value("email", "");
           const std::string n = email == "a@b.cd" ? "1" : email == "b@b.cd" ? "2" : "3";
           return Reply{200, R"({"access_token":"a-)" + n + R"(","refresh_token":"r-)" + n + R"("})"};
         }},
        {"GET " + std::string(dizodi::test::kUserExtraInfoPath), byUser(userInfo)},
        {"GET /partner/location/get", byUser(homes)},
        {"GET /partner/device/get", byUser(devices)},
        {"GET /partner/group/get", byUser(groups)},
        {"GET /partner/groupmember/get", byUser(members)},
        {"GET /partner/smart/get", byUser(smarts)},
        {"GET /partner/smartcmd/get", byUser(commands)},
        {"GET /partner/smarttrigger/get", byUser(triggers)},
        {"GET /partner/scenario/get", byUser(scenarios)},
        {"GET /partner/automation/getAll", byUser(automations)},
        {"GET /partner/schedule/getAll", byUser(schedules)},
        {"GET /partner/linking/get", byUser(linkings)},
        {"GET /partner/syncinfo/get",
         [](const RecordedRequest&) {
           return Reply{200, "[]"};
         }},
        {"GET /partner/projectproduct/list",
         [](const RecordedRequest&) {
           return Reply{200, "[]"};
         }},
        {"GET /api/v1/projectproduct/list/development",
         [](const RecordedRequest&) {
           return Reply{200, "[]"};
         }},
        {"GET /api/v1/appsdk/get/appinfo",
         [](const RecordedRequest&) {
           return Reply{500, "{}"};
         }},
    };
    // The cloud's threads may still be answering the library's own requests
    // (a sync run) when the test ends: the gate, which outlives the fixture,
    // lets none in once it closed and waits for those inside.
    cloud.handleOthers([this, gate = gate_](const RecordedRequest& r) {
      {
        std::lock_guard lock(gate->mutex);
        if (gate->closed) return Reply{500, "{}"};
        ++gate->inside;
      }
      Reply reply = answer(r);
      std::lock_guard lock(gate->mutex);
      --gate->inside;
      gate->left.notify_all();
      return reply;
    });
    facade.setCustomAuthenticate(dizodi::test::kivoAccount(), nullptr);
  }
  ~CloudCallsTest() override {
    held.release();
    {
      std::unique_lock lock(gate_->mutex);
      gate_->closed = true;
      gate_->left.wait(lock, [&] { return gate_->inside == 0; });
    }
    cache().clearUserData();
    dizodi::setAccountSettings({});
    dizodi::detail::resetQmxCameraCustomerBaseURL();
  }

  // Signs in user `who` (1, 2 or 3) and waits for the load of the user's data.
  void signInAs(int who) {
    dizodi::test::AuthOutcome out;
    const char* emails[] = {"a@b.cd", "b@b.cd", "c@b.cd"};
    const auto before = arrived().size();
    // A row may have signed its user in by another method.
    facade.setCustomAuthenticate(dizodi::test::kivoAccount(), nullptr);
    facade.auth()->signIn(dizodi::test::kivoAccount(emails[who - 1]), out.completion());
    ASSERT_TRUE(runUntil([&] { return out.calls > 0; }));
    ASSERT_FALSE(out.error) << out.message();
    ASSERT_TRUE(cache().userInfo());
    // The load goes on after the sign-in's completion, one list after
    // another, and ends with the sync run's baseline: wait for it, so that
    // nothing of this sign-in crosses what the row does next.
    ASSERT_TRUE(runUntil([&] {
      const auto all = arrived();
      return std::any_of(all.begin() + static_cast<std::ptrdiff_t>(before), all.end(),
                         [](const Arrival& a) { return a.route == "GET /partner/syncinfo/get"; });
    })) << "the load of the user's data never ended with its sync baseline";
    cloudSettled();
    queue->runReady();
    cloudSettled();
  }
  void signOut() {
    dizodi::test::AuthOutcome out;
    facade.auth()->signOut(out.completion());
    ASSERT_TRUE(runUntil([&] { return out.calls > 0; }));
  }
  // A request as it reached the cloud.
  struct Arrival {
    std::string route;  // "METHOD /path"
    std::string token;  // the authorization header ("" without one)
  };
  // Every request the cloud got, in the order they arrived.
  std::vector<Arrival> arrived() const {
    std::lock_guard lock(mutex_);
    return arrived_;
  }
  // Their routes, sorted.
  static std::vector<std::string> routes(const std::vector<Arrival>& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a.route);
    std::sort(out.begin(), out.end());
    return out;
  }
  // From now on the `n`th request the cloud gets waits for `held`.
  void holdTheRequest(std::size_t n) {
    std::lock_guard lock(mutex_);
    holdAt_ = n;
    sinceArmed_ = 0;
  }
  // The answer of `method path` (the route's, or the row's) for requests that
  // hold no other.
  void answerWith(const std::string& route, std::string body) {
    std::lock_guard lock(mutex_);
    rowAnswers_[route] = std::move(body);
  }

  // The first user's plug as the cache holds it.
  KVXDevice plug() const {
    auto d = cache().deviceWithUuid("plug-1");
    EXPECT_TRUE(d);
    return d.value_or(KVXDevice{});
  }
  // The app lets go of the service (through the facade's setter).
  void release(Service s) {
    switch (s) {
      case Service::none:
        break;
      case Service::auth:
        facade.setAuth(nullptr);
        break;
      case Service::user:
        facade.setUser(nullptr);
        break;
      case Service::product:
        facade.setProduct(nullptr);
        break;
      case Service::device:
        facade.setDevice(nullptr);
        break;
      case Service::scenario:
        facade.setScenario(nullptr);
        break;
      case Service::schedule:
        facade.setSchedule(nullptr);
        break;
      case Service::automation:
        facade.setAutomation(nullptr);
        break;
      case Service::smart:
        facade.setSmart(nullptr);
        break;
      case Service::group:
        facade.setGroup(nullptr);
        break;
      case Service::qmxCamera:
        facade.setQmxCamera(nullptr);
        break;
      case Service::linking:
        facade.setLinking(nullptr);
        break;
    }
  }

  // The product catalogue the cache holds, which outlives a sign-out.
  std::string catalogue() const {
    std::string out;
    for (const auto& p : cache().productList()) out += " " + p.productID.value_or("?");
    return out;
  }
  // What the cache holds of a user, as one text.
  std::string cached() const {
    auto& c = cache();
    std::string out = "user " + (c.userInfo() && c.userInfo()->userId ? *c.userInfo()->userId : "-");
    const auto add = [&out](const char* what, const auto& list) {
      out += std::string("; ") + what;
      for (const auto& r : list) out += " " + r.uuid.value_or("?");
    };
    const auto addShared = [&out](const char* what, const auto& list) {
      out += std::string("; ") + what;
      for (const auto& r : list) out += " " + r->uuid.value_or("?");
    };
    addShared("homes", c.locationList());
    add("devices", c.allDevices());
    addShared("groups", c.groupList());
    add("members", c.allGroupMembers());
    add("smarts", c.smartList());
    add("commands", c.smartCmdList());
    add("triggers", c.smartTriggerList());
    add("scenarios", c.scenarioList());
    add("schedules", c.scheduleList());
    add("automations", c.automationList());
    add("linkings", c.userLinkings());
    out += "; products" + catalogue();
    const auto sync = c.syncInfo();
    out += "; sync " + std::to_string(sync.lstRecords.size()) + (sync.lastUpdate ? " at a time" : " never");
    return out;
  }

  HeldAnswer held;

 private:
  Reply answer(const RecordedRequest& r) {
    const std::string route = r.method + " " + r.path;
    dizodi::test::LoopbackCloud::Handler answer = [](const RecordedRequest&) { return Reply{200, "{}"}; };
    bool hold = false;
    {
      std::lock_guard lock(mutex_);
      if (auto it = routes_.find(route); it != routes_.end()) answer = it->second;
      if (auto it = rowAnswers_.find(route); it != rowAnswers_.end()) {
        answer = [body = it->second](const RecordedRequest&) { return Reply{200, body}; };
      }
      hold = holdAt_ && ++sinceArmed_ == holdAt_;
      arrived_.push_back({route, r.header("authorization").value_or("")});
    }
    if (!hold) return answer(r);
    return held.answering(answer, [q = queue.get()] { q->post([] {}); })(r);
  }

  struct Gate {
    std::mutex mutex;
    std::condition_variable left;
    bool closed = false;
    int inside = 0;
  };
  const std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  mutable std::mutex mutex_;
  std::map<std::string, dizodi::test::LoopbackCloud::Handler> routes_;
  std::map<std::string, std::string> rowAnswers_;
  std::vector<Arrival> arrived_;
  std::size_t holdAt_ = 0;
  std::size_t sinceArmed_ = 0;
};

// A public call that waits on the cloud.
struct CloudCall {
  const char* call;  // as the installed headers declare it: "Class::method/N"
  const char* name;  // the row's name
  Service service;
  // Makes the call (its completion: `ended`).
  std::function<void(CloudCallsTest&, Ended ended)> start;
  // The requests it sends one after another before it completes (each is a
  // point where a sign-out lands).
  std::size_t requests = 1;
  // Answers of routes the users' records do not answer ("METHOD /path" and
  // body).
  std::vector<std::pair<std::string, std::string>> answers = {};
};

// A schedule of home L1 (`uuid` none: a new one).
KVXSchedule scheduleRecord(std::optional<std::string> uuid, std::string label) {
  KVXSchedule s;
  s.uuid = std::move(uuid);
  s.label = std::move(label);
  s.locationID = "L1";
  return s;
}

// The catalogue model of the camera of type `type`, cached ("a camera's
// model": its product id as the catalogue names it, lower-cased).
void cacheCameraModel(CloudCallsTest& t, const char* productID) {
  dizodi::test::loadFixtureCatalogue();
  KVXProductModel model;
  model.productID = productID;
  model.baseInfo = std::vector<std::int64_t>{5, 6, 7};
  model.categoryInfo = std::vector<std::int64_t>{8};
  KVXProductModelExtraInfo extra;
  extra.features = std::vector<std::int64_t>{1, 2};
  extra.elementInfos = std::map<std::string, KVXDeviceElementInfo>{{"1", {}}};
  model.kvxProductExtraInfo = extra;
  t.cache().setProductList({model});
}

const std::vector<CloudCall>& cloudCalls() {
  using S = Service;
  static const std::vector<CloudCall> all = {
      // ---- the account and its homes ----
      {"KVXiUserServices::getUserExtraInfo/1", "userExtraInfo", S::user,
       [](auto& t, Ended e) { t.facade.user()->getUserExtraInfo(outcome<KVXUserExtraInfo>(e)); }},
      {"KVXiUserServices::disableAccount/1", "disableAccount", S::user,
       [](auto& t, Ended e) { t.facade.user()->disableAccount(boolOutcome(e)); }},
      {"KVXiUserServices::reActiveAccount/1", "reActiveAccount", S::user,
       [](auto& t, Ended e) { t.facade.user()->reActiveAccount(boolOutcome(e)); }},
      {"KVXiUserServices::getUserLocations/1", "userLocations", S::user,
       [](auto& t, Ended e) { t.facade.user()->getUserLocations(listOutcome<std::shared_ptr<KVXLocation>>(e)); }},
      {"KVXiUserServices::getUserLocationDetailWith/2", "userLocationDetail", S::user,
       [](auto& t, Ended e) {
         t.facade.user()->getUserLocationDetailWith("L1", outcome<std::shared_ptr<KVXLocation>>(e));
       }},
      {"KVXiUserServices::createLocation/3", "createLocation", S::user,
       [](auto& t, Ended e) {
         t.facade.user()->createLocation("Cabin", "", outcome<std::shared_ptr<KVXLocation>>(e));
       }},
      {"KVXiUserServices::updateLocations/4", "updateLocations", S::user,
       [](auto& t, Ended e) {
         t.facade.user()->updateLocations("L1", "Renamed", "", outcome<std::shared_ptr<KVXLocation>>(e));
       }},
      {"KVXiUserServices::deletedLocations/2", "deletedLocations", S::user,
       [](auto& t, Ended e) { t.facade.user()->deletedLocations("L1", boolOutcome(e)); }},
      // A custom token, then the cloud configuration made with it.
      {"KVXiUserServices::getAuthenCode/1",
       "authenCode",
       S::user,
       [](auto& t, Ended e) {
         dizodi::AccountSettings settings;
         settings.verifyId = "ABCDEF";
         dizodi::setAccountSettings(settings);
         t.facade.user()->getAuthenCode(outcome<KVXActiveCode>(e));
       },
       2,
       {{"POST /partner/authen/token/custom", R"({"token":"t-1"})"},
        {"POST /partner/cloudconfig/generate", R"({"code":"482913","expireIn":60})"}}},
      // ---- the catalogue: the product list, then the development list ----
      {"KVXiProductServices::getProductModelsList/1",
       "productModels",
       S::product,
       [](auto& t, Ended e) { t.facade.product()->getProductModelsList(optionalListOutcome<KVXProductModel>(e)); },
       2,
       {{"GET /partner/projectproduct/list", R"([{"modelId":"P-first"}])"},
        {"GET /api/v1/projectproduct/list/development", R"([{"modelId":"P-dev"}])"}}},
      // ---- devices ----
      {"KVXiDeviceServices::getAllDevices/1", "allDevices", S::device,
       [](auto& t, Ended e) { t.facade.device()->getAllDevices(optionalListOutcome<KVXDevice>(e)); }},
      {"KVXiDeviceServices::getDeviceWith/2", "deviceWith", S::device,
       [](auto& t, Ended e) { t.facade.device()->getDeviceWith("plug-1", outcome<KVXDevice>(e)); }},
      {"KVXiDeviceServices::addDevices/2",
       "addDevices",
       S::device,
       [](auto& t, Ended e) {
         t.facade.device()->addDevices({dizodi::test::device("new-1", 30, "hub-1", "L1")},
                                       optionalListOutcome<KVXDevice>(e));
       },
       1,
       {{"POST /partner/device/add", R"([{"uuid":"new-1","eid":30,"rootUuid":"hub-1","locationId":"L1"}])"}}},
      {"KVXiDeviceServices::reloadDeviceList/1", "reloadDeviceList", S::device,
       [](auto& t, Ended e) {
         t.facade.device()->reloadDeviceList([e](std::optional<bool> failed, std::optional<KVXError> error) {
           e(failed.has_value() && !*failed, std::move(error));
         });
       }},
      {"KVXiDeviceServices::removeZumboxActiveCode/2", "removeZumboxActiveCode", S::device,
       [](auto& t, Ended e) { t.facade.device()->removeZumboxActiveCode("482913", trueOutcome(e)); }},
      {"KVXiDeviceServices::updateDevice/2",
       "updateDeviceRecord",
       S::device,
       [](auto& t, Ended e) {
         auto d = t.plug();
         d.label = "Renamed";
         t.facade.device()->updateDevice(d, outcome<KVXDevice>(e));
       },
       1,
       {{"POST /partner/device/update", R"({"uuid":"plug-1","label":"Renamed"})"}}},
      {"KVXiDeviceServices::updateDevice/4",
       "updateDeviceLabels",
       S::device,
       [](auto& t, Ended e) {
         t.facade.device()->updateDevice("plug-1", std::string("Renamed"), std::nullopt, outcome<KVXDevice>(e));
       },
       1,
       {{"POST /partner/device/update", R"({"uuid":"plug-1","label":"Renamed"})"}}},
      {"KVXiDeviceServices::deleteDeviceWith/2", "deleteDevice", S::device,
       [](auto& t, Ended e) { t.facade.device()->deleteDeviceWith("plug-1", outcome<KVXDevice>(e)); }},
      {"KVXiDeviceServices::setGroupForDeviceWith/3",
       "setGroupForDevice",
       S::device,
       [](auto& t, Ended e) { t.facade.device()->setGroupForDeviceWith("plug-1", "G1", outcome<KVXDevice>(e)); },
       1,
       {{"POST /partner/device/update", R"({"uuid":"plug-1","groupId":"G1"})"}}},
      {"KVXiDeviceServices::getListIrRemotesInfoOf/3", "irRemotesInfo", S::device,
       [](auto& t, Ended e) {
         t.facade.device()->getListIrRemotesInfoOf(KVXManufacturer::KIVO, KVXProductCategoryType::AC,
                                                   optionalListOutcome<KVXIrRemoteInfo>(e));
       }},
      {"KVXiDeviceServices::getIrRemoteCommandDataOf/4", "irRemoteCommandData", S::device,
       [](auto& t, Ended e) {
         t.facade.device()->getIrRemoteCommandDataOf(KVXManufacturer::KIVO, KVXProductCategoryType::AC, 7,
                                                     optionalListOutcome<KVXIrRemoteCmdZipData>(e));
       }},
      {"KVXiDeviceServices::getLearnedIrRemoteCommandDataOf/2", "learnedIrRemoteCommandData", S::device,
       [](auto& t, Ended e) {
         t.facade.device()->getLearnedIrRemoteCommandDataOf(t.plug(), optionalListOutcome<KVXIrRemoteCmdZipData>(e));
       }},
      // The catalogue remote behind an IR air conditioner (its address 0x01F4).
      {"KVXiDeviceServices::getIrRemoteInfoDetailOf/2",
       "irRemoteInfoDetail",
       S::device,
       [](auto& t, Ended e) {
         dizodi::test::loadFixtureCatalogue();
         auto remote = dizodi::test::device("ir-1", 40, "hub-1", "L1", "FXAC48150120");
         remote.nwkAddr = "01F4";
         remote.productInfos = std::vector<std::int64_t>{1000, 16, 0};
         t.facade.device()->getIrRemoteInfoDetailOf(remote, outcome<KVXIrRemoteInfo>(e));
       },
       1,
       {{"GET /partner/irremote/getinfo/1000/16/500", R"({"k":{"rid":500,"ircs":"x"}})"}}},
      {"KVXiDeviceServices::addCameraWith/3",
       "addCamera",
       S::device,
       [](auto& t, Ended e) {
         cacheCameraModel(t, "fxcam140800082");
         auto camera = std::make_shared<KVXCameraInfo>();
         camera->deviceLabel = "Gate";
         camera->macAddress = "AA:BB";
         camera->serialNumber = "SN42";
         t.facade.device()->addCameraWith(camera, nullptr, errorOutcome(e));
       },
       1,
       {{"POST /partner/device/add", R"([{"uuid":"cam-new","locationId":"L1"}])"}}},
      // ---- scenarios, schedules and automations ----
      {"KVXiScenarioServices::getAllScenarios/1", "allScenarios", S::scenario,
       [](auto& t, Ended e) { t.facade.scenario()->getAllScenarios(optionalListOutcome<KVXScenario>(e)); }},
      {"KVXiScenarioServices::getListScenarioAt/2", "scenariosAt", S::scenario,
       [](auto& t, Ended e) {
         t.facade.scenario()->getListScenarioAt(*t.cache().locationList()[0], optionalListOutcome<KVXScenario>(e));
       }},
      {"KVXiScenarioServices::getScenarioDetailWith/2", "scenarioDetail", S::scenario,
       [](auto& t, Ended e) { t.facade.scenario()->getScenarioDetailWith("sc1", outcome<KVXScenario>(e)); }},
      {"KVXiScenarioServices::addScenario/2", "addScenario", S::scenario,
       [](auto& t, Ended e) {
         t.facade.scenario()->addScenario(KVXScenario{.label = "Night", .locationID = "L1"}, outcome<KVXScenario>(e));
       }},
      {"KVXiScenarioServices::updateScenario/2", "updateScenario", S::scenario,
       [](auto& t, Ended e) {
         t.facade.scenario()->updateScenario(KVXScenario{.label = "Night", .locationID = "L1", .uuid = "sc1"},
                                             outcome<KVXScenario>(e));
       }},
      {"KVXiScenarioServices::deleteScenarioWith/2", "deleteScenario", S::scenario,
       [](auto& t, Ended e) { t.facade.scenario()->deleteScenarioWith("sc1", errorOutcome(e)); }},
      {"KVXiScheduleServices::getAllSchedules/1", "allSchedules", S::schedule,
       [](auto& t, Ended e) { t.facade.schedule()->getAllSchedules(optionalListOutcome<KVXSchedule>(e)); }},
      {"KVXiScheduleServices::getListSchedulesAt/2", "schedulesAt", S::schedule,
       [](auto& t, Ended e) {
         t.facade.schedule()->getListSchedulesAt(*t.cache().locationList()[0], optionalListOutcome<KVXSchedule>(e));
       }},
      {"KVXiScheduleServices::getScheduleDetailWith/2", "scheduleDetail", S::schedule,
       [](auto& t, Ended e) { t.facade.schedule()->getScheduleDetailWith("sh1", outcome<KVXSchedule>(e)); }},
      {"KVXiScheduleServices::deleteScheduleWith/2", "deleteSchedule", S::schedule,
       [](auto& t, Ended e) { t.facade.schedule()->deleteScheduleWith("sh1", errorOutcome(e)); }},
      {"KVXiScheduleServices::addSchedule/2",
       "addSchedule",
       S::schedule,
       [](auto& t, Ended e) {
         t.facade.schedule()->addSchedule(scheduleRecord(std::nullopt, "Night"), outcome<KVXSchedule>(e));
       },
       1,
       {{"POST /partner/schedule/add", R"({"uuid":"sh2","label":"Night","locationId":"L1"})"}}},
      {"KVXiScheduleServices::addSchedule/4",
       "addSmartSchedule",
       S::schedule,
       [](auto& t, Ended e) {
         t.facade.schedule()->addSchedule(t.cache().smartList()[0], 420, {1, 2}, outcome<KVXSchedule>(e));
       },
       1,
       {{"POST /partner/schedule/add", R"({"uuid":"sh2","owner":"s1","ownerType":2,"locationId":"L1"})"}}},
      {"KVXiScheduleServices::updateSchedule/2",
       "updateSchedule",
       S::schedule,
       [](auto& t, Ended e) {
         t.facade.schedule()->updateSchedule(scheduleRecord("sh1", "Later"), outcome<KVXSchedule>(e));
       },
       1,
       {{"POST /partner/schedule/update", R"({"uuid":"sh1","label":"Later","locationId":"L1"})"}}},
      {"KVXiAutomationServices::getAllAutomation/1", "allAutomations", S::automation,
       [](auto& t, Ended e) { t.facade.automation()->getAllAutomation(optionalListOutcome<KVXAutomation>(e)); }},
      {"KVXiAutomationServices::getAutomationDetailWith/2", "automationDetail", S::automation,
       [](auto& t, Ended e) { t.facade.automation()->getAutomationDetailWith("a1", outcome<KVXAutomation>(e)); }},
      {"KVXiAutomationServices::updateAutomation/2", "updateAutomation", S::automation,
       [](auto& t, Ended e) {
         t.facade.automation()->updateAutomation(t.cache().automationList()[0], outcome<KVXAutomation>(e));
       }},
      {"KVXiAutomationServices::deleteAutomationWith/2", "deleteAutomation", S::automation,
       [](auto& t, Ended e) {
         t.facade.automation()->deleteAutomationWith(t.cache().automationList()[0], errorOutcome(e));
       }},
      // ---- smarts ----
      {"KVXiSmartServices::addSmart/5", "addSmart", S::smart,
       [](auto& t, Ended e) {
         t.facade.smart()->addSmart("Evening", "L1", KVXSmartType::scenario, KVXSmartSubType::scene{},
                                    outcome<KVXSmart>(e));
       }},
      {"KVXiSmartServices::getAllSmart/1", "allSmarts", S::smart,
       [](auto& t, Ended e) { t.facade.smart()->getAllSmart(optionalListOutcome<KVXSmart>(e)); }},
      {"KVXiSmartServices::updateSmartTitle/3", "updateSmartTitle", S::smart,
       [](auto& t, Ended e) { t.facade.smart()->updateSmartTitle("s1", "Renamed", outcome<KVXSmart>(e)); }},
      {"KVXiSmartServices::deleteSmart/2", "deleteSmart", S::smart,
       [](auto& t, Ended e) { t.facade.smart()->deleteSmart("s1", outcome<KVXSmart>(e)); }},
      {"KVXiSmartServices::getAllSmartCmd/1", "allSmartCommands", S::smart,
       [](auto& t, Ended e) { t.facade.smart()->getAllSmartCmd(optionalListOutcome<KVXSmartCmd>(e)); }},
      {"KVXiSmartServices::getSmartCmdDetail/2", "smartCommandDetail", S::smart,
       [](auto& t, Ended e) { t.facade.smart()->getSmartCmdDetail("c1", outcome<KVXSmartCmd>(e)); }},
      {"KVXiSmartServices::getSmartDetail/2", "smartDetail", S::smart,
       [](auto& t, Ended e) { t.facade.smart()->getSmartDetail("s1", outcome<KVXSmart>(e)); }},
      {"KVXiSmartServices::getAllSmartTrigger/1", "allSmartTriggers", S::smart,
       [](auto& t, Ended e) { t.facade.smart()->getAllSmartTrigger(optionalListOutcome<KVXSmartTrigger>(e)); }},
      {"KVXiSmartServices::getSmartTriggerDetail/2", "smartTriggerDetail", S::smart,
       [](auto& t, Ended e) { t.facade.smart()->getSmartTriggerDetail("t1", outcome<KVXSmartTrigger>(e)); }},
      // ---- groups ----
      {"KVXiGroupServices::getUserGroups/1", "userGroups", S::group,
       [](auto& t, Ended e) { t.facade.group()->getUserGroups(listOutcome<std::shared_ptr<KVXGroup>>(e)); }},
      {"KVXiGroupServices::getUserGroupDetailWith/2", "userGroupDetail", S::group,
       [](auto& t, Ended e) { t.facade.group()->getUserGroupDetailWith("G1", outcome<std::shared_ptr<KVXGroup>>(e)); }},
      {"KVXiGroupServices::createGroup/5", "createGroup", S::group,
       [](auto& t, Ended e) {
         t.facade.group()->createGroup("Kitchen", "", KVXGroupType::Room, "L1", outcome<std::shared_ptr<KVXGroup>>(e));
       }},
      {"KVXiGroupServices::updateGroup/4", "updateGroup", S::group,
       [](auto& t, Ended e) {
         t.facade.group()->updateGroup("G1", "Renamed", "", outcome<std::shared_ptr<KVXGroup>>(e));
       }},
      {"KVXiGroupServices::deletedGroup/2", "deletedGroup", S::group,
       [](auto& t, Ended e) { t.facade.group()->deletedGroup("G1", boolOutcome(e)); }},
      {"KVXiGroupServices::getAllUserGroupMember/1", "allGroupMembers", S::group,
       [](auto& t, Ended e) { t.facade.group()->getAllUserGroupMember(listOutcome<KVXGroupMember>(e)); }},
      {"KVXiGroupServices::getGroupMemberDetailWith/2", "groupMemberDetail", S::group,
       [](auto& t, Ended e) { t.facade.group()->getGroupMemberDetailWith("m1", outcome<KVXGroupMember>(e)); }},
      // ---- linkings and the partner cameras ----
      {"KVXiLinkingServices::addLinking/3", "addLinking", S::linking,
       [](auto& t, Ended e) {
         t.facade.linking()->addLinking(KVXLinkingServiceType::GoogleAssistant, "code", outcome<KVXLinkingInfo>(e));
       }},
      {"KVXiLinkingServices::getAllUserLinking/1", "allLinkings", S::linking,
       [](auto& t, Ended e) { t.facade.linking()->getAllUserLinking(optionalListOutcome<KVXLinkingInfo>(e)); }},
      {"KVXiLinkingServices::getLinkingDetail/2", "linkingDetail", S::linking,
       [](auto& t, Ended e) { t.facade.linking()->getLinkingDetail("lk-1", outcome<KVXLinkingInfo>(e)); }},
      {"KVXiLinkingServices::deletedLinking/2", "deletedLinking", S::linking,
       [](auto& t, Ended e) { t.facade.linking()->deletedLinking("lk-1", trueOutcome(e)); }},
      {"KVXiQmxCameraServices::authenticateWith/2", "qmxAuthenticate", S::qmxCamera,
       [](auto& t, Ended e) { t.facade.qmxCamera()->authenticateWith("code", outcome<KVXLinkingInfo>(e)); }},
      {"KVXiQmxCameraServices::refreshTokenWith/2", "qmxRefreshToken", S::qmxCamera,
       [](auto& t,
          Ended e) { t.facade.qmxCamera()->refreshTokenWith("lk-cam", outcome<KVXLinkingAuthenticateData>(e)); }},
      {"KVXiQmxCameraServices::getListCamera/1",
       "qmxCameraList",
       S::qmxCamera,
       [](auto& t, Ended e) {
         // The partner camera cloud is this cloud.
         dizodi::detail::resetQmxCameraCustomerBaseURL();
         dizodi::HostSettings hosts = *t.client().hostSettings();
         hosts.qmxCameraCustomerProduction = t.cloud.baseURL();
         t.client().setHostSettings(hosts);
         t.facade.qmxCamera()->getListCamera(outcome<std::vector<KVXQmxCameraDetail>>(e));
       },
       1,
       {{"POST /api/v2/provider/camera/list/", R"({"code_status":200,"data":[{"serial":"A","name":"Gate"}]})"}}},
      {"KVXiQmxCameraServices::addCameraWith/2",
       "qmxAddCamera",
       S::qmxCamera,
       [](auto& t, Ended e) {
         cacheCameraModel(t, "fxcam937596816");
         KVXQmxCameraDetail camera;
         camera.serial = "AB12CD";
         camera.name = "Garden";
         t.facade.qmxCamera()->addCameraWith(camera, errorOutcome(e));
       },
       1,
       {{"POST /partner/device/add", R"([{"uuid":"cam-new","locationId":"L1"}])"}}},
      // The unlink deletes the linking, then each device added from it, one
      // after the other.
      {"KVXiQmxCameraServices::unlinkCurrentQMXCameraAccount/1",
       "qmxUnlink",
       S::qmxCamera,
       [](auto& t, Ended e) { t.facade.qmxCamera()->unlinkCurrentQMXCameraAccount(trueOutcome(e)); },
       3,
       {{"POST /partner/linking/delete", R"({"uuid":"lk-qmx","service":64})"}}},
      // ---- the signed-in account ----
      // The user-information step with the app's handler under the partner
      // authentication method: the handler's user, its token, then the
      // token's exchange for a platform token.
      {"KVXAuthServices::getUserInfo/1", "userInfoStep", S::auth,
       [](auto& t, Ended e) {
         t.facade.setCustomAuthenticate(KVXAuthMethod(KVXAuthMethod::withPartnerAuthenticateMethod{}),
                                        std::make_shared<AppServerHandler>(t.cloud.baseURL()));
         t.facade.auth()->getUserInfo(errorOutcome(e));
       },
       3,
       {{"POST /api/v1/authen/exchangetoken", R"({"access_token":"a-1"})"}}},
      // A partner account's new password (the user signed in by the partner
      // token method).
      {"KVXAuthServices::updatePartnerPassword/2", "updatePartnerPassword", S::auth,
       [](auto& t, Ended e) {
         t.facade.setCustomAuthenticate(KVXAuthMethod(KVXAuthMethod::withParnerToken{"partner-token"}),
                                        std::make_shared<AppServerHandler>(t.cloud.baseURL()));
         t.facade.auth()->updatePartnerPassword("n3w-pass", authOutcome(e));
       }},
      // The reload of a remembered user: the handler's steps, then the load
      // of the user's data, one list after another (the app information
      // cached, so that no request of the load goes out beside the chain).
      {"DIZodi::refreshUserData/1", "refreshUserData", S::none,
       [](auto& t, Ended e) {
         t.cache().setAppBaseInfo(KVXBaseAppInfo{});
         t.facade.refreshUserData(errorOutcome(e));
       },
       14},
      {"KVXAuthServices::refreshAccessToken/1", "refreshAccessToken", S::auth,
       [](auto& t, Ended e) { t.facade.auth()->refreshAccessToken(errorOutcome(e)); }},
  };
  return all;
}

// Each point where a row's call waits: (row, request).
std::vector<std::pair<std::size_t, std::size_t>> stops() {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t row = 0; row < cloudCalls().size(); ++row) {
    for (std::size_t n = 1; n <= cloudCalls()[row].requests; ++n) out.emplace_back(row, n);
  }
  return out;
}

Ended recorder(CloudCallsTest& t, const std::shared_ptr<Ends>& ends) {
  return Ends::recorder(ends, [&t] { return !t.cache().userInfo(); });
}

std::string stopName(std::size_t stop) {
  const auto [row, n] = stops()[stop];
  const auto& c = cloudCalls()[row];
  return std::string(c.name) + (c.requests > 1 ? "_Request" + std::to_string(n) : "");
}

// The call made and brought to its `n`th request, which the cloud holds.
void startAndHold(CloudCallsTest& t, const CloudCall& c, std::size_t n, const std::shared_ptr<Ends>& ends) {
  for (const auto& [route, body] : c.answers) t.answerWith(route, body);
  t.holdTheRequest(n);
  c.start(t, recorder(t, ends));
  ASSERT_TRUE(t.runUntil([&] { return t.held.asked() || !ends->errors.empty(); }));
  ASSERT_TRUE(ends->errors.empty()) << "ended before its request " << n << " with "
                                    << (ends->errors[0] ? ends->errors[0]->description() : "no error");
}

class CloudCallTableTest : public CloudCallsTest,
                           public ::testing::WithParamInterface<std::tuple<std::size_t, WhoSignsInNext>> {};

// A sign-out while the cloud holds the call's request ends the call at the
// sign-out, once, with "You are not logged in" and no value, from a task
// posted after the user's data was cleared. The answer that comes afterwards
// changes nothing; nothing more goes to the cloud for the call (the next
// user's sign-in sends what a sign-in sends, under its own token, and nothing
// follows it), and the cache holds nothing of the call.
TEST_P(CloudCallTableTest, ASignOutEndsTheCallAtEachRequest) {
  const auto [row, n] = stops()[std::get<0>(GetParam())];
  const auto next = std::get<1>(GetParam());
  const CloudCall& c = cloudCalls()[row];
  // What a sign-in sends, learned from the first user's.
  signInAs(1);
  if (HasFatalFailure()) return;
  auto aSignIn = routes(arrived());
  auto ends = std::make_shared<Ends>();
  startAndHold(*this, c, n, ends);
  if (HasFatalFailure()) return;

  const auto beforeSignOut = arrived().size();
  const auto catalogueBefore = catalogue();
  signOut();
  queue->runReady();
  EXPECT_EQ(ends->errors.size(), 1U) << "the call did not end at the sign-out";
  // The call ended with its session: nothing it read was stored, not even
  // into the catalogue the sign-out keeps.
  EXPECT_EQ(catalogue(), catalogueBefore) << "stored after its session ended";
  const std::string leftBehind = cached();
  if (next != WhoSignsInNext::nobody) signInAs(next == WhoSignsInNext::sameHome ? 2 : 3);
  if (HasFatalFailure()) return;
  const std::string nextUsers = cached();
  const auto afterSignIn = arrived();
  held.release();
  cloudSettled();
  queue->runReady();
  cloudSettled();

  ASSERT_EQ(ends->errors.size(), 1U);
  expectEndedWith(*ends, 0, dizodi::test::kNotLoggedInText);
  EXPECT_TRUE(ends->afterTheUserLeft[0]) << "completed inside the sign-out, before the user's data was cleared";
  // Nothing was sent for the call after the sign-out: the next user's
  // sign-in sent what a sign-in sends, under its own token, and nothing
  // followed.
  const std::vector<Arrival> sinceSignOut(afterSignIn.begin() + static_cast<std::ptrdiff_t>(beforeSignOut),
                                          afterSignIn.end());
  for (const auto& a : sinceSignOut) {
    EXPECT_NE(a.token, kFirst) << "sent for the user who left: " << a.route;
  }
  // A sign-in's own request may reach the cloud late on a loaded machine
  // (its app information, say): it may come after the next user's load, but
  // nothing that a sign-in does not send, and nothing twice.
  const auto aSignInNext = next == WhoSignsInNext::nobody ? std::vector<std::string>{} : aSignIn;
  const auto sent = routes(sinceSignOut);
  EXPECT_TRUE(std::includes(aSignInNext.begin(), aSignInNext.end(), sent.begin(), sent.end()))
      << "sent after the sign-out: " << ::testing::PrintToString(sent);
  std::vector<std::string> late;
  std::set_difference(aSignInNext.begin(), aSignInNext.end(), sent.begin(), sent.end(), std::back_inserter(late));
  for (std::size_t k = afterSignIn.size(); k < arrived().size(); ++k) {
    const auto it = std::find(late.begin(), late.end(), arrived()[k].route);
    if (it != late.end() && arrived()[k].token != kFirst) {
      late.erase(it);
      continue;
    }
    ADD_FAILURE() << "sent after the next sign-in: " << arrived()[k].route << " " << arrived()[k].token;
  }
  EXPECT_EQ(cached(), next == WhoSignsInNext::nobody ? leftBehind : nextUsers);
}

std::string cloudRowName(const ::testing::TestParamInfo<std::tuple<std::size_t, WhoSignsInNext>>& info) {
  return rowName(stopName(std::get<0>(info.param)), std::get<1>(info.param));
}

// The rows in three thirds, each a CTest entry of its own: every row signs
// in twice through the whole load, which on a loaded machine adds up past
// one entry's time limit.
INSTANTIATE_TEST_SUITE_P(EachRequestFirstThird, CloudCallTableTest, rowsOfPart(stops().size(), 0, 3), cloudRowName);
INSTANTIATE_TEST_SUITE_P(EachRequestSecondThird, CloudCallTableTest, rowsOfPart(stops().size(), 1, 3), cloudRowName);
INSTANTIATE_TEST_SUITE_P(EachRequestLastThird, CloudCallTableTest, rowsOfPart(stops().size(), 2, 3), cloudRowName);

class CloudCallReleaseTest : public CloudCallsTest, public ::testing::WithParamInterface<std::size_t> {};

// The app lets go of the service while the cloud holds the call's request:
// the call ends there, once, with "The library instance of this service is
// gone", and the answer that comes afterwards touches nothing of the freed
// service (AddressSanitizer watches) and sends nothing more.
TEST_P(CloudCallReleaseTest, ReleasingTheServiceEndsTheCallAtEachRequest) {
  const auto [row, n] = stops()[GetParam()];
  const CloudCall& c = cloudCalls()[row];
  if (c.service == Service::none) GTEST_SKIP() << "a call of the facade: no service to release";
  signInAs(1);
  if (HasFatalFailure()) return;
  auto ends = std::make_shared<Ends>();
  startAndHold(*this, c, n, ends);
  if (HasFatalFailure()) return;
  const auto before = arrived().size();
  const std::string kept = cached();
  release(c.service);
  queue->runReady();
  EXPECT_EQ(ends->errors.size(), 1U) << "the call did not end at the release";
  held.release();
  cloudSettled();
  queue->runReady();
  cloudSettled();

  ASSERT_EQ(ends->errors.size(), 1U);
  expectEndedWith(*ends, 0, "The library instance of this service is gone");
  if (HasFatalFailure()) return;
  for (std::size_t k = before; k < arrived().size(); ++k) {
    ADD_FAILURE() << "sent after the release: " << arrived()[k].route;
  }
  EXPECT_EQ(cached(), kept);
}

INSTANTIATE_TEST_SUITE_P(EachRequest, CloudCallReleaseTest, ::testing::Range<std::size_t>(0, stops().size()),
                         [](const auto& info) { return stopName(info.param); });

class CloudCallRowTest : public CloudCallsTest, public ::testing::WithParamInterface<std::size_t> {};

// The row's call, answered at once (by the users' records, the row's answers
// or an empty object), sends the requests the row signs out at, one after
// another, before it completes.
TEST_P(CloudCallRowTest, SendsTheRequestsItWaitsOn) {
  const CloudCall& c = cloudCalls()[GetParam()];
  signInAs(1);
  if (HasFatalFailure()) return;
  for (const auto& [route, body] : c.answers) answerWith(route, body);
  const auto before = arrived().size();
  auto ends = std::make_shared<Ends>();
  auto sentBeforeTheEnd = std::make_shared<std::size_t>(0);
  const auto record = recorder(*this, ends);
  c.start(*this, [this, record, sentBeforeTheEnd](bool hasValue, std::optional<KVXError> e) {
    *sentBeforeTheEnd = arrived().size();
    record(hasValue, std::move(e));
  });
  ASSERT_TRUE(runUntil([&] { return !ends->errors.empty(); }));
  // The sign-in's sync baseline may still be on its way when the call
  // starts: it is the library's own request, not the call's.
  std::string sent;
  std::size_t own = 0;
  for (std::size_t k = before; k < *sentBeforeTheEnd; ++k) {
    sent += " " + arrived()[k].route;
    if (arrived()[k].route != "GET /partner/syncinfo/get") ++own;
  }
  EXPECT_EQ(own, c.requests) << "sent:" << sent;
  cloudSettled();
}

INSTANTIATE_TEST_SUITE_P(EachCall, CloudCallRowTest, ::testing::Range<std::size_t>(0, cloudCalls().size()),
                         [](const auto& info) { return std::string(cloudCalls()[info.param].name); });

}  // namespace cloud_table
}  // namespace

namespace dizodi::test::session {
std::vector<std::string> cloudTableCalls() {
  std::vector<std::string> out;
  for (const auto& c : cloud_table::cloudCalls()) out.push_back(c.call);
  return out;
}
}  // namespace dizodi::test::session
