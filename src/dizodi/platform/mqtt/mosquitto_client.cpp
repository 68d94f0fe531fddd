// The default MQTT client on libmosquitto.
//
// Each session runs its own network thread, which connects (blocking), drives
// mosquitto_loop() and reconnects with a doubling delay. The library queue
// only queues packets (libmosquitto's external-thread mode), so publish and
// subscribe never block on the network. Events travel from the network thread
// to the library queue through a weak reference to the client's queue-side
// state, so nothing is delivered once the client is gone.
//
// Incoming messages past the size limit are dropped on the network thread,
// and the broker is told the matching maximum packet size (MQTT 5; a broker
// that refuses the version, or closes the connection after the CONNECT
// without an answer, gets a 3.1.1 attempt next, and the attempt after that
// speaks MQTT 5 again). Publishes are counted from
// the hand-over to libmosquitto until it reports them written (or
// acknowledged), across reconnections for those it sends again, and refused
// past the bounds.
//
// TLS uses a context of our own: the system store plus the configured CA,
// peer verification on, and the host name (or IP address) checked against the
// broker's certificate.
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <mutex>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <set>
#include <span>
#include <string_view>
#include <thread>
#include <utility>

#include "dizodi/core/library_mutex.h"
#include "dizodi/platform/log.h"
#include "dizodi/platform/mqtt/mqtt_client.h"
#include "dizodi/platform/scheduler.h"

namespace dizodi::platform {
namespace {

constexpr int kLoopTimeoutMs = 1000;
constexpr auto kStopWait = std::chrono::seconds(2);
// Room in the announced maximum packet size for the header and the topic.
constexpr std::size_t kPacketHeadroom = 1024;

// The reason of the last failed certificate check on this (network) thread.
thread_local std::string tlsVerifyError;

int verifyCallback(int preverifyOk, X509_STORE_CTX* ctx) {
  if (!preverifyOk && tlsVerifyError.empty()) {
    tlsVerifyError = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  }
  return preverifyOk;
}

bool isIpAddress(const std::string& host) {
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.c_str());
  if (!ip) return false;
  ASN1_OCTET_STRING_free(ip);
  return true;
}

// Adds every certificate of `pem` to the context's trust store; returns how
// many were added.
int addCaCertificates(SSL_CTX* ctx, const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return 0;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  ERR_clear_error();  // the end of the text reads as an error
  BIO_free(bio);
  return added;
}

SSL_CTX* makeTlsContext(const MqttClientOptions& options) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION);
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    logLine("DIZodi: MQTT: the system certificate store could not be loaded");
    ERR_clear_error();
  }
  if (options.extraCaPem && !options.extraCaPem->empty() && addCaCertificates(ctx, *options.extraCaPem) == 0) {
    logLine("DIZodi: MQTT: the broker CA certificate of the configuration could not be read");
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verifyCallback);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  int ok = isIpAddress(options.host) ? X509_VERIFY_PARAM_set1_ip_asc(param, options.host.c_str())
                                     : X509_VERIFY_PARAM_set1_host(param, options.host.c_str(), options.host.size());
  if (ok != 1) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

// Queue-side state of one client: its handlers and the state it reports.
struct Sink {
  MqttClientEvents events;
  MqttConnectionState state = MqttConnectionState::disconnected;
};

// One connection run: the mosquitto handle and the network thread driving it.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(MqttClientOptions options, std::weak_ptr<Sink> sink)
      : options_(std::move(options)), sink_(std::move(sink)), queue_(libraryQueue()) {}

  ~Session() {
    if (mosq_) mosquitto_destroy(mosq_);
    mosquitto_property_free_all(&connectProperties_);
  }

  // Creates the handle; false (logged) when that fails.
  bool init() {
    initLibrary();
    mosq_ = mosquitto_new(options_.clientId.c_str(), true, this);
    if (!mosq_) {
      logLine("DIZodi: MQTT: the client could not be created");
      return false;
    }
    mosquitto_threaded_set(mosq_, true);
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    const std::size_t announced = std::min<std::size_t>(options_.maxIncomingMessageBytes + kPacketHeadroom, INT32_MAX);
    if (mosquitto_property_add_int32(&connectProperties_, MQTT_PROP_MAXIMUM_PACKET_SIZE,
                                     static_cast<std::uint32_t>(announced)) != MOSQ_ERR_SUCCESS) {
      logLine("DIZodi: MQTT: the client could not be created");
      return false;
    }
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_int_option(mosq_, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
    SSL_CTX* ctx = makeTlsContext(options_);
    if (!ctx) {
      logLine("DIZodi: MQTT: the TLS context could not be created");
      return false;
    }
    int rc = mosquitto_void_option(mosq_, MOSQ_OPT_SSL_CTX, ctx);
    SSL_CTX_free(ctx);  // the handle holds its own reference
    if (rc != MOSQ_ERR_SUCCESS) {
      logLine("DIZodi: MQTT: TLS could not be enabled");
      return false;
    }
    mosquitto_connect_callback_set(mosq_, &Session::onConnect);
    mosquitto_disconnect_callback_set(mosq_, &Session::onDisconnect);
    mosquitto_message_callback_set(mosq_, &Session::onMessage);
    mosquitto_publish_callback_set(mosq_, &Session::onPublish);
    return true;
  }

  void start() {
    thread_ = std::thread([self = shared_from_this()] { self->run(); });
  }

  // Ends the run: no reconnection, no event. Waits briefly for the network
  // thread; a thread still blocked in a connection attempt finishes alone.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopRequested_ = true;
      if (mosq_ && !finished_) mosquitto_disconnect(mosq_);
    }
    cv_.notify_all();
    bool finished;
    {
      std::unique_lock lock(mutex_);
      finished = cv_.wait_for(lock, kStopWait, [this] { return finished_; });
    }
    if (!thread_.joinable()) return;
    if (finished) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }

  void retryNow() {
    {
      std::lock_guard lock(mutex_);
      retryNow_ = true;
    }
    cv_.notify_all();
  }

  mosquitto* handle() const { return mosq_; }

  // Hands one message to the connection unless the publish queue is full.
  bool publish(const std::string& topic, std::span<const std::uint8_t> payload, int qos, bool retain) {
    if (payload.size() > static_cast<std::size_t>(INT32_MAX)) return false;
    const std::size_t bytes = topic.size() + payload.size();
    bool full = false;
    std::string said;  // said once the lock is released: the log handler may publish
    {
      std::lock_guard lock(publishMutex_);
      if (queued_.size() >= options_.maxQueuedPublishes || queuedBytes_ + bytes > options_.maxQueuedPublishBytes) {
        full = true;
        if (refused_++ == 0) {
          said = "DIZodi: MQTT: the publish queue is full (" + std::to_string(queued_.size()) + " messages, " +
                 std::to_string(queuedBytes_) + " bytes); publishes are refused until it drains";
        }
      }
    }
    if (!said.empty()) logLine(said);
    if (full) return false;
    int mid = 0;
    int rc =
        mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, retain);
    if (rc != MOSQ_ERR_SUCCESS) return false;
    std::lock_guard lock(publishMutex_);
    // The network thread may have written it out already.
    if (writtenEarly_.erase(mid) == 0) {
      queued_[mid] = Queued{bytes, qos};
      queuedBytes_ += bytes;
    }
    return true;
  }

 private:
  static Session* from(void* obj) { return static_cast<Session*>(obj); }

  static void onConnect(mosquitto*, void* obj, int rc) {
    Session* s = from(obj);
    s->answered_ = true;
    if (rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION && !s->v311_) {
      // The broker may predate MQTT 5: the next attempt speaks 3.1.1.
      s->fallBack_ = true;
      return;
    }
    if (rc == 0) {
      s->acked_ = true;
      s->deliver([](Sink& sink) {
        sink.state = MqttConnectionState::connected;
        if (sink.events.onConnectAck) sink.events.onConnectAck();
      });
    } else {
      s->reportFailure(std::string("the broker refused the session: ") + mosquitto_connack_string(rc));
    }
  }

  static void onDisconnect(mosquitto*, void* obj, int rc) {
    Session* s = from(obj);
    if (!s->acked_) return;
    s->acked_ = false;
    if (s->stopping()) return;
    std::string reason = rc == 0 ? "closed" : mosquitto_strerror(rc);
    s->deliver([reason = std::move(reason)](Sink& sink) {
      sink.state = MqttConnectionState::connecting;
      if (sink.events.onDisconnect) sink.events.onDisconnect(reason);
    });
  }

  static void onMessage(mosquitto*, void* obj, const mosquitto_message* m) {
    if (!m || !m->topic) return;
    Session* s = from(obj);
    const std::size_t size = m->payloadlen > 0 ? static_cast<std::size_t>(m->payloadlen) : 0;
    if (size > s->options_.maxIncomingMessageBytes) {
      // Names neither the topic nor anything of the payload.
      const std::string_view topic(m->topic);
      const auto levels = std::count(topic.begin(), topic.end(), '/') + 1;
      logLine("DIZodi: MQTT: dropped a message of " + std::to_string(size) + " bytes on a topic of " +
              std::to_string(levels) + " levels (the limit is " + std::to_string(s->options_.maxIncomingMessageBytes) +
              " bytes)");
      return;
    }
    MqttMessage message;
    message.topic = m->topic;
    if (m->payload && m->payloadlen > 0) {
      const auto* p = static_cast<const std::uint8_t*>(m->payload);
      message.payload.assign(p, p + m->payloadlen);
    }
    message.qos = m->qos;
    message.retain = m->retain;
    s->deliver([message = std::move(message)](Sink& sink) mutable {
      if (sink.events.onMessage) sink.events.onMessage(std::move(message));
    });
  }

  // A publish was written out (quality of service 0) or acknowledged.
  static void onPublish(mosquitto*, void* obj, int mid) {
    Session* s = from(obj);
    std::size_t refused = 0;  // said once the lock is released
    {
      std::lock_guard lock(s->publishMutex_);
      auto it = s->queued_.find(mid);
      if (it == s->queued_.end()) {
        // Written (or acknowledged) before publish() could note it, perhaps on
        // an earlier connection: publish() takes the note.
        if (s->writtenEarly_.size() < s->options_.maxQueuedPublishes) s->writtenEarly_.insert(mid);
        return;
      }
      s->queuedBytes_ -= it->second.bytes;
      s->queued_.erase(it);
      if (s->refused_ > 0 && s->queued_.empty()) refused = std::exchange(s->refused_, 0);
    }
    if (refused > 0) {
      logLine("DIZodi: MQTT: the publish queue drained; " + std::to_string(refused) + " publishes were refused");
    }
  }

  // A new connection drops the publishes of quality of service 0 not yet
  // written; libmosquitto sends the others again, so they stay counted. The
  // early notes stay: a publish() under way may not have taken its own yet.
  void forgetUnsentPublishes() {
    std::lock_guard lock(publishMutex_);
    std::erase_if(queued_, [this](const auto& entry) {
      if (entry.second.qos > 0) return false;
      queuedBytes_ -= entry.second.bytes;
      return true;
    });
  }

  // True once the TLS handshake of the current connection has finished.
  bool secured() const {
    auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(mosq_));
    return ssl && SSL_is_init_finished(ssl);
  }

  // Connects with the protocol version of this attempt.
  int connectOnce() {
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, v311_ ? MQTT_PROTOCOL_V311 : MQTT_PROTOCOL_V5);
    return mosquitto_connect_bind_v5(mosq_, options_.host.c_str(), options_.port,
                                     static_cast<int>(options_.keepAlive.count()), nullptr,
                                     v311_ ? nullptr : connectProperties_);
  }

  template <typename F>
  void deliver(F&& f) {
    queue_->post([weak = sink_, f = std::forward<F>(f)]() mutable {
      if (auto sink = weak.lock()) f(*sink);
    });
  }

  void reportFailure(std::string reason) {
    if (failureReported_ || stopping()) return;
    failureReported_ = true;
    deliver([reason = std::move(reason)](Sink& sink) {
      if (sink.events.onConnectFailed) sink.events.onConnectFailed(reason);
    });
  }

  std::string describe(int rc, int err) const {
    if (!tlsVerifyError.empty()) return "TLS verification failed: " + tlsVerifyError;
    if (rc == MOSQ_ERR_ERRNO && err != 0) return std::strerror(err);
    if (rc == MOSQ_ERR_TLS || err == EPROTO) return "TLS handshake failed";
    return mosquitto_strerror(rc);
  }

  bool stopping() {
    std::lock_guard lock(mutex_);
    return stopRequested_;
  }

  void run() {
    auto delay = options_.reconnectDelayMin;
    while (!stopping()) {
      tlsVerifyError.clear();
      failureReported_ = false;
      errno = 0;
      answered_ = false;
      forgetUnsentPublishes();
      // 3.1.1 for this attempt alone, after an MQTT 5 attempt that asked for it.
      v311_ = std::exchange(fallBack_, false);
      int rc = connectOnce();
      int err = errno;
      if (rc == MOSQ_ERR_SUCCESS) {
        bool wasSecured = false;
        while (!stopping()) {
          errno = 0;
          rc = mosquitto_loop(mosq_, kLoopTimeoutMs, 1);
          err = errno;
          if (rc != MOSQ_ERR_SUCCESS) break;
          wasSecured = wasSecured || secured();
          if (acked_) delay = options_.reconnectDelayMin;
        }
        if (stopping()) break;
        if (wasSecured && !answered_ && !v311_ && tlsVerifyError.empty()) {
          // Closed after our MQTT 5 CONNECT without an answer: some brokers
          // that predate MQTT 5 do that instead of refusing the version.
          fallBack_ = true;
        }
        if (fallBack_) continue;  // at once, in the older protocol
        if (!acked_) reportFailure(describe(rc, err));
        // A session lost while acknowledged reports through onDisconnect.
        acked_ = false;
      } else {
        reportFailure(describe(rc, err));
      }
      std::unique_lock lock(mutex_);
      cv_.wait_for(lock, delay, [this] { return stopRequested_ || retryNow_; });
      retryNow_ = false;
      delay = std::min(delay * 2, options_.reconnectDelayMax);
    }
    // Send DISCONNECT when the session is up, then release the handle.
    mosquitto_disconnect(mosq_);
    for (int i = 0; i < 4 && mosquitto_loop(mosq_, 100, 1) == MOSQ_ERR_SUCCESS; ++i) {
    }
    {
      std::lock_guard lock(mutex_);
      mosquitto_destroy(mosq_);
      mosq_ = nullptr;
      finished_ = true;
    }
    cv_.notify_all();
  }

  const MqttClientOptions options_;
  const std::weak_ptr<Sink> sink_;
  const std::shared_ptr<Scheduler> queue_;
  mosquitto* mosq_ = nullptr;
  mosquitto_property* connectProperties_ = nullptr;
  std::thread thread_;

  dizodi::detail::LibraryMutex publishMutex_;  // guards the publish queue's bookkeeping
  struct Queued {
    std::size_t bytes;  // topic and payload
    int qos;
  };
  std::map<int, Queued> queued_;  // by message id
  std::size_t queuedBytes_ = 0;
  std::set<int> writtenEarly_;
  std::size_t refused_ = 0;  // since the queue was last full

  std::mutex mutex_;  // guards the flags below and the release of mosq_
  std::condition_variable cv_;
  bool stopRequested_ = false;
  bool retryNow_ = false;
  bool finished_ = false;

  // Network thread only.
  bool acked_ = false;
  bool answered_ = false;  // a CONNACK came on the current connection
  bool failureReported_ = false;
  bool v311_ = false;      // the current attempt speaks 3.1.1
  bool fallBack_ = false;  // the next attempt speaks 3.1.1
};

class MosquittoClient final : public MqttClient {
 public:
  MosquittoClient(MqttClientOptions options, MqttClientEvents events)
      : options_(std::move(options)), sink_(std::make_shared<Sink>()) {
    sink_->events = std::move(events);
  }

  ~MosquittoClient() override {
    if (session_) session_->stop();
  }

  void connect() override {
    if (session_) {
      if (sink_->state == MqttConnectionState::connecting) session_->retryNow();
      return;
    }
    auto session = std::make_shared<Session>(options_, sink_);
    if (!session->init()) return;
    session_ = std::move(session);
    sink_->state = MqttConnectionState::connecting;
    session_->start();
  }

  void disconnect() override { endSession(); }

  MqttConnectionState state() const override { return sink_->state; }

  bool subscribe(const std::vector<std::string>& topics, int qos) override {
    if (!connected() || topics.empty()) return false;
    std::vector<char*> list;
    list.reserve(topics.size());
    for (const auto& t : topics) list.push_back(const_cast<char*>(t.c_str()));
    int rc = mosquitto_subscribe_multiple(session_->handle(), nullptr, static_cast<int>(list.size()), list.data(), qos,
                                          0, nullptr);
    return rc == MOSQ_ERR_SUCCESS;
  }

  bool unsubscribe(const std::vector<std::string>& topics) override {
    if (!connected() || topics.empty()) return false;
    std::vector<char*> list;
    list.reserve(topics.size());
    for (const auto& t : topics) list.push_back(const_cast<char*>(t.c_str()));
    int rc = mosquitto_unsubscribe_multiple(session_->handle(), nullptr, static_cast<int>(list.size()), list.data(),
                                            nullptr);
    return rc == MOSQ_ERR_SUCCESS;
  }

  bool publish(const std::string& topic, std::span<const std::uint8_t> payload, int qos, bool retain) override {
    if (!connected()) return false;
    return session_->publish(topic, payload, qos, retain);
  }

 private:
  bool connected() const { return session_ && sink_->state == MqttConnectionState::connected; }

  void endSession() {
    if (auto session = std::exchange(session_, nullptr)) session->stop();
    // Events already queued for this client must not reach a later session.
    auto events = std::move(sink_->events);
    sink_ = std::make_shared<Sink>();
    sink_->events = std::move(events);
  }

  const MqttClientOptions options_;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<Session> session_;
};

dizodi::detail::LibraryMutex& factoryMutex() {
  static dizodi::detail::LibraryMutex m;
  return m;
}
MqttClientFactory& factorySlot() {
  static auto* slot = new MqttClientFactory();
  return *slot;
}

}  // namespace

std::unique_ptr<MqttClient> makeMosquittoClient(MqttClientOptions options, MqttClientEvents events) {
  return std::make_unique<MosquittoClient>(std::move(options), std::move(events));
}

std::unique_ptr<MqttClient> makeMqttClient(MqttClientOptions options, MqttClientEvents events) {
  MqttClientFactory factory;
  {
    std::lock_guard lock(factoryMutex());
    factory = factorySlot();
  }
  if (factory) return factory(std::move(options), std::move(events));
  return makeMosquittoClient(std::move(options), std::move(events));
}

void setMqttClientFactory(MqttClientFactory factory) {
  std::lock_guard lock(factoryMutex());
  factorySlot() = std::move(factory);
}

}  // namespace dizodi::platform
