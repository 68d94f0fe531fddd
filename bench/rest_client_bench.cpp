// 1,000 sequential GETs with a small JSON answer: through the library (route,
// build, curl worker, library queue, decode) and with bare libcurl (one easy
// handle, same server, same headers). The ratio of the two is the library's
// overhead.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include "dizodi/cache/data_manager.h"
#include "dizodi/rest/api_client.h"
#include "dizodi/facade/dizodi.h"
#include "dizodi/rest/router.h"
#include "dizodi/platform/key_value_store.h"
#include "support/loopback_cloud.h"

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
BENCHMARK(BM_Library)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

void BM_BareCurl(benchmark::State& state) {
  const std::string url = cloud().baseURL() + kPath + "?fromid=12345678";
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "x-appkey: nil");
  headers = curl_slist_append(headers, "x-appsecret: nil");
  std::string body;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 30000L);
  for (auto _ : state) {
    for (int i = 0; i < kRequests; ++i) {
      body.clear();
      if (curl_easy_perform(easy) != CURLE_OK) std::abort();
      benchmark::DoNotOptimize(body.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
}
BENCHMARK(BM_BareCurl)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
