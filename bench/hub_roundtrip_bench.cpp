// Round trip of a command frame to a hub and of its reply back, over the real
// broker on loopback with TLS:
//   RouterRoundTrip: the command router publishes through the MQTT helper's
//     gate; the simulated hub answers on the user's report topic; the reply
//     reaches a callback on the report stream (library queue included).
//   BareRoundTrip: a plain libmosquitto client publishes the same bytes on the
//     same topic and waits for the same reply.
#include <atomic>
#include <benchmark/benchmark.h>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include "dizodi/core/bytes.h"
#include "dizodi/platform/installation_id.h"
#include "dizodi/platform/key_value_store.h"
#include "dizodi/platform/log.h"
#include "dizodi/platform/scheduler.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/hub/device_control_helper.h"
#include "dizodi/services/account/auth_services.h"
#include "dizodi/facade/dizodi.h"

#include "support/min_time.h"
#include "support/mosquitto_broker.h"
#include "support/simulated_hub.h"
#include "support/test_mqtt_client.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace dizodi;

struct Handler : KVXiAuth {
  bool isAuthenticated(const KVXAuthMethod&) override { return true; }
  void getAccessToken(const KVXAuthMethod&, dizodi::Completion<std::string>) override {}
  void refreshAccessToken(const KVXAuthMethod&, dizodi::Completion<std::string>) override {}
};

class Frame : public KVXMsgBytes {
 public:
  explicit Frame(std::uint16_t tid) {
    payloadData = {0x09,
                   0x0F,
                   0x40,
                   0x00,
                   0x00,
                   0x00,
                   0x00,
                   static_cast<std::uint8_t>(tid >> 8),
                   static_cast<std::uint8_t>(tid),
                   0x03,
                   0x04,
                   0x0a,
                   0x0b,
                   0x0c,
                   0x0d,
                   0x41,
                   0x04,
                   0x00,
                   0x05,
                   0x00,
                   0x01,
                   0x80,
                   0x03,
                   0x00,
                   0x01,
                   0x01};
  }
};

// Runs `f` on the library queue and waits for it.
template <class F>
void onQueue(F&& f) {
  std::promise<void> done;
  platform::libraryQueue()->post([&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

struct Env {
  test::MosquittoBroker broker;
  test::SimulatedHub hub{broker, test::SimulatedHub::Identity{"127.0.0", "P", "U", "hub0000000001"}};
  std::shared_ptr<KVXDeviceControlHelper> router;
  std::string commandTopic = "127.0.0/P/loc/L1/49152/cmd";

  // The reply the stream callback saw last (its transaction id).
  std::mutex mutex;
  std::condition_variable cv;
  std::uint32_t lastReply = 0x10000;
  std::shared_ptr<int> observer = std::make_shared<int>(0);

  Env() {
    setLogHandler(nullptr);
    auto store = std::make_shared<platform::MemoryKeyValueStore>();
    store->setString(kClientDeviceUUIDKey, std::string("0a0b0c0d"));
    platform::setKeyValueStore(store);
    hub.setScript([this](const test::MqttMessage& cmd, const KVXIotMessage&) {
      return std::vector<test::HubReply>{
          {hub.userReportTopic(), hub.replyFrame(cmd.payload, KVXIotMessageCmdType::NOTIFY_SUCESSS)}};
    });
    KVXBaseAppInfo info;
    info.userID = "U";
    KVXMqttHost host;
    host.url = "1";
    host.endpoint = "127.0.0";
    host.port = broker.port();
    host.mqttCERT = broker.caPem();
    info.kvxMqttHosts = {host};
    KVXPartnerBaseInfo partner;
    partner.partnerID = "P";
    std::promise<void> connected;
    onQueue([&] {
      auto& cache = KVXDataManager::shared();
      cache.setAppBaseInfo(info);
      cache.setPartnerInfo(partner);
      // Commands go to the user's own homes only.
      cache.setLocationList({std::make_shared<KVXLocation>(std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                           std::nullopt, std::nullopt, std::string("L1"))});
      DIZodi::shared().setCustomAuthenticate(KVXAuthMethod::withPartnerAuthenticateMethod{},
                                             std::make_shared<Handler>());
      router = KVXDeviceControlHelper::shared();
      router->mqtt->rptTopicDidReceiveMessage.addObserver(
          observer, {KVXObservableOptions::new_}, [this](const std::optional<dizodi::platform::MqttMessage>& m, auto) {
            if (!m || m->payload.size() < 9) return;
            {
              std::lock_guard lock(mutex);
              lastReply = (std::uint32_t{m->payload[7]} << 8) | m->payload[8];
            }
            cv.notify_all();
          });
      router->mqtt->connect([&](std::optional<KVXError>) { connected.set_value(); });
      router->mqtt->subscribeUserReportTopic();
    });
    connected.get_future().wait();
  }

  bool waitReply(std::uint16_t tid, std::chrono::milliseconds patience = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, patience, [&] { return lastReply == tid; });
  }
};

// Made at the first benchmark and never destroyed (the library queue may still
// hold its callbacks); its broker is stopped after the run, and goes with the
// process if the run ends any other way.
Env* made = nullptr;
Env& env() {
  if (!made) made = new Env();
  return *made;
}

void BM_RouterRoundTrip(benchmark::State& state) {
  Env& e = env();
  std::uint16_t tid = 0;
  // Until the report subscription is in place at the broker, replies may be
  // lost: up to 10 s of tries, then the run fails rather than timing nothing.
  bool answered = false;
  for (int i = 0; i < 40 && !answered; ++i) {
    ++tid;
    platform::libraryQueue()->post([&e, tid] {
      Frame frame(tid);
      e.router->sendLocationCommand("L1", std::nullopt, &frame, {}, false);
    });
    answered = e.waitReply(tid, std::chrono::milliseconds(250));
  }
  if (!answered) {
    state.SkipWithError("the hub never answered");
    return;
  }
  for (auto _ : state) {
    ++tid;
    platform::libraryQueue()->post([&e, tid] {
      Frame frame(tid);
      e.router->sendLocationCommand("L1", std::nullopt, &frame, {}, false);
    });
    if (!e.waitReply(tid)) state.SkipWithError("no reply");
  }
}

void BM_BareRoundTrip(benchmark::State& state) {
  Env& e = env();
  test::TestMqttClient client(e.broker, "bare-app");
  client.subscribe({e.hub.userReportTopic()});
  std::uint16_t tid = 0x8000;
  for (auto _ : state) {
    ++tid;
    client.clear();
    client.publish(e.commandTopic, Frame(tid).payloadData);
    auto got = client.waitFor([&](const test::MqttMessage& m) {
      return m.payload.size() >= 9 && ((m.payload[7] << 8) | m.payload[8]) == tid;
    });
    if (!got) state.SkipWithError("no reply");
  }
}

BENCHMARK(BM_RouterRoundTrip)->UseRealTime()->MinTime(dizodi::bench::minTime(2.0));
BENCHMARK(BM_BareRoundTrip)->UseRealTime()->MinTime(dizodi::bench::minTime(2.0));

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (made) made->broker.stop();
  return 0;
}
