#pragma once
// The phone's TCP listener for hubs on the home network.
//
// Hubs send frames of a two-byte big-endian length and a body. For every
// non-zero length announced the server answers at once with the one-byte body
// 0x01 (00 01 01 on the wire); every body is handed, with the connection's id,
// to the server's delegate. Everything runs on the library queue.
//
// Limits: at most kMaxConnections open connections hold a place: a new one
// closes the newest of those that never delivered a frame and are older than
// kEvictionGrace, else the one idle the longest, unless a connection still in
// its grace waits for its first frame: then the new one waits beside them
// (at most kMaxWaitingNewcomers do, the oldest closed for the next), read but
// holding no place until it sends a frame; its first frame takes a place from
// one that never sent one, a connection in its grace too (the oldest first).
// A new one from a peer address (an IPv6 address's /64) that holds
// kMaxConnectionsPerAddress places already closes one of that address's own.
// At most kMaxConnections accepted connections wait for the library queue
// (then accepting pauses), and at most kMaxAcceptsPerSecond are accepted (in
// bursts of kAcceptBurst), at most kMaxAcceptsPerAddressPerSecond of them from
// one peer address (the rest closed at once), out of a backlog of kListenBacklog. A connection idle for kIdleTimeout is
// closed, one write is in flight per connection and at most kMaxQueuedAnswerBytes wait behind it: past that the
// connection is not read until its answers drain (a peer that never reads is closed as idle), and a connection whose
// read fails is closed and removed. Only frames with a body count as activity: a zero size prefix keeps nothing open.
// Received data is logged by size only, and at most once a minute per connection and kind of line (frames read, answers
// sent, bodies handed over, zero prefixes), each line with the count since the last.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dizodi/platform/scheduler.h"
#include "dizodi/platform/tcp/tcp.h"

class KVXLocalNetworkConnection;

// What a connection reports to the object that accepted it.
class KVXNetworkConnectionDelegate {
 public:
  virtual ~KVXNetworkConnectionDelegate() = default;
  virtual void connectionOpened(KVXLocalNetworkConnection& connection) = 0;
  virtual void connectionClosed(KVXLocalNetworkConnection& connection) = 0;
  virtual void connectionError(KVXLocalNetworkConnection& connection, const std::string& error) = 0;
  // The two bytes of a non-zero size prefix.
  virtual void connectionStartReceivedData(KVXLocalNetworkConnection& connection,
                                           const std::vector<std::uint8_t>& data) = 0;
  virtual void connectionReceivedData(KVXLocalNetworkConnection& connection, const std::vector<std::uint8_t>& data) = 0;
};

// What the server reports to its owner.
class KVXLocalNetworkServerDelegate {
 public:
  virtual ~KVXLocalNetworkServerDelegate() = default;
  virtual void didReceiveData(const std::vector<std::uint8_t>& data, std::int64_t connectionID) = 0;
};

class KVXLocalNetworkConnection : public std::enable_shared_from_this<KVXLocalNetworkConnection> {
 public:
  KVXLocalNetworkConnection(std::unique_ptr<dizodi::platform::TcpConnection> connection, std::int64_t id,
                            std::chrono::steady_clock::duration idleTimeout);
  ~KVXLocalNetworkConnection();
  KVXLocalNetworkConnection(const KVXLocalNetworkConnection&) = delete;
  KVXLocalNetworkConnection& operator=(const KVXLocalNetworkConnection&) = delete;

  std::weak_ptr<KVXNetworkConnectionDelegate> delegate;
  const std::int64_t id;

  // Reports the connection open and starts reading frames.
  void start();
  // Sends one frame (length prefix and body in one batch); a body longer than
  // 65535 bytes has no length and is refused (reported as an error).
  void send(const std::vector<std::uint8_t>& body);
  // Closes the socket; no report follows.
  void cancel();
  std::string description() const;
  // The peer's address, without its port.
  std::string peerAddress() const;
  // True once a whole frame with a body has been handed over.
  bool delivered() const { return delivered_; }
  // When the connection last received a frame (or opened), on the library queue's clock.
  std::chrono::steady_clock::time_point lastActivity() const { return lastActivity_; }
  // When the connection was accepted, on the library queue's clock.
  std::chrono::steady_clock::time_point openedAt() const { return openedAt_; }
  // True while reading waits for the answers to drain.
  bool readingPaused() const { return paused_; }
  // True while answers are being written or wait to be.
  bool answersPending() const { return writing_ || !outgoing_.empty(); }

 private:
  void receive();
  // Hands over every whole frame in the buffer, until the answers waiting
  // reach their bound.
  void consume();
  // Consumes the buffer, then reads on, or ends after the peer's end of stream.
  void pump();
  // Writes the queued answers unless a write is in flight.
  void flush();
  void pause();
  void end();
  void touch();
  void armIdleTimer(std::chrono::steady_clock::duration after);
  void idleTimerFired();
  void zeroPrefixes(std::uint64_t count);
  void reportZeroPrefixes(std::uint64_t count);
  void reportError(const std::string& error);
  // Hands a body to the delegate.
  void hand(const std::vector<std::uint8_t>& body);

  // Events of one kind, with a log line due for the first of each interval
  // that carries how many there were since the last line.
  struct IntervalCount {
    std::uint64_t count = 0;
    std::optional<std::chrono::steady_clock::time_point> lastLine;
    // Counts `n` more: the count for a line when one is due now (starting
    // over), else nothing.
    std::optional<std::uint64_t> add(std::uint64_t n);
    std::uint64_t take() { return std::exchange(count, 0); }
  };

  std::unique_ptr<dizodi::platform::TcpConnection> connection_;
  std::chrono::steady_clock::duration idleTimeout_;
  // Received bytes not handed over yet: a part of a prefix, or of the body
  // whose size the last prefix announced.
  std::vector<std::uint8_t> buffer_;
  std::optional<std::size_t> bodySize_;
  bool peerEnded_ = false;
  // Bytes to send after the write in flight.
  std::vector<std::uint8_t> outgoing_;
  bool writing_ = false;
  // Reading waits for the answers to drain; `pauses_` counts how often.
  bool paused_ = false;
  std::uint64_t pauses_ = 0;
  // One timer for the life of the connection: when it fires it closes the
  // connection or re-arms itself from the last activity.
  dizodi::platform::TimerHandle idleTimer_;
  std::chrono::steady_clock::time_point lastActivity_{};
  std::chrono::steady_clock::time_point openedAt_{};
  IntervalCount zeroPrefixes_;
  IntervalCount framesRead_;
  IntervalCount answersSent_;
  IntervalCount bodiesHanded_;
  bool ended_ = false;
  bool delivered_ = false;
};

class KVXLocalNetworkServer : public KVXNetworkConnectionDelegate,
                              public std::enable_shared_from_this<KVXLocalNetworkServer> {
 public:
  static constexpr std::size_t kMaxConnections = 16;
  // New connections waiting beside a full listener whose silent connections
  // are all in their grace: a flood of silent connections then costs these
  // places, and a hub among them, which speaks at once, still gets in.
  static constexpr std::size_t kMaxWaitingNewcomers = 16;
  // When the listener is full, an address holding this many connections
  // makes room only from its own.
  static constexpr std::size_t kMaxConnectionsPerAddress = 4;
  static constexpr std::chrono::seconds kIdleTimeout{60};
  // Answers (three bytes each) queued behind the write in flight before the
  // connection stops being read.
  static constexpr std::size_t kMaxQueuedAnswerBytes = 4096;
  // At most one line of each kind per connection in this time (the
  // "size prefix of 0" line, and those about each frame).
  static constexpr std::chrono::seconds kZeroPrefixLogInterval{60};
  // How long a new connection that has not delivered a frame yet is safe
  // from being closed for another new one.
  static constexpr std::chrono::milliseconds kEvictionGrace{125};
  // Accepts a second, in bursts of kAcceptBurst: a flood of connections
  // costs the library queue this much at most, and leaves most of each
  // grace's slots to the connections that came first.
  static constexpr std::size_t kMaxAcceptsPerSecond = 256;
  static constexpr std::size_t kAcceptBurst = 16;
  // One peer address's share of those: its connections past it are closed
  // as soon as they are accepted, before they count against the rate, so
  // one peer churning connections keeps no hub waiting in the backlog.
  static constexpr std::size_t kMaxAcceptsPerAddressPerSecond = 32;
  static constexpr std::size_t kAddressAcceptBurst = 32;
  // The kernel's backlog of connections not accepted yet: at the full rate
  // a hub waits in it a quarter of a second at most.
  static constexpr int kListenBacklog = 64;

  // `bindAddress`: every local address when absent.
  explicit KVXLocalNetworkServer(std::uint16_t port, std::optional<std::string> bindAddress = std::nullopt);
  ~KVXLocalNetworkServer() override;

  std::weak_ptr<KVXLocalNetworkServerDelegate> delegate;

  // The port given at creation (or by setEndpoint).
  std::uint16_t port() const { return port_; }
  // The port and address the next start listens on; a running listener
  // keeps its own.
  void setEndpoint(std::uint16_t port, std::optional<std::string> bindAddress);
  // The port the listener is bound to, while it listens.
  std::optional<std::uint16_t> listeningPort() const;
  // Starts listening; does nothing while a listener runs. A listener that
  // failed (or could not be created) is created again. False when the port
  // cannot be bound (logged).
  bool start();

  // Closes and forgets every open connection.
  void stopAllConnections();
  // Closes the listener and every open connection (a later start listens again).
  void stop();
  // Every open connection, those waiting for a place too.
  const std::map<std::int64_t, std::shared_ptr<KVXLocalNetworkConnection>>& connectionsByID() const {
    return connectionsByID_;
  }

  void connectionOpened(KVXLocalNetworkConnection& connection) override;
  void connectionClosed(KVXLocalNetworkConnection& connection) override;
  void connectionError(KVXLocalNetworkConnection& connection, const std::string& error) override;
  void connectionStartReceivedData(KVXLocalNetworkConnection& connection,
                                   const std::vector<std::uint8_t>& data) override;
  void connectionReceivedData(KVXLocalNetworkConnection& connection, const std::vector<std::uint8_t>& data) override;

 private:
  void didAccept(std::unique_ptr<dizodi::platform::TcpConnection> connection);
  // Closes one connection holding a place to make room for one from
  // `address`; false when none may be closed for it. For one that `spoke`,
  // a silent connection in its grace gives way too.
  bool makeRoomFor(const std::string& address, bool spoke);
  // A waiting connection sent its first frame: it takes a place.
  void takePlace(KVXLocalNetworkConnection& connection);
  std::size_t placesTaken() const { return connectionsByID_.size() - waiting_.size(); }
  void listenerDidFail(const std::string& error);

  std::uint16_t port_;
  std::optional<std::string> bindAddress_;
  std::unique_ptr<dizodi::platform::TcpListener> listener_;
  std::map<std::int64_t, std::shared_ptr<KVXLocalNetworkConnection>> connectionsByID_;
  // The ids of those in connectionsByID_ waiting for a place, oldest first.
  std::set<std::int64_t> waiting_;
};
