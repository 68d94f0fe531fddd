#include "dizodi/platform/http/curl_http_client.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <curl/curl.h>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "dizodi/platform/http/internal/curl_socket_loop.h"
#include "dizodi/platform/log.h"
#include "dizodi/platform/queue/internal/asio_scheduler.h"
#include "dizodi/platform/scheduler.h"
#include "dizodi/platform/tls/ca_certificates.h"

namespace dizodi::platform {
namespace {

void globalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

struct CurlHttpClient::Impl {
  // The loop of a client made under a library queue that is not the Asio queue:
  // an io_context on a thread of its own. Only the loop's handlers run there;
  // completions go to the library queue.
  struct OwnThread {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread{[this] { io.run(); }};

    // Returns once the io_context has run out of work or was stopped.
    ~OwnThread() {
      work.reset();
      if (thread.joinable()) thread.join();
    }
  };

  std::shared_ptr<AsioScheduler> queue;  // the library queue the loop runs on, kept alive
  std::unique_ptr<OwnThread> own;        // or a thread of its own
  std::shared_ptr<detail::CurlSocketLoop> loop;

  ~Impl() {
    if (!loop) return;
    asio::io_context& io = loop->context();
    if (io.get_executor().running_in_this_thread()) {
      loop->shutdown();
    } else if (own) {
      // The shutdown runs before the thread stops; `own` joins it.
      asio::post(io, [loop = std::move(loop), &io] {
        loop->shutdown();
        io.stop();
      });
      own.reset();
    } else {
      // The library queue runs the shutdown; wait for it unless the queue has
      // stopped for good (at process exit), when nothing can be delivered.
      auto done = std::make_shared<std::promise<void>>();
      auto finished = done->get_future();
      asio::post(io, [loop = std::move(loop), done] {
        loop->shutdown();
        done->set_value();
      });
      while (finished.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        if (io.stopped()) break;
      }
    }
  }
};

CurlHttpClient::CurlHttpClient(CurlHttpClientOptions options) : impl_(std::make_unique<Impl>()) {
  globalInitOnce();
  auto extraCas = std::make_shared<const CaCertificates>(CaCertificates::fromPem(options.extraCaPem.value_or("")));
  if (options.extraCaPem && !options.extraCaPem->empty() && extraCas->empty()) {
    logLine("DIZodi: HTTP: the extra CA certificates could not be read");
  }
  asio::io_context* io = nullptr;
  if (auto queue = std::dynamic_pointer_cast<AsioScheduler>(libraryQueue())) {
    impl_->queue = std::move(queue);
    io = &impl_->queue->context();
  } else {
    impl_->own = std::make_unique<Impl::OwnThread>();
    io = &impl_->own->io;
  }
  impl_->loop = std::make_shared<detail::CurlSocketLoop>(*io, std::move(extraCas));
}

CurlHttpClient::~CurlHttpClient() = default;

void CurlHttpClient::send(HttpRequest request, Completion completion) {
  auto& loop = impl_->loop;
  if (loop->context().get_executor().running_in_this_thread()) {
    loop->start(std::move(request), std::move(completion));
    return;
  }
  asio::post(loop->context(), [loop, request = std::move(request), completion = std::move(completion)]() mutable {
    loop->start(std::move(request), std::move(completion));
  });
}

}  // namespace dizodi::platform
