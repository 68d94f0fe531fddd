#pragma once
// The TCP seam: a listener for incoming connections and outgoing connections.
//
// Objects are used from the library queue only and report on it. Destroying a
// listener or connection closes it; no handler runs after that. The default
// runs its sockets on Asio with a network thread of its own.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dizodi/core/result.h"

namespace dizodi::platform {

struct TcpReadResult {
  std::vector<std::uint8_t> bytes;
  bool endOfStream = false;          // the peer completed its side
  std::optional<std::string> error;  // a read error (not the end of the stream)
};

class TcpConnection {
 public:
  using ReadHandler = std::function<void(TcpReadResult)>;
  using WriteHandler = std::function<void(std::optional<std::string> error)>;

  virtual ~TcpConnection() = default;

  // Reads exactly `count` bytes; a stream that ends earlier gives the bytes
  // read so far with endOfStream set. One read at a time.
  virtual void readExactly(std::size_t count, ReadHandler handler) = 0;
  // Reads what is available, between 1 and `maxCount` bytes.
  virtual void readSome(std::size_t maxCount, ReadHandler handler) = 0;
  // Sends the buffers in order in one batch.
  virtual void write(std::vector<std::vector<std::uint8_t>> buffers, WriteHandler handler) = 0;
  // Closes the socket; handlers of requests still pending are dropped.
  virtual void close() = 0;
  // "address:port" of the peer.
  virtual std::string peer() const = 0;
};

// What one request-and-reply exchange on a fresh connection came to.
struct TcpExchangeResult {
  bool connected = false;                 // the connection opened (nothing else is set when not)
  std::optional<std::string> writeError;  // the request could not be sent (no reply was read)
  TcpReadResult reply;                    // what was read after the request went out
};

// Handle of an exchange under way: destroying it ends the exchange (its
// connection closes) and its handler does not run.
class TcpExchange {
 public:
  virtual ~TcpExchange() = default;
};

// How far ahead of the library queue, and how fast, a listener accepts.
struct TcpAcceptLimits {
  // Connections accepted that the library queue has not taken yet: at this
  // many the listener stops accepting until it takes one, so a busy queue
  // leaves peers in the kernel's backlog, not in our descriptors (0: no bound).
  std::size_t maxWaiting = 0;
  // Accepts a second on average, in bursts of at most `burst` (0: no limit).
  std::size_t perSecond = 0;
  std::size_t burst = 1;
  // The share of those one peer address may take, in bursts of at most
  // `addressBurst` (0: no share). A connection past its address's share is
  // closed as soon as it is accepted, without counting against `perSecond`,
  // so one peer cannot keep the others waiting in the backlog.
  std::size_t addressPerSecond = 0;
  std::size_t addressBurst = 1;
  // The kernel's backlog of connections not accepted yet (0: the system's
  // maximum). Past it the kernel leaves new peers to try again.
  int backlog = 0;
};

struct TcpListenerEvents {
  std::function<void(std::unique_ptr<TcpConnection>)> onAccept;
  // The listening socket itself failed: the listener accepts nothing more.
  // (A lack of descriptors, buffers or memory, or a peer that gave up, is no
  // failure: the listener waits, 100 ms doubling up to 5 s, and tries again.)
  std::function<void(std::string error)> onFailed;
  TcpAcceptLimits limits;
};

class TcpListener {
 public:
  virtual ~TcpListener() = default;
  // The bound port (useful when 0 was asked for).
  virtual std::uint16_t port() const = 0;
};

class TcpNetwork {
 public:
  using ConnectHandler = std::function<void(std::optional<std::string> error)>;

  virtual ~TcpNetwork() = default;
  // Listens on `port` (0: any free port) on every local address, or on
  // `bindAddress` when given; the error when the port cannot be bound.
  virtual dizodi::detail::Result<std::unique_ptr<TcpListener>> listen(
      std::uint16_t port, TcpListenerEvents events, const std::optional<std::string>& bindAddress) = 0;
  // Opens a connection; `onReady` reports once whether it is established.
  // Destroying the connection before then cancels the attempt silently.
  virtual std::unique_ptr<TcpConnection> connect(const std::string& host, std::uint16_t port,
                                                 ConnectHandler onReady) = 0;

  using ExchangeHandler = std::function<void(TcpExchangeResult)>;
  // One request and its reply on a fresh connection to `host`:`port`: writes
  // `request`, then reads until `replyBytes` bytes have come (at most
  // `maxReply`), the peer ends the stream or a read fails, and reports once.
  // A connection that fails to open reports `connected` false; one that
  // hangs reports nothing (the caller's deadline ends it by dropping the
  // handle). The connection is closed at the latest when the handle goes. The
  // default is made of `connect`, `write` and `readSome`; the Asio network
  // does the whole exchange on the library queue's loop when the queue is
  // Asio's, else on its network thread with one hop back.
  virtual std::unique_ptr<TcpExchange> exchange(const std::string& host, std::uint16_t port,
                                                std::vector<std::uint8_t> request, std::size_t replyBytes,
                                                std::size_t maxReply, ExchangeHandler handler);
};

// What a peer address's shares of a listener are kept by: an IPv4 address
// (also one mapped into IPv6) whole, an IPv6 address by its /64 prefix (with
// its scope), since one host may take any address of its prefix. Text that is
// no address is its own key.
std::string addressShareKey(std::string_view address);

// The network of the process: the Asio default unless one was installed.
std::shared_ptr<TcpNetwork> tcpNetwork();
void setTcpNetwork(std::shared_ptr<TcpNetwork> network);
std::shared_ptr<TcpNetwork> makeAsioTcpNetwork();

}  // namespace dizodi::platform
