#pragma once
// The REST router: turns a route into an HTTP request, sends it, repairs an
// authentication failure (HTTP 401) with one token refresh and one repeat, and
// decodes the answer into the caller's record type or a KVXError.
//
// Everything here runs on the library queue; a request started on another
// thread moves there first. Completions are called exactly once, on the
// library queue.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "dizodi/core/enum_table.h"
#include "dizodi/core/error.h"
#include "dizodi/core/json.h"
#include "dizodi/core/record_uuid.h"
#include "dizodi/core/result.h"
#include "dizodi/platform/http/http_client.h"
#include "dizodi/platform/scheduler.h"
#include "dizodi/rest/api_router.h"
#include "dizodi/rest/request_call.h"
#include "dizodi/rest/rest_context.h"
#include "dizodi/rest/token_refresher.h"

// Why a request could not be built.
enum class KVXNetworkError { parametersNil, encodingFailed, missingURL };

template <>
struct dizodi::EnumTraits<KVXNetworkError> {
  using Raw = std::string_view;
  static constexpr std::array cases{
      EnumCase<KVXNetworkError, Raw>{KVXNetworkError::parametersNil, "Parameters were nil.", "parametersNil"},
      EnumCase<KVXNetworkError, Raw>{KVXNetworkError::encodingFailed, "Parameter encoding failed.", "encodingFailed"},
      EnumCase<KVXNetworkError, Raw>{KVXNetworkError::missingURL, "URL is nil.", "missingURL"},
  };
};

// A build error as the library reports it: its text, code `unknow`.
KVXError asKVXError(KVXNetworkError error);

// The outcome of the status check.
struct KVXStatusResult {
  enum class Kind { success, errorBody, failure };
  Kind kind = Kind::success;
  std::string failureText;  // for `failure`
};

namespace dizodi::detail {
// A built request: URL with its query, method, headers, body, time-out. It is
// never cached. Headers hold secrets: never log them.
struct UrlRequest {
  std::string url;
  KVXRequestMethod method = KVXRequestMethod::get;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::chrono::seconds timeout{30};
  // The largest answer body taken (the host settings' when it was built).
  std::uint64_t maxResponseBytes = dizodi::platform::kDefaultMaxResponseBytes;
  // Whether the user's token was held when it was built: the same read as
  // the headers'.
  bool withUserToken = false;

  // Header names compare without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  void setHeader(std::string name, std::string value);
  void removeHeader(std::string_view name);
};

// Which error body a 400 answer carries.
enum class ErrorBodyKind { platform, partner };

// What a failed build reports to the caller.
enum class BuildFailureReport {
  networkConnection,  // "Please check your network connection." (almost every request)
  buildError,         // the build error's own text
};

// The decode step without the decoding of the answer type: the body to decode
// (it points into `result`), or the error to report.
Result<std::string_view> checkAnswer(const dizodi::platform::HttpResult& result, ErrorBodyKind errorBody);
void logDecodeFailure(std::string_view answerType, const json::DecodeError& error);
KVXError decodeFailure();
KVXError networkConnectionError();
// An answer body went past the host settings' maxResponseBytes.
KVXError responseTooLargeError();
std::string demangledName(const std::type_info& type);

// A readable name of an answer type, for the log.
template <class T>
struct AnswerTypeName {
  static std::string get() { return demangledName(typeid(T)); }
};
template <>
struct AnswerTypeName<bool> {
  static std::string get() { return "Boolean"; }
};
template <>
struct AnswerTypeName<std::int64_t> {
  static std::string get() { return "integer"; }
};
template <class T>
struct AnswerTypeName<std::shared_ptr<T>> {
  static std::string get() { return AnswerTypeName<T>::get(); }
};
template <class T>
struct AnswerTypeName<std::vector<T>> {
  static std::string get() { return "list of " + AnswerTypeName<T>::get(); }
};
template <class T>
struct AnswerTypeName<std::map<std::string, T>> {
  static std::string get() { return "map of " + AnswerTypeName<T>::get(); }
};

// The decode step: a data task's result as a T, or the error to report. T is
// any type the JSON layer decodes: a record, a list or map of records, a
// Boolean or an integer.
template <class T>
Result<T> decodeAnswer(const dizodi::platform::HttpResult& result, ErrorBodyKind errorBody) {
  auto body = checkAnswer(result, errorBody);
  if (!body.ok()) return std::move(body).error();
  std::optional<json::DecodeError> failure;
  auto value = json::tryDecodeText<T>(body.value(), &failure);
  if (!value) {
    logDecodeFailure(AnswerTypeName<T>::get(), *failure);
    return decodeFailure();
  }
  return std::move(*value);
}

// Which record an answer must be: a created one names some uuid; an updated or
// fetched one names the uuid asked for.
struct ExpectedRecord {
  std::optional<std::string> uuid;  // none: any uuid will do

  static ExpectedRecord created() { return {}; }
  static ExpectedRecord named(std::optional<std::string> uuid) { return {std::move(uuid)}; }
};

void logWrongRecord(std::string_view answerType, const ExpectedRecord& expected);

// The decode step for one record: as decodeAnswer, and a record that is not
// the one `expected` describes is a decode failure too.
template <class T>
Result<T> decodeRecord(const dizodi::platform::HttpResult& result, ErrorBodyKind errorBody,
                       const ExpectedRecord& expected) {
  auto value = decodeAnswer<T>(result, errorBody);
  if (!value.ok()) return value;
  const std::optional<std::string>* uuid = recordUuid(value.value());
  if (!uuid || !*uuid || (expected.uuid && **uuid != *expected.uuid)) {
    logWrongRecord(AnswerTypeName<T>::get(), expected);
    return decodeFailure();
  }
  return value;
}
}  // namespace dizodi::detail

namespace dizodi::detail {
// The router's session and whether it closed: the library queue moves them
// on (a sign-out, the router's close) while the marks taken of them are taken
// and asked on any thread.
struct SessionState {
  std::atomic<std::uint64_t> session{0};
  std::atomic<bool> closed{false};
};
}  // namespace dizodi::detail

class KVXRouter {
 public:
  // What a data task hands on: the body, the response, the transport error.
  using AnswerClosure = std::function<void(dizodi::platform::HttpResult)>;

  // Requests are built from `context`, which must outlive the router.
  explicit KVXRouter(dizodi::rest::RestContext& context) : context_(context) {}
  // The router may go (with its owner) while requests are under way: nothing
  // of it runs afterwards. Each answer waiting for a token refresh is given
  // a transport failure (the router is gone) on the library queue after the
  // destructor; each request still in flight gets one when its answer arrives.
  // Destroy it on the library queue (or with nothing running there).
  ~KVXRouter();
  // Ends the router's work as its destructor does while the object stays for
  // those that still hold it: the answers waiting for a token refresh, every
  // answer still under way and every later request get a transport failure,
  // and no refresher is asked again. Call it where the
  // destructor may run.
  void close();
  KVXRouter(const KVXRouter&) = delete;
  KVXRouter& operator=(const KVXRouter&) = delete;

  dizodi::rest::RestContext& context() const { return context_; }

  // ---- building ----
  // The request for `route`, or why it cannot be built. A base URL that is
  // not set logs "DIZodi: baseURL could not be configured.".
  dizodi::detail::Result<dizodi::detail::UrlRequest, KVXNetworkError> makeURLRequest(const KVXApiRouter& route) const;
  // Adds each entry as a query item unless an item of that name is there.
  static std::optional<KVXNetworkError> encodeQueryParameters(const dizodi::Params& parameters,
                                                              dizodi::detail::UrlRequest& request);
  static std::optional<KVXNetworkError> encodeJSONBody(const dizodi::Params& parameters,
                                                       dizodi::detail::UrlRequest& request);
  static std::optional<KVXNetworkError> encodeJSONBody(const std::vector<dizodi::Params>& array,
                                                       dizodi::detail::UrlRequest& request);
  static std::optional<KVXNetworkError> applyParameterPlan(const KVXParameterPlan& plan,
                                                           dizodi::detail::UrlRequest& request);

  // ---- decoding ----
  static KVXStatusResult checkStatus(long statusCode);

  // Turns a data task's result into a T or a KVXError and calls `completion`
  // (when given) exactly once. T is any type the JSON layer decodes: a record,
  // a list or map of records, a Boolean or an integer.
  template <class T>
  static void decodeResponse(const dizodi::platform::HttpResult& result, const dizodi::Completion<T>& completion) {
    decode<T>(result, dizodi::detail::ErrorBodyKind::platform, completion);
  }
  // The same for the partner API, whose 400 answers carry its own error body.
  template <class T>
  static void decodePartnerResponse(const dizodi::platform::HttpResult& result,
                                    const dizodi::Completion<T>& completion) {
    decode<T>(result, dizodi::detail::ErrorBodyKind::partner, completion);
  }

  // ---- sending ----
  // The request routine: builds `route`, sends it, repairs a 401 once and
  // decodes the answer as T. Callable from any thread.
  template <class T>
  void request(
      KVXApiRouter route, dizodi::Completion<T> completion,
      dizodi::detail::ErrorBodyKind errorBody = dizodi::detail::ErrorBodyKind::platform,
      dizodi::detail::BuildFailureReport onBuildFailure = dizodi::detail::BuildFailureReport::networkConnection) {
    auto answer = [completion, errorBody](dizodi::platform::HttpResult result) {
      decode<T>(result, errorBody, completion);
    };
    sendDecoded<T>(std::move(route), std::move(answer), completion, onBuildFailure);
  }
  // The same for a request of a call that may end before its answer, or
  // whose session may end first (see RequestCall).
  template <class T>
  void request(KVXApiRouter route, dizodi::Completion<T> completion, dizodi::detail::RequestCall call) {
    auto answer = [completion](dizodi::platform::HttpResult result) {
      decode<T>(result, dizodi::detail::ErrorBodyKind::platform, completion);
    };
    sendDecoded<T>(std::move(route), std::move(answer), completion,
                   dizodi::detail::BuildFailureReport::networkConnection, std::move(call));
  }
  // The same for one record, which must be the one `expected` describes:
  // another (or one without a uuid) is a decode failure.
  template <class T>
  void requestRecord(
      KVXApiRouter route, dizodi::detail::ExpectedRecord expected, dizodi::Completion<T> completion,
      dizodi::detail::ErrorBodyKind errorBody = dizodi::detail::ErrorBodyKind::platform,
      dizodi::detail::BuildFailureReport onBuildFailure = dizodi::detail::BuildFailureReport::networkConnection) {
    auto answer = [completion, errorBody, expected = std::move(expected)](dizodi::platform::HttpResult result) {
      dizodi::detail::complete(completion, dizodi::detail::decodeRecord<T>(result, errorBody, expected));
    };
    sendDecoded<T>(std::move(route), std::move(answer), completion, onBuildFailure);
  }
  // The same for a call whose session may end before the request goes (see RequestCall).
  template <class T>
  void requestRecord(KVXApiRouter route, dizodi::detail::ExpectedRecord expected, dizodi::Completion<T> completion,
                     dizodi::detail::RequestCall call) {
    auto answer = [completion, expected = std::move(expected)](dizodi::platform::HttpResult result) {
      dizodi::detail::complete(
          completion, dizodi::detail::decodeRecord<T>(result, dizodi::detail::ErrorBodyKind::platform, expected));
    };
    sendDecoded<T>(std::move(route), std::move(answer), completion,
                   dizodi::detail::BuildFailureReport::networkConnection, std::move(call));
  }

  // Sends `route` and hands the (401-repaired) answer to `answer` undecoded;
  // `onBuildFailure` runs instead when the request cannot be built. A request
  // whose call's session has ended is not sent: `answer` gets an HttpError
  // marked sessionEnded, as an answer that comes after its session ended does.
  void send(KVXApiRouter route, AnswerClosure answer, std::function<void(KVXNetworkError)> onBuildFailure,
            dizodi::detail::RequestCall call = {});

  // The common completion of every data task: repairs a 401 (at most one
  // repeat per request) and hands every other answer on.
  // What a request was sent under. A refresh repairs its 401 (once) only while
  // its session is on, and the user's refresh only when it went with the
  // user's token: a request of no one, or of a user who left, never runs
  // under a later one. Nor is it repeated once its call has ended.
  // A request of a service that went is not repeated either: its call
  // ended at the release.
  struct Sent {
    std::uint64_t session = 0;
    bool withUserToken = false;
    bool repeated = false;
    dizodi::detail::CallEnded callEnded{};
    std::optional<dizodi::detail::ServiceMark> service{};

    bool callHasEnded() const { return callEnded && callEnded(); }
    bool serviceGone() const { return service && service->gone(); }
  };
  void handleTaskResponse(const KVXApiRouter& route, dizodi::platform::HttpResult&& result, AnswerClosure& answer,
                          const Sent& sent);
  // Builds the request anew (fresh token, environment, ids) and sends it once more.
  void retry(const KVXApiRouter& route, AnswerClosure answer, Sent sent);

  // ---- repairing a 401 ----
  // The refresher of `route` (replacing the one it had; null removes it). When
  // a route has none, or its own gives nothing, the default one is asked; when
  // that gives nothing too, the 401 answer goes on as it is. Call these on the
  // library queue.
  void setRefresher(KVXApiRouter::Case route, dizodi::rest::TokenRefresherSource source);
  void setDefaultRefresher(dizodi::rest::TokenRefresherSource source);

  // Ends the session now on, and with it every request sent in it: each one
  // still under way or waiting for a token refresh is answered at once, from
  // a task posted to the library queue now, as an answer of an ended session
  // (its caller gets KVXError::unAuthenticated(); one that takes the answer
  // undecoded, an HttpError marked sessionEnded), and stores nothing. What
  // the cloud answers later is dropped: nothing of it reaches the caller, and
  // it is not repaired or repeated. Sign-out calls it, so an answer for the
  // user who left cannot refill the cache. Call it on the library queue.
  void dropEarlierAnswers();
  // Runs `hook` once, at the end of the session now on (in dropEarlierAnswers,
  // at once, in the order of the calls), if its owner still holds it then: a
  // step under way for the user who left (a Bluetooth run, say) stops there.
  // Call it on the library queue.
  void whenSessionEnds(std::weak_ptr<const std::function<void()>> hook);
  // The session requests are sent in now: answers that arrive once it has
  // moved on belong to an earlier one (for those that fence other answers the same way).
  // Read on any thread.
  std::uint64_t session() const { return sessionState_->session.load(std::memory_order_acquire); }
  // The session now, to ask later whether it has ended: inside a link of a
  // chain (dizodi::detail::ChainedSession), the session the chain began in.
  // Take it on any thread.
  dizodi::detail::SessionMark sessionMark() const {
    if (auto chained = dizodi::detail::ChainedSession::of(sessionState_.get())) return *chained;
    return dizodi::detail::SessionMark(sessionState_);
  }

  // The id of the data task most recently started (0 before the first).
  std::uint64_t task() const { return task_; }
  // Answers held until a token refresh completes.
  std::size_t waitingForRefresh() const;

  // How long a token refresh may take before the answers waiting for it are
  // given up with the refresh's failure.
  static constexpr std::chrono::seconds refreshDeadline{30};

 private:
  struct Waiter {
    KVXApiRouter route;
    AnswerClosure answer;  // answered with the refresh's failure if it fails
    Sent sent;
  };

  // Sends `route` with `answer` as its decode step; a failed build completes
  // `completion` as `onBuildFailure` says.
  template <class T>
  void sendDecoded(KVXApiRouter route, AnswerClosure answer, const dizodi::Completion<T>& completion,
                   dizodi::detail::BuildFailureReport onBuildFailure, dizodi::detail::RequestCall call = {}) {
    auto failed = [completion, onBuildFailure](KVXNetworkError error) {
      if (!completion) return;
      completion(std::nullopt, onBuildFailure == dizodi::detail::BuildFailureReport::buildError
                                   ? asKVXError(error)
                                   : dizodi::detail::networkConnectionError());
    };
    dispatch(std::move(route), std::move(answer), std::move(failed), std::move(call));
  }

  // send() for any callable `onBuildFailure`: on the library queue the
  // request goes at once, else from a task posted there.
  template <class BuildFailure>
  void dispatch(KVXApiRouter&& route, AnswerClosure&& answer, BuildFailure&& onBuildFailure,
                dizodi::detail::RequestCall&& call) {
    // A request made in a link of a chain belongs to the chain's session,
    // and one made in a call of a service to that service.
    if (!call.session) call.session = dizodi::detail::ChainedSession::of(sessionState_.get());
    if (!call.service) call.service = dizodi::detail::ServiceMark::ofThisThread();
    if (dizodi::platform::libraryQueue()->isCurrent()) {
      if (auto error = sendNow(std::move(route), std::move(answer), std::move(call))) {
        reportBuildFailure(onBuildFailure, *error);
      }
      return;
    }
    dizodi::platform::libraryQueue()->post(
        [this, alive = std::weak_ptr<const void>(alive_), route = std::move(route), answer = std::move(answer),
         onBuildFailure = std::forward<BuildFailure>(onBuildFailure), call = std::move(call)]() mutable {
          if (alive.expired()) {
            if (answer) answer(routerGone());
            return;
          }
          if (auto error = sendNow(std::move(route), std::move(answer), std::move(call))) {
            reportBuildFailure(onBuildFailure, *error);
          }
        });
  }
  template <class BuildFailure>
  static void reportBuildFailure(BuildFailure& onBuildFailure, KVXNetworkError error) {
    if constexpr (std::is_constructible_v<bool, BuildFailure&>) {
      if (!onBuildFailure) return;
    }
    onBuildFailure(error);
  }
  // The request on the library queue: sent, or answered at once (the router
  // closed, the call's session or the call ended); the build error when it
  // cannot be built.
  std::optional<KVXNetworkError> sendNow(KVXApiRouter&& route, AnswerClosure&& answer,
                                         dizodi::detail::RequestCall&& call);
  // What an answer becomes once its router has gone.
  static dizodi::platform::HttpError routerGone();
  // Ends request `task` (answered through `flight`) of a service that went,
  // from a task posted to the library queue: its caller hears that the
  // service is gone, and what the cloud answers later is dropped.
  // Nothing of a router that went (`alive` expired) is touched.
  static void endForServiceGone(KVXRouter* router, std::weak_ptr<const void> alive, std::uint64_t task,
                                std::shared_ptr<AnswerClosure> flight, dizodi::detail::ServiceMark service);
  // Hands `result` to `answer`, or that the session ended when the session
  // the request was sent in (`sent`) is no longer the router's.
  void answerInSession(AnswerClosure& answer, const Sent& sent, dizodi::platform::HttpResult&& result);

  template <class T>
  static void decode(const dizodi::platform::HttpResult& result, dizodi::detail::ErrorBodyKind errorBody,
                     const dizodi::Completion<T>& completion) {
    dizodi::detail::complete(completion, dizodi::detail::decodeAnswer<T>(result, errorBody));
  }

  void startTask(dizodi::detail::UrlRequest&& request, KVXApiRouter&& route, AnswerClosure&& answer, Sent&& sent);
  // The request as the HTTP client takes it.
  static dizodi::platform::HttpRequest httpRequestOf(dizodi::detail::UrlRequest&& request,
                                                     std::function<bool()>&& abandoned);
  // Starts (or joins) the refresh that repairs `route`'s 401; false when
  // nothing can refresh it.
  bool refreshFor(const KVXApiRouter& route, AnswerClosure& answer, Sent sent);
  // Ends refresh number `id` of `key` (a later report of an ended refresh does nothing).
  void refreshCompleted(const std::string& key, std::uint64_t id, std::optional<KVXError> error);

  // A refresh under way and the answers waiting for it.
  struct Refresh {
    std::uint64_t id = 0;
    std::vector<Waiter> waiters;
    dizodi::platform::TimerHandle deadline;
    std::function<void(KVXApiRouter&)> updateRoute;  // the refresher's, applied before each repeat
  };

  dizodi::rest::RestContext& context_;
  // A base URL and what parsing it found: hosts change rarely, so a request
  // to the same base neither builds nor parses it again.
  struct CheckedBase {
    std::string base;
    bool checked = false;
    bool parsed = false;  // a URL at all
    bool usable = false;  // and one requests may go to
    // What a platform host's base was built from: the host settings, which
    // are replaced whole, never changed in place, and the environment.
    std::shared_ptr<const dizodi::HostSettings> settings;
    bool production = false;
  };
  // The base of `route` under `settings` (the context's), checked.
  const CheckedBase& checkedBaseOf(const KVXApiRouter& route,
                                   const std::shared_ptr<const dizodi::HostSettings>& settings) const;
  mutable CheckedBase checkedBase_;  // the partner base last built
  // The base of each platform host (the ApiHost cases before partner).
  mutable std::array<CheckedBase, 3> platformBases_;
  // Held weakly by every callback that outlives a call (data tasks, the
  // refresh's report and deadline, a request moved to the queue): expired,
  // it tells them the router is gone. Reset first in the destructor.
  std::shared_ptr<const int> alive_ = std::make_shared<const int>(0);
  std::uint64_t task_ = 0;
  // The session (moved on by dropEarlierAnswers, on the library queue alone)
  // and whether the router closed, as the marks taken of it see them.
  const std::shared_ptr<dizodi::detail::SessionState> sessionState_ = std::make_shared<dizodi::detail::SessionState>();
  // The answer of each request under way, by its data task, until the task
  // hands it on or its session ends (dropEarlierAnswers takes it then).
  std::map<std::uint64_t, std::shared_ptr<AnswerClosure>> inFlight_;
  std::vector<std::weak_ptr<const std::function<void()>>> sessionEndHooks_;
  std::uint64_t refreshCount_ = 0;
  std::map<KVXApiRouter::Case, dizodi::rest::TokenRefresherSource> refreshers_;
  dizodi::rest::TokenRefresherSource defaultRefresher_;
  // Refreshes running, by what they refresh ("user", or "linking:" and a uuid).
  std::map<std::string, Refresh> refreshes_;
};
