#pragma once
// libcurl's multi socket interface on an Asio io_context.
//
// curl opens and closes its connections' sockets through us; each gets one
// stream_descriptor, registered with the reactor for the connection's life
// (once more, for reading only, when curl first stops waiting to write).
// curl's socket callback only changes which readiness we wait for
// (CURL_POLL_REMOVE clears it; the descriptor stays). Its timer callback
// posts a 0 ms time-out as one coalesced task, ignores -1 and arms the timer
// only for an earlier deadline (a 0 ms time-out asked for while the loop
// is already at work runs before it returns). After every
// curl_multi_socket_action the finished transfers are read and completed
// inline, on the loop's thread.
//
// Every member function runs on the loop's thread; handlers keep the loop
// alive through a shared reference.
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <curl/curl.h>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "dizodi/platform/http/http_client.h"
#include "dizodi/platform/http/internal/transfer_queue.h"
#include "dizodi/platform/scheduler.h"

namespace dizodi::platform {
class CaCertificates;
}

namespace dizodi::platform::detail {

struct CurlTransfer;
struct CurlSocketHooks;
struct CurlHandleOptions;
struct CurlHeaderList;

class CurlSocketLoop : public std::enable_shared_from_this<CurlSocketLoop> {
 public:
  // A finished request's completion runs inline when the loop's thread is the
  // library queue's, and is posted to the library queue otherwise.
  // Throws std::bad_alloc when curl cannot make its multi handle.
  CurlSocketLoop(asio::io_context& io, std::shared_ptr<const CaCertificates> extraCas);
  ~CurlSocketLoop();
  CurlSocketLoop(const CurlSocketLoop&) = delete;
  CurlSocketLoop& operator=(const CurlSocketLoop&) = delete;

  asio::io_context& context() { return io_; }

  // Starts a request, or keeps it in the TransferQueue until there is room
  // (its time-out running: one whose time runs out there completes with an
  // error). A request curl refuses completes with an error (posted, never
  // inside this call). After shutdown every request completes with the
  // cancellation error.
  void start(HttpRequest&& request, HttpClient::Completion&& completion);
  // Ends every transfer (each completes with the cancellation error, posted to
  // the library queue), closes the connections and stops using the loop.
  // Idempotent; safe from inside a completion.
  void shutdown();

 private:
  struct Socket;
  using Clock = asio::steady_timer::clock_type;

  static int onSocket(CURL* easy, curl_socket_t fd, int what, void* loop, void* socketData) noexcept;
  static int onTimer(CURLM* multi, long ms, void* loop) noexcept;
  static curl_socket_t onOpenSocket(void* loop, curlsocktype purpose, curl_sockaddr* address) noexcept;
  static int onCloseSocket(void* loop, curl_socket_t fd) noexcept;

  void watch(const std::shared_ptr<Socket>& socket);
  void registerForReading(Socket& socket);
  void onReady(const std::shared_ptr<Socket>& socket, int direction, const std::error_code& error);
  void forget(curl_socket_t fd);
  void postTimeout();
  void armTimer(Clock::time_point deadline);
  void onTimerFired();
  // curl_multi_socket_action, then every finished transfer completed; then
  // the 0 ms time-out the completions' new requests asked for, if any.
  void act(curl_socket_t fd, int events);
  void actOnce(curl_socket_t fd, int events);
  void finish(CURL* easy, CURLcode code);
  // Takes the transfer `easy` runs out of running_; null when it runs none.
  std::unique_ptr<CurlTransfer> takeRunning(CURL* easy);
  // Hands curl a request admitted by the TransferQueue.
  void startNow(TransferHost* host, HttpRequest&& request, HttpClient::Completion&& completion);
  // Starts the waiting requests there is room for; those whose time ran out
  // or whose sender gave them up complete instead.
  void startWaiting();
  void armWaitTimer();
  void onWaitTimerFired();
  // An idle handle with its record, or a new one; either carries the options
  // every request shares (configureHandle), and the record's options those of
  // the request it ran last as configured. The record's handle is null when
  // curl cannot make one.
  std::unique_ptr<CurlTransfer> takeHandle();
  // Keeps a finished transfer's handle, with its cleared record, for the next
  // request (reset and configured afresh unless `asConfigured`), or lets it go
  // when enough are kept.
  void keepHandle(std::unique_ptr<CurlTransfer> t, bool asConfigured);
  CurlSocketHooks socketHooks();

  asio::io_context& io_;
  asio::steady_timer timer_;
  CURLM* multi_ = nullptr;
  std::shared_ptr<const CaCertificates> extraCas_;
  // The transfers curl runs, each knowing its place here (CurlTransfer::slot).
  std::vector<std::unique_ptr<CurlTransfer>> running_;
  // Reused, with the options every request shares left set: each keeps its
  // TLS session and settings cache, and the record of the transfers it runs.
  std::vector<std::unique_ptr<CurlTransfer>> idle_;
  // The header lines of the request started last, for the next with the
  // same headers while a transfer still holds them.
  std::weak_ptr<const CurlHeaderList> lastHeaders_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  TransferQueue queue_;
  // The earliest deadline of a waiting request, on the library queue's clock
  // (the clock of every deadline in the TransferQueue).
  TimerHandle waitTimer_;
  std::optional<Clock::time_point> waitArmedFor_;
  unsigned waitTimerGeneration_ = 0;
  bool startingWaiting_ = false;                   // inside startWaiting()
  std::optional<Clock::time_point> curlDeadline_;  // when curl last asked to be called
  std::optional<Clock::time_point> armedFor_;      // when the timer fires
  unsigned timerGeneration_ = 0;
  bool timeoutPosted_ = false;
  bool acting_ = false;      // inside act()
  bool timeoutDue_ = false;  // a 0 ms time-out asked for inside act()
  bool closed_ = false;
};

}  // namespace dizodi::platform::detail
