// The route table and request building: every route built for both
// environments and sent through real curl to the loopback cloud.
#include "dizodi/rest/api_router.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

#include "dizodi/core/bytes.h"
#include "dizodi/core/json.h"
#include "dizodi/platform/installation_id.h"
#include "dizodi/rest/router.h"
#include "dizodi/cache/data_manager.h"

#include "support/rest_fixture.h"

namespace {

using dizodi::test::RecordedRequest;
using dizodi::test::RestTest;
using C = KVXApiRouter::Case;
using Plan = KVXParameterPlan::Kind;

// Which base URL a route uses, not which server it reaches. ApiRouterTest::target turns this into
// a server and a base path for each environment; open and rest lead to the same place there.
enum class Host { open, rest, device, partner };

// One expected route. The values are written out by hand and not taken from the route macro, so a
// wrong entry in that macro shows up as a difference.
struct Row {
  C route;
  Host host;
  const char* method;
  // Written as it goes over the wire, already percent-encoded: the manufacturer "m 1" appears as
  // m%201 and the device type "d/2" as d%2F2, so the slash in it does not start a new segment.
  const char* path;  // with the parameters of kParams filled in
  Plan plan;
};

// The parameters every route is built with: each path key, a "fromid" that
// must lose to the installation id, and texts that need encoding.
const dizodi::Params kParams = {
    {"uuid", "u-1"},
    {"ownerId", "o-1"},
    {"smartUuid", "s-1"},
    {"smartCmdUuid", "c-1"},
    {"smartTriggerUuid", "t-1"},
    {"manufacturer", "m 1"},
    {"deviceType", "d/2"},
    {"rId", 5},
    {"remoteId", "r-1"},
    {"groupMemberUuid", "g-1"},
    {"token", "tk"},
    {"grantType", "REFRESH_TOKEN"},
    {"fromid", "spoofed"},
    {"n", 1},
    {"name", "a&b=c"},
};
// The extra query parameters of the route that sends a list. Its "fromid" must lose as well, so
// only locId is expected in the query.
const dizodi::Params kUrlParams = {{"locId", "l-1"}, {"fromid", "spoofed"}};

// The route table as the cloud expects it.
const Row kTable[] = {
    {C::exchangeToken, Host::open, "POST", "api/v1/authen/exchangetoken", Plan::none},
    {C::disableAccount, Host::partner, "POST", "user/extrainfo/usermode", Plan::jsonBody},
    {C::getLocationDetail, Host::partner, "GET", "location/get/u-1", Plan::query},
    {C::createLocation, Host::partner, "POST", "location/add", Plan::jsonBody},
    {C::updateLocation, Host::partner, "POST", "location/update", Plan::jsonBody},
    {C::deleteLocation, Host::partner, "POST", "location/delete", Plan::jsonBody},
    {C::getLocationMeshAddress, Host::partner, "POST", "location/getmeshaddr", Plan::jsonBody},
    {C::getGroupDetail, Host::partner, "GET", "group/get/u-1", Plan::query},
    {C::createGroup, Host::partner, "POST", "group/add", Plan::jsonBody},
    {C::updateGroup, Host::partner, "POST", "group/update", Plan::jsonBody},
    {C::deleteGroup, Host::partner, "POST", "group/delete", Plan::jsonBody},
    {C::getDevice, Host::partner, "GET", "device/get/u-1", Plan::none},
    {C::addDevice, Host::partner, "POST", "device/add", Plan::jsonArrayBody},
    {C::generateCloudConfig, Host::partner, "POST", "cloudconfig/generate", Plan::jsonBody},
    {C::removeCloudConfigCode, Host::partner, "POST", "cloudconfig/remove", Plan::jsonBody},
    {C::updateDevice, Host::partner, "POST", "device/update", Plan::jsonBody},
    {C::deleteDevice, Host::partner, "POST", "device/delete", Plan::jsonBody},
    {C::getListScenario, Host::partner, "GET", "scenario/get", Plan::query},
    {C::getScenarioDetail, Host::partner, "GET", "scenario/get/u-1", Plan::none},
    {C::addScenario, Host::partner, "POST", "scenario/add", Plan::jsonBody},
    {C::updateScenario, Host::partner, "POST", "scenario/update", Plan::jsonBody},
    {C::deleteScenario, Host::partner, "POST", "scenario/delete", Plan::jsonBody},
    {C::getListSchedule, Host::partner, "GET", "schedule/getByOwner/o-1", Plan::query},
    {C::getScheduleDetail, Host::partner, "GET", "schedule/get/u-1", Plan::none},
    {C::deleteSchedule, Host::partner, "POST", "schedule/delete", Plan::jsonBody},
    {C::addSchedule, Host::partner, "POST", "schedule/add", Plan::jsonBody},
    {C::updateSchedule, Host::partner, "POST", "schedule/update", Plan::jsonBody},
    {C::getAutomationDetail, Host::partner, "GET", "automation/get/u-1", Plan::none},
    {C::deleteAutomation, Host::partner, "POST", "automation/delete", Plan::jsonBody},
    {C::addAutomation, Host::partner, "POST", "automation/add", Plan::jsonBody},
    {C::updateAutomation, Host::partner, "POST", "automation/update", Plan::jsonBody},
    {C::addSmart, Host::partner, "POST", "smart/add", Plan::jsonBody},
    {C::getSmartDetail, Host::partner, "GET", "smart/get/s-1", Plan::none},
    {C::updateSmart, Host::partner, "POST", "smart/update", Plan::jsonBody},
    {C::deleteSmart, Host::partner, "POST", "smart/delete", Plan::jsonBody},
    {C::addSmartCmd, Host::partner, "POST", "smartcmd/add", Plan::jsonBody},
    {C::updateSmartCmd, Host::partner, "POST", "smartcmd/update", Plan::jsonBody},
    {C::getSmartCmdDetail, Host::partner, "GET", "smartcmd/get/c-1", Plan::none},
    {C::deleteSmartCmd, Host::partner, "POST", "smartcmd/delete", Plan::jsonBody},
    {C::addSmartTrigger, Host::partner, "POST", "smarttrigger/add", Plan::jsonBody},
    {C::getSmartTriggerDetail, Host::partner, "GET", "smarttrigger/get/t-1", Plan::none},
    {C::updateSmartTrigger, Host::partner, "POST", "smarttrigger/update", Plan::jsonBody},
    {C::deleteSmartTrigger, Host::partner, "POST", "smarttrigger/delete", Plan::jsonBody},
    {C::getSyncInfo, Host::partner, "GET", "syncinfo/get", Plan::query},
    {C::getGAAccessToken, Host::partner, "POST", "ga/homegraph", Plan::none},
    {C::requetsSyncToGoogleAssistant, Host::partner, "POST", "devices:requestSync", Plan::jsonBody},
    {C::requetsSyncToAssistant, Host::partner, "POST", "assistant/requestsync", Plan::jsonBody},
    {C::requestPartnerOTP, Host::partner, "POST", "get-otp", Plan::jsonBody},
    {C::verifyPartnerOTP, Host::partner, "POST", "verify-otp", Plan::jsonBody},
    {C::updatePartnerPassword, Host::partner, "POST", "update-pwd", Plan::jsonBody},
    {C::loginWithKiVo, Host::open, "POST", "api/v1/authen/login", Plan::jsonBody},
    {C::signupWithKiVo, Host::open, "POST", "api/v1/authen/signup", Plan::jsonBody},
    {C::verifyOTPWithKivo, Host::open, "POST", "api/v1/authen/verify", Plan::jsonBody},
    {C::requestOTPWithKivo, Host::open, "POST", "api/v1/authen/sendemail_reset", Plan::jsonBody},
    {C::getListQMXCamera, Host::partner, "POST", "api/v2/provider/camera/list/", Plan::jsonBody},
    {C::getIrRemoteInfo, Host::partner, "GET", "irremote/getinfo/m%201/d%2F2", Plan::none},
    {C::getIrRemoteCmd, Host::partner, "GET", "irremote/getdefault/m%201/d%2F2/5", Plan::none},
    {C::getIrRemoteDetail, Host::partner, "GET", "irremote/getinfo/m%201/d%2F2/r-1", Plan::none},
    {C::addFanRemote, Host::partner, "POST", "device/addir", Plan::jsonBody},
    {C::getIrRemoteRawData, Host::partner, "GET", "irremote/get/u-1", Plan::none},
    {C::getAllGroupMember, Host::partner, "GET", "groupmember/get", Plan::query},
    {C::updateGroupMember, Host::partner, "POST", "groupmember/update", Plan::jsonBody},
    {C::getGroupMemberDetail, Host::partner, "GET", "groupmember/get/g-1", Plan::none},
    {C::deleteGroupMember, Host::partner, "POST", "groupmember/delete", Plan::jsonBody},
    {C::addLinkingByAuthorizationCode, Host::partner, "POST", "linking/add/oauth/authcode", Plan::jsonBody},
    {C::getAllLinking, Host::partner, "GET", "linking/get", Plan::none},
    {C::getLinkingDetail, Host::partner, "GET", "linking/get/u-1", Plan::none},
    {C::deleteLinking, Host::partner, "POST", "linking/delete", Plan::jsonBody},
    {C::refreshLinkingToken, Host::partner, "GET", "linking/refreshtoken/u-1", Plan::none},
    {C::updateSpotifyLinkingCreadentialWith, Host::partner, "POST", "linking/spotify/sync-credentials", Plan::jsonBody},
    {C::getFirmwareLatestVersion, Host::device, "POST", "cloudconfig/getVerLatestName", Plan::jsonBody},
    {C::getBaseInfo, Host::open, "GET", "api/v1/appsdk/get/baseinfo", Plan::none},
    {C::getAppInfo, Host::open, "GET", "api/v1/appsdk/get/appinfo", Plan::none},
    {C::userExtraInfo, Host::partner, "GET", "user/extrainfo", Plan::none},
    {C::getProducts, Host::partner, "GET", "product/get", Plan::none},
    {C::getDevelopmentProductModels, Host::rest, "GET", "api/v1/projectproduct/list/development", Plan::none},
    {C::getProductModels, Host::partner, "GET", "projectproduct/list", Plan::none},
    {C::getLocations, Host::partner, "GET", "location/get", Plan::none},
    {C::getGroups, Host::partner, "GET", "group/get", Plan::none},
    {C::getAllDevices, Host::partner, "GET", "device/get", Plan::none},
    {C::getCustomToken, Host::partner, "POST", "authen/token/custom", Plan::none},
    {C::getAllScenario, Host::partner, "GET", "scenario/get", Plan::none},
    {C::getAllSchedule, Host::partner, "GET", "schedule/getAll", Plan::none},
    {C::getAllAutomation, Host::partner, "GET", "automation/getAll", Plan::none},
    {C::getAllSmart, Host::partner, "GET", "smart/get", Plan::none},
    {C::getAllSmartCmd, Host::partner, "GET", "smartcmd/get", Plan::none},
    {C::getAllSmartTrigger, Host::partner, "GET", "smarttrigger/get", Plan::none},
};
// A route added without a row here stops the build, which keeps EveryRouteOnTheWire complete.
static_assert(std::size(kTable) == KVXApiRouter::caseCount);
// Fixing the number as well makes adding or removing a route a deliberate change in this test.
static_assert(KVXApiRouter::caseCount == 87);

// Each route with the standard payload (no url override).
KVXApiRouter makeRoute(C c) {
  // DIZODI_API_ROUTES applies CASE to each route and hands it the name of one of the small macros
  // below. That macro writes the return statement with the arguments this route's factory takes. A
  // new payload shape in the route list needs a macro of the same name here, or this function will
  // not compile.
  switch (c) {
#define P(name) return KVXApiRouter::name(kParams);
// Sends two maps, so the body must be a real list in the right order; kArrayJson is what comes
// out.
#define L(name) return KVXApiRouter::name({kParams, dizodi::Params{{"n", 2}}}, kUrlParams);
#define U(name) return KVXApiRouter::name(std::nullopt);
// The second argument is the assistant's own token and the third the url. With both absent the
// route falls back to the platform token, which is what EveryRouteOnTheWire expects.
#define PGU(name) return KVXApiRouter::name(kParams, std::nullopt, std::nullopt);
#define PU(name) return KVXApiRouter::name(kParams, std::nullopt);
#define N(name) return KVXApiRouter::name();
// Only the name and the payload are used. Host, method, path and plan are dropped on purpose here,
// since kTable states them independently.
#define CASE(name, payload, host, method, path, plan) \
  case C::name:                                       \
    payload(name)
    DIZODI_API_ROUTES(CASE)
#undef CASE
#undef P
#undef L
#undef U
#undef PGU
#undef PU
#undef N
  }
  // Only a value that is no enumerator gets here; the line gives the function a result on that
  // path too.
  return KVXApiRouter::getBaseInfo();
}

// kParams as the cloud reads it, written out: as query items (without
// "fromid", which the installation id replaces) and as the JSON body, alone
// and in the list of the routes that send a list.
const std::vector<std::pair<std::string, std::string>> kParamsQuery = {
    {"uuid", "u-1"},
    {"ownerId", "o-1"},
    {"smartUuid", "s-1"},
    {"smartCmdUuid", "c-1"},
    {"smartTriggerUuid", "t-1"},
    {"manufacturer", "m 1"},
    {"deviceType", "d/2"},
    {"rId", "5"},
    {"remoteId", "r-1"},
    {"groupMemberUuid", "g-1"},
    {"token", "tk"},
    {"grantType", "REFRESH_TOKEN"},
    {"n", "1"},
    {"name", "a&b=c"},
};
// Compared as text and not as parsed JSON, so key order, the two-space indent and number against
// text (rId is 5, not "5") all count. "fromid" stays in the body as given; the installation id
// replaces it just in the query.
const char* const kParamsJson = R"({
  "uuid": "u-1",
  "ownerId": "o-1",
  "smartUuid": "s-1",
  "smartCmdUuid": "c-1",
  "smartTriggerUuid": "t-1",
  "manufacturer": "m 1",
  "deviceType": "d/2",
  "rId": 5,
  "remoteId": "r-1",
  "groupMemberUuid": "g-1",
  "token": "tk",
  "grantType": "REFRESH_TOKEN",
  "fromid": "spoofed",
  "n": 1,
  "name": "a&b=c"
})";
// The body of the L payload: kParams first, then the map with n = 2. It is also compared character
// by character.
const char* const kArrayJson = R"([
  {
    "uuid": "u-1",
    "ownerId": "o-1",
    "smartUuid": "s-1",
    "smartCmdUuid": "c-1",
    "smartTriggerUuid": "t-1",
    "manufacturer": "m 1",
    "deviceType": "d/2",
    "rId": 5,
    "remoteId": "r-1",
    "groupMemberUuid": "g-1",
    "token": "tk",
    "grantType": "REFRESH_TOKEN",
    "fromid": "spoofed",
    "n": 1,
    "name": "a&b=c"
  },
  {
    "n": 2
  }
])";

// The query items a route's request carries, in order.
std::vector<std::pair<std::string, std::string>> expectedQuery(const Row& row, const std::string& installationId) {
  // "fromid" comes first on every route, then the fixed items of the route, then the parameters.
  // The comparison keeps the order, so a changed order fails even when the items are the same.
  std::vector<std::pair<std::string, std::string>> q{{"fromid", installationId}};
  // These four routes carry a fixed "key" item whatever their parameters are.
  if (row.route == C::getGAAccessToken || row.route == C::requestPartnerOTP || row.route == C::verifyPartnerOTP ||
      row.route == C::updatePartnerPassword) {
    q.emplace_back("key", "default");
  }
  if (row.route == C::getFirmwareLatestVersion) q.emplace_back("from", "device");
  // Only a query plan puts the parameters here. A route with Plan::none still sends "fromid", but
  // its parameters show up at most in the path or the headers.
  if (row.plan == Plan::query) q.insert(q.end(), kParamsQuery.begin(), kParamsQuery.end());
  if (row.plan == Plan::jsonArrayBody) q.emplace_back("locId", "l-1");
  return q;
}

// No value means that the request must have no body, which holds for the query and none plans.
std::optional<std::string> expectedBody(const Row& row) {
  if (row.plan == Plan::jsonBody) return std::string(kParamsJson);
  if (row.plan == Plan::jsonArrayBody) return std::string(kArrayJson);
  return std::nullopt;
}

// Adds to RestTest the knowledge of where each route should land and a send that waits for its
// answer.
class ApiRouterTest : public RestTest {
 protected:
  // Where a route of `host` goes in each environment: which server, and the base path.
  std::pair<const dizodi::test::LoopbackCloud*, std::string> target(Host host, bool production) const {
    switch (host) {
      case Host::open:
      case Host::rest:
        // The open and REST APIs change server with the environment and keep the root as base
        // path.
        return {production ? &cloud : &staging, "/"};
      case Host::device:
        // The device API stays on one server and changes its base path instead: /api/ in
        // production, /staging/api/ in development.
        return {&cloud, production ? "/api/" : "/staging/api/"};
      case Host::partner:
        // The partner endpoint comes from the cached partner information, so the environment does
        // not alter it.
        return {&cloud, "/partner/"};
    }
    return {nullptr, ""};
  }

  // Sends `route` and waits until its answer came back.
  void sendAndWait(const KVXApiRouter& route) {
    // Set by both callbacks, so a route that cannot be built ends the wait at once, with its own
    // failure message.
    bool answered = false;
    router().send(
        route, [&](dizodi::platform::HttpResult) { answered = true; },
        [&](KVXNetworkError e) {
          ADD_FAILURE() << route.caseName() << " failed to build: " << dizodi::rawValue(e);
          answered = true;
        });
    // An ASSERT leaves only this helper, not the test that called it. The caller therefore checks
    // the request count itself before it looks at a request.
    ASSERT_TRUE(runUntil([&] { return answered; })) << route.caseName();
  }
};

// Every route, in both environments, through real curl: host and base path,
// path with its parameters, method, query items, body and headers as sent.
TEST_F(ApiRouterTest, EveryRouteOnTheWire) {
  // Read once, since the same installation id is expected on every request of both passes.
  const std::string id = clientDeviceUUID().value();
  for (bool production : {true, false}) {
    SCOPED_TRACE(production ? "production" : "development");
    client().setEnvironment(production ? KVXNetworkEnvironment::production : KVXNetworkEnvironment::development);
    // Credentials and a token in production; none of them in development.
    if (production) {
      facade.setAppCredentials("key-1", "secret-1");
      facade.setAccessToken("token-1");
    } else {
      // Must be cleared explicitly, because the values of the production pass are still set at
      // this point.
      facade.setAppCredentials(std::nullopt, std::nullopt);
      facade.setAccessToken(std::nullopt);
    }
    for (const Row& row : kTable) {
      const KVXApiRouter route = makeRoute(row.route);
      SCOPED_TRACE(std::string(route.caseName()));
      // The routes know just GET and POST, so anything that is not post is taken as GET.
      EXPECT_EQ(route.requestMethod() == KVXRequestMethod::post ? "POST" : "GET", std::string(row.method));
      EXPECT_EQ(route.parameterPlan().kind, row.plan);

      auto [server, basePath] = target(row.host, production);
      // Taken before sending, on the server that should get the request. A request that went to
      // the other server leaves this count unchanged.
      const std::size_t before = server->requestCount();
      sendAndWait(route);
      // Has to stop the test: without a new request, lastRequest would give the one of the
      // previous row and the checks below would compare the wrong route.
      ASSERT_EQ(server->requestCount(), before + 1) << "went to the wrong host";
      const RecordedRequest r = server->lastRequest();
      EXPECT_EQ(r.method, row.method);
      // The path is compared in its encoded form, while the query items below are compared
      // decoded, as in "a&b=c".
      EXPECT_EQ(r.path, basePath + row.path);
      EXPECT_EQ(r.query, expectedQuery(row, id));

      auto body = expectedBody(row);
      if (body) {
        EXPECT_EQ(r.body, *body);
        EXPECT_EQ(r.header("Content-Type"), "application/json");
      } else {
        EXPECT_EQ(r.body, "");
        EXPECT_FALSE(r.header("Content-Type")) << "Content-Type only with a JSON body";
      }

      // Absent app credentials are not left out: both headers are sent with the text "nil".
      EXPECT_EQ(r.header("x-appkey"), production ? "key-1" : "nil");
      EXPECT_EQ(r.header("x-appsecret"), production ? "secret-1" : "nil");
      // Left empty when no authorization header may be sent at all, as for most routes in
      // development.
      std::optional<std::string> authorization;
      if (row.route == C::getListQMXCamera) {
        // Taken from the "token" parameter of kParams, so it is there in both environments and
        // takes the place of the platform token in production.
        authorization = "Token tk";  // the route's own authorization
      } else if (production) {
        authorization = "Bearer token-1";
      }
      EXPECT_EQ(r.header("authorization"), authorization);
      // The only route that turns parameters into these two headers. All routes are built with
      // "token" and "grantType", so the other branch shows that neither leaks into another route's
      // headers.
      if (row.route == C::exchangeToken) {
        EXPECT_EQ(r.header("x-token"), "tk");
        EXPECT_EQ(r.header("x-granttype"), "REFRESH_TOKEN");
      } else {
        EXPECT_FALSE(r.header("x-token"));
        EXPECT_FALSE(r.header("x-granttype"));
      }
    }
  }
}

TEST_F(ApiRouterTest, PathSegments) {
  // path() gives no value when a parameter cannot stand as a segment; the text makes that visible
  // in the comparisons.
  auto pathOf = [](const KVXApiRouter& r) { return r.path().value_or("(refused)"); };
  EXPECT_EQ(pathOf(KVXApiRouter::getIrRemoteCmd({{"manufacturer", "1"}, {"deviceType", "2"}, {"rId", "5"}})),
            "irremote/getdefault/1/2/0")
      << "rId as text counts as absent";
  // Absent texts leave empty segments, so the slashes stay and rId keeps its position.
  EXPECT_EQ(pathOf(KVXApiRouter::getIrRemoteCmd({{"rId", 5}})), "irremote/getdefault///5");
  // A Boolean is not taken as a number: true gives 0 here, not 1.
  EXPECT_EQ(pathOf(KVXApiRouter::getIrRemoteCmd({{"rId", true}})), "irremote/getdefault///0");
  EXPECT_EQ(pathOf(KVXApiRouter::getLocationDetail({{"uuid", 7}})), "location/get/") << "not a text: empty segment";
  // Characters that would end the segment, or start a query or fragment, are encoded. The dots may
  // stay, because the encoded slashes keep the whole text in a single segment.
  EXPECT_EQ(pathOf(KVXApiRouter::getDevice({{"uuid", "a/../b?c#d"}})), "device/get/a%2F..%2Fb%3Fc%23d");
  EXPECT_EQ(pathOf(KVXApiRouter::getDevice({{"uuid", "0f3c-AB_9.x~"}})), "device/get/0f3c-AB_9.x~")
      << "ids are unchanged";
  // A segment that is only dots can't be defended by encoding, since URL handling removes dot
  // segments: device/get/.. would become device/ and reach another route. Such an id is refused.
  EXPECT_EQ(pathOf(KVXApiRouter::getDevice({{"uuid", ".."}})), "(refused)");
  EXPECT_EQ(pathOf(KVXApiRouter::getDevice({{"uuid", "."}})), "(refused)");
  // A refused path surfaces as missingURL when the request is built, so callers get an error and
  // nothing is sent.
  auto built = router().makeURLRequest(KVXApiRouter::getLinkingDetail({{"uuid", ".."}}));
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error(), KVXNetworkError::missingURL);
}

TEST_F(ApiRouterTest, ParameterEdgeCases) {
  // Returns a default request after a failed build. The failure is recorded and the later checks
  // still run, without reading a value that is not there.
  auto build = [this](const KVXApiRouter& route) {
    auto built = router().makeURLRequest(route);
    EXPECT_TRUE(built.ok()) << route.caseName();
    return built.ok() ? built.value() : dizodi::detail::UrlRequest{};
  };
  const std::string fromid = "fromid=" + clientDeviceUUID().value();

  // A location without "uuid": empty last segment; its entries still travel.
  auto r = build(KVXApiRouter::getLocationDetail({{"a", 1}}));
  // "uuid" fills the last segment, and the entries of the map become query items too, after
  // "fromid".
  EXPECT_EQ(r.url, partnerBase() + "location/get/?" + fromid + "&a=1");

  // A query route with an empty map carries only "fromid"; a JSON route an empty object.
  EXPECT_EQ(build(KVXApiRouter::getListScenario()).url, partnerBase() + "scenario/get?" + fromid);
  // The body must be present and hold an object. It is parsed here because the layout is not the
  // point.
  r = build(KVXApiRouter::createGroup());
  EXPECT_EQ(nlohmann::json::parse(*r.body), nlohmann::json::object());

  // exchangeToken without "grantType": "nil"; its map travels no other way.
  r = build(KVXApiRouter::exchangeToken({{"token", 42}}));
  // A number is printed as text for this header. The camera list below is stricter and ignores a
  // token that is not a text.
  EXPECT_EQ(r.header("x-token"), "42");
  EXPECT_EQ(r.header("x-granttype"), "nil");
  EXPECT_FALSE(r.body);
  // The token stays out of the URL, where only "fromid" is added.
  EXPECT_EQ(r.url, cloud.baseURL() + "/api/v1/authen/exchangetoken?" + fromid);

  // The camera list: "Token " only for a text token, else the platform's.
  facade.setAccessToken("user-token");
  EXPECT_EQ(build(KVXApiRouter::getListQMXCamera({{"token", 12}}, std::nullopt)).header("authorization"),
            "Bearer user-token");
  EXPECT_EQ(build(KVXApiRouter::getListQMXCamera({{"token", "t"}}, std::nullopt)).header("authorization"), "Token t");
  facade.setAccessToken(std::nullopt);
  // With a numeric token and nobody signed in there is nothing to send, so the header is absent
  // and not "nil" like the app credentials.
  EXPECT_FALSE(build(KVXApiRouter::getListQMXCamera({{"token", 12}}, std::nullopt)).header("authorization"));

  // The assistant sync carries the assistant's token even when signed out.
  r = build(KVXApiRouter::requetsSyncToGoogleAssistant({}, "ga-token", std::nullopt));
  // The platform token was cleared just above, so this header can only come from the route's own
  // argument.
  EXPECT_EQ(r.header("authorization"), "Bearer ga-token");

  // Query values: text as is, numbers and Booleans printed, lists as JSON; all encoded once.
  r = build(KVXApiRouter::getAllGroupMember(
      {{"t", "a b&c=d/é"}, {"i", -3}, {"b", false}, {"f", 1.5}, {"l", {1, "x"}}, {"fromid", "x"}}));
  // A space becomes %20 and not a plus sign, and é is encoded as its two UTF-8 bytes, C3 and A9.
  // The list is first written as compact JSON, [1,"x"], and then encoded like any text. The map's
  // own "fromid" is dropped.
  EXPECT_EQ(r.url, partnerBase() + "groupmember/get?" + fromid +
                       "&t=a%20b%26c%3Dd%2F%C3%A9&i=-3&b=false&f=1.5&l=%5B1%2C%22x%22%5D");
  // Encoding the same map again changes nothing.
  const std::string once = r.url;
  // No error comes back, and the new values for t and i are not added or merged in. A second call
  // on a finished request therefore can't double its query.
  EXPECT_FALSE(KVXRouter::encodeQueryParameters({{"t", "other"}, {"i", 9}}, r));
  EXPECT_EQ(r.url, once);

  // getSyncInfo sends its "lastUpdatedAt" (as a query item).
  r = build(KVXApiRouter::getSyncInfo({{"lastUpdatedAt", "2025-01-01T00:00:00Z"}}));
  // The colons of the time are encoded as well, so 00:00:00 travels as 00%3A00%3A00.
  EXPECT_EQ(r.url, partnerBase() + "syncinfo/get?" + fromid + "&lastUpdatedAt=2025-01-01T00%3A00%3A00Z");

  // A missing installation id gives an empty "fromid".
  struct NoStore : dizodi::platform::KeyValueStore {
    // Reading finds nothing and writing fails, so an id can be neither loaded nor stored.
    std::optional<std::string> string(std::string_view) override { return std::nullopt; }
    bool setString(std::string_view, std::optional<std::string>) override { return false; }
  };
  dizodi::platform::setKeyValueStore(std::make_shared<NoStore>());
  EXPECT_EQ(build(KVXApiRouter::getLocations()).url, partnerBase() + "location/get?fromid=");
  // The store is set for the whole process, so the fixture's own must go back before anything else
  // asks for the installation id.
  dizodi::platform::setKeyValueStore(store);
}

TEST_F(ApiRouterTest, UrlOverrides) {
  facade.setAppCredentials("key-1", "secret-1");
  facade.setAccessToken("token-1");
  const std::string fromid = "fromid=" + clientDeviceUUID().value();
  auto build = [this](const KVXApiRouter& route) { return router().makeURLRequest(route); };
  // The staging server under another name: a host that is not the platform's.
  const std::string other = "http://localhost:" + std::to_string(staging.port());

  // To another host: the override's own items first, then "fromid" and "key";
  // the app secret and the platform token stay home.
  auto built = build(KVXApiRouter::requestPartnerOTP({{"phone", "1"}}, other + "/api/v1/qmx?v=2"));
  ASSERT_TRUE(built.ok());
  auto r = built.value();
  // The route's path is joined to the override's path with one slash, and the override's v=2 keeps
  // its place at the front.
  EXPECT_EQ(r.url, other + "/api/v1/qmx/get-otp?v=2&" + fromid + "&key=default");
  EXPECT_EQ(nlohmann::json::parse(*r.body), (nlohmann::json{{"phone", "1"}}));
  // The app key still goes to a foreign host. Only the secret and the platform token are held
  // back.
  EXPECT_EQ(r.header("x-appkey"), "key-1");
  EXPECT_FALSE(r.header("x-appsecret"));
  EXPECT_FALSE(r.header("authorization"));

  // To a platform host (here the partner endpoint's), they are kept.
  r = build(KVXApiRouter::verifyPartnerOTP({}, cloud.baseURL() + "/elsewhere/")).value();
  // The override ends in a slash here and did not above; both give a single slash before the
  // route's path. The host decides what is kept, not the path, so /elsewhere/ is treated as the
  // platform.
  EXPECT_EQ(r.url, cloud.baseURL() + "/elsewhere/verify-otp?" + fromid + "&key=default");
  EXPECT_EQ(r.header("x-appsecret"), "secret-1");
  EXPECT_EQ(r.header("authorization"), "Bearer token-1");

  // Without a url the partner endpoint serves; "key" is set all the same.
  r = build(KVXApiRouter::getGAAccessToken(std::nullopt)).value();
  EXPECT_EQ(r.url, partnerBase() + "ga/homegraph?" + fromid + "&key=default");

  // The camera cloud gets only its own "Token" authorization.
  r = build(KVXApiRouter::getListQMXCamera({{"token", "cam"}}, other)).value();
  // The slash at the end of the camera path belongs to the route and stays in front of the query.
  EXPECT_EQ(r.url, other + "/api/v2/provider/camera/list/?" + fromid);
  // The token passed to the route goes to any host, unlike the signed-in user's token, which is
  // set at this point and must not show up.
  EXPECT_EQ(r.header("authorization"), "Token cam");
  EXPECT_FALSE(r.header("x-appsecret"));

  // A url that is not one, or plain http away from loopback, is refused.
  for (const char* bad : {"", "not a url", "ftp://example.com/", "http://example.com/", "https://user@example.com/",
                          "https://example.com/#frag"}) {
    // A bad override fails the build. It does not fall back to the partner endpoint, as an absent
    // one does. A user name or a fragment in the url is enough to refuse it, even with https.
    auto b = build(KVXApiRouter::updatePartnerPassword({}, std::string(bad)));
    ASSERT_FALSE(b.ok()) << bad;
    EXPECT_EQ(b.error(), KVXNetworkError::missingURL) << bad;
  }
}

TEST_F(ApiRouterTest, BaseUrlFailures) {
  dizodi::test::LogCapture log;
  // True only for missingURL, the one error that a base URL problem may give.
  auto fails = [this](const KVXApiRouter& route) {
    auto b = router().makeURLRequest(route);
    return !b.ok() && b.error() == KVXNetworkError::missingURL;
  };

  // Without partner information only the open, REST and device API routes build.
  cache().setPartnerInfo(std::nullopt);
  int built = 0;
  for (const Row& row : kTable) built += fails(makeRoute(row.route)) ? 0 : 1;
  // By kTable these are seven open routes, one REST and one device route. Adding a route to one of
  // these hosts changes the number.
  EXPECT_EQ(built, 9);
  EXPECT_TRUE(log.contains("DIZodi: baseURL could not be configured."));
  // The general message says that the base URL failed, and this second text gives the reason.
  EXPECT_TRUE(log.contains("no partner API endpoint is cached"));

  // Partner information without a usable endpoint.
  for (auto info : {KVXPartnerBaseInfo{}, KVXPartnerBaseInfo{std::vector<KVXAPIEndpoint>{}, "p"},
                    KVXPartnerBaseInfo{std::vector<KVXAPIEndpoint>{KVXAPIEndpoint{}}, "p"},
                    KVXPartnerBaseInfo{std::vector<KVXAPIEndpoint>{KVXAPIEndpoint{"http://example.com/"}}, "p"}}) {
    // The four cases are no endpoint list, an empty list, an endpoint without a URL, and one with
    // plain http outside loopback. The partner endpoint thus follows the same http rule as an
    // override.
    cache().setPartnerInfo(info);
    EXPECT_TRUE(fails(KVXApiRouter::getLocations()));
  }

  // A host that is not set names the setting.
  log.clear();
  client().setHostSettings(dizodi::HostSettings{});
  EXPECT_TRUE(fails(KVXApiRouter::getBaseInfo()));
  // The log was cleared before this part, because the partner failures above had already written
  // the same message.
  EXPECT_TRUE(log.contains("DIZodi: baseURL could not be configured."));
  EXPECT_TRUE(log.contains("openAPIProduction"));

  // A bare host name means https; plain http only on loopback.
  client().setHostSettings(dizodi::HostSettings{"open.example.com", "", "", "", "http://device.example.com", ""});
  // HostSettings is filled by position: the first host serves this open API route, and the fifth
  // serves the firmware route checked below.
  auto b = router().makeURLRequest(KVXApiRouter::getAppInfo());
  ASSERT_TRUE(b.ok());
  // Compares only the start, since the query with the installation id follows.
  EXPECT_TRUE(b.value().url.starts_with("https://open.example.com/api/v1/appsdk/get/appinfo?"));
  EXPECT_TRUE(fails(KVXApiRouter::getFirmwareLatestVersion()));
  EXPECT_TRUE(log.contains("plain http only for loopback hosts"));
}

TEST_F(ApiRouterTest, EncodingFailures) {
  // Gives the error of a failed build, or no value when the route builds.
  auto error = [this](const KVXApiRouter& route) -> std::optional<KVXNetworkError> {
    auto b = router().makeURLRequest(route);
    if (!b.ok()) return b.error();
    return std::nullopt;
  };
  // C3 opens a two-byte UTF-8 sequence, but 28 is not a continuation byte, so the text has no
  // valid JSON form.
  const std::string badUtf8 = "\xC3\x28";
  EXPECT_EQ(error(KVXApiRouter::createLocation({{"label", badUtf8}})), KVXNetworkError::encodingFailed);
  // JSON has no form for NaN, so the build fails instead of sending null in its place. The
  // infinity in the query below is refused in the same way.
  EXPECT_EQ(error(KVXApiRouter::createLocation({{"x", std::nan("")}})), KVXNetworkError::encodingFailed);
  EXPECT_EQ(error(KVXApiRouter::getListScenario({{"x", std::numeric_limits<double>::infinity()}})),
            KVXNetworkError::encodingFailed);
  // The parameters of a route must be a map. A list is refused here, and so is a list used as an
  // element of the list route below.
  EXPECT_EQ(error(KVXApiRouter::createLocation(dizodi::Params::array({1}))), KVXNetworkError::encodingFailed);
  EXPECT_EQ(error(KVXApiRouter::addDevice({dizodi::Params::array()}, {})), KVXNetworkError::encodingFailed);
  // A header value may not carry a line break (it would add a header of its own).
  EXPECT_EQ(error(KVXApiRouter::exchangeToken({{"token", "a\r\nx-evil: 1"}})), KVXNetworkError::encodingFailed);
  // The stored access token goes through the same header check, and a lone line feed is enough to
  // fail it.
  facade.setAccessToken("t\nx");
  EXPECT_EQ(error(KVXApiRouter::getLocations()), KVXNetworkError::encodingFailed);
  facade.setAccessToken(std::nullopt);
  // Null parameters must build, unlike the list above, because they stand for a map without
  // entries.
  EXPECT_EQ(error(KVXApiRouter::createLocation(dizodi::Params())), std::nullopt) << "null params are the empty map";

  dizodi::detail::UrlRequest noUrl;
  // Called directly on a request without a URL, the encoder returns missingURL, as there is
  // nothing to add the items to.
  EXPECT_EQ(KVXRouter::encodeQueryParameters({{"a", 1}}, noUrl), KVXNetworkError::missingURL);
  // Fixes the texts that the two errors show when turned into the general error type.
  EXPECT_EQ(asKVXError(KVXNetworkError::encodingFailed).description(), "Parameter encoding failed.");
  EXPECT_EQ(asKVXError(KVXNetworkError::missingURL).description(), "URL is nil.");
}

}  // namespace
