#include "dizodi/platform/http/internal/curl_socket_loop.h"

#include <algorithm>
#include <asio/error.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <exception>
#include <new>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

#include "dizodi/core/library_mutex.h"
#include "dizodi/platform/http/internal/curl_transfer.h"
#include "dizodi/platform/http/internal/transfer_queue.h"
#include "dizodi/platform/log.h"
#include "dizodi/platform/scheduler.h"
#include "dizodi/platform/tls/ca_certificates.h"

namespace dizodi::platform::detail {
namespace {

constexpr const char* kCancelled = "The request was cancelled.";
constexpr const char* kNotStarted = "The request could not be started.";
constexpr const char* kWaitTimedOut = "The request timed out while it waited for a connection.";
// Connections kept for reuse: as many as may be open, so a connection that
// finishes while others run is kept warm rather than closed; and easy handles
// kept for the next requests.
constexpr long kMaxConnections = 32;
constexpr std::size_t kMaxIdleHandles = 16;

HttpResult failure(const char* message) { return HttpError{message}; }

// Posted to the library queue: used where the caller must not find itself
// inside the completion (a refused start, a shutdown).
void post(HttpClient::Completion completion, HttpResult result) {
  if (!completion) return;
  libraryQueue()->post(
      [completion = std::move(completion), result = std::move(result)]() mutable { completion(std::move(result)); });
}

// A finished request: inline when this thread is the library queue's.
void deliver(HttpClient::Completion completion, HttpResult result) {
  if (!completion) return;
  auto queue = libraryQueue();
  if (!queue->isCurrent()) {
    post(std::move(completion), std::move(result));
    return;
  }
  // As the queue does with its own tasks: a completion that throws must not
  // take the transfers that finished with it down too.
  dizodi::detail::checkNoLibraryLockHeld("a completion");
  try {
    completion(std::move(result));
  } catch (const std::exception& e) {
    logLine(std::string("DIZodi: a task on the library queue threw: ") + e.what());
  } catch (...) {
    logLine("DIZodi: a task on the library queue threw");
  }
}

}  // namespace

// One socket curl uses. Sockets curl opened through us (its connections)
// stay registered until curl closes them; the others (its resolver's) are
// handed back when curl stops watching them.
struct CurlSocketLoop::Socket {
  Socket(asio::io_context& io, curl_socket_t s, bool ours) : descriptor(io, s), fd(s), owned(ours) {}

  asio::posix::stream_descriptor descriptor;
  curl_socket_t fd;
  bool owned;
  int want = 0;          // CURL_POLL_IN and CURL_POLL_OUT bits curl asked for
  bool reading = false;  // a wait for readability is pending
  bool writing = false;  // a wait for writability is pending
  // The reactor watches writability too. Asio keeps that for the life of a
  // registration once it was asked for, and a writable socket would then
  // wake the loop at every wait for an answer.
  bool watchesWritability = false;
  unsigned registration = 0;  // bumped when the descriptor is registered afresh
  bool gone = false;          // closed or handed back
};

CurlSocketLoop::CurlSocketLoop(asio::io_context& io, std::shared_ptr<const CaCertificates> extraCas)
    : io_(io), timer_(io), multi_(curl_multi_init()), extraCas_(std::move(extraCas)) {
  if (!multi_) throw std::bad_alloc();
  idle_.reserve(kMaxIdleHandles);
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxConnections);
  // Connections open at once, in all and to one host, so a burst of requests
  // cannot use up the process's descriptors. The client hands curl no more
  // transfers than these (the rest wait in its TransferQueue).
  curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(kMaxTotalConnections));
  curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(kMaxHostConnections));
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlSocketLoop::onSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlSocketLoop::onTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
}

CurlSocketLoop::~CurlSocketLoop() { shutdown(); }

void CurlSocketLoop::start(HttpRequest&& request, HttpClient::Completion&& completion) {
  if (closed_) {
    post(std::move(completion), failure(kCancelled));
    return;
  }
  if (TransferHost* host = queue_.admit(request.url)) {
    startNow(host, std::move(request), std::move(completion));
    return;
  }
  queue_.wait(std::move(request), std::move(completion), libraryQueue()->now());
  armWaitTimer();
}

void CurlSocketLoop::startNow(TransferHost* host, HttpRequest&& request, HttpClient::Completion&& completion) {
  std::unique_ptr<CurlTransfer> t = takeHandle();
  t->start(std::move(request), std::move(completion));
  t->host = host;
  CURL* const easy = t->easy;
  bool started = easy && configureTransfer(easy, *t, lastHeaders_);
  if (started) {
    t->slot = running_.size();
    running_.push_back(std::move(t));
    started = curl_multi_add_handle(multi_, easy) == CURLM_OK;
    if (!started) {
      t = std::move(running_.back());
      running_.pop_back();
    }
  }
  if (started) return;
  // Options of a request curl refused may be left on the handle.
  if (easy) curl_easy_cleanup(easy);
  queue_.release(t->host);
  post(std::move(t->completion), failure(kNotStarted));
  startWaiting();
}

void CurlSocketLoop::startWaiting() {
  // A request started here that curl refuses starts the next one itself:
  // this call leaves that to the loop below.
  if (startingWaiting_ || queue_.waiting() == 0) return;
  startingWaiting_ = true;
  // Whether its sender gave it up can be asked on the library queue alone.
  const bool onLibraryQueue = libraryQueue()->isCurrent();
  while (!closed_) {
    auto next = queue_.next();
    if (!next) break;
    const auto left = next->deadline - libraryQueue()->now();
    const char* refusal = nullptr;
    if (left <= Clock::duration::zero()) {
      refusal = kWaitTimedOut;
    } else if (onLibraryQueue && next->request.abandoned && next->request.abandoned()) {
      refusal = kCancelled;
    }
    if (refusal) {
      queue_.release(next->host);
      post(std::move(next->completion), failure(refusal));
      continue;
    }
    // What is left of its time-out.
    next->request.timeout = std::max(std::chrono::ceil<std::chrono::milliseconds>(left), std::chrono::milliseconds(1));
    startNow(next->host, std::move(next->request), std::move(next->completion));
  }
  startingWaiting_ = false;
}

void CurlSocketLoop::armWaitTimer() {
  auto deadline = queue_.earliestDeadline();
  if (!deadline || (waitArmedFor_ && *waitArmedFor_ <= *deadline)) return;
  waitArmedFor_ = deadline;
  const unsigned generation = ++waitTimerGeneration_;
  waitTimer_.cancel();
  // On the library queue's clock, as every time-out of the library; it fires
  // there and hands over to the loop's thread.
  auto queue = libraryQueue();
  waitTimer_ = queue->postAfter(*deadline - queue->now(), [weak = weak_from_this(), generation] {
    auto self = weak.lock();
    if (!self) return;
    asio::post(self->io_, [self, generation] {
      if (generation == self->waitTimerGeneration_) self->onWaitTimerFired();
    });
  });
}

void CurlSocketLoop::onWaitTimerFired() {
  waitArmedFor_.reset();
  if (closed_) return;
  for (auto& completion : queue_.expire(libraryQueue()->now())) post(std::move(completion), failure(kWaitTimedOut));
  armWaitTimer();
}

void CurlSocketLoop::shutdown() {
  if (closed_) return;
  closed_ = true;
  std::vector<HttpClient::Completion> cancelled;
  cancelled.reserve(running_.size());
  for (auto& t : running_) {
    curl_multi_remove_handle(multi_, t->easy);
    curl_easy_cleanup(t->easy);
    cancelled.push_back(std::move(t->completion));
  }
  running_.clear();
  for (auto& completion : queue_.takeAll()) cancelled.push_back(std::move(completion));
  for (auto& t : idle_) curl_easy_cleanup(t->easy);
  idle_.clear();
  curl_multi_cleanup(multi_);  // closes the kept connections through onCloseSocket
  multi_ = nullptr;
  while (!sockets_.empty()) forget(sockets_.begin()->first);
  ++timerGeneration_;
  armedFor_.reset();
  curlDeadline_.reset();
  ++waitTimerGeneration_;
  waitArmedFor_.reset();
  waitTimer_.cancel();
  try {
    timer_.cancel();
  } catch (const std::exception&) {
    // Their handlers see a stale generation and do nothing.
  }
  for (auto& completion : cancelled) post(std::move(completion), failure(kCancelled));
}

std::unique_ptr<CurlTransfer> CurlSocketLoop::takeRunning(CURL* easy) {
  // The handle's private pointer names its transfer, and the transfer its
  // place among those running.
  CurlTransfer* found = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, &found);
  if (!found || found->slot >= running_.size() || running_[found->slot].get() != found) return nullptr;
  const std::size_t slot = found->slot;
  std::unique_ptr<CurlTransfer> t = std::move(running_[slot]);
  if (slot + 1 != running_.size()) {
    running_[slot] = std::move(running_.back());
    running_[slot]->slot = slot;
  }
  running_.pop_back();
  return t;
}

std::unique_ptr<CurlTransfer> CurlSocketLoop::takeHandle() {
  if (!idle_.empty()) {
    std::unique_ptr<CurlTransfer> t = std::move(idle_.back());
    idle_.pop_back();
    return t;
  }
  auto t = std::make_unique<CurlTransfer>();
  t->easy = curl_easy_init();
  if (t->easy && !configureHandle(t->easy, socketHooks(), extraCas_.get())) {
    curl_easy_cleanup(t->easy);
    t->easy = nullptr;
  }
  return t;
}

CurlSocketHooks CurlSocketLoop::socketHooks() {
  return CurlSocketHooks{&CurlSocketLoop::onOpenSocket, &CurlSocketLoop::onCloseSocket, this};
}

void CurlSocketLoop::keepHandle(std::unique_ptr<CurlTransfer> t, bool asConfigured) {
  if (idle_.size() >= kMaxIdleHandles) {
    curl_easy_cleanup(t->easy);
    return;
  }
  // A handle that ran anything but a plain GET starts afresh: its method,
  // body and any credentials stay with the request that set them.
  if (!asConfigured) {
    curl_easy_reset(t->easy);
    t->options = CurlHandleOptions{};
    if (!configureHandle(t->easy, socketHooks(), extraCas_.get())) {
      curl_easy_cleanup(t->easy);
      return;
    }
  }
  idle_.push_back(std::move(t));
}

// ---- curl's callbacks: nothing may throw out of them ----

int CurlSocketLoop::onSocket(CURL*, curl_socket_t fd, int what, void* loop, void*) noexcept {
  auto* self = static_cast<CurlSocketLoop*>(loop);
  if (self->closed_) return 0;
  try {
    auto it = self->sockets_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it == self->sockets_.end()) return 0;
      // A connection's descriptor stays registered for its next request.
      it->second->want = 0;
      if (!it->second->owned) self->forget(fd);
      return 0;
    }
    std::shared_ptr<Socket> socket;
    if (it != self->sockets_.end()) {
      socket = it->second;
    } else {
      socket = std::make_shared<Socket>(self->io_, fd, false);
      self->sockets_.emplace(fd, socket);
    }
    socket->want = what & (CURL_POLL_IN | CURL_POLL_OUT);
    // Once a connection is up, curl mostly waits for answers: register it
    // again for reading only.
    if (!(socket->want & CURL_POLL_OUT) && socket->watchesWritability && socket->owned) {
      self->registerForReading(*socket);
    }
    self->watch(socket);
    return 0;
  } catch (...) {
    return -1;  // curl ends the transfers; each completes with its error
  }
}

int CurlSocketLoop::onTimer(CURLM*, long ms, void* loop) noexcept {
  auto* self = static_cast<CurlSocketLoop*>(loop);
  if (self->closed_) return 0;
  try {
    if (ms < 0) {
      // Left armed: a spare wake-up finds nothing to do.
      self->curlDeadline_.reset();
    } else if (ms == 0) {
      self->curlDeadline_.reset();
      self->postTimeout();
    } else {
      const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
      self->curlDeadline_ = deadline;
      // A later deadline waits for the armed timer, which re-arms for it.
      if (!self->armedFor_ || deadline < *self->armedFor_) self->armTimer(deadline);
    }
    return 0;
  } catch (...) {
    return -1;
  }
}

curl_socket_t CurlSocketLoop::onOpenSocket(void* loop, curlsocktype, curl_sockaddr* address) noexcept {
  auto* self = static_cast<CurlSocketLoop*>(loop);
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  try {
    // A record left for this number by a socket curl closed on its own.
    if (auto it = self->sockets_.find(fd); it != self->sockets_.end()) {
      it->second->gone = true;
      it->second->descriptor.release();
      self->sockets_.erase(it);
    }
    self->sockets_.emplace(fd, std::make_shared<Socket>(self->io_, fd, true));
    return fd;
  } catch (...) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
}

int CurlSocketLoop::onCloseSocket(void* loop, curl_socket_t fd) noexcept {
  auto* self = static_cast<CurlSocketLoop*>(loop);
  auto it = self->sockets_.find(fd);
  if (it == self->sockets_.end() || !it->second->owned) return ::close(fd);
  self->forget(fd);
  return 0;
}

// ---- readiness and time ----

void CurlSocketLoop::forget(curl_socket_t fd) {
  auto it = sockets_.find(fd);
  if (it == sockets_.end()) return;
  std::shared_ptr<Socket> socket = std::move(it->second);
  sockets_.erase(it);
  socket->gone = true;
  if (socket->owned) {
    std::error_code ignored;
    if (socket->descriptor.is_open()) {
      socket->descriptor.close(ignored);
    } else {
      ::close(fd);  // a registration afresh failed
    }
  } else {
    socket->descriptor.release();  // curl closes it
  }
}

void CurlSocketLoop::registerForReading(Socket& socket) {
  ++socket.registration;  // the waits of the old registration end without effect
  socket.reading = false;
  socket.writing = false;
  socket.watchesWritability = false;
  const int fd = socket.descriptor.release();
  socket.descriptor.assign(fd);
}

void CurlSocketLoop::watch(const std::shared_ptr<Socket>& socket) {
  if (closed_ || socket->gone) return;
  if ((socket->want & CURL_POLL_IN) && !socket->reading) {
    socket->reading = true;
    socket->descriptor.async_wait(
        asio::posix::stream_descriptor::wait_read,
        [self = shared_from_this(), socket, registration = socket->registration](const std::error_code& error) {
          if (registration == socket->registration) self->onReady(socket, CURL_CSELECT_IN, error);
        });
  }
  if ((socket->want & CURL_POLL_OUT) && !socket->writing) {
    socket->writing = true;
    socket->watchesWritability = true;
    socket->descriptor.async_wait(
        asio::posix::stream_descriptor::wait_write,
        [self = shared_from_this(), socket, registration = socket->registration](const std::error_code& error) {
          if (registration == socket->registration) self->onReady(socket, CURL_CSELECT_OUT, error);
        });
  }
}

void CurlSocketLoop::onReady(const std::shared_ptr<Socket>& socket, int direction, const std::error_code& error) {
  const bool in = direction == CURL_CSELECT_IN;
  (in ? socket->reading : socket->writing) = false;
  if (closed_ || socket->gone || error == asio::error::operation_aborted) return;
  // curl stopped asking meanwhile: wait again once it asks.
  if (!(socket->want & (in ? CURL_POLL_IN : CURL_POLL_OUT))) return;
  act(socket->fd, error ? CURL_CSELECT_ERR : direction);
  if (!error) watch(socket);
}

void CurlSocketLoop::postTimeout() {
  // Inside act() (a request sent from a completion): act() runs it before it
  // returns, which saves a round through the reactor.
  if (acting_) {
    timeoutDue_ = true;
    return;
  }
  if (timeoutPosted_) return;
  timeoutPosted_ = true;
  asio::post(io_, [self = shared_from_this()] {
    self->timeoutPosted_ = false;
    if (!self->closed_) self->act(CURL_SOCKET_TIMEOUT, 0);
  });
}

void CurlSocketLoop::armTimer(Clock::time_point deadline) {
  armedFor_ = deadline;
  const unsigned generation = ++timerGeneration_;
  timer_.expires_at(deadline);
  timer_.async_wait([self = shared_from_this(), generation](const std::error_code& error) {
    if (error || generation != self->timerGeneration_) return;
    self->onTimerFired();
  });
}

void CurlSocketLoop::onTimerFired() {
  armedFor_.reset();
  if (closed_ || !curlDeadline_) return;
  if (*curlDeadline_ > Clock::now()) {
    armTimer(*curlDeadline_);
    return;
  }
  curlDeadline_.reset();
  act(CURL_SOCKET_TIMEOUT, 0);
}

void CurlSocketLoop::act(curl_socket_t fd, int events) {
  acting_ = true;
  actOnce(fd, events);
  // One 0 ms time-out asked for meanwhile runs here; a further one is posted.
  if (timeoutDue_ && !closed_) {
    timeoutDue_ = false;
    actOnce(CURL_SOCKET_TIMEOUT, 0);
  }
  acting_ = false;
  if (timeoutDue_ && !closed_) {
    timeoutDue_ = false;
    postTimeout();
  }
}

void CurlSocketLoop::actOnce(curl_socket_t fd, int events) {
  int stillRunning = 0;
  curl_multi_socket_action(multi_, fd, events, &stillRunning);
  // A completion may shut the loop down (by dropping the client).
  while (!closed_) {
    int queued = 0;
    CURLMsg* message = curl_multi_info_read(multi_, &queued);
    if (!message) break;
    if (message->msg != CURLMSG_DONE) continue;
    finish(message->easy_handle, message->data.result);
  }
}

void CurlSocketLoop::finish(CURL* easy, CURLcode code) {
  curl_multi_remove_handle(multi_, easy);
  std::unique_ptr<CurlTransfer> t = takeRunning(easy);
  if (!t) {
    curl_easy_cleanup(easy);
    return;
  }
  HttpResult result = transferResult(easy, *t, code);
  HttpClient::Completion completion = std::move(t->completion);
  const bool asConfigured = leavesHandleAsConfigured(*t);
  // Held through the completion: a request it sends with the same headers
  // takes the same lines.
  const std::shared_ptr<const CurlHeaderList> headers = std::move(t->headerList);
  queue_.release(t->host);
  t->clear();
  keepHandle(std::move(t), asConfigured);
  // The place goes to a request that waits for it before the caller hears of
  // the answer: one sent from the completion queues behind those.
  startWaiting();
  deliver(std::move(completion), std::move(result));
}

}  // namespace dizodi::platform::detail
