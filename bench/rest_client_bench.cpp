// 1,000 sequential GETs with a small JSON answer: through the library (route,
// build, curl worker, library queue, decode) and with bare libcurl (one easy
// handle, same server, same headers, the answer left undecoded). The ratio of
// the two is the library's overhead, the decode of the answer included. A third
// case, bare curl that decodes each answer into the same record with the
// library's reader, shows how much of that overhead is the decode. A fourth,
// bare curl driven through its socket interface from an epoll loop as the
// library drives it, shows what that interface costs over curl easy.
//
// Then 1,024 GETs with 1, 8, 64 and 256 in flight, through the library and through
// bare curl multi (one multi handle kept across runs, as the library keeps its
// own, with the library's limit of 8 connections to one host: the loopback
// server serves 32 connections at once and leaves the rest waiting for a
// keep-alive to end, so an unlimited client measures that wait). "new_conns" counts the connections the server saw per
// 1,024 requests (distinct client ports).
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <curl/curl.h>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <sys/epoll.h>
#include <vector>

#include "dizodi/core/base_config.h"
#include "dizodi/core/json.h"
#include "dizodi/platform/key_value_store.h"
#include "dizodi/platform/scheduler.h"
#include "dizodi/rest/api_client.h"
#include "dizodi/rest/router.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/facade/dizodi.h"

#include "support/heap_counter.h"
#include "support/loopback_cloud.h"
#include "support/min_time.h"

namespace {

constexpr int kRequests = 1000;
constexpr const char* kPath = "/api/v1/appsdk/get/baseinfo";
constexpr const char* kAnswer = R"({"apiEndpoints":[{"url":"https://partner.example.com/"}],"partnerId":"p-1"})";

dizodi::test::LoopbackCloud& cloud() {
  static auto* c = [] {
    auto* server = new dizodi::test::LoopbackCloud();
    server->reply("GET", kPath, dizodi::test::Reply{200, kAnswer});
    return server;
  }();
  return *c;
}

void setUpLibrary() {
  static bool done = [] {
    dizodi::platform::setKeyValueStore(std::make_shared<dizodi::platform::MemoryKeyValueStore>());
    KVXApiClient::shared().setHostSettings(dizodi::HostSettings{cloud().baseURL(), "", "", "", "", ""});
    return true;
  }();
  (void)done;
}

// How every case here is timed: wall time in milliseconds beside the whole
// process's CPU time, over at least two seconds.
void timed(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->MinTime(dizodi::bench::minTime(2.0));
}

// Sends the next request from the completion of the previous one.
void chain(int remaining, std::promise<void>* finished) {
  KVXApiClient::shared().router().request<KVXPartnerBaseInfo>(
      KVXApiRouter::getBaseInfo(), [remaining, finished](std::optional<KVXPartnerBaseInfo> info, auto error) {
        if (!info || error) {
          std::fprintf(stderr, "request failed: %s\n", error ? error->description().c_str() : "?");
          std::abort();
        }
        if (remaining == 1) {
          finished->set_value();
        } else {
          chain(remaining - 1, finished);
        }
      });
}

void BM_Library(benchmark::State& state) {
  setUpLibrary();
  for (auto _ : state) {
    std::promise<void> finished;
    chain(kRequests, &finished);
    finished.get_future().wait();
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
}
BENCHMARK(BM_Library)->Apply(timed);

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Reads the answer as the library does: into the record, with the library's
// reader.
void decode(const std::string& body) {
  auto info = dizodi::json::tryDecodeText<KVXPartnerBaseInfo>(body);
  if (!info) std::abort();
  benchmark::DoNotOptimize(info);
}

// A bare easy handle set up as the library sets up its requests: the same
// URL and headers, the answer collected into `body`.
struct BareEasy {
  const std::string url = cloud().baseURL() + kPath + "?fromid=12345678";
  curl_slist* const headers = curl_slist_append(curl_slist_append(nullptr, "x-appkey: nil"), "x-appsecret: nil");
  std::string body;
  CURL* const easy = curl_easy_init();

  BareEasy() {
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &body);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 30000L);
  }
  ~BareEasy() {
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
  BareEasy(const BareEasy&) = delete;
  BareEasy& operator=(const BareEasy&) = delete;
};

// One easy handle, one request after another: `perform` runs each to its
// end; `decodes` reads each answer into the record.
template <class Perform>
void bareCurlSequential(benchmark::State& state, Perform perform, bool decodes) {
  BareEasy bare;
  for (auto _ : state) {
    for (int i = 0; i < kRequests; ++i) {
      bare.body.clear();
      perform(bare.easy);
      if (decodes) {
        decode(bare.body);
      } else {
        benchmark::DoNotOptimize(bare.body.data());
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
}

void performEasy(CURL* easy) {
  if (curl_easy_perform(easy) != CURLE_OK) std::abort();
}

void BM_BareCurl(benchmark::State& state) { bareCurlSequential(state, performEasy, false); }
BENCHMARK(BM_BareCurl)->Apply(timed);

// For context only: the library's overhead is given against BM_BareCurl.
void BM_BareCurlDecoded(benchmark::State& state) { bareCurlSequential(state, performEasy, true); }
BENCHMARK(BM_BareCurlDecoded)->Apply(timed);

// For context only: bare curl driven as the library drives it, through its
// socket interface from an event loop of its own (epoll), one request after
// another on one easy handle. Against BM_BareCurl it gives the price of that
// interface alone; the library's own work is what it adds to this.
struct BareSocketLoop {
  int epoll = epoll_create1(EPOLL_CLOEXEC);
  long timeoutMs = -1;  // curl's next deadline; -1: none

  static int onSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    const int epoll = static_cast<BareSocketLoop*>(self)->epoll;
    if (what == CURL_POLL_REMOVE) {
      epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
      return 0;
    }
    epoll_event event{};
    event.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    event.data.fd = fd;
    if (epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &event) != 0) epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
    return 0;
  }
  static int onTimer(CURLM*, long ms, void* self) {
    static_cast<BareSocketLoop*>(self)->timeoutMs = ms;
    return 0;
  }

  // Runs the multi handle's one transfer to its end.
  void runOne(CURLM* multi) {
    for (bool finished = false; !finished;) {
      int running = 0;
      if (timeoutMs == 0) {
        timeoutMs = -1;
        curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
      } else {
        epoll_event events[4];
        const int n =
            epoll_wait(epoll, events, 4, timeoutMs < 0 || timeoutMs > 1000 ? 1000 : static_cast<int>(timeoutMs));
        if (n == 0) curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
        for (int i = 0; i < n; ++i) {
          const auto e = events[i].events;
          const int what = ((e & EPOLLIN) ? CURL_CSELECT_IN : 0) | ((e & EPOLLOUT) ? CURL_CSELECT_OUT : 0) |
                           ((e & (EPOLLERR | EPOLLHUP)) ? CURL_CSELECT_ERR : 0);
          curl_multi_socket_action(multi, events[i].data.fd, what, &running);
        }
      }
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
        if (m->msg != CURLMSG_DONE) continue;
        if (m->data.result != CURLE_OK) std::abort();
        finished = true;
      }
    }
  }
};

void BM_BareCurlSocket(benchmark::State& state) {
  static BareSocketLoop loop;
  static CURLM* multi = [] {
    CURLM* m = curl_multi_init();
    curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, 8L);
    curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, 32L);
    curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &BareSocketLoop::onSocket);
    curl_multi_setopt(m, CURLMOPT_SOCKETDATA, &loop);
    curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, &BareSocketLoop::onTimer);
    curl_multi_setopt(m, CURLMOPT_TIMERDATA, &loop);
    return m;
  }();
  bareCurlSequential(
      state,
      [](CURL* easy) {
        curl_multi_add_handle(multi, easy);
        loop.runOne(multi);
        curl_multi_remove_handle(multi, easy);
      },
      false);
}
BENCHMARK(BM_BareCurlSocket)->Apply(timed);

constexpr int kBatch = 1024;

// Connections the server saw since the last call (distinct client ports).
double newConnections() {
  std::set<int> ports;
  for (const auto& r : cloud().requests()) ports.insert(r.remotePort);
  cloud().clearRequests();
  return static_cast<double>(ports.size());
}

// `inFlight` chains share kBatch requests; each sends its next request from
// the completion of the last. Runs on the library queue, so no lock.
struct Batch {
  int toSend = kBatch;
  int outstanding = 0;
  std::promise<void> finished;
};

void sendNext(Batch* batch) {
  --batch->toSend;
  ++batch->outstanding;
  KVXApiClient::shared().router().request<KVXPartnerBaseInfo>(
      KVXApiRouter::getBaseInfo(), [batch](std::optional<KVXPartnerBaseInfo> info, auto error) {
        if (!info || error) {
          std::fprintf(stderr, "request failed: %s\n", error ? error->description().c_str() : "?");
          std::abort();
        }
        --batch->outstanding;
        if (batch->toSend > 0) {
          sendNext(batch);
        } else if (batch->outstanding == 0) {
          batch->finished.set_value();
        }
      });
}

void BM_LibraryInFlight(benchmark::State& state) {
  setUpLibrary();
  const int inFlight = static_cast<int>(state.range(0));
  const auto runBatch = [inFlight] {
    Batch batch;
    dizodi::platform::libraryQueue()->post([&batch, inFlight] {
      for (int i = 0; i < inFlight; ++i) sendNext(&batch);
    });
    batch.finished.get_future().wait();
  };
  // One batch untimed: the connections it needs are open before the clock runs.
  runBatch();
  newConnections();
  double conns = 0;
  for (auto _ : state) {
    runBatch();
    conns += newConnections();
  }
  state.counters["new_conns"] = conns / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_LibraryInFlight)->Arg(1)->Arg(8)->Arg(64)->Arg(256)->Apply(timed);

// The bare side's multi handle, kept across runs as the library keeps its own
// (with the library's caps: 8 connections to a host, 32 kept), so that its
// connections stay open from one run to the next. A multi handle made afresh
// for each run opened its connections inside the timed batch, all at once,
// past the loopback server's listen backlog: a dropped SYN is sent again
// after a second, which stalled such a batch for about a second.
CURLM* bareMulti() {
  static CURLM* multi = [] {
    CURLM* m = curl_multi_init();
    curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, 8L);
    curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, 32L);
    return m;
  }();
  return multi;
}

void BM_BareCurlMulti(benchmark::State& state) {
  const int inFlight = static_cast<int>(state.range(0));
  CURLM* multi = bareMulti();
  std::vector<std::unique_ptr<BareEasy>> bares;
  std::vector<CURL*> easies;
  for (int i = 0; i < inFlight; ++i) {
    bares.push_back(std::make_unique<BareEasy>());
    easies.push_back(bares.back()->easy);
  }
  int longWaits = 0;
  const auto runBatch = [&] {
    int toSend = kBatch;
    int done = 0;
    for (CURL* easy : easies) {
      curl_multi_add_handle(multi, easy);
      --toSend;
    }
    while (done < kBatch) {
      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
        if (m->msg != CURLMSG_DONE) continue;
        if (m->data.result != CURLE_OK) std::abort();
        ++done;
        CURL* easy = m->easy_handle;
        curl_multi_remove_handle(multi, easy);
        std::string* body = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &body);
        benchmark::DoNotOptimize(body->data());
        body->clear();
        if (toSend > 0) {
          --toSend;
          curl_multi_add_handle(multi, easy);
        }
      }
      if (done < kBatch) {
        // A wait that runs out its time found nothing to do for a second:
        // counted, so a batch's wall time that holds one shows it.
        const auto before = std::chrono::steady_clock::now();
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        if (std::chrono::steady_clock::now() - before >= std::chrono::milliseconds(500)) ++longWaits;
      }
    }
  };
  // One batch untimed, as on the library's side.
  runBatch();
  newConnections();
  longWaits = 0;
  double conns = 0;
  for (auto _ : state) {
    runBatch();
    conns += newConnections();
  }
  state.counters["new_conns"] = conns / static_cast<double>(state.iterations());
  state.counters["long_waits"] = static_cast<double>(longWaits);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_BareCurlMulti)->Arg(1)->Arg(8)->Arg(64)->Arg(256)->Apply(timed);

}  // namespace

int main(int argc, char** argv) { return dizodi::bench::runBenchmarksUncounted(argc, argv); }
