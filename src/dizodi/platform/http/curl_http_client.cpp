#include "dizodi/platform/http/curl_http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "dizodi/platform/scheduler.h"

namespace dizodi::platform {
namespace {

void globalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool hasHeader(const HttpHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) {
    return std::equal(h.first.begin(), h.first.end(), name.begin(), name.end(),
                      [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); });
  });
}

// One request in flight.
struct Transfer {
  HttpRequest request;
  HttpClient::Completion completion;
  std::string body;
  curl_slist* headerList = nullptr;
  char errorBuffer[CURL_ERROR_SIZE] = {};

  ~Transfer() { curl_slist_free_all(headerList); }
};

std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<Transfer*>(user)->body.append(data, size * count);
  return size * count;
}

void deliver(HttpClient::Completion completion, HttpResult result) {
  if (!completion) return;
  libraryQueue()->post([completion = std::move(completion), result = std::move(result)]() mutable {
    completion(std::move(result));
  });
}

}  // namespace

struct CurlHttpClient::Impl {
  CURLM* multi = nullptr;
  std::thread worker;
  std::atomic<bool> stopping{false};

  std::mutex mutex;  // guards `incoming`
  std::deque<std::unique_ptr<Transfer>> incoming;
  std::atomic<bool> hasIncoming{false};

  // Worker-thread state only.
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> running;
  std::vector<CURL*> idleHandles;  // reused: each keeps its TLS session and settings cache

  Impl() {
    globalInitOnce();
    multi = curl_multi_init();
    // Many requests share one connection per host when they can.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 16L);
    worker = std::thread([this] { run(); });
  }

  ~Impl() {
    stopping.store(true);
    curl_multi_wakeup(multi);
    worker.join();
    for (auto& [easy, transfer] : running) {
      curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
      deliver(std::move(transfer->completion), HttpResult{std::nullopt, std::nullopt, HttpError{"The request was cancelled."}});
    }
    for (auto& transfer : incoming) {
      deliver(std::move(transfer->completion), HttpResult{std::nullopt, std::nullopt, HttpError{"The request was cancelled."}});
    }
    for (CURL* easy : idleHandles) curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }

  void enqueue(std::unique_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mutex);
      incoming.push_back(std::move(transfer));
      hasIncoming.store(true);
    }
    curl_multi_wakeup(multi);
  }

  CURL* takeHandle() {
    if (idleHandles.empty()) return curl_easy_init();
    CURL* easy = idleHandles.back();
    idleHandles.pop_back();
    curl_easy_reset(easy);
    return easy;
  }

  // Sets up one transfer; false (and the completion delivered) when curl refuses it.
  void start(std::unique_ptr<Transfer> t) {
    CURL* easy = takeHandle();
    const HttpRequest& r = t->request;
    bool ok = easy != nullptr;
    auto set = [&](CURLoption option, auto value) {
      if (ok && curl_easy_setopt(easy, option, value) != CURLE_OK) ok = false;
    };
    set(CURLOPT_URL, r.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, r.timeout.count())));
    set(CURLOPT_WRITEFUNCTION, &appendBody);
    set(CURLOPT_WRITEDATA, t.get());
    set(CURLOPT_ERRORBUFFER, t->errorBuffer);
    set(CURLOPT_PRIVATE, t.get());
    if (r.method == "GET") {
      set(CURLOPT_HTTPGET, 1L);
    } else {
      if (r.method == "POST") {
        set(CURLOPT_POST, 1L);
      } else {
        set(CURLOPT_CUSTOMREQUEST, r.method.c_str());
      }
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body ? r.body->size() : 0));
      set(CURLOPT_POSTFIELDS, r.body ? r.body->c_str() : "");
    }
    for (const auto& [name, value] : r.headers) {
      // A line break inside a header would start a header of its own.
      if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos ||
          name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
        ok = false;
      }
      std::string line = name + ": " + value;
      if (value.empty()) line = name + ";";  // curl's form for a header with an empty value
      t->headerList = curl_slist_append(t->headerList, line.c_str());
    }
    // curl would add a form Content-Type to a POST and "Expect: 100-continue" to
    // large bodies; send only what the request says.
    if (r.method != "GET" && !hasHeader(r.headers, "Content-Type")) {
      t->headerList = curl_slist_append(t->headerList, "Content-Type:");
    }
    t->headerList = curl_slist_append(t->headerList, "Expect:");
    set(CURLOPT_HTTPHEADER, t->headerList);

    if (!ok || curl_multi_add_handle(multi, easy) != CURLM_OK) {
      if (easy) curl_easy_cleanup(easy);
      deliver(std::move(t->completion), HttpResult{std::nullopt, std::nullopt, HttpError{"The request could not be started."}});
      return;
    }
    running.emplace(easy, std::move(t));
  }

  void finish(CURL* easy, CURLcode code) {
    auto it = running.find(easy);
    curl_multi_remove_handle(multi, easy);
    if (it == running.end()) {
      curl_easy_cleanup(easy);
      return;
    }
    std::unique_ptr<Transfer> t = std::move(it->second);
    running.erase(it);
    HttpResult result;
    if (code == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      result.response = HttpResponse{status};
      result.data = std::move(t->body);
    } else {
      // curl's own words; they name the cause, never a header or body value.
      result.error = HttpError{t->errorBuffer[0] ? std::string(t->errorBuffer) : std::string(curl_easy_strerror(code))};
    }
    idleHandles.push_back(easy);
    deliver(std::move(t->completion), std::move(result));
  }

  void run() {
    while (!stopping.load()) {
      std::deque<std::unique_ptr<Transfer>> batch;
      {
        std::lock_guard lock(mutex);
        batch.swap(incoming);
        hasIncoming.store(false);
      }
      for (auto& t : batch) start(std::move(t));

      int stillRunning = 0;
      curl_multi_perform(multi, &stillRunning);
      int queued = 0;
      bool finished = false;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          finish(msg->easy_handle, msg->data.result);
          finished = true;
        }
      }
      // A caller that sends its next request from a completion does so within
      // microseconds: wait for it briefly before going to sleep, which saves
      // a wake-up per request in a chain of requests.
      if (finished && running.empty()) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
        while (!hasIncoming.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      }
      if (hasIncoming.load()) continue;
      // curl may ask to be called again at once (a transfer just set up).
      long timeout = -1;
      curl_multi_timeout(multi, &timeout);
      if (timeout == 0) continue;
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }
};

CurlHttpClient::CurlHttpClient() : impl_(std::make_unique<Impl>()) {}
CurlHttpClient::~CurlHttpClient() = default;

void CurlHttpClient::send(HttpRequest request, Completion completion) {
  auto t = std::make_unique<Transfer>();
  t->request = std::move(request);
  t->completion = std::move(completion);
  impl_->enqueue(std::move(t));
}

}  // namespace dizodi::platform
