#pragma once
// The HTTP seam in front of the cloud model: each request reaches the model
// (or is lost on the way) and its answer comes back on the library queue after
// a delay the seed picks, with the faults of a real network: lost requests and
// answers, 5xx, 401, cut bodies, bodies over the size limit, requests the
// cloud runs twice.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "dizodi/platform/http/http_client.h"

#include "sim/cloud_model.h"
#include "sim/mix.h"

namespace dizodi::sim {

// Whether an answer is one the library must not store anything from: a
// transport error, a status other than 200 or a body cut on the way (a
// 404 or 410 to a GET excepted).
bool answerFailed(const std::string& method, const platform::HttpResult& result, bool bodyCut);

// A request's route as the event log names it: "GET partner/group/get" (no
// query, no host).
std::string describe(const platform::HttpRequest& r);

class SimHttp final : public platform::HttpClient {
 public:
  // Runs `deliver` (which hands the answer to the library); `failed` tells
  // whether the answer is an error the library must not store anything from,
  // `earlierSession` whether the app's session changed since it was sent.
  using Delivery = std::function<void(const std::string& route, bool failed, bool earlierSession,
                                      const std::function<void()>& deliver)>;

  SimHttp(CloudModel& cloud, SimRandom& random, EventLog& log, const Mix& mix, Delivery delivery)
      : cloud_(cloud), random_(random), log_(log), mix_(mix), delivery_(std::move(delivery)) {}

  void send(platform::HttpRequest request, Completion completion) override;

  bool faults = true;
  // While a process is being killed: every answer under way and every new
  // request fails at once, and nothing reaches the cloud.
  bool killing = false;
  // A device on the home network the request may be for (none: the cloud).
  std::function<std::optional<platform::HttpResponse>(const platform::HttpRequest&)> homeNetwork;
  // Hears every request the library sends while no process is being killed;
  // what it returns (if anything) hears the answer reach the library.
  std::function<std::function<void(bool failed)>(const platform::HttpRequest&)> onSend;
  // How much longer than its drawn delay the answer to a request takes.
  std::function<std::int64_t(const platform::HttpRequest&)> holdBack;
  // Whether the cloud answers at once now (within 20 ms, whatever it drew).
  std::function<bool()> quick;
  // Whether the cloud refuses the request (a 503) whatever the faults drew.
  std::function<bool(const platform::HttpRequest&)> refuse;
  // Whether the cloud now answers a request whose answer the library never
  // reads (a second run, a lost or oversized answer): the changes it makes,
  // and their events, which name our own installation, are unknown to it.
  bool answerUnread = false;
  // Names the app's session a request is sent in (none: one session only).
  std::function<std::string()> session;

 private:
  CloudModel& cloud_;
  SimRandom& random_;
  EventLog& log_;
  const Mix& mix_;
  Delivery delivery_;
};

}  // namespace dizodi::sim
