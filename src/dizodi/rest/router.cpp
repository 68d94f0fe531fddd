#include "dizodi/rest/router.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cxxabi.h>

#include "dizodi/core/internal/service_gone.h"
#include "dizodi/core/json.h"
#include "dizodi/core/ticket_clock.h"
#include "dizodi/platform/internal/library_queue.h"
#include "dizodi/platform/log.h"
#include "dizodi/rest/api_client.h"
#include "dizodi/rest/internal/url.h"
#include "dizodi/rest/partner_authen_response.h"
#include "dizodi/rest/request_error.h"

namespace platform = dizodi::platform;
using dizodi::detail::ErrorBodyKind;
using dizodi::detail::UrlRequest;
using dizodi::platform::HttpResult;

namespace {

bool sameName(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

bool safeHeaderText(std::string_view text) {
  // One test for most bytes: those that could break a line are all below '\r' + 1.
  return std::none_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) <= '\r' && (c == '\r' || c == '\n' || c == '\0');
  });
}

// True when every number in `value` is finite (JSON has no NaN or infinity).
bool finiteNumbers(const dizodi::Params& value) {
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (value.is_structured()) {
    return std::all_of(value.begin(), value.end(), [](const dizodi::Params& v) { return finiteNumbers(v); });
  }
  return true;
}

const char* hostSettingName(dizodi::detail::ApiHost host, bool production) {
  switch (host) {
    case dizodi::detail::ApiHost::openAPI:
      return production ? "openAPIProduction" : "openAPIStaging";
    case dizodi::detail::ApiHost::restAPI:
      return production ? "restAPIProduction" : "restAPIStaging";
    case dizodi::detail::ApiHost::deviceAPI:
      return "deviceAPI";
    case dizodi::detail::ApiHost::partner:
      break;
  }
  return nullptr;
}

// Logs why the base URL could not be used (never the URL itself, which may
// carry ids).
void logUnconfiguredBase(const KVXApiRouter& route, bool badScheme, const dizodi::rest::RestContext& context) {
  dizodi::logLine("DIZodi: baseURL could not be configured.");
  const bool production = context.production();
  if (badScheme) {
    dizodi::logLine("DIZodi: the base URL must be https (plain http only for loopback hosts).");
  } else if (const char* setting = hostSettingName(route.host(), production)) {
    dizodi::logLine(std::string("DIZodi: the host setting ") + setting +
                    " is not set or not valid (KVXApiClient::setHostSettings).");
  } else {
    dizodi::logLine("DIZodi: no partner API endpoint is cached (call DIZodi::config first).");
  }
}

// The origins that may receive the app secret and the platform's access token:
// the configured platform hosts and the cached partner endpoint.
bool isPlatformOrigin(const std::string& origin, const dizodi::rest::RestContext& context) {
  auto hosts = context.hostSettings();
  for (const std::string* setting : {&hosts->openAPIProduction, &hosts->openAPIStaging, &hosts->restAPIProduction,
                                     &hosts->restAPIStaging, &hosts->deviceAPI}) {
    auto parsed = dizodi::detail::parseURL(dizodi::detail::hostOrigin(*setting));
    if (parsed && dizodi::detail::originOf(*parsed) == origin) return true;
  }
  if (auto url = context.partnerEndpoint()) {
    auto parsed = dizodi::detail::parseURL(*url);
    if (parsed && dizodi::detail::originOf(*parsed) == origin) return true;
  }
  return false;
}

// Writes `base` (which may carry a query) into `url` with the route's path
// appended as path components; false when the route refuses its path.
bool appendPath(std::string& url, std::string_view base, const KVXApiRouter& route) {
  const auto q = base.find('?');
  // Room for the path and for the query items most requests add: the URL is
  // allocated once.
  url.reserve(base.size() + 192);
  url.assign(base.substr(0, q));
  const std::size_t slashAt = url.size();
  const bool slash = url.empty() || url.back() != '/';
  if (slash) url.push_back('/');
  const std::size_t pathAt = url.size();
  if (!route.appendPath(url)) return false;
  if (slash && url.size() == pathAt) url.resize(slashAt);  // no path: nothing is added
  if (q != std::string_view::npos) url.append(base.substr(q));
  return true;
}

// The (encoded) names of the query items of a URL being built, as places in
// its text (which stay put while items are appended). Most URLs have a few.
class QueryNames {
 public:
  // The names of the items already on `url`.
  explicit QueryNames(std::string_view url) {
    auto q = url.find('?');
    if (q == std::string_view::npos) return;
    for (std::size_t at = q + 1; at < url.size();) {
      const std::size_t amp = std::min(url.find('&', at), url.size());
      const std::size_t equals = std::min(url.find('=', at), amp);
      add(at, equals - at);
      at = amp + 1;
    }
  }
  bool has(std::string_view url, std::string_view name) const {
    for (std::size_t i = 0; i < count_; ++i) {
      const Place& p = i < kNear ? near_[i] : far_[i - kNear];
      if (url.substr(p.first, p.second) == name) return true;
    }
    return false;
  }
  void add(std::size_t at, std::size_t length) {
    if (count_ < kNear) {
      near_[count_] = {at, length};
    } else {
      far_.emplace_back(at, length);
    }
    ++count_;
  }

 private:
  using Place = std::pair<std::size_t, std::size_t>;
  static constexpr std::size_t kNear = 8;
  Place near_[kNear];
  std::vector<Place> far_;
  std::size_t count_ = 0;
};

// Appends `name`=`value`, both percent-encoded, unless `names` holds the name.
void appendQueryItem(std::string& url, QueryNames& names, std::string_view name, std::string_view value) {
  const std::size_t at = url.size();
  url.push_back(url.find('?') == std::string::npos ? '?' : '&');
  dizodi::detail::appendPercentEncoded(url, name);
  const std::string_view encoded = std::string_view(url).substr(at + 1);
  if (names.has(url, encoded)) {
    url.resize(at);
    return;
  }
  names.add(at + 1, encoded.size());
  url.push_back('=');
  dizodi::detail::appendPercentEncoded(url, value);
}

}  // namespace

KVXError asKVXError(KVXNetworkError error) {
  return KVXError::custom(std::string(dizodi::rawValue(error)), KVXErrorCode::unknow);
}

// ---- the built request ----

std::optional<std::string> UrlRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (sameName(n, name)) return v;
  }
  return std::nullopt;
}

void UrlRequest::setHeader(std::string name, std::string value) {
  for (auto& [n, v] : headers) {
    if (sameName(n, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

void UrlRequest::removeHeader(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return sameName(h.first, name); });
}

// ---- building ----

dizodi::detail::Result<UrlRequest, KVXNetworkError> KVXRouter::makeURLRequest(const KVXApiRouter& route) const {
  using dizodi::detail::parseURL;

  // 1. The base URL, built and parsed again only when it changed.
  const auto settings = context_.hostSettings();
  const CheckedBase& checked = checkedBaseOf(route, settings);
  if (!checked.usable) {
    logUnconfiguredBase(route, checked.parsed, context_);
    return KVXNetworkError::missingURL;
  }
  std::string_view base = checked.base;

  // 2-3. The query items every request carries ("fromid" first, a value the
  // route gives for a name replacing the earlier one), and the route's headers.
  std::string installation = context_.installationId().value_or(std::string());
  std::vector<std::pair<std::string, std::string>> extraQuery;
  auto routeItems = route.extraQueryItems();
  if (!routeItems.empty()) extraQuery.emplace_back("fromid", std::move(installation));
  for (auto& item : routeItems) {
    auto same = std::find_if(extraQuery.begin(), extraQuery.end(),
                             [&item](const auto& earlier) { return earlier.first == item.first; });
    if (same != extraQuery.end()) {
      same->second = std::move(item.second);
    } else {
      extraQuery.push_back(std::move(item));
    }
  }
  UrlRequest request;
  auto credentials = context_.credentials();
  request.withUserToken = credentials.accessToken.has_value();
  request.headers = route.headers(std::move(credentials));

  // 4. Per-route changes: a url override, and the route's own authorization.
  if (const auto& override = route.urlOverride()) {
    auto parts = parseURL(*override);
    if (!parts || !dizodi::detail::isAllowedScheme(*parts)) return KVXNetworkError::missingURL;
    base = *override;  // the route outlives the build
    // The app secret and the platform token stay with the platform's hosts.
    if (!isPlatformOrigin(dizodi::detail::originOf(*parts), context_)) {
      request.removeHeader("x-appsecret");
      request.removeHeader("authorization");
    }
  }
  if (auto authorization = route.routeAuthorization()) request.setHeader("authorization", std::move(*authorization));

  // 5. The path, after the base's own path and before its query.
  if (!appendPath(request.url, base, route)) return KVXNetworkError::missingURL;

  // 6-8. Method, time-out, headers (no caching: the client keeps none).
  request.method = route.requestMethod();
  request.timeout = std::chrono::seconds(30);
  request.maxResponseBytes = settings->maxResponseBytes;
  for (const auto& [name, value] : request.headers) {
    // A line break would smuggle a header of its own into the request.
    if (!safeHeaderText(name) || !safeHeaderText(value)) return KVXNetworkError::encodingFailed;
  }

  // 9-10. Query items, then the route's parameters.
  if (request.url.empty()) return KVXNetworkError::missingURL;
  QueryNames names(request.url);
  if (extraQuery.empty()) appendQueryItem(request.url, names, "fromid", installation);
  for (const auto& [name, value] : extraQuery) appendQueryItem(request.url, names, name, value);
  if (auto error = applyParameterPlan(route.parameterPlan(), request)) return *error;
  return request;
}

const KVXRouter::CheckedBase& KVXRouter::checkedBaseOf(
    const KVXApiRouter& route, const std::shared_ptr<const dizodi::HostSettings>& settings) const {
  const auto check = [](CheckedBase& checked, std::string base) {
    auto parts = dizodi::detail::parseURL(base);
    checked.base = std::move(base);
    checked.checked = true;
    checked.parsed = parts.has_value();
    checked.usable = parts && dizodi::detail::isAllowedScheme(*parts);
  };
  static_assert(static_cast<std::size_t>(dizodi::detail::ApiHost::partner) == 3, "the platform hosts come first");
  const auto host = route.host();
  if (host == dizodi::detail::ApiHost::partner) {
    std::string base = route.baseURL(context_);
    if (!checkedBase_.checked || base != checkedBase_.base) check(checkedBase_, std::move(base));
    return checkedBase_;
  }
  const bool production = context_.production();
  CheckedBase& cached = platformBases_[static_cast<std::size_t>(host)];
  if (!cached.checked || cached.settings != settings || cached.production != production) {
    check(cached, route.baseURL(*settings, production));
    cached.settings = settings;
    cached.production = production;
  }
  return cached;
}

std::optional<KVXNetworkError> KVXRouter::encodeQueryParameters(const dizodi::Params& parameters, UrlRequest& request) {
  if (request.url.empty()) return KVXNetworkError::missingURL;
  if (parameters.is_null() || (parameters.is_object() && parameters.empty())) return std::nullopt;
  if (!parameters.is_object()) return KVXNetworkError::encodingFailed;
  if (!finiteNumbers(parameters)) return KVXNetworkError::encodingFailed;

  QueryNames names(request.url);
  for (const auto& [key, value] : parameters.items()) appendQueryItem(request.url, names, key, parameterText(value));
  return std::nullopt;
}

namespace {
std::optional<KVXNetworkError> setJSONBody(const dizodi::Params& body, UrlRequest& request) {
  if (!finiteNumbers(body)) return KVXNetworkError::encodingFailed;
  try {
    request.body = body.dump(2);  // pretty-printed; invalid UTF-8 throws
  } catch (const dizodi::Params::exception&) {
    return KVXNetworkError::encodingFailed;
  }
  if (!request.header("Content-Type")) request.setHeader("Content-Type", "application/json");
  return std::nullopt;
}
}  // namespace

std::optional<KVXNetworkError> KVXRouter::encodeJSONBody(const dizodi::Params& parameters, UrlRequest& request) {
  if (parameters.is_null()) return setJSONBody(dizodi::Params::object(), request);
  if (!parameters.is_object()) return KVXNetworkError::encodingFailed;
  return setJSONBody(parameters, request);
}

std::optional<KVXNetworkError> KVXRouter::encodeJSONBody(const std::vector<dizodi::Params>& array,
                                                         UrlRequest& request) {
  dizodi::Params list = dizodi::Params::array();
  for (const auto& item : array) {
    if (item.is_null()) {
      list.push_back(dizodi::Params::object());
    } else if (item.is_object()) {
      list.push_back(item);
    } else {
      return KVXNetworkError::encodingFailed;
    }
  }
  return setJSONBody(list, request);
}

std::optional<KVXNetworkError> KVXRouter::applyParameterPlan(const KVXParameterPlan& plan, UrlRequest& request) {
  // Never destroyed: the library queue may send requests until it stops.
  static const auto& empty = *new dizodi::Params(dizodi::Params::object());
  static const auto& emptyList = *new std::vector<dizodi::Params>();
  switch (plan.kind) {
    case KVXParameterPlan::Kind::none:
      return std::nullopt;
    case KVXParameterPlan::Kind::jsonBody:
      return encodeJSONBody(plan.params ? *plan.params : empty, request);
    case KVXParameterPlan::Kind::query:
      return encodeQueryParameters(plan.params ? *plan.params : empty, request);
    case KVXParameterPlan::Kind::jsonArrayBody:
      if (auto error = encodeJSONBody(plan.paramsList ? *plan.paramsList : emptyList, request)) return error;
      return encodeQueryParameters(plan.urlParams ? *plan.urlParams : empty, request);
  }
  return std::nullopt;
}

// ---- decoding ----

KVXStatusResult KVXRouter::checkStatus(long statusCode) {
  using K = KVXStatusResult::Kind;
  if (statusCode >= 200 && statusCode <= 299) return {K::success, {}};
  if (statusCode == 400) return {K::errorBody, {}};
  if (statusCode == 401) return {K::failure, "You need to be authenticated first."};
  if (statusCode >= 404 && statusCode <= 599) return {K::failure, "Bad request"};
  if (statusCode == 600) return {K::failure, "The url you requested is outdated."};
  return {K::failure, "Network request failed."};
}

namespace dizodi::detail {

KVXError networkConnectionError() {
  return KVXError::custom("Please check your network connection.", KVXErrorCode::unknow);
}

KVXError responseTooLargeError() {
  return KVXError::custom("The response is larger than the size limit.", KVXErrorCode::unknow);
}

KVXError decodeFailure() { return KVXError::custom("We could not decode the response.", KVXErrorCode::unknow); }

std::string demangledName(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : type.name();
  std::free(name);
  return out;
}

void logDecodeFailure(std::string_view answerType, const json::DecodeError& error) {
  // Names the type and the key or position, never a value of the body.
  logLine("DIZodi: could not decode the answer as " + std::string(answerType) + ": " + error.path() + ": " +
          error.reason());
}

void logWrongRecord(std::string_view answerType, const ExpectedRecord& expected) {
  // Names no uuid: those are the user's.
  logLine("DIZodi: could not decode the answer as " + std::string(answerType) + ": " +
          (expected.uuid ? "it is not the record asked for" : "it names no uuid"));
}

Result<std::string_view> checkAnswer(const platform::HttpResult& result, ErrorBodyKind errorBody) {
  static const char* kDefaultMessage = "An error occurred, please try again later";
  if (!result.ok()) {
    // An answer past the size limit is not a network fault: say what happened.
    if (result.error().responseTooLarge) return responseTooLargeError();
    // Nor is an answer given up because its session ended (a sign-out, also
    // one before another user's sign-in): the user it was for has left.
    if (result.error().sessionEnded) return KVXError::unAuthenticated();
    // Nor one given up because the service it was made for went.
    if (result.error().serviceGone) return serviceGone();
    // A transport error: the request did not get through.
    return networkConnectionError();
  }
  const platform::HttpResponse& response = result.value();

  const KVXStatusResult status = KVXRouter::checkStatus(response.statusCode);
  switch (status.kind) {
    case KVXStatusResult::Kind::failure:
      return KVXError::custom(status.failureText, KVXErrorCode::tokenExpired);
    case KVXStatusResult::Kind::errorBody: {
      if (!response.data) break;
      std::optional<json::DecodeError> failure;
      if (errorBody == ErrorBodyKind::platform) {
        auto e = json::tryDecodeText<KVXRequestError>(*response.data, &failure);
        if (!e) {
          logDecodeFailure("KVXRequestError", *failure);
          return decodeFailure();
        }
        const std::int64_t raw = e->errorCode ? *e->errorCode : e->statusCode.value_or(0);
        return KVXError::custom(e->message.value_or(kDefaultMessage),
                                fromRawValue<KVXErrorCode>(raw).value_or(KVXErrorCode::unknow));
      }
      auto e = json::tryDecodeText<KVXPartnerAuthenResponse>(*response.data, &failure);
      if (!e) {
        logDecodeFailure("KVXPartnerAuthenResponse", *failure);
        return decodeFailure();
      }
      return KVXError::custom(e->msg ? *e->msg : e->e.value_or(kDefaultMessage), KVXErrorCode::unknow);
    }
    case KVXStatusResult::Kind::success:
      if (!response.data) break;
      return std::string_view(*response.data);
  }
  return KVXError::custom("Response returned with no data to decode.", KVXErrorCode::unknow);
}

}  // namespace dizodi::detail

// ---- sending ----

namespace {
// What the answers waiting for a token refresh get when it fails.
platform::HttpError refreshFailed() { return platform::HttpError{"The token refresh failed."}; }
// What the answers of a session that ended get: no answer, and the caller
// hears that no one is logged in (checkAnswer).
platform::HttpError sessionEnded() { return platform::HttpError{.message = "session ended", .sessionEnded = true}; }
// What a request whose call ended before it could go out gets.
platform::HttpError callEnded() { return platform::HttpError{"the call ended"}; }
// What the requests of a service that went get: the caller hears so.
platform::HttpError serviceWent() { return platform::HttpError{.message = "service gone", .serviceGone = true}; }
}  // namespace

platform::HttpError KVXRouter::routerGone() { return platform::HttpError{"the REST client is gone"}; }

KVXRouter::~KVXRouter() { close(); }

void KVXRouter::close() {
  alive_.reset();
  sessionState_->closed.store(true, std::memory_order_release);
  refreshers_.clear();
  defaultRefresher_ = nullptr;
  // The refreshes end with the router; their answers would otherwise be lost.
  std::vector<AnswerClosure> answers;
  for (auto& [key, refresh] : refreshes_) {
    refresh.deadline.cancel();
    for (auto& w : refresh.waiters) {
      if (w.answer) answers.push_back(std::move(w.answer));
    }
  }
  refreshes_.clear();
  if (answers.empty()) return;
  // Not from inside the destructor: its owner is going too. They were sent
  // through a router that has gone.
  platform::libraryQueue()->post([answers = std::move(answers)] {
    for (const auto& answer : answers) answer(routerGone());
  });
}

void KVXRouter::send(KVXApiRouter route, AnswerClosure answer, std::function<void(KVXNetworkError)> onBuildFailure,
                     dizodi::detail::RequestCall call) {
  dispatch(std::move(route), std::move(answer), std::move(onBuildFailure), std::move(call));
}

std::optional<KVXNetworkError> KVXRouter::sendNow(KVXApiRouter&& route, AnswerClosure&& answer,
                                                  dizodi::detail::RequestCall&& call) {
  if (!alive_) {
    if (answer) answer(routerGone());
    return std::nullopt;
  }
  // The user the call was made for has left: nothing of it goes out, under
  // another user's token or under none.
  if (call.sessionEnded()) {
    if (answer) answer(sessionEnded());
    return std::nullopt;
  }
  // Nor does anything of a service that went.
  if (call.serviceGone()) {
    if (answer) answer(serviceWent());
    return std::nullopt;
  }
  Sent sent{session(), false, false, std::move(call.ended), std::move(call.service)};
  if (sent.callHasEnded()) {
    if (answer) answer(callEnded());
    return std::nullopt;
  }
  auto built = makeURLRequest(route);
  if (!built.ok()) return built.error();
  sent.withUserToken = built->withUserToken;
  // Answers to requests of an earlier session are given up (answerInSession),
  // and so are answers that arrive after the router went.
  startTask(std::move(built).value(), std::move(route), std::move(answer), std::move(sent));
  return std::nullopt;
}

void KVXRouter::answerInSession(AnswerClosure& answer, const Sent& sent, HttpResult&& result) {
  if (sent.session != session()) {
    result = sessionEnded();
  } else if (sent.serviceGone()) {
    result = serviceWent();
  }
  // What the answer starts belongs to the request's service (or to none).
  const dizodi::detail::ServiceCall call(sent.service);
  if (answer) answer(std::move(result));
}

void KVXRouter::endForServiceGone(KVXRouter* router, std::weak_ptr<const void> alive, std::uint64_t task,
                                  std::shared_ptr<AnswerClosure> flight, dizodi::detail::ServiceMark service) {
  platform::libraryQueue()->post(
      [router, alive = std::move(alive), task, flight = std::move(flight), service = std::move(service)] {
        if (!*flight) return;
        AnswerClosure answer = std::exchange(*flight, nullptr);
        if (!alive.expired()) router->inFlight_.erase(task);
        // What the end starts belongs to the service that went: it is not made.
        const dizodi::detail::ServiceCall call(service);
        answer(serviceWent());
      });
}

void KVXRouter::dropEarlierAnswers() {
  sessionState_->session.fetch_add(1, std::memory_order_acq_rel);
  // Every request of the session that ended ends now, whenever the cloud
  // answers: those under way, and those waiting for a token refresh (the
  // refresh's report finds nothing to repeat).
  std::vector<AnswerClosure> ended;
  for (auto& [task, answer] : std::exchange(inFlight_, {})) {
    if (*answer) ended.push_back(std::exchange(*answer, nullptr));
  }
  for (auto& [key, refresh] : std::exchange(refreshes_, {})) {
    refresh.deadline.cancel();
    for (auto& w : refresh.waiters) {
      if (w.answer) ended.push_back(std::move(w.answer));
    }
  }
  for (const auto& weak : std::exchange(sessionEndHooks_, {})) {
    if (const auto hook = weak.lock()) (*hook)();
  }
  if (ended.empty()) return;
  // Not inside the sign-out: its callers hear of it once it is over.
  platform::libraryQueue()->post([ended = std::move(ended)] {
    for (const auto& answer : ended) answer(sessionEnded());
  });
}

void KVXRouter::whenSessionEnds(std::weak_ptr<const std::function<void()>> hook) {
  std::erase_if(sessionEndHooks_, [](const auto& weak) { return weak.expired(); });
  sessionEndHooks_.push_back(std::move(hook));
}

dizodi::detail::SessionMark::SessionMark(std::shared_ptr<const SessionState> state)
    : state_(std::move(state)), session_(state_->session.load(std::memory_order_acquire)) {}

bool dizodi::detail::SessionMark::ended() const {
  return state_->closed.load(std::memory_order_acquire) || state_->session.load(std::memory_order_acquire) != session_;
}

platform::HttpRequest KVXRouter::httpRequestOf(UrlRequest&& request, std::function<bool()>&& abandoned) {
  platform::HttpRequest http;
  http.method = dizodi::rawValue(request.method);
  http.url = std::move(request.url);
  http.headers = std::move(request.headers);
  http.body = std::move(request.body);
  http.timeout = request.timeout;
  http.maxResponseBytes = request.maxResponseBytes;
  http.abandoned = std::move(abandoned);
  return http;
}

void KVXRouter::startTask(UrlRequest&& request, KVXApiRouter&& route, AnswerClosure&& answer, Sent&& sent) {
  const std::uint64_t limit = request.maxResponseBytes;
  const std::uint64_t task = ++task_;
  const std::uint64_t sentAt = dizodi::detail::nextTicket();
  auto flight = std::make_shared<AnswerClosure>(std::move(answer));
  if (*flight) inFlight_.emplace(task, flight);
  // The release of the request's service ends it there (held while the
  // request is under way).
  std::shared_ptr<const std::function<void()>> onServiceGone;
  if (sent.service && *flight) {
    const std::weak_ptr<const void> alive = alive_;
    onServiceGone = std::make_shared<const std::function<void()>>(
        [this, alive, task, weak = std::weak_ptr<AnswerClosure>(flight), service = *sent.service] {
          if (auto flight = weak.lock()) endForServiceGone(this, alive, task, std::move(flight), service);
        });
    if (!sent.service->whenGone(onServiceGone)) endForServiceGone(this, alive, task, flight, *sent.service);
  }
  // A request still waiting for a connection when its call, its session,
  // its service or the router has ended is not sent at all.
  std::function<bool()> abandoned = [this, alive = std::weak_ptr<const void>(alive_), began = sent.session,
                                     ended = sent.callEnded, service = sent.service] {
    return alive.expired() || began != session() || (ended && ended()) || (service && service->gone());
  };
  // The answer may arrive after the router went: it is then handed on as a
  // transport failure and nothing of the router is touched.
  platform::HttpClient::Completion completion =
      [this, alive = std::weak_ptr<const void>(alive_), route = std::move(route), flight = std::move(flight), task,
       sent = std::move(sent), limit, sentAt, onServiceGone = std::move(onServiceGone)](HttpResult result) mutable {
        const dizodi::detail::AnsweringTicket answering(sentAt);
        // Its service went: the release's task ends it, whatever the cloud says.
        if (sent.serviceGone()) return;
        AnswerClosure answer = std::exchange(*flight, nullptr);
        if (alive.expired()) {
          if (answer) answer(routerGone());
          return;
        }
        inFlight_.erase(task);
        // Its session ended while it was under way, and so did its call: what
        // the cloud says now changes nothing.
        if (sent.session != session()) return;
        if (!result.ok() && result.error().responseTooLarge) {
          dizodi::logLine("DIZodi: an answer was larger than maxResponseBytes (" + std::to_string(limit) +
                          " bytes) and was dropped.");
        } else if (!result.ok()) {
          // The transport's own words (curl's), never the URL: it may carry ids.
          dizodi::logLine("DIZodi: the " + std::string(route.caseName()) +
                          " request got no answer: " + result.error().message);
        }
        handleTaskResponse(route, std::move(result), answer, sent);
      };
  // The request is built where the client takes it.
  platform::httpClient()->send(httpRequestOf(std::move(request), std::move(abandoned)), std::move(completion));
}

void KVXRouter::handleTaskResponse(const KVXApiRouter& route, HttpResult&& result, AnswerClosure& answer,
                                   const Sent& sent) {
  const bool unauthorized = result.ok() && result->statusCode == 401;
  // The token exchange is how a refresh gets its token: its own 401 is never
  // repaired by a refresh (it would wait for itself).
  const bool repairable =
      !sent.repeated && !sent.callHasEnded() && route.caseValue() != KVXApiRouter::Case::exchangeToken;
  if (unauthorized && repairable && refreshFor(route, answer, sent)) return;
  if (result.ok() && (result->statusCode < 200 || result->statusCode > 299)) {
    dizodi::logLine("DIZodi: the " + std::string(route.caseName()) + " request was answered with HTTP " +
                    std::to_string(result->statusCode) + ".");
  }
  answerInSession(answer, sent, std::move(result));
}

void KVXRouter::retry(const KVXApiRouter& route, AnswerClosure answer, Sent sent) {
  auto built = makeURLRequest(route);
  if (!built.ok()) {
    answerInSession(answer, sent, platform::HttpError{std::string(dizodi::rawValue(built.error()))});
    return;
  }
  sent.repeated = true;
  startTask(std::move(built).value(), KVXApiRouter(route), std::move(answer), std::move(sent));
}

std::size_t KVXRouter::waitingForRefresh() const {
  std::size_t n = 0;
  for (const auto& [key, refresh] : refreshes_) n += refresh.waiters.size();
  return n;
}

void KVXRouter::setRefresher(KVXApiRouter::Case route, dizodi::rest::TokenRefresherSource source) {
  if (source) {
    refreshers_[route] = std::move(source);
  } else {
    refreshers_.erase(route);
  }
}

void KVXRouter::setDefaultRefresher(dizodi::rest::TokenRefresherSource source) {
  defaultRefresher_ = std::move(source);
}

bool KVXRouter::refreshFor(const KVXApiRouter& route, AnswerClosure& answer, Sent sent) {
  std::optional<dizodi::rest::TokenRefresher> refresher;
  if (auto own = refreshers_.find(route.caseValue()); own != refreshers_.end()) refresher = own->second();
  // The user's refresh repairs only what went with the user's token: a request
  // of no one is never repeated under a user signed in since.
  if (!refresher && defaultRefresher_ && sent.withUserToken) refresher = defaultRefresher_();
  // Nothing can refresh the token: the 401 goes on as it is.
  if (!refresher || !refresher->refresh) return false;
  const std::string key = refresher->key;
  auto start = std::move(refresher->refresh);
  auto updateRoute = std::move(refresher->updateRoute);

  auto [it, first] = refreshes_.try_emplace(key);
  it->second.waiters.push_back(Waiter{route, std::move(answer), sent});
  if (first) {
    const std::uint64_t id = it->second.id = ++refreshCount_;
    it->second.updateRoute = std::move(updateRoute);
    // A refresh that never reports (a handler that never calls back, a
    // request that hangs) ends at its deadline like a failed one.
    // The destructor cancels it; a router that went hears no report.
    const std::weak_ptr<const void> alive = alive_;
    it->second.deadline = platform::libraryQueue()->postAfter(refreshDeadline, [this, alive, key, id] {
      if (alive.expired()) return;
      dizodi::logLine("DIZodi: the token refresh did not finish in time.");
      refreshCompleted(key, id, KVXError::custom("The token refresh timed out.", KVXErrorCode::unknow));
    });
    // Exactly one report reaches the router, on the library queue. The
    // refresh serves every request waiting for it: it belongs to no
    // service of theirs.
    const dizodi::detail::ServiceCall ofNoService(std::nullopt);
    start(dizodi::detail::onLibraryQueueOnce<std::optional<KVXError>>(
        [this, alive, key, id](std::optional<KVXError> error) {
          if (alive.expired()) return;
          refreshCompleted(key, id, std::move(error));
        }));
  }
  return true;
}

void KVXRouter::refreshCompleted(const std::string& key, std::uint64_t id, std::optional<KVXError> error) {
  auto found = refreshes_.find(key);
  if (found == refreshes_.end() || found->second.id != id) return;
  auto node = refreshes_.extract(found);
  node.mapped().deadline.cancel();
  for (auto& w : node.mapped().waiters) {
    if (error) {
      // In place of the held 401 answer: the refresh's failure as a transport error.
      answerInSession(w.answer, w.sent, refreshFailed());
    } else if (w.sent.callHasEnded()) {
      // Its call ended meanwhile: what the caller was told stands.
      if (w.answer) w.answer(callEnded());
    } else if (w.sent.serviceGone()) {
      answerInSession(w.answer, w.sent, serviceWent());
    } else {
      if (node.mapped().updateRoute) node.mapped().updateRoute(w.route);
      retry(w.route, std::move(w.answer), w.sent);
    }
  }
}
