/*
 * Plays an MQTT broker over TLS on a loopback port, with one thread serving one connection at a
 * time while later clients wait in the listen queue. For each CONNECT the script picks the answer
 * from the protocol level: accept, refuse or close. The counters and the current socket handle sit
 * behind a mutex, since the test reads them and drops connections from its own thread. The
 * destructor sets a flag, shuts the connection and wakes the accept before it joins.
 */
#include "support/scripted_broker.h"

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <atomic>
#include <mutex>
#include <optional>
#include <sys/socket.h>
#include <thread>

#include "support/support_failure.h"

namespace dizodi::test {

struct ScriptedBroker::State {
  Script script;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io};
  std::thread thread;
  std::atomic<bool> stop{false};

  mutable std::mutex mutex;
  std::vector<int> connects;
  std::size_t publishes = 0;
  int connection = -1;  // the native handle of the current connection

  void run(asio::ssl::context& tls) {
    while (!stop) {
      asio::error_code ec;
      asio::ssl::stream<asio::ip::tcp::socket> stream(io, tls);
      acceptor.accept(stream.lowest_layer(), ec);
      if (ec || stop) return;
      {
        std::lock_guard lock(mutex);
        connection = stream.lowest_layer().native_handle();
      }
      serve(stream);
      // Clearing the handle and closing the socket under one lock keeps dropConnection() from
      // shutting down a descriptor number the system has already reused.
      std::lock_guard lock(mutex);
      connection = -1;
      stream.lowest_layer().close(ec);
    }
  }

  // One packet: its first byte and its body; none when the peer went.
  static std::optional<std::pair<std::uint8_t, std::vector<std::uint8_t>>> readPacket(
      asio::ssl::stream<asio::ip::tcp::socket>& stream) {
    asio::error_code ec;
    std::uint8_t head = 0;
    if (asio::read(stream, asio::buffer(&head, 1), ec) != 1) return std::nullopt;
    std::size_t length = 0;
    // The length comes in up to four bytes, seven bits each, lowest first, the top bit meaning
    // that more follow: 0xC1 0x02 gives 65 + (2 << 7) = 321.
    for (int shift = 0; shift < 28; shift += 7) {
      std::uint8_t b = 0;
      if (asio::read(stream, asio::buffer(&b, 1), ec) != 1) return std::nullopt;
      length |= static_cast<std::size_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) break;
    }
    std::vector<std::uint8_t> body(length);
    if (length > 0 && asio::read(stream, asio::buffer(body), ec) != length) return std::nullopt;
    return std::make_pair(head, std::move(body));
  }

  void serve(asio::ssl::stream<asio::ip::tcp::socket>& stream) {
    asio::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    int level = 0;
    while (auto packet = readPacket(stream)) {
      const auto& [head, body] = *packet;
      switch (head >> 4) {
        case 1: {  // CONNECT: "MQTT" with its length, then the level
          // The level follows two length bytes and four letters, so it sits at index 6; a shorter
          // body counts as level 0.
          level = body.size() > 6 ? body[6] : 0;
          {
            std::lock_guard lock(mutex);
            connects.push_back(level);
          }
          // Runs on the broker's thread with the lock released, so the script may call connects(),
          // which already lists this attempt.
          const Answer answer = script(level);
          if (answer == Answer::close) return;
          const std::uint8_t reason = answer == Answer::accept ? 0x00 : 0x84;
          // Level 5 adds a property length byte, so its refusal is 20 03 00 84 00; other levels
          // get 20 02 00 01.
          std::vector<std::uint8_t> connack =
              level == 5 ? std::vector<std::uint8_t>{0x20, 0x03, 0x00, reason, 0x00}
                         : std::vector<std::uint8_t>{0x20, 0x02, 0x00, static_cast<std::uint8_t>(reason ? 0x01 : 0x00)};
          asio::write(stream, asio::buffer(connack), ec);
          if (ec || answer != Answer::accept) return;
          break;
        }
        // Counted but never acknowledged: a client that asks for an acknowledgement gets none.
        case 3: {
          std::lock_guard lock(mutex);
          ++publishes;
          break;
        }
        case 12: {  // PINGREQ
          const std::uint8_t pingresp[] = {0xD0, 0x00};
          asio::write(stream, asio::buffer(pingresp), ec);
          break;
        }
        case 14:  // DISCONNECT
          return;
        default:
          break;
      }
    }
  }
};

ScriptedBroker::ScriptedBroker(Script script) : state_(std::make_shared<State>()) {
  state_->script = std::move(script);
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  asio::error_code ec;
  tls->use_certificate_chain_file(pki_.serverCertFile().string(), ec);
  if (!ec) tls->use_private_key_file(pki_.serverKeyFile().string(), asio::ssl::context::pem, ec);
  if (!ec) {
    // Port 0 lets the system pick a free port, which port() reads back.
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    state_->acceptor.open(endpoint.protocol(), ec);
    if (!ec) state_->acceptor.bind(endpoint, ec);
    if (!ec) state_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    reportSupportFailure("the scripted broker could not start: " + ec.message());
    return;
  }
  state_->thread = std::thread([state = state_, tls] { state->run(*tls); });
}

ScriptedBroker::~ScriptedBroker() {
  state_->stop = true;
  dropConnection();
  // Wakes the accept.
  asio::error_code ec;
  asio::ip::tcp::socket wake(state_->io);
  wake.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()), ec);
  // No thread exists when the constructor failed.
  if (state_->thread.joinable()) state_->thread.join();
}

std::uint16_t ScriptedBroker::port() const {
  asio::error_code ec;
  return state_->acceptor.local_endpoint(ec).port();
}

std::vector<int> ScriptedBroker::connects() const {
  std::lock_guard lock(state_->mutex);
  return state_->connects;
}

std::size_t ScriptedBroker::publishes() const {
  std::lock_guard lock(state_->mutex);
  return state_->publishes;
}

void ScriptedBroker::dropConnection() {
  std::lock_guard lock(state_->mutex);
  // Shutting down, not closing, ends the thread's blocked read while the thread still owns the
  // descriptor and closes it itself.
  if (state_->connection >= 0) ::shutdown(state_->connection, SHUT_RDWR);
}

}  // namespace dizodi::test
