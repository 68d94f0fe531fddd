#pragma once
// A stand-in for the cloud on 127.0.0.1 (a port of its own, picked when it
// starts). Each test scripts the replies of the routes it needs; every request
// is recorded (method, path, query items, headers, body) for the test to read.
//
//   LoopbackCloud cloud;
//   cloud.reply("GET", "/api/v1/appsdk/get/baseinfo", {200, R"({"partnerId":"p"})"});
//   cloud.reply("POST", "/device/update", {{401, "{}"}, {200, device}});  // one reply per request, last repeats
//   cloud.handle("GET", "/x", [](const RecordedRequest& r) { return Reply{200, r.body}; });
//   ... run the library ...
//   auto r = cloud.lastRequest();  r.header("x-appkey"), r.queryItem("fromid"), r.json()
//
// Unscripted requests get 404 with an empty JSON object. Requests to paths
// under kMarkerPrefix (the markers of cloudSettled) are answered 200 "{}" by
// the cloud itself and kept apart: requests() and requestCount() never hold
// them.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dizodi::test {

struct RecordedRequest {
  std::string method;
  std::string path;                                          // as sent: percent-encoding kept, no query
  std::string target;                                        // path and query as sent
  std::vector<std::pair<std::string, std::string>> query;    // decoded, in the order sent
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;
  int remotePort = 0;  // the client's port: equal ports mean one reused connection

  // Header names compare without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::string> queryItem(std::string_view name) const;
  // The body parsed as JSON (discarded: null when it is not JSON).
  nlohmann::json json() const;
};

struct Reply {
  int status = 200;
  std::string body = "{}";
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers = {};
  // Sends `body` again and again in chunks, without a length, until the
  // client hangs up.
  bool endless = false;
};

class LoopbackCloud {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;
  static constexpr std::string_view kMarkerPrefix = "/loopback-cloud/marker/";

  LoopbackCloud();
  ~LoopbackCloud();
  LoopbackCloud(const LoopbackCloud&) = delete;
  LoopbackCloud& operator=(const LoopbackCloud&) = delete;

  // "http://127.0.0.1:<port>"
  std::string baseURL() const;
  int port() const;

  // Scripts `method path` (the path as sent, without query). Replaces an
  // earlier script of the same route.
  void reply(std::string method, std::string path, Reply reply);
  // One reply per request in turn; the last one repeats.
  void reply(std::string method, std::string path, std::vector<Reply> replies);
  void handle(std::string method, std::string path, Handler handler);
  // Answers every request that no script names (404 "{}" until set).
  void handleOthers(Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requestsTo(std::string_view path) const;
  std::size_t requestCount() const;
  RecordedRequest lastRequest() const;  // fails the test when there is none
  // Waits (real time) until at least `n` requests have been recorded.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clearRequests();
  // Whether a marker request to `path` (under kMarkerPrefix) has arrived.
  bool sawMarker(std::string_view path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dizodi::test
