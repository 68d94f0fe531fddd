#pragma once
// The REST route table: every call the library makes to the cloud is one
// route. A route with its payload fixes the base URL for the environment, the
// path, the method, how the parameters travel and the headers.
#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dizodi/core/enum_table.h"
#include "dizodi/core/json_fwd.h"
#include "dizodi/rest/rest_context.h"

enum class KVXRequestMethod { get, post };

template <>
struct dizodi::EnumTraits<KVXRequestMethod> {
  using Raw = std::string_view;
  static constexpr std::array cases{
      EnumCase<KVXRequestMethod, Raw>{KVXRequestMethod::get, "GET", "get"},
      EnumCase<KVXRequestMethod, Raw>{KVXRequestMethod::post, "POST", "post"},
  };
};

// The four kinds of base URL.
namespace dizodi::detail {
enum class ApiHost {
  openAPI,    // the open API host of the environment
  restAPI,    // the REST API host of the environment, base path "/"
  deviceAPI,  // one host, base path "/api/" (production) or "/staging/api/" (staging)
  partner,    // the url of the cached partner information's first API endpoint
};
}  // namespace dizodi::detail

// How a route's parameters travel. The plan refers to the route's own maps.
struct KVXParameterPlan {
  enum class Kind { none, jsonBody, query, jsonArrayBody };
  Kind kind = Kind::none;
  const dizodi::Params* params = nullptr;                   // jsonBody, query
  const std::vector<dizodi::Params>* paramsList = nullptr;  // jsonArrayBody: the body
  const dizodi::Params* urlParams = nullptr;                // jsonArrayBody: the query items
};

// The route table, in declaration order.
//   X(case, payload, host, method, path, plan)
// payload: P params; L list of params + urlParams; U url; PGU params + gaAccessToken + url;
//          PU params + url; N none.
// path: "{key}" is one segment read from `params` as text; "{#key}" is read as an integer.
#define DIZODI_API_ROUTES(X)                                                                             \
  X(exchangeToken, P, openAPI, post, "api/v1/authen/exchangetoken", none)                                \
  X(disableAccount, P, partner, post, "user/extrainfo/usermode", jsonBody)                               \
  X(getLocationDetail, P, partner, get, "location/get/{uuid}", query)                                    \
  X(createLocation, P, partner, post, "location/add", jsonBody)                                          \
  X(updateLocation, P, partner, post, "location/update", jsonBody)                                       \
  X(deleteLocation, P, partner, post, "location/delete", jsonBody)                                       \
  X(getLocationMeshAddress, P, partner, post, "location/getmeshaddr", jsonBody)                          \
  X(getGroupDetail, P, partner, get, "group/get/{uuid}", query)                                          \
  X(createGroup, P, partner, post, "group/add", jsonBody)                                                \
  X(updateGroup, P, partner, post, "group/update", jsonBody)                                             \
  X(deleteGroup, P, partner, post, "group/delete", jsonBody)                                             \
  X(getDevice, P, partner, get, "device/get/{uuid}", none)                                               \
  X(addDevice, L, partner, post, "device/add", jsonArrayBody)                                            \
  X(generateCloudConfig, P, partner, post, "cloudconfig/generate", jsonBody)                             \
  X(removeCloudConfigCode, P, partner, post, "cloudconfig/remove", jsonBody)                             \
  X(updateDevice, P, partner, post, "device/update", jsonBody)                                           \
  X(deleteDevice, P, partner, post, "device/delete", jsonBody)                                           \
  X(getListScenario, P, partner, get, "scenario/get", query)                                             \
  X(getScenarioDetail, P, partner, get, "scenario/get/{uuid}", none)                                     \
  X(addScenario, P, partner, post, "scenario/add", jsonBody)                                             \
  X(updateScenario, P, partner, post, "scenario/update", jsonBody)                                       \
  X(deleteScenario, P, partner, post, "scenario/delete", jsonBody)                                       \
  X(getListSchedule, P, partner, get, "schedule/getByOwner/{ownerId}", query)                            \
  X(getScheduleDetail, P, partner, get, "schedule/get/{uuid}", none)                                     \
  X(deleteSchedule, P, partner, post, "schedule/delete", jsonBody)                                       \
  X(addSchedule, P, partner, post, "schedule/add", jsonBody)                                             \
  X(updateSchedule, P, partner, post, "schedule/update", jsonBody)                                       \
  X(getAutomationDetail, P, partner, get, "automation/get/{uuid}", none)                                 \
  X(deleteAutomation, P, partner, post, "automation/delete", jsonBody)                                   \
  X(addAutomation, P, partner, post, "automation/add", jsonBody)                                         \
  X(updateAutomation, P, partner, post, "automation/update", jsonBody)                                   \
  X(addSmart, P, partner, post, "smart/add", jsonBody)                                                   \
  X(getSmartDetail, P, partner, get, "smart/get/{smartUuid}", none)                                      \
  X(updateSmart, P, partner, post, "smart/update", jsonBody)                                             \
  X(deleteSmart, P, partner, post, "smart/delete", jsonBody)                                             \
  X(addSmartCmd, P, partner, post, "smartcmd/add", jsonBody)                                             \
  X(updateSmartCmd, P, partner, post, "smartcmd/update", jsonBody)                                       \
  X(getSmartCmdDetail, P, partner, get, "smartcmd/get/{smartCmdUuid}", none)                             \
  X(deleteSmartCmd, P, partner, post, "smartcmd/delete", jsonBody)                                       \
  X(addSmartTrigger, P, partner, post, "smarttrigger/add", jsonBody)                                     \
  X(getSmartTriggerDetail, P, partner, get, "smarttrigger/get/{smartTriggerUuid}", none)                 \
  X(updateSmartTrigger, P, partner, post, "smarttrigger/update", jsonBody)                               \
  X(deleteSmartTrigger, P, partner, post, "smarttrigger/delete", jsonBody)                               \
  X(getSyncInfo, P, partner, get, "syncinfo/get", query)                                                 \
  X(getGAAccessToken, U, partner, post, "ga/homegraph", none)                                            \
  X(requetsSyncToGoogleAssistant, PGU, partner, post, "devices:requestSync", jsonBody)                   \
  X(requetsSyncToAssistant, P, partner, post, "assistant/requestsync", jsonBody)                         \
  X(requestPartnerOTP, PU, partner, post, "get-otp", jsonBody)                                           \
  X(verifyPartnerOTP, PU, partner, post, "verify-otp", jsonBody)                                         \
  X(updatePartnerPassword, PU, partner, post, "update-pwd", jsonBody)                                    \
  X(loginWithKiVo, P, openAPI, post, "api/v1/authen/login", jsonBody)                                    \
  X(signupWithKiVo, P, openAPI, post, "api/v1/authen/signup", jsonBody)                                  \
  X(verifyOTPWithKivo, P, openAPI, post, "api/v1/authen/verify", jsonBody)                               \
  X(requestOTPWithKivo, P, openAPI, post, "api/v1/authen/sendemail_reset", jsonBody)                     \
  X(getListQMXCamera, PU, partner, post, "api/v2/provider/camera/list/", jsonBody)                       \
  X(getIrRemoteInfo, P, partner, get, "irremote/getinfo/{manufacturer}/{deviceType}", none)              \
  X(getIrRemoteCmd, P, partner, get, "irremote/getdefault/{manufacturer}/{deviceType}/{#rId}", none)     \
  X(getIrRemoteDetail, P, partner, get, "irremote/getinfo/{manufacturer}/{deviceType}/{remoteId}", none) \
  X(addFanRemote, P, partner, post, "device/addir", jsonBody)                                            \
  X(getIrRemoteRawData, P, partner, get, "irremote/get/{uuid}", none)                                    \
  X(getAllGroupMember, P, partner, get, "groupmember/get", query)                                        \
  X(updateGroupMember, P, partner, post, "groupmember/update", jsonBody)                                 \
  X(getGroupMemberDetail, P, partner, get, "groupmember/get/{groupMemberUuid}", none)                    \
  X(deleteGroupMember, P, partner, post, "groupmember/delete", jsonBody)                                 \
  X(addLinkingByAuthorizationCode, P, partner, post, "linking/add/oauth/authcode", jsonBody)             \
  X(getAllLinking, P, partner, get, "linking/get", none)                                                 \
  X(getLinkingDetail, P, partner, get, "linking/get/{uuid}", none)                                       \
  X(deleteLinking, P, partner, post, "linking/delete", jsonBody)                                         \
  X(refreshLinkingToken, P, partner, get, "linking/refreshtoken/{uuid}", none)                           \
  X(updateSpotifyLinkingCreadentialWith, P, partner, post, "linking/spotify/sync-credentials", jsonBody) \
  X(getFirmwareLatestVersion, P, deviceAPI, post, "cloudconfig/getVerLatestName", jsonBody)              \
  X(getBaseInfo, N, openAPI, get, "api/v1/appsdk/get/baseinfo", none)                                    \
  X(getAppInfo, N, openAPI, get, "api/v1/appsdk/get/appinfo", none)                                      \
  X(userExtraInfo, N, partner, get, "user/extrainfo", none)                                              \
  X(getProducts, N, partner, get, "product/get", none)                                                   \
  X(getDevelopmentProductModels, N, restAPI, get, "api/v1/projectproduct/list/development", none)        \
  X(getProductModels, N, partner, get, "projectproduct/list", none)                                      \
  X(getLocations, N, partner, get, "location/get", none)                                                 \
  X(getGroups, N, partner, get, "group/get", none)                                                       \
  X(getAllDevices, N, partner, get, "device/get", none)                                                  \
  X(getCustomToken, N, partner, post, "authen/token/custom", none)                                       \
  X(getAllScenario, N, partner, get, "scenario/get", none)                                               \
  X(getAllSchedule, N, partner, get, "schedule/getAll", none)                                            \
  X(getAllAutomation, N, partner, get, "automation/getAll", none)                                        \
  X(getAllSmart, N, partner, get, "smart/get", none)                                                     \
  X(getAllSmartCmd, N, partner, get, "smartcmd/get", none)                                               \
  X(getAllSmartTrigger, N, partner, get, "smarttrigger/get", none)

// One REST route with its payload. Built with the factory of its case
// (`KVXApiRouter::getLocationDetail({{"uuid", id}})`); plain value.
class KVXApiRouter {
 public:
  enum class Case : std::uint8_t {
#define DIZODI_ROUTE_CASE(name, payload, host, method, path, plan) name,
    DIZODI_API_ROUTES(DIZODI_ROUTE_CASE)
#undef DIZODI_ROUTE_CASE
  };
  static constexpr std::size_t caseCount = 0
#define DIZODI_ROUTE_COUNT(name, payload, host, method, path, plan) +1
      DIZODI_API_ROUTES(DIZODI_ROUTE_COUNT)
#undef DIZODI_ROUTE_COUNT
      ;

  // ---- factories, one per case ----
#define DIZODI_ROUTE_FACTORY_P(name)                                           \
  static KVXApiRouter name(dizodi::Params params = dizodi::Params::object()) { \
    return KVXApiRouter(Case::name, std::move(params));                        \
  }
#define DIZODI_ROUTE_FACTORY_L(name)                                                                                  \
  static KVXApiRouter name(std::vector<dizodi::Params> params, dizodi::Params urlParams = dizodi::Params::object()) { \
    KVXApiRouter r(Case::name);                                                                                       \
    r.paramsList_ = std::move(params);                                                                                \
    r.urlParams_ = std::move(urlParams);                                                                              \
    r.urlParamsGiven_ = true;                                                                                         \
    return r;                                                                                                         \
  }
#define DIZODI_ROUTE_FACTORY_U(name)                              \
  static KVXApiRouter name(std::optional<std::string> url = {}) { \
    KVXApiRouter r(Case::name);                                   \
    r.url_ = std::move(url);                                      \
    return r;                                                     \
  }
#define DIZODI_ROUTE_FACTORY_PGU(name)                                                      \
  static KVXApiRouter name(dizodi::Params params, std::optional<std::string> gaAccessToken, \
                           std::optional<std::string> url) {                                \
    KVXApiRouter r(Case::name, std::move(params));                                          \
    r.gaAccessToken_ = std::move(gaAccessToken);                                            \
    r.url_ = std::move(url);                                                                \
    return r;                                                                               \
  }
#define DIZODI_ROUTE_FACTORY_PU(name)                                                    \
  static KVXApiRouter name(dizodi::Params params, std::optional<std::string> url = {}) { \
    KVXApiRouter r(Case::name, std::move(params));                                       \
    r.url_ = std::move(url);                                                             \
    return r;                                                                            \
  }
#define DIZODI_ROUTE_FACTORY_N(name) \
  static KVXApiRouter name() { return KVXApiRouter(Case::name); }
#define DIZODI_ROUTE_FACTORY(name, payload, host, method, path, plan) DIZODI_ROUTE_FACTORY_##payload(name)
  DIZODI_API_ROUTES(DIZODI_ROUTE_FACTORY)
#undef DIZODI_ROUTE_FACTORY
#undef DIZODI_ROUTE_FACTORY_P
#undef DIZODI_ROUTE_FACTORY_L
#undef DIZODI_ROUTE_FACTORY_U
#undef DIZODI_ROUTE_FACTORY_PGU
#undef DIZODI_ROUTE_FACTORY_PU
#undef DIZODI_ROUTE_FACTORY_N

  Case caseValue() const { return case_; }
  std::string_view caseName() const;

  // The payload (empty where the case carries none).
  const dizodi::Params& params() const { return paramsGiven_ ? params_ : emptyParams(); }
  const std::vector<dizodi::Params>& paramsList() const { return paramsList_; }
  const dizodi::Params& urlParams() const { return urlParamsGiven_ ? urlParams_ : emptyParams(); }
  const std::optional<std::string>& url() const { return url_; }
  const std::optional<std::string>& gaAccessToken() const { return gaAccessToken_; }

  // ---- the endpoint description ----
  dizodi::detail::ApiHost host() const;
  // The base URL for the context's environment; empty when the host is not
  // configured or (partner routes) no partner endpoint is cached.
  std::string baseURL(const dizodi::rest::RestContext& context) const;
  // The same for a host other than the partner's, from the settings given.
  std::string baseURL(const dizodi::HostSettings& hosts, bool production) const;
  // The path relative to the base URL, each parameter segment percent-encoded;
  // nothing when a segment would be "." or "..".
  std::optional<std::string> path() const;
  // Appends the path to `out`; false when a segment would be "." or "..".
  bool appendPath(std::string& out) const;
  KVXRequestMethod requestMethod() const;
  KVXParameterPlan parameterPlan() const;
  // "x-appkey", "x-appsecret" ("nil" when unset), "authorization" ("Bearer "
  // and the access token, when there is one); on exchangeToken also "x-token"
  // and "x-granttype". Secrets inside: never log them.
  std::vector<std::pair<std::string, std::string>> headers(const dizodi::rest::RestContext& context) const;
  // The same from credentials already read.
  std::vector<std::pair<std::string, std::string>> headers(dizodi::rest::RestContext::Credentials credentials) const;

  // ---- per-route changes made while building ----
  // The url that replaces the base URL, for the routes that take one.
  const std::optional<std::string>& urlOverride() const { return url_; }
  // Query items added to every request of this route besides "fromid".
  std::vector<std::pair<std::string, std::string>> extraQueryItems() const;
  // The "authorization" value this route sets itself, replacing the platform's.
  std::optional<std::string> routeAuthorization() const;

 private:
  KVXApiRouter(Case c, dizodi::Params params) : case_(c), params_(std::move(params)), paramsGiven_(true) {}
  // A case without parameters: its maps read as empty, and none is made.
  explicit KVXApiRouter(Case c) : case_(c) {}
  static const dizodi::Params& emptyParams();

  Case case_;
  dizodi::Params params_;
  std::vector<dizodi::Params> paramsList_;
  dizodi::Params urlParams_;
  bool paramsGiven_ = false;     // else params_ reads as an empty map
  bool urlParamsGiven_ = false;  // else urlParams_ reads as an empty map
  std::optional<std::string> url_;
  std::optional<std::string> gaAccessToken_;
};

// The text form of a parameter value as headers and query items carry it: a
// text unchanged, numbers in decimal, booleans "true"/"false", anything else
// as compact JSON.
std::string parameterText(const dizodi::Params& value);

// What an endpoint type provides.
template <class E>
concept KVXEndPointType = requires(const E& e, const dizodi::rest::RestContext& context) {
  { e.baseURL(context) } -> std::convertible_to<std::string>;
  { e.path() } -> std::convertible_to<std::optional<std::string>>;
  { e.requestMethod() } -> std::same_as<KVXRequestMethod>;
  { e.parameterPlan() } -> std::same_as<KVXParameterPlan>;
  {e.headers(context)};
};
static_assert(KVXEndPointType<KVXApiRouter>);
