/*
 * Stands in for a hub on two separate paths. Over MQTT, the client's handler logs each command,
 * wakes the waiting tests and then publishes what the script returns. Over TCP, a server with its
 * own thread takes one read per connection as a frame, logs it and sends the chosen answer. Each
 * path has its own mutex and condition variable, shared between the network thread and the test's.
 * The TCP server comes into being at the first call that needs it, so a hub that never uses it
 * opens no port.
 */
#include "support/simulated_hub.h"

#include <asio/buffer.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include "dizodi/core/bytes.h"
#include "dizodi/core/enum_table.h"

namespace dizodi::test {

using asio::ip::tcp;

// The loopback TCP side: its own io_context and thread.
struct SimulatedHub::Local {
  asio::io_context io;
  // Keeps io.run() from returning while there is nothing to do, as before the first accept.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  // Port 0 lets the system pick a free port; serveLocalNetwork() reads the real one back for the
  // announcement.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  // Starts before the members below are constructed. Nothing that uses them may be queued from
  // here, which is why ensureLocal() posts accept() once the object is complete.
  std::thread thread{[this] { io.run(); }};

  std::mutex mutex;
  std::condition_variable cv;
  LocalAnswer answer = [](const std::vector<std::uint8_t>&) { return std::vector<std::uint8_t>{0x00, 0x01}; };
  std::vector<std::vector<std::uint8_t>> frames;
  // Used on the io thread only, so the mutex does not cover it.
  std::vector<std::shared_ptr<tcp::socket>> open;  // connections left unanswered

  ~Local() {
    // Sockets and acceptor are closed on the thread that uses them. The task is posted before the
    // work guard is released, so run() cannot end without it.
    asio::post(io, [this] {
      asio::error_code ec;
      acceptor.close(ec);
      for (auto& s : open) s->close(ec);
      open.clear();
    });
    work.reset();
    thread.join();
  }

  void accept() {
    acceptor.async_accept([this](const asio::error_code& ec, tcp::socket socket) {
      if (ec) return;
      auto s = std::make_shared<tcp::socket>(std::move(socket));
      read(s, std::make_shared<std::vector<std::uint8_t>>(4096));
      accept();
    });
  }

  // Whatever one read delivers, at most 4096 bytes, counts as one whole frame; nothing is joined
  // together. The handler holds the socket and the buffer, which keeps both alive until the read
  // completes.
  void read(const std::shared_ptr<tcp::socket>& s, const std::shared_ptr<std::vector<std::uint8_t>>& buf) {
    s->async_read_some(asio::buffer(*buf), [this, s, buf](const asio::error_code& ec, std::size_t n) {
      if (ec) return;
      std::optional<std::vector<std::uint8_t>> reply;
      {
        std::lock_guard lock(mutex);
        frames.emplace_back(buf->begin(), buf->begin() + static_cast<std::ptrdiff_t>(n));
        // Runs with the mutex held, so an answer function must not call localFrames() or
        // setLocalAnswers(): it would lock the same mutex again.
        reply = answer(frames.back());
      }
      cv.notify_all();
      if (!reply) {
        // Without this reference the socket would be destroyed with the handler, and the client
        // would see a close instead of silence.
        open.push_back(s);
        return;
      }
      auto out = std::make_shared<std::vector<std::uint8_t>>(std::move(*reply));
      asio::async_write(*s, asio::buffer(*out), [s, out](const asio::error_code&, std::size_t) {
        asio::error_code ignored;
        s->shutdown(tcp::socket::shutdown_both, ignored);
        s->close(ignored);
      });
    });
  }
};

SimulatedHub::SimulatedHub(const MosquittoBroker& broker, Identity identity)
    : identity_(std::move(identity)),
      client_(std::make_unique<TestMqttClient>(broker, "simulated-hub-" + identity_.hubUuid)) {
  client_->setHandler([this](const MqttMessage& m) {
    // Checked first because this topic also matches the "+/+/dev/+/cmd" subscription, and its
    // payload is not to be read as a frame or logged as a command.
    if (m.topic == identity_.endpoint + "/" + identity_.partnerId + "/dev/settle/cmd") {
      client_->publish(userNotifyTopic(), m.payload);  // not a command: sent back as it came
      return;
    }
    KVXIotMessage frame(m.payload);
    Script script;
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(m);
      // The script is copied under the lock and run outside it, so it may call commands() or
      // setScript() itself.
      script = script_;
    }
    // Waiters wake before the script has run: a command returned by waitForCommand() may not have
    // been answered yet.
    cv_.notify_all();
    if (!script) return;
    for (const auto& reply : script(m, frame)) client_->publish(reply.topic, reply.payload);
  });
  // Subscribes only after the handler is set, so that no command arrives without one.
  ready_ = client_->connected() && client_->subscribe({"+/+/dev/+/cmd", "+/+/dev/+/+/cmd", "+/+/loc/+/+/cmd"});
}

SimulatedHub::SimulatedHub(Identity identity) : identity_(std::move(identity)) {}

SimulatedHub::~SimulatedHub() {
  // The handler uses the client and the members below: its thread ends
  // before any of them goes.
  if (client_) client_->stop();
  client_.reset();
  local_.reset();
}

void SimulatedHub::setScript(Script script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

// With endpoint "ep", partner "p" and user "u" this gives "ep/p/usr/u/rpt/state".
std::string SimulatedHub::userReportTopic() const {
  return identity_.endpoint + "/" + identity_.partnerId + "/usr/" + identity_.userId + "/rpt/state";
}
std::string SimulatedHub::userEventTopic() const {
  return identity_.endpoint + "/" + identity_.partnerId + "/usr/" + identity_.userId + "/evt";
}
std::string SimulatedHub::userNotifyTopic() const {
  return identity_.endpoint + "/" + identity_.partnerId + "/usr/" + identity_.userId + "/nfy";
}

bool SimulatedHub::publish(const std::string& topic, const std::vector<std::uint8_t>& payload, int qos) {
  return client_ && client_->publish(topic, payload, qos);
}

std::vector<MqttMessage> SimulatedHub::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

// Looks through the whole log, so a command that came before the call counts too, and the oldest
// match wins. Nothing is removed: the same call again finds the same command. `match` runs with
// the mutex held and must not call commands() or setScript().
std::optional<MqttMessage> SimulatedHub::waitForCommand(const std::function<bool(const MqttMessage&)>& match,
                                                        std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<MqttMessage> found;
  cv_.wait_for(lock, timeout, [&] {
    for (const auto& m : commands_) {
      if (match(m)) {
        found = m;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<std::uint8_t> SimulatedHub::replyFrame(const std::vector<std::uint8_t>& command, KVXIotMessageCmdType kind,
                                                   const std::vector<std::uint8_t>& blocks) const {
  std::vector<std::uint8_t> f;
  f.push_back(rawValue(kind));
  // A command too short for a field gives 0 there: one of 8 bytes still supplies byte 7, but byte
  // 8 of the reply is 0.
  f.push_back(command.size() > 1 ? command[1] : 0);
  f.push_back(command.size() > 2 ? command[2] : 0);
  f.insert(f.end(), {0x00, 0x00, 0x00, 0x00});  // cmdData, port
  f.push_back(command.size() > 7 ? command[7] : 0);
  f.push_back(command.size() > 8 ? command[8] : 0);
  f.push_back(rawValue(KVXIotMessageSenderFrom::DEVICE));
  // Eight hex digits make a 4-byte id, so the blocks start at byte 15: 11 bytes up to and
  // including the length, then the id. If the conversion gives nothing, the length is 0 and the
  // blocks follow it directly.
  std::vector<std::uint8_t> id = hexStringToBytes(identity_.hubUuid.substr(0, 8)).value_or(std::vector<std::uint8_t>{});
  f.push_back(static_cast<std::uint8_t>(id.size()));
  f.insert(f.end(), id.begin(), id.end());
  f.insert(f.end(), blocks.begin(), blocks.end());
  return f;
}

void SimulatedHub::ensureLocal() {
  if (local_) return;
  local_ = std::make_unique<Local>();
  asio::post(local_->io, [l = local_.get()] { l->accept(); });
}

void SimulatedHub::serveLocalNetwork(InProcessDnssdBrowser& dnssd, const std::string& locationUuid) {
  ensureLocal();
  platform::DnssdService service;
  service.name = "Hub-" + identity_.hubUuid;
  service.type = "_" + locationUuid + "._tcp";
  service.domain = "local.";
  service.host = "127.0.0.1";
  service.port = local_->acceptor.local_endpoint().port();
  dnssd.announce(service);
}

void SimulatedHub::setLocalAnswer(std::optional<std::vector<std::uint8_t>> answer) {
  setLocalAnswers([answer = std::move(answer)](const std::vector<std::uint8_t>&) { return answer; });
}

// Creates the server if need be, so an answer can be set before the hub is announced.
void SimulatedHub::setLocalAnswers(LocalAnswer answer) {
  ensureLocal();
  std::lock_guard lock(local_->mutex);
  local_->answer = std::move(answer);
}

std::vector<std::vector<std::uint8_t>> SimulatedHub::localFrames() const {
  if (!local_) return {};
  std::lock_guard lock(local_->mutex);
  return local_->frames;
}

// Counts frames since the server started, not since this call. Without a server it returns false
// at once instead of waiting.
bool SimulatedHub::waitForLocalFrames(std::size_t count, std::chrono::milliseconds timeout) {
  if (!local_) return false;
  std::unique_lock lock(local_->mutex);
  return local_->cv.wait_for(lock, timeout, [&] { return local_->frames.size() >= count; });
}

}  // namespace dizodi::test
