// The default TCP network on Asio. Sockets live on the network thread; the
// library-queue objects post their requests there, and results come back to
// the library queue through a token that dies with the object.
#include <algorithm>
#include <asio/buffer.hpp>
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <utility>

#include "dizodi/core/library_mutex.h"
#include "dizodi/platform/internal/process_slot.h"
#include "dizodi/platform/log.h"
#include "dizodi/platform/queue/internal/asio_scheduler.h"
#include "dizodi/platform/scheduler.h"
#include "dizodi/platform/tcp/internal/network_thread.h"
#include "dizodi/platform/tcp/tcp.h"

namespace dizodi::platform {
namespace {

using asio::ip::tcp;

using Token = detail::OwnerToken;

// Runs `f` on the library queue while `token` lives.
template <typename F>
void deliver(const std::shared_ptr<Scheduler>& queue, std::weak_ptr<Token> token, F&& f) {
  queue->post([token = std::move(token), f = std::forward<F>(f)]() mutable {
    if (token.lock()) f();
  });
}

std::string describe(const tcp::endpoint& ep) { return ep.address().to_string() + ":" + std::to_string(ep.port()); }

// The socket side of a connection; every member function runs on the network thread.
struct SocketCore : std::enable_shared_from_this<SocketCore> {
  explicit SocketCore(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  tcp::resolver resolver{socket.get_executor()};
  std::vector<std::uint8_t> readBuffer;

  void close() {
    asio::error_code ec;
    resolver.cancel();
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }
};

class AsioConnection final : public TcpConnection {
 public:
  AsioConnection(tcp::socket socket, std::string peer)
      : core_(std::make_shared<SocketCore>(std::move(socket))),
        queue_(libraryQueue()),
        token_(std::make_shared<Token>()),
        peer_(std::move(peer)) {}

  ~AsioConnection() override { close(); }

  void startConnect(const std::string& host, std::uint16_t port, TcpNetwork::ConnectHandler onReady) {
    asio::post(core_->socket.get_executor(), [core = core_, queue = queue_, token = std::weak_ptr<Token>(token_), host,
                                              port, onReady = std::move(onReady)]() mutable {
      core->resolver.async_resolve(
          host, std::to_string(port),
          [core, queue, token, onReady = std::move(onReady)](const asio::error_code& ec,
                                                             tcp::resolver::results_type results) mutable {
            if (ec) {
              deliver(queue, token, [onReady = std::move(onReady), msg = ec.message()] {
                if (onReady) onReady(msg);
              });
              return;
            }
            asio::async_connect(core->socket, results,
                                [core, queue, token, onReady = std::move(onReady)](const asio::error_code& ec,
                                                                                   const tcp::endpoint&) mutable {
                                  if (!ec) {
                                    asio::error_code ignored;
                                    core->socket.set_option(tcp::no_delay(true), ignored);
                                  }
                                  std::optional<std::string> error;
                                  if (ec) error = ec.message();
                                  deliver(queue, token, [onReady = std::move(onReady), error = std::move(error)] {
                                    if (onReady) onReady(error);
                                  });
                                });
          });
    });
  }

  void readExactly(std::size_t count, ReadHandler handler) override {
    asio::post(core_->socket.get_executor(), [core = core_, queue = queue_, token = std::weak_ptr<Token>(token_), count,
                                              handler = std::move(handler)]() mutable {
      core->readBuffer.assign(count, 0);
      asio::async_read(
          core->socket, asio::buffer(core->readBuffer),
          [core, queue, token, handler = std::move(handler)](const asio::error_code& ec, std::size_t n) mutable {
            TcpReadResult r;
            r.bytes.assign(core->readBuffer.begin(), core->readBuffer.begin() + n);
            if (ec == asio::error::eof) {
              r.endOfStream = true;
            } else if (ec) {
              r.error = ec.message();
            }
            deliver(queue, token,
                    [handler = std::move(handler), r = std::move(r)]() mutable { handler(std::move(r)); });
          });
    });
  }

  void readSome(std::size_t maxCount, ReadHandler handler) override {
    asio::post(core_->socket.get_executor(), [core = core_, queue = queue_, token = std::weak_ptr<Token>(token_),
                                              maxCount, handler = std::move(handler)]() mutable {
      core->readBuffer.assign(maxCount == 0 ? 1 : maxCount, 0);
      core->socket.async_read_some(asio::buffer(core->readBuffer), [core, queue, token, handler = std::move(handler)](
                                                                       const asio::error_code& ec,
                                                                       std::size_t n) mutable {
        TcpReadResult r;
        r.bytes.assign(core->readBuffer.begin(), core->readBuffer.begin() + n);
        if (ec == asio::error::eof) {
          r.endOfStream = true;
        } else if (ec) {
          r.error = ec.message();
        }
        deliver(queue, token, [handler = std::move(handler), r = std::move(r)]() mutable { handler(std::move(r)); });
      });
    });
  }

  void write(std::vector<std::vector<std::uint8_t>> buffers, WriteHandler handler) override {
    asio::post(core_->socket.get_executor(), [core = core_, queue = queue_, token = std::weak_ptr<Token>(token_),
                                              buffers = std::move(buffers), handler = std::move(handler)]() mutable {
      auto owned = std::make_shared<std::vector<std::vector<std::uint8_t>>>(std::move(buffers));
      std::vector<asio::const_buffer> seq;
      seq.reserve(owned->size());
      for (const auto& b : *owned) seq.emplace_back(asio::buffer(b));
      asio::async_write(
          core->socket, seq,
          [core, owned, queue, token, handler = std::move(handler)](const asio::error_code& ec, std::size_t) mutable {
            if (!handler) return;
            std::optional<std::string> error;
            if (ec) error = ec.message();
            deliver(queue, token, [handler = std::move(handler), error = std::move(error)] { handler(error); });
          });
    });
  }

  void close() override {
    token_ = std::make_shared<Token>();  // handlers of earlier requests are dropped
    asio::post(core_->socket.get_executor(), [core = core_] { core->close(); });
  }

  std::string peer() const override { return peer_; }

 private:
  std::shared_ptr<SocketCore> core_;
  std::shared_ptr<Scheduler> queue_;
  std::shared_ptr<Token> token_;
  std::string peer_;
};

// One request and its reply on a fresh connection: connect, write, read,
// close, then the outcome. Runs on the library queue's own loop when that is
// Asio's (the outcome then needs no hop at all), else on the network thread
// with one hop to the library queue. Every member function but the
// constructor runs on that loop.
struct ExchangeCore : std::enable_shared_from_this<ExchangeCore> {
  ExchangeCore(asio::io_context& loop, bool onQueue) : io(loop), socket(loop), onQueue(onQueue) {}
  asio::io_context& io;
  tcp::socket socket;
  const bool onQueue;                     // `io` is the library queue's
  std::optional<tcp::resolver> resolver;  // only for a host that is not an address
  std::vector<std::uint8_t> request;
  std::vector<std::uint8_t> reply;
  std::size_t replyBytes = 0;
  std::shared_ptr<Scheduler> queue;
  std::weak_ptr<Token> token;
  TcpNetwork::ExchangeHandler handler;
  TcpExchangeResult result;
  std::atomic<bool> finished{false};

  void start(const std::string& host, std::uint16_t port) {
    asio::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (!ec) {
      socket.async_connect(tcp::endpoint(address, port),
                           [self = shared_from_this()](const asio::error_code& ec) { self->opened(ec); });
      return;
    }
    resolver.emplace(socket.get_executor());
    resolver->async_resolve(host, std::to_string(port),
                            [self = shared_from_this()](const asio::error_code& ec, tcp::resolver::results_type found) {
                              if (ec) return self->finish();
                              asio::async_connect(
                                  self->socket, found,
                                  [self](const asio::error_code& ec, const tcp::endpoint&) { self->opened(ec); });
                            });
  }

  void opened(const asio::error_code& ec) {
    if (ec || finished) return finish();
    result.connected = true;
    asio::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::async_write(socket, asio::buffer(request),
                      [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
                        if (!ec) return self->read();
                        self->result.writeError = ec.message();
                        self->finish();
                      });
  }

  void read() {
    asio::async_read(socket, asio::buffer(reply), asio::transfer_at_least(replyBytes),
                     [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
                       auto& r = self->result.reply;
                       r.bytes.assign(self->reply.begin(), self->reply.begin() + static_cast<std::ptrdiff_t>(n));
                       if (ec == asio::error::eof) {
                         r.endOfStream = true;
                       } else if (ec) {
                         r.error = ec.message();
                       }
                       self->finish();
                     });
  }

  // Closes the connection and reports once (nothing after a cancel).
  void finish() {
    if (finished.exchange(true)) return;
    close();
    if (!onQueue) {
      deliver(queue, token,
              [handler = std::move(handler), result = std::move(result)]() mutable { handler(std::move(result)); });
      return;
    }
    auto h = std::move(handler);
    if (token.lock()) h(std::move(result));
  }

  void cancel() {
    finished = true;
    close();
  }

  void close() {
    asio::error_code ignored;
    if (resolver) resolver->cancel();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
};

class AsioExchange final : public TcpExchange {
 public:
  AsioExchange(std::shared_ptr<ExchangeCore> core, std::shared_ptr<Token> token)
      : core_(std::move(core)), token_(std::move(token)) {}

  // An exchange that has not finished closes its connection; one that has
  // costs nothing more.
  ~AsioExchange() override {
    token_.reset();
    if (core_->finished) return;
    if (core_->io.get_executor().running_in_this_thread()) {
      core_->cancel();
    } else {
      asio::post(core_->io, [core = core_] { core->cancel(); });
    }
  }

 private:
  std::shared_ptr<ExchangeCore> core_;
  std::shared_ptr<Token> token_;
};

dizodi::detail::LibraryMutex simulatedMutex;
std::error_code simulatedError;
int simulatedCount = 0;

std::optional<asio::error_code> takeSimulatedAcceptError() {
  std::lock_guard lock(simulatedMutex);
  if (simulatedCount == 0) return std::nullopt;
  --simulatedCount;
  return simulatedError;
}

// Accept errors that say the machine is short of something for a while (file
// descriptors, buffers, memory) or that one peer gave up: the listener waits
// and tries again. Anything else is an error of the listening socket itself.
bool isPassingAcceptError(const asio::error_code& ec) {
  if (ec.category() != asio::system_category() && ec.category() != std::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
      return true;
    default:
      return false;
  }
}

struct AcceptorCore : std::enable_shared_from_this<AcceptorCore> {
  static constexpr std::chrono::milliseconds kFirstRetry{100};
  static constexpr std::chrono::milliseconds kLongestRetry{5000};
  // Addresses kept before those with full buckets are forgotten.
  static constexpr std::size_t kShareSweep = 1024;
  static constexpr std::chrono::seconds kRefusedLogInterval{60};
  using Clock = std::chrono::steady_clock;

  explicit AcceptorCore(tcp::acceptor a) : acceptor(std::move(a)), retryTimer(acceptor.get_executor()) {}
  tcp::acceptor acceptor;
  asio::steady_timer retryTimer;
  std::chrono::milliseconds retryDelay{0};
  std::shared_ptr<Scheduler> queue;
  std::weak_ptr<Token> token;
  std::shared_ptr<TcpListenerEvents> events;
  // Accepted connections the library queue has not taken yet.
  std::size_t waiting = 0;
  // An accept, or a wait before the next one, is under way.
  bool busy = false;
  // The accept rate's bucket: whole accepts it holds, and when it was last filled.
  double tokens = 0;
  Clock::time_point filled{};
  // A bucket per peer address (an IPv6 one's /64: addressShareKey) for its
  // share of the rate; only those whose bucket is not full are kept (an
  // absent one is full).
  struct Share {
    double tokens = 0;
    Clock::time_point filled{};
  };
  std::map<std::string, Share> shares;
  // Connections closed for their address's share since the last line about them.
  std::size_t refused = 0;
  std::optional<Clock::time_point> refusedLine;

  void start() {
    tokens = static_cast<double>(std::max<std::size_t>(events->limits.burst, 1));
    filled = Clock::now();
    acceptNext();
  }

  // How long until the rate allows the next accept; takes that accept when it is now.
  Clock::duration untilAllowed() {
    const auto& limits = events->limits;
    if (limits.perSecond == 0) return Clock::duration::zero();
    const auto now = Clock::now();
    const double rate = static_cast<double>(limits.perSecond);
    tokens = std::min(static_cast<double>(std::max<std::size_t>(limits.burst, 1)),
                      tokens + std::chrono::duration<double>(now - filled).count() * rate);
    filled = now;
    if (tokens >= 1) {
      tokens -= 1;
      return Clock::duration::zero();
    }
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>((1 - tokens) / rate)) +
           Clock::duration(1);
  }

  // Takes one accept of `address`'s share; false when it has none left.
  // Shares run on the library queue's clock, as the connections' own timers do.
  bool takeShare(const asio::ip::address& address) {
    const auto& limits = events->limits;
    if (limits.addressPerSecond == 0) return true;
    const auto now = queue->now();
    const double rate = static_cast<double>(limits.addressPerSecond);
    const double burst = static_cast<double>(std::max<std::size_t>(limits.addressBurst, 1));
    auto refill = [&](Share& share) {
      share.tokens = std::min(burst, share.tokens + std::chrono::duration<double>(now - share.filled).count() * rate);
      share.filled = now;
    };
    // Forget the addresses whose buckets are full again: the map holds those
    // that took an accept in the last burst / rate seconds, and each of them
    // took one of the listener's own accepts first.
    if (shares.size() >= kShareSweep) {
      for (auto it = shares.begin(); it != shares.end();) {
        refill(it->second);
        it = it->second.tokens >= burst ? shares.erase(it) : std::next(it);
      }
    }
    auto [it, added] = shares.try_emplace(addressShareKey(address.to_string()), Share{burst, now});
    refill(it->second);
    if (it->second.tokens < 1) return false;
    it->second.tokens -= 1;
    return true;
  }

  // Closes a connection past its address's share and gives back the accept it took.
  void refuse(tcp::socket& socket, const tcp::endpoint& peer) {
    asio::error_code ignored;
    socket.close(ignored);
    tokens = std::min(static_cast<double>(std::max<std::size_t>(events->limits.burst, 1)), tokens + 1);
    ++refused;
    const auto now = queue->now();
    if (refusedLine && now - *refusedLine < kRefusedLogInterval) return;
    refusedLine = now;
    logLine("DIZodi: TCP listener: closed " + std::to_string(std::exchange(refused, 0)) +
            " connection(s) from addresses past their share of the accept rate, the last from " +
            peer.address().to_string());
  }

  void acceptNext() {
    if (busy || !acceptor.is_open()) return;
    // Paused until the library queue takes one of those it has been given.
    if (events->limits.maxWaiting > 0 && waiting >= events->limits.maxWaiting) return;
    busy = true;
    if (const auto wait = untilAllowed(); wait > Clock::duration::zero()) {
      retryTimer.expires_after(wait);
      retryTimer.async_wait([self = shared_from_this()](const asio::error_code& waited) {
        self->busy = false;
        if (!waited) self->acceptNext();
      });
      return;
    }
    if (auto simulated = takeSimulatedAcceptError()) {
      // As the kernel does when accept fails: the peer stays in the backlog.
      asio::post(acceptor.get_executor(), [self = shared_from_this(), ec = *simulated] {
        self->busy = false;
        self->accepted(ec, tcp::socket(self->acceptor.get_executor()));
      });
      return;
    }
    acceptor.async_accept([self = shared_from_this()](const asio::error_code& ec, tcp::socket socket) {
      self->busy = false;
      self->accepted(ec, std::move(socket));
    });
  }

  // The library queue took an accepted connection.
  void taken() {
    --waiting;
    acceptNext();
  }

  void accepted(const asio::error_code& ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (isPassingAcceptError(ec)) {
      retryLater(ec);
      return;
    }
    if (ec) {
      deliver(queue, token, [events = events, msg = ec.message()] {
        if (events->onFailed) events->onFailed(msg);
      });
      close();
      return;
    }
    retryDelay = std::chrono::milliseconds(0);
    asio::error_code peerEc;
    auto ep = socket.remote_endpoint(peerEc);
    if (!peerEc && !takeShare(ep.address())) {
      refuse(socket, ep);
      acceptNext();
      return;
    }
    std::string peer = peerEc ? std::string("unknown") : describe(ep);
    auto sock = std::make_shared<tcp::socket>(std::move(socket));
    ++waiting;
    deliver(queue, token, [self = shared_from_this(), sock, peer] {
      if (self->events->onAccept) self->events->onAccept(std::make_unique<AsioConnection>(std::move(*sock), peer));
      asio::post(self->acceptor.get_executor(), [self] { self->taken(); });
    });
    acceptNext();
  }

  // Waits 100 ms, doubling with every failure in a row up to 5 s.
  void retryLater(const asio::error_code& ec) {
    retryDelay = retryDelay.count() == 0 ? kFirstRetry : std::min(retryDelay * 2, kLongestRetry);
    logLine("DIZodi: TCP listener: could not accept a connection (" + ec.message() + "); trying again in " +
            std::to_string(retryDelay.count()) + " ms");
    busy = true;
    retryTimer.expires_after(retryDelay);
    retryTimer.async_wait([self = shared_from_this()](const asio::error_code& waited) {
      self->busy = false;
      if (!waited) self->acceptNext();
    });
  }

  void close() {
    asio::error_code ignored;
    retryTimer.cancel();
    acceptor.close(ignored);
  }
};

class AsioListener final : public TcpListener {
 public:
  AsioListener(std::shared_ptr<AcceptorCore> core, std::shared_ptr<Token> token, std::uint16_t port)
      : core_(std::move(core)), token_(std::move(token)), port_(port) {}

  // Closes the acceptor before returning, so the port is free again at once.
  ~AsioListener() override {
    token_.reset();
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    asio::post(core_->acceptor.get_executor(), [core = core_, closed] {
      core->close();
      closed->set_value();
    });
    done.wait_for(std::chrono::seconds(5));
  }

  std::uint16_t port() const override { return port_; }

 private:
  std::shared_ptr<AcceptorCore> core_;
  std::shared_ptr<Token> token_;
  std::uint16_t port_;
};

class AsioTcpNetwork final : public TcpNetwork {
 public:
  dizodi::detail::Result<std::unique_ptr<TcpListener>> listen(std::uint16_t port, TcpListenerEvents events,
                                                              const std::optional<std::string>& bindAddress) override {
    auto& io = detail::networkContext();
    asio::error_code ec;
    tcp::endpoint endpoint;
    if (bindAddress) {
      auto address = asio::ip::make_address(*bindAddress, ec);
      if (ec) return KVXError::custom("invalid bind address", KVXErrorCode::unknow);
      endpoint = tcp::endpoint(address, port);
    } else {
      endpoint = tcp::endpoint(tcp::v6(), port);
    }
    tcp::acceptor acceptor(io);
    auto fail = [&](const char* step) {
      return KVXError::custom(std::string(step) + ": " + ec.message(), KVXErrorCode::unknow);
    };
    acceptor.open(endpoint.protocol(), ec);
    if (ec) {
      // No IPv6 on this machine: fall back to every IPv4 address.
      if (bindAddress) return fail("open");
      endpoint = tcp::endpoint(tcp::v4(), port);
      acceptor.open(endpoint.protocol(), ec);
      if (ec) return fail("open");
    }
    if (endpoint.protocol() == tcp::v6() && !bindAddress) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) return fail("bind");
    acceptor.listen(events.limits.backlog > 0 ? events.limits.backlog : asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen");
    std::uint16_t bound = acceptor.local_endpoint(ec).port();
    auto core = std::make_shared<AcceptorCore>(std::move(acceptor));
    auto token = std::make_shared<Token>();
    core->queue = libraryQueue();
    core->token = token;
    core->events = std::make_shared<TcpListenerEvents>(std::move(events));
    asio::post(io, [core] { core->start(); });
    return std::unique_ptr<TcpListener>(std::make_unique<AsioListener>(core, std::move(token), bound));
  }

  std::unique_ptr<TcpConnection> connect(const std::string& host, std::uint16_t port, ConnectHandler onReady) override {
    auto conn =
        std::make_unique<AsioConnection>(tcp::socket(detail::networkContext()), host + ":" + std::to_string(port));
    conn->startConnect(host, port, std::move(onReady));
    return conn;
  }

  std::unique_ptr<TcpExchange> exchange(const std::string& host, std::uint16_t port, std::vector<std::uint8_t> request,
                                        std::size_t replyBytes, std::size_t maxReply,
                                        ExchangeHandler handler) override {
    auto token = std::make_shared<Token>();
    auto queue = libraryQueue();
    auto asioQueue = std::dynamic_pointer_cast<AsioScheduler>(queue);
    const bool onQueue = asioQueue && asioQueue->isCurrent();
    auto core = std::make_shared<ExchangeCore>(onQueue ? asioQueue->context() : detail::networkContext(), onQueue);
    core->request = std::move(request);
    core->reply.resize(std::max<std::size_t>({maxReply, replyBytes, 1}));
    core->replyBytes = replyBytes;
    core->queue = std::move(queue);
    core->token = token;
    core->handler = std::move(handler);
    if (onQueue) {
      core->start(host, port);  // no handler runs before this returns
    } else {
      asio::post(core->io, [core, host, port] { core->start(host, port); });
    }
    return std::make_unique<AsioExchange>(std::move(core), std::move(token));
  }
};

}  // namespace

void detail::simulateAcceptErrors(std::error_code error, int count) {
  std::lock_guard lock(simulatedMutex);
  simulatedError = error;
  simulatedCount = count;
}

std::shared_ptr<TcpNetwork> makeAsioTcpNetwork() { return std::make_shared<AsioTcpNetwork>(); }

std::shared_ptr<TcpNetwork> tcpNetwork() { return dizodi::detail::processSlot<TcpNetwork>().get(makeAsioTcpNetwork); }

void setTcpNetwork(std::shared_ptr<TcpNetwork> network) {
  dizodi::detail::processSlot<TcpNetwork>().set(std::move(network));
}

}  // namespace dizodi::platform
