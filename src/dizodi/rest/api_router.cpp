/*
 * Answers what a request needs to know about a route: base URL, path, method, parameter plan and
 * headers. The fixed part comes from a constant table indexed by the route's case, the variable
 * part from the payload stored in the route. Host, environment and credentials are read from the
 * context passed in, or handed over by the caller. Nothing here sends a request or changes the
 * route.
 */
#include "dizodi/rest/api_router.h"

#include <cmath>

#include "dizodi/core/json.h"
#include "dizodi/rest/api_client.h"
#include "dizodi/rest/internal/url.h"

namespace {

using Plan = KVXParameterPlan::Kind;

// The views point at string literals from the route macro, so they stay valid for the whole run.
struct RouteInfo {
  std::string_view name;
  dizodi::detail::ApiHost host;
  KVXRequestMethod method;
  std::string_view path;
  Plan plan;
};

// The `Case` enum and this array expand the same list, so a case's numeric value is its row.
// `info` relies on that and checks no bounds.
constexpr std::array<RouteInfo, KVXApiRouter::caseCount> kRoutes{{
#define DIZODI_ROUTE_INFO(name, payload, host, method, path, plan) \
  {#name, dizodi::detail::ApiHost::host, KVXRequestMethod::method, path, Plan::plan},
    DIZODI_API_ROUTES(DIZODI_ROUTE_INFO)
#undef DIZODI_ROUTE_INFO
}};

const RouteInfo& info(KVXApiRouter::Case c) { return kRoutes[static_cast<std::size_t>(c)]; }

// One shared object lets accessors and plans hand out a reference or pointer that remains valid
// even while other statics are being destroyed.
const dizodi::Params& emptyObject() {
  static const auto& empty = *new dizodi::Params(dizodi::Params::object());  // never destroyed
  return empty;
}

// The value under `key` when `params` is an object that holds it.
const dizodi::Params* member(const dizodi::Params& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

// A path segment read from the parameters: text as it is, else empty.
std::string textSegment(const dizodi::Params& params, std::string_view key) {
  const dizodi::Params* v = member(params, key);
  // Numbers are not converted: with {"uuid": 5} the segment is empty and "location/get/{uuid}"
  // becomes "location/get/".
  return v && v->is_string() ? v->get_ref<const std::string&>() : std::string();
}

// An integer segment: decimal, "0" when absent or not a whole number.
std::string integerSegment(const dizodi::Params& params, std::string_view key) {
  const dizodi::Params* v = member(params, key);
  // `is_number_integer` is true for unsigned values too, so the sign is asked next; a value above
  // the signed 64-bit maximum would otherwise print as negative. A float such as 3.0 gives "0".
  if (v && v->is_number_integer())
    return v->is_number_unsigned() ? std::to_string(v->get<std::uint64_t>()) : std::to_string(v->get<std::int64_t>());
  return "0";
}

}  // namespace

// JSON null comes out as "null", so a caller that wants another word for it, as `headers` does,
// must test for null first.
std::string parameterText(const dizodi::Params& value) {
  switch (value.type()) {
    case dizodi::Params::value_t::string:
      return value.get_ref<const std::string&>();
    case dizodi::Params::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case dizodi::Params::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case dizodi::Params::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    default:
      // Floats, lists and maps print as compact JSON; invalid UTF-8 is replaced.
      return value.dump(-1, ' ', false, dizodi::Params::error_handler_t::replace);
  }
}

const dizodi::Params& KVXApiRouter::emptyParams() { return emptyObject(); }

std::string_view KVXApiRouter::caseName() const { return info(case_).name; }

dizodi::detail::ApiHost KVXApiRouter::host() const { return info(case_).host; }

std::string KVXApiRouter::baseURL(const dizodi::rest::RestContext& context) const {
  const bool production = context.production();
  // The partner address comes from the context, not from the host settings. A missing one becomes
  // empty text, the same sign the other overload gives for an unset host.
  if (host() == dizodi::detail::ApiHost::partner) return context.partnerEndpoint().value_or(std::string());
  return baseURL(*context.hostSettings(), production);
}

std::string KVXApiRouter::baseURL(const dizodi::HostSettings& settings, bool production) const {
  const dizodi::HostSettings* hosts = &settings;
  switch (host()) {
    case dizodi::detail::ApiHost::openAPI: {
      auto origin = dizodi::detail::hostOrigin(production ? hosts->openAPIProduction : hosts->openAPIStaging);
      // An empty origin stays empty, because adding "/" would make an unset host look like a
      // usable base.
      return origin.empty() ? origin : origin + "/";
    }
    case dizodi::detail::ApiHost::restAPI: {
      auto origin = dizodi::detail::hostOrigin(production ? hosts->restAPIProduction : hosts->restAPIStaging);
      return origin.empty() ? origin : origin + "/";
    }
    case dizodi::detail::ApiHost::deviceAPI: {
      auto origin = dizodi::detail::hostOrigin(hosts->deviceAPI);
      return origin.empty() ? origin : origin + (production ? "/api/" : "/staging/api/");
    }
    case dizodi::detail::ApiHost::partner:
      break;
  }
  return {};
}

std::optional<std::string> KVXApiRouter::path() const {
  std::string out;
  if (!appendPath(out)) return std::nullopt;
  return out;
}

// Copies the pattern's literal text up to each brace, then the encoded parameter.
// "irremote/getdefault/{manufacturer}/{deviceType}/{#rId}" with "a", "b" and 7 gives
// "irremote/getdefault/a/b/7". On false, `out` keeps what was appended so far, so the caller must
// discard it.
bool KVXApiRouter::appendPath(std::string& out) const {
  std::string_view pattern = info(case_).path;
  // Room for the parameters and for the query items most requests add.
  out.reserve(out.size() + pattern.size() + 104);
  std::size_t i = 0;
  while (i < pattern.size()) {
    auto open = pattern.find('{', i);
    if (open == std::string_view::npos) {
      out.append(pattern.substr(i));
      break;
    }
    out.append(pattern.substr(i, open - i));
    // Every "{" in the table needs its "}": without one `close` is npos, `close + 1` wraps to 0
    // and the loop starts over.
    auto close = pattern.find('}', open);
    std::string_view key = pattern.substr(open + 1, close - open - 1);
    std::string segment;
    if (key.starts_with('#')) {
      segment = integerSegment(params_, key.substr(1));
    } else {
      segment = textSegment(params_, key);
      // A parameter is one segment: it may not climb or stay in place.
      if (segment == "." || segment == "..") return false;
    }
    dizodi::detail::appendPercentEncoded(out, segment);
    i = close + 1;
  }
  return true;
}

KVXRequestMethod KVXApiRouter::requestMethod() const { return info(case_).method; }

// The plan points into this route, so the route must outlive it and stay unchanged while the plan
// is in use.
KVXParameterPlan KVXApiRouter::parameterPlan() const {
  KVXParameterPlan plan;
  plan.kind = info(case_).plan;
  switch (plan.kind) {
    case Plan::none:
      break;
    case Plan::jsonBody:
    case Plan::query:
      // A route built without parameters holds JSON null; pointing at the shared empty object
      // gives the reader a map in either case.
      plan.params = params_.is_null() ? &emptyObject() : &params_;
      break;
    case Plan::jsonArrayBody:
      plan.paramsList = &paramsList_;
      plan.urlParams = urlParams_.is_null() ? &emptyObject() : &urlParams_;
      break;
  }
  return plan;
}

std::vector<std::pair<std::string, std::string>> KVXApiRouter::headers(const dizodi::rest::RestContext& context) const {
  return headers(context.credentials());
}

std::vector<std::pair<std::string, std::string>> KVXApiRouter::headers(
    dizodi::rest::RestContext::Credentials credentials) const {
  std::vector<std::pair<std::string, std::string>> h;
  // Five is the most a route can have: two app headers, the authorization and the two of
  // exchangeToken.
  h.reserve(5);
  using namespace std::string_literals;
  // Moving the text out is fine because `credentials` is this function's own copy.
  const auto orNil = [](std::optional<std::string>& value) { return value ? std::move(*value) : "nil"s; };
  h.emplace_back("x-appkey"s, orNil(credentials.appKey));
  h.emplace_back("x-appsecret"s, orNil(credentials.appSecret));
  if (auto& token = credentials.accessToken) h.emplace_back("authorization"s, "Bearer " + *token);
  // This route's plan is `none`, so its parameters travel only in these headers. An absent value
  // and a JSON null both become "nil".
  if (case_ == Case::exchangeToken) {
    const dizodi::Params* token = member(params_, "token");
    const dizodi::Params* grant = member(params_, "grantType");
    h.emplace_back("x-token", token && !token->is_null() ? parameterText(*token) : "nil");
    h.emplace_back("x-granttype", grant && !grant->is_null() ? parameterText(*grant) : "nil");
  }
  return h;
}

std::vector<std::pair<std::string, std::string>> KVXApiRouter::extraQueryItems() const {
  switch (case_) {
    case Case::getGAAccessToken:
    case Case::requestPartnerOTP:
    case Case::verifyPartnerOTP:
    case Case::updatePartnerPassword:
      return {{"key", "default"}};
    case Case::getFirmwareLatestVersion:
      return {{"from", "device"}};
    default:
      return {};
  }
}

// Nothing is returned both for routes without a rule of their own and for these two when their
// token is missing.
std::optional<std::string> KVXApiRouter::routeAuthorization() const {
  switch (case_) {
    case Case::requetsSyncToGoogleAssistant:
      if (gaAccessToken_) return "Bearer " + *gaAccessToken_;
      return std::nullopt;
    case Case::getListQMXCamera:
      // The token comes from the route's parameters and must be text: "abc" gives "Token abc",
      // while a number gives nothing.
      if (const dizodi::Params* token = member(params_, "token"); token && token->is_string()) {
        return "Token " + token->get<std::string>();
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}
