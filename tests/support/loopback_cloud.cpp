/*
 * Runs an HTTP server on a loopback port, on a thread of its own, and answers from what the test
 * has scripted. A request becomes a RecordedRequest, is set apart if it is a marker, and otherwise
 * gets its reply from Impl::answer and is recorded before the reply goes out. Server threads and
 * the test share the records and scripts under one mutex, which is released while a test's handler
 * runs.
 */
#include "support/loopback_cloud.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <httplib.h>
#include <map>
#include <mutex>
#include <thread>

#include "support/support_failure.h"

namespace dizodi::test {
namespace {

// The four-iterator std::equal makes names of different length unequal. The characters are taken
// as unsigned because std::tolower is undefined for negative values.
bool sameName(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one query name or value: '+' becomes a space, and "%2F" becomes '/', since 2 * 16 + 15 =
// 47. A '%' not followed by two hex digits is kept as it is.
std::string percentDecoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

RecordedRequest record(const httplib::Request& req) {
  RecordedRequest r;
  r.method = req.method;
  r.target = req.target;
  auto q = req.target.find('?');
  r.path = req.target.substr(0, q);
  if (q != std::string::npos) {
    std::string_view query(req.target);
    query.remove_prefix(q + 1);
    // Splits at '&', then at the first '=': "a=1&b" gives ("a", "1") and ("b", ""). Splitting
    // comes before decoding, so an encoded '&' or '=' stays part of its name or value.
    while (!query.empty()) {
      auto amp = query.find('&');
      std::string_view item = query.substr(0, amp);
      auto eq = item.find('=');
      r.query.emplace_back(percentDecoded(item.substr(0, eq)),
                           eq == std::string_view::npos ? std::string() : percentDecoded(item.substr(eq + 1)));
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  r.remotePort = req.remote_port;
  for (const auto& [name, value] : req.headers) {
    // httplib adds these itself; they were not sent.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
    r.headers.emplace_back(name, value);
  }
  r.body = req.body;
  return r;
}

// One route's answers: a handler if one is set, otherwise the list, where `next` counts the
// requests answered from it so far.
struct Script {
  std::vector<Reply> replies;
  std::size_t next = 0;
  LoopbackCloud::Handler handler;
};

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (sameName(n, name)) return v;
  }
  return std::nullopt;
}

std::optional<std::string> RecordedRequest::queryItem(std::string_view name) const {
  for (const auto& [n, v] : query) {
    if (n == name) return v;
  }
  return std::nullopt;
}

nlohmann::json RecordedRequest::json() const { return nlohmann::json::parse(body, nullptr, false); }

// The mutex guards the records, markers, scripts and fallback handler. The port needs no lock, as
// it is set before the server thread starts.
struct LoopbackCloud::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<RecordedRequest> recorded;
  std::vector<std::string> markers;  // paths of the marker requests, apart from `recorded`
  std::map<std::pair<std::string, std::string>, Script> scripts;
  Handler others;  // for the routes no script names

  // Chooses under the lock but calls a handler only after releasing it, so a handler may use the
  // cloud's own methods, such as requests(), without deadlock. The request being answered is not
  // among the recorded ones yet.
  Reply answer(const RecordedRequest& r) {
    Handler handler;
    {
      std::lock_guard lock(mutex);
      auto it = scripts.find({r.method, r.path});
      if (it == scripts.end() && !others) return Reply{404, "{}"};
      if (it == scripts.end()) {
        handler = others;
      } else if (Script& s = it->second; !s.handler) {
        // With two replies, requests one, two and three get indexes 0, 1 and 1. The list must not
        // be empty, or size() - 1 would wrap round; reply() sees to that.
        Reply reply = s.replies[std::min(s.next, s.replies.size() - 1)];
        ++s.next;
        return reply;
      } else {
        handler = s.handler;
      }
    }
    return handler(r);
  }
};

LoopbackCloud::LoopbackCloud() : impl_(std::make_unique<Impl>()) {
  Impl& impl = *impl_;
  // An httplib worker stays with its connection while that is kept alive, so idle connections use
  // up threads. The server takes ownership of the pool.
  impl.server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  // The server closes a connection after this many requests; the high count leaves reuse to the
  // client, so that remotePort shows what the client did.
  impl.server.set_keep_alive_max_count(1000000);
  impl.server.set_tcp_nodelay(true);
  // One handler for every path of every method (run after the body was read).
  auto serve = [&impl](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r = record(req);
    // Markers return before the scripts are consulted, so they use up no reply, and they do not
    // wake waitForRequests().
    if (r.path.starts_with(kMarkerPrefix)) {
      {
        std::lock_guard lock(impl.mutex);
        impl.markers.push_back(r.path);
      }
      res.status = 200;
      res.set_content("{}", "application/json");
      return;
    }
    Reply reply = impl.answer(r);
    {
      // Recorded before the response is sent, so a client that has its reply can count on the
      // request being in requests().
      std::lock_guard lock(impl.mutex);
      impl.recorded.push_back(std::move(r));
    }
    impl.changed.notify_all();
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name.c_str(), value);
    if (!reply.endless) {
      res.set_content(reply.body, reply.contentType.c_str());
      return;
    }
    // httplib calls the provider again for as long as it returns true. A failed write, as after
    // the client hangs up, ends the stream, and an empty body ends it at the first call.
    res.set_chunked_content_provider(reply.contentType,
                                     [body = std::move(reply.body)](std::size_t, httplib::DataSink& sink) {
                                       return !body.empty() && sink.write(body.data(), body.size());
                                     });
  };
  impl.server.Get(".*", serve);
  impl.server.Post(".*", serve);
  impl.server.Put(".*", serve);
  impl.server.Patch(".*", serve);
  impl.server.Delete(".*", serve);
  // Binding here rather than on the server thread means the port is known before the constructor
  // returns.
  impl.port = impl.server.bind_to_any_port("127.0.0.1");
  if (impl.port <= 0) {
    reportSupportFailure("the loopback cloud could not bind a port");
    return;
  }
  impl.thread = std::thread([&impl] { impl.server.listen_after_bind(); });
  // listen_after_bind starts at once; wait (with a deadline) until it accepts.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!impl.server.is_running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      reportSupportFailure("the loopback cloud did not start");
      return;
    }
    std::this_thread::yield();
  }
}

// stop() makes listen_after_bind() return, so that the join can finish; the join must come before
// Impl goes, since the thread uses it. There is no thread to join when binding failed.
LoopbackCloud::~LoopbackCloud() {
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string LoopbackCloud::baseURL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
int LoopbackCloud::port() const { return impl_->port; }

void LoopbackCloud::reply(std::string method, std::string path, Reply reply) {
  this->reply(std::move(method), std::move(path), std::vector<Reply>{std::move(reply)});
}

// An empty list becomes a single default reply, 200 with "{}". Scripting a route again also starts
// its count from the first reply.
void LoopbackCloud::reply(std::string method, std::string path, std::vector<Reply> replies) {
  if (replies.empty()) replies.push_back(Reply{});
  std::lock_guard lock(impl_->mutex);
  impl_->scripts[{std::move(method), std::move(path)}] = Script{std::move(replies), 0, nullptr};
}

void LoopbackCloud::handleOthers(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->others = std::move(handler);
}

void LoopbackCloud::handle(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts[{std::move(method), std::move(path)}] = Script{{}, 0, std::move(handler)};
}

std::vector<RecordedRequest> LoopbackCloud::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

std::vector<RecordedRequest> LoopbackCloud::requestsTo(std::string_view path) const {
  std::vector<RecordedRequest> out;
  // requests() returns a copy, so moving elements out of it leaves the cloud's records whole.
  for (auto& r : requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

std::size_t LoopbackCloud::requestCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded.size();
}

// With nothing recorded, the failure is reported and the caller goes on with an empty request.
RecordedRequest LoopbackCloud::lastRequest() const {
  std::lock_guard lock(impl_->mutex);
  if (impl_->recorded.empty()) {
    reportSupportFailure("the loopback cloud received no request");
    return {};
  }
  return impl_->recorded.back();
}

// Counts what is recorded now, not what arrives during the call: with three requests held, waiting
// for one more takes n = 4, or clearRequests() beforehand and n = 1.
bool LoopbackCloud::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= n; });
}

// Scripts, their positions and the markers seen are kept.
void LoopbackCloud::clearRequests() {
  std::lock_guard lock(impl_->mutex);
  impl_->recorded.clear();
}

bool LoopbackCloud::sawMarker(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  return std::find(impl_->markers.begin(), impl_->markers.end(), path) != impl_->markers.end();
}

}  // namespace dizodi::test
