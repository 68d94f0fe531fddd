// The exchange every network offers, made of its connect, write and reads.
#include "dizodi/platform/tcp/tcp.h"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <utility>

namespace dizodi::platform {
namespace {

// The handle holds the only lasting strong reference to State, and the callbacks hold weak ones.
// Dropping the handle therefore destroys the connection and turns callbacks that still arrive into
// no-ops.
class ComposedExchange final : public TcpExchange {
 public:
  struct State {
    std::unique_ptr<TcpConnection> connection;
    std::vector<std::uint8_t> request;
    std::size_t replyBytes = 0;
    std::size_t maxReply = 0;
    TcpNetwork::ExchangeHandler handler;
    TcpExchangeResult result;

    void report() {
      // Emptying the handler before calling it limits the exchange to one report; a write error
      // and a finished read may both get here.
      if (auto h = std::exchange(handler, nullptr)) h(std::move(result));
    }
  };

  explicit ComposedExchange(std::shared_ptr<State> state) : state_(std::move(state)) {}

  static void opened(const std::weak_ptr<State>& weak, std::optional<std::string> error) {
    auto s = weak.lock();
    if (!s) return;
    if (error) return s->report();
    s->result.connected = true;
    s->connection->write({std::move(s->request)}, [weak](std::optional<std::string> error) {
      auto s = weak.lock();
      if (!s || !error) return;
      s->result.writeError = std::move(error);
      s->report();
    });
    // Reading starts without waiting for the write to complete. A successful write reports
    // nothing, so the outcome then comes from the read.
    read(weak);
  }

  static void read(const std::weak_ptr<State>& weak) {
    auto s = weak.lock();
    if (!s || !s->handler) return;
    auto& bytes = s->result.reply.bytes;
    // With maxReply 100 and 40 bytes held, this asks for up to 60. The floor of 1 keeps the
    // request valid when both limits are 0.
    s->connection->readSome(std::max<std::size_t>(s->maxReply - bytes.size(), 1), [weak](TcpReadResult r) {
      auto s = weak.lock();
      if (!s || !s->handler) return;
      auto& reply = s->result.reply;
      reply.bytes.insert(reply.bytes.end(), r.bytes.begin(), r.bytes.end());
      // With replyBytes 10, chunks of 4 and 8 bytes take two reads and report all 12.
      if (reply.bytes.size() < s->replyBytes && !r.endOfStream && !r.error) return read(weak);
      reply.endOfStream = r.endOfStream;
      reply.error = std::move(r.error);
      s->report();
    });
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace

std::unique_ptr<TcpExchange> TcpNetwork::exchange(const std::string& host, std::uint16_t port,
                                                  std::vector<std::uint8_t> request, std::size_t replyBytes,
                                                  std::size_t maxReply, ExchangeHandler handler) {
  auto state = std::make_shared<ComposedExchange::State>();
  state->request = std::move(request);
  state->replyBytes = replyBytes;
  // A maxReply below replyBytes would let the unsigned subtraction in read wrap around.
  state->maxReply = std::max(maxReply, replyBytes);
  state->handler = std::move(handler);
  // State owns the connection, so a strong capture in its callback could form a cycle.
  std::weak_ptr<ComposedExchange::State> weak = state;
  state->connection = connect(
      host, port, [weak](std::optional<std::string> error) { ComposedExchange::opened(weak, std::move(error)); });
  return std::make_unique<ComposedExchange>(std::move(state));
}

std::string addressShareKey(std::string_view address) {
  const auto percent = address.find('%');
  const std::string bare(address.substr(0, percent));
  const std::string_view scope = percent == std::string_view::npos ? std::string_view() : address.substr(percent);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, bare.c_str(), &v6) != 1) return std::string(address);
  char text[INET6_ADDRSTRLEN] = {};
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    ::inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
    return text;
  }
  // Clearing the low 64 bits turns fe80::1%eth0 into fe80::/64%eth0.
  std::fill(std::begin(v6.s6_addr) + 8, std::end(v6.s6_addr), std::uint8_t{0});
  ::inet_ntop(AF_INET6, &v6, text, sizeof text);
  return std::string(text) + "/64" + std::string(scope);
}

}  // namespace dizodi::platform
