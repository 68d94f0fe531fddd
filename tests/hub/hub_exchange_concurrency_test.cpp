// Hub exchanges under load on the real library queue: answers arrive, early
// ends come from other threads and short timers fire, all at once. Whatever
// wins, every exchange completes exactly once and leaves no listener behind.
// Run under ThreadSanitizer by scripts/test.sh.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <latch>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "dizodi/core/service_context.h"
#include "dizodi/platform/installation_id.h"
#include "dizodi/platform/key_value_store.h"
#include "dizodi/platform/scheduler.h"
#include "dizodi/rest/router.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/hub/hub_exchange.h"
#include "dizodi/hub/mqtt_helper.h"

#include "support/mosquitto_broker.h"
#include "support/plain_rest_context.h"
#include "support/simulated_hub.h"

namespace {

using dizodi::hub::HubExchange;
using dizodi::hub::HubRequest;

constexpr int kExchanges = 300;
constexpr int kThreads = 4;

dizodi::detail::TransactionId tIdOf(int i) {
  return {static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i & 0xFF)};
}

std::vector<std::uint8_t> answer(int i) {
  const auto t = tIdOf(i);
  return {0x0E, 0x04, 0x0C, 0x00, 0x00, 0x00, 0x00, t[0], t[1], 0x11, 0x00};
}

// Runs `f` on the library queue and waits for it.
template <class F>
void onQueue(F&& f) {
  std::promise<void> done;
  dizodi::platform::libraryQueue()->post([&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

TEST(HubExchangeConcurrency, EveryExchangeCompletesOnceWhateverWins) {
  auto store = std::make_shared<dizodi::platform::MemoryKeyValueStore>();
  store->setString(kClientDeviceUUIDKey, std::string("0a0b0c0d"));
  dizodi::platform::setKeyValueStore(store);
  dizodi::test::MosquittoBroker broker;
  dizodi::test::SimulatedHub simulated(broker, {"127.0.0", "P", "U"});
  ASSERT_TRUE(simulated.ready());
  // The hub answers one command in three at once.
  simulated.setScript([&](const dizodi::test::MqttMessage& command, const KVXIotMessage& frame) {
    std::vector<dizodi::test::HubReply> replies;
    if (frame.tId && (*frame.tId)[1] % 3 == 1) {
      replies.push_back(
          {simulated.userNotifyTopic(), simulated.replyFrame(command.payload, KVXIotMessageCmdType::NOTIFY_SUCESSS)});
    }
    return replies;
  });

  KVXDataManager cache;  // outlives the helper, which the queue lets go of below
  KVXBaseAppInfo info;
  info.userID = "U";
  info.partnerID = "P";
  KVXMqttHost host;
  host.endpoint = "127.0.0";
  host.url = "1";
  host.port = broker.port();
  host.mqttCERT = broker.caPem();
  info.kvxMqttHosts = {host};
  cache.setAppBaseInfo(info);
  KVXPartnerBaseInfo partner;
  partner.partnerID = "P";
  cache.setPartnerInfo(partner);

  std::shared_ptr<KVXMqttHelper> hub;
  std::size_t baseline = 0;
  std::promise<std::optional<KVXError>> connected;
  onQueue([&] {
    hub = KVXMqttHelper::make(cache);
    baseline = hub->allNotifyTopicDidReceiveMessage.callbackCount();
    hub->connect([&](std::optional<KVXError> e) { connected.set_value(std::move(e)); });
  });
  ASSERT_EQ(connected.get_future().get(), std::nullopt);
  std::string topic;
  onQueue([&] { topic = hub->userNfyTopic().value_or(""); });
  // The exchanges belong to the session on at this router, which stays on.
  dizodi::test::PlainRestContext rest;
  KVXRouter router(rest);
  dizodi::ServiceContext context{router, cache, dizodi::HubLink{hub, nullptr, nullptr},
                                 dizodi::platform::libraryQueue()};

  std::mutex mutex;
  std::condition_variable cv;
  std::vector<int> calls(kExchanges, 0);
  int completed = 0;
  std::vector<HubExchange> handles(kExchanges);
  std::vector<bool> made(kExchanges, false);  // handles[i] set
  std::atomic<int> started{0};
  // Each thread stops halfway until this thread has ended some of the
  // exchanges started so far: the early ends meet the exchanges under way.
  constexpr int kEarlyEnds = 40;
  std::latch endsMade(1);

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = t; i < kExchanges; i += kThreads) {
        if (i / kThreads == kExchanges / kThreads / 2) endsMade.wait();
        HubRequest r;
        r.topicLevels = std::vector<std::string>{"dev", "L", "1", "cmd"};
        r.tId = tIdOf(i);
        r.rule = dizodi::hub::replyTo(r.tId, KVXIotMessageSectionCmd::Device,
                                      {KVXIotMessageDeviceSectionCmdExtra::DEVICE_BIND_GRP_ELMS}, "refused");
        r.timeoutSeconds = 0.001 * static_cast<double>(rng() % 200);
        auto handle = HubExchange::start(context, std::move(r), [&, i](dizodi::detail::Result<void>) {
          std::lock_guard lock(mutex);
          ++calls[i];
          ++completed;
          cv.notify_all();
        });
        {
          std::lock_guard lock(mutex);
          handles[i] = handle;
          made[i] = true;
        }
        ++started;
        switch (rng() % 3) {
          case 0:
            handle.end();
            break;
          case 1: {
            // An answer handed over as the broker would, besides the hub's.
            dizodi::platform::MqttMessage m{topic, answer(i), 0};
            dizodi::platform::libraryQueue()->post([hub, m] { hub->handleReceivedMessage(m); });
            break;
          }
          default:
            break;  // left to its timer
        }
      }
    });
  }
  // Meanwhile: early ends of random exchanges from this thread too.
  std::mt19937 rng(99);
  for (int ends = 0; started.load() < kExchanges;) {
    HubExchange h;
    {
      std::lock_guard lock(mutex);
      const auto i = rng() % kExchanges;
      if (!made[i]) continue;
      h = handles[i];
    }
    h.end(KVXError::custom("ended", KVXErrorCode::unknow));
    if (++ends == kEarlyEnds) endsMade.count_down();
  }
  for (auto& th : threads) th.join();

  std::unique_lock lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return completed == kExchanges; }));
  lock.unlock();
  for (int i = 0; i < kExchanges; ++i) EXPECT_EQ(calls[i], 1) << "exchange " << i;
  onQueue([&] {
    EXPECT_EQ(hub->allNotifyTopicDidReceiveMessage.callbackCount(), baseline);
    hub->disconnect();
    hub.reset();
    context.hub.mqtt.reset();
  });
}

}  // namespace
