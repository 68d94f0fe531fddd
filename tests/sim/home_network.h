#pragma once
// The home network as the world sees it, behind the TCP seam: the library's
// listener, the connections the library opens to hubs and those hubs open to
// the listener, all in process on the library queue's clock. Bytes of one
// connection arrive in order (in pieces, late); a connection may be reset, or
// ended by either side; a peer may stop reading, and then the library's
// writes stall once the peer's window is full. Where the hubs are, and what
// they do with a connection, is the world's business (`HomePeer`).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/platform/tcp/tcp.h"

#include "sim/event_log.h"
#include "sim/mix.h"
#include "sim/sim_random.h"

namespace dizodi::sim {

struct Pipe;

// The world's end of one connection.
class HomePeer {
 public:
  explicit HomePeer(std::shared_ptr<Pipe> pipe) : pipe_(std::move(pipe)) {}

  // Each write of the library, whole, as the peer reads it.
  std::function<void(const std::vector<std::uint8_t>&)> onData;
  // The library closed its end, or the connection was reset.
  std::function<void()> onClosed;

  // Sends bytes to the library; they arrive in order, in pieces, late.
  // `arrived` runs once the last piece is in the library's buffer.
  void send(const std::vector<std::uint8_t>& bytes, std::function<void()> arrived = {});
  // Ends the peer's side after what it sent (it still reads).
  void finish();
  // Resets the connection: the library's read fails; nothing more arrives.
  void reset();
  // Stops reading: what the library writes stays unread.
  void stopReading();
  // True until either side closed it or it was reset.
  bool open() const;
  // The library's end is still there (not closed by it, not reset).
  bool libraryHolds() const;
  const std::string& address() const;
  // When the library dialled (or the peer connected), on the queue's clock.
  std::chrono::steady_clock::time_point openedAt() const;

 private:
  std::shared_ptr<Pipe> pipe_;
};

class HomeNetwork final : public platform::TcpNetwork {
 public:
  HomeNetwork(SimRandom& random, EventLog& log, const Mix& mix) : random_(random), log_(log), mix_(mix) {}

  // A hub's listening endpoint: `accept` gets the world's end of each
  // connection the library opens to it; `refuse` and `hang` pick, per
  // connection, one that is refused or never opens (the world's faults).
  struct Endpoint {
    std::string owner;  // for the log
    // Runs when the library dials the endpoint, before anything else.
    std::function<void()> dialled;
    std::function<void(std::shared_ptr<HomePeer>)> accept;
    std::function<bool()> refuse;
    std::function<bool()> hang;
  };
  void addEndpoint(const std::string& host, std::uint16_t port, Endpoint endpoint);

  // A peer at `address` connects to the library's listener on `port`;
  // nothing when no listener is there.
  std::shared_ptr<HomePeer> connectToPhone(const std::string& address, std::uint16_t port);

  // The process dies: every connection is reset, and none opens until `revive`.
  void kill();
  void revive() { dead_ = false; }

  // Connections whose library end is still open: all, and those accepted by
  // the listener.
  std::size_t openConnections() const;
  std::size_t openAccepted() const;
  // The port the library listens on, if it does.
  std::optional<std::uint16_t> listeningPort() const;

  bool faults = true;

  dizodi::detail::Result<std::unique_ptr<platform::TcpListener>> listen(
      std::uint16_t port, platform::TcpListenerEvents events, const std::optional<std::string>& bindAddress) override;
  std::unique_ptr<platform::TcpConnection> connect(const std::string& host, std::uint16_t port,
                                                   ConnectHandler onReady) override;

 private:
  friend class SimListener;
  std::shared_ptr<Pipe> newPipe(const std::string& peerAddress, std::uint16_t port);
  std::chrono::milliseconds latency();

  SimRandom& random_;
  EventLog& log_;
  const Mix& mix_;
  bool dead_ = false;
  std::map<std::string, Endpoint> endpoints_;  // "host:port"
  std::map<std::uint16_t, platform::TcpListenerEvents> listeners_;
  std::uint16_t nextPort_ = 40000;
  std::vector<std::weak_ptr<Pipe>> pipes_;
};

}  // namespace dizodi::sim
