// The cache under load: the library queue applies thousands of changes while
// other threads read the lists, the homes' and rooms' views and the selection
// (and hold snapshots across many changes), and observers come and go on an
// observable that another thread writes. Run under ThreadSanitizer by
// scripts/test.sh.
#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <random>
#include <thread>
#include <vector>

#include "dizodi/core/observable.h"
#include "dizodi/platform/key_value_store.h"
#include "dizodi/platform/scheduler.h"

#include "support/cache_records.h"
#include "support/scoped_settings.h"

namespace {

using namespace dizodi::test;
using E = KVXSyncEvent;

constexpr int kHomes = 4;
constexpr int kRoomsPerHome = 5;
// Device d starts in home d % 4 and room d % 5 of it. As 4 and 5 share no factor, the 60 devices
// fill the 20 rooms evenly, three to a room: r3.2 gets d7, d27 and d47.
constexpr int kDevices = 60;
constexpr int kChanges = 4000;

std::string home(int i) { return "h" + std::to_string(i); }
std::string room(int home, int r) { return "r" + std::to_string(home) + "." + std::to_string(r); }

TEST(DataCacheConcurrency, ReadersSeeWholeListsWhileTheQueueAppliesChanges) {
  auto store = std::make_shared<dizodi::platform::MemoryKeyValueStore>();
  dizodi::test::ScopedKeyValueStore installed(store);
  // Written before the setup, because restoreSelectedLocation there looks this key up: it selects
  // h0, which the last check still expects after updates have replaced h0.
  store->setString(dizodi::detail::kLastSelectedLocationKey, home(0));
  auto queue = dizodi::platform::libraryQueue();
  FreshCache cache;

  // Set up on the queue, as the services do.
  std::promise<void> ready;
  queue->post([&] {
    std::vector<std::shared_ptr<KVXLocation>> homes;
    std::vector<std::shared_ptr<KVXGroup>> rooms;
    std::vector<KVXDevice> devices;
    std::vector<KVXGroupMember> members;
    for (int h = 0; h < kHomes; ++h) {
      homes.push_back(location(home(h)));
      for (int r = 0; r < kRoomsPerHome; ++r) rooms.push_back(group(room(h, r), home(h)));
    }
    for (int d = 0; d < kDevices; ++d) {
      const int h = d % kHomes;
      const auto id = "d" + std::to_string(d);
      devices.push_back(device(id, home(h), room(h, d % kRoomsPerHome), "M" + std::to_string(d)));
      members.push_back(member("m" + std::to_string(d), room(h, d % kRoomsPerHome), id));
    }
    cache.setLocationList(homes);
    cache.setGroupList(rooms);
    cache.setAllDevices(devices);
    cache.setAllGroupMembers(members);
    cache.updateGroupMembersInGroups();
    cache.restoreSelectedLocation();
    ready.set_value();
  });
  ready.get_future().wait();

  // A screen that re-reads on every device notification (on the queue, outside the cache's lock).
  std::atomic<int> refreshes{0};
  auto token = addObserverNotification(KVXNotificationEvent::REFRESH_DEVICE_LIST, [&](const auto&) {
    if (auto selected = cache.selectedLocation()) (void)selected->allDevicesInLocation();
    ++refreshes;
  });

  std::atomic<bool> done{false};
  std::atomic<long> reads{0};
  std::atomic<int> misplaced{0};
  std::atomic<int> changedUnderfoot{0};
  auto reader = [&](int seed) {
    std::mt19937 rng(seed);
    // Snapshots held across many changes, with what they showed when taken.
    std::vector<std::pair<dizodi::Snapshot<KVXDevice>, std::vector<std::string>>> held;
    while (!done.load()) {
      // Two snapshots are added per pass until eight are held. From then on about one pass in 16
      // compares them with the tags noted at the start and drops them, so they outlive many
      // changes in between.
      if (auto homes = cache.locationList(); held.size() < 8 && !homes.empty()) {
        auto devices = homes[rng() % homes.size()]->allDevicesInLocation();
        auto shown = tags(devices);
        held.emplace_back(std::move(devices), std::move(shown));
        auto all = cache.allDevices();
        shown = tags(all);
        held.emplace_back(std::move(all), std::move(shown));
      } else if (rng() % 16 == 0) {
        for (const auto& [snapshot, shown] : held) {
          if (tags(snapshot) != shown) ++changedUnderfoot;
        }
        held.clear();
      }
      for (const auto& l : cache.locationList()) {
        for (const auto& d : l->allDevicesInLocation()) {
          // Each view is checked against its own owner only. Two views read one after the other
          // may lie on either side of a change, so comparing them with each other would fail on
          // correct behaviour.
          if (d.locationID != l->uuid) ++misplaced;
        }
        for (const auto& g : l->groups()) {
          for (const auto& d : g->devices()) {
            if (d.groupID != g->uuid) ++misplaced;
          }
          if (auto members = g->groupMembers()) {
            for (const auto& m : *members) {
              if (m.groupID != g->uuid) ++misplaced;
            }
          }
        }
        (void)l->allScenarioInLocation();
        (void)l->allSmartInLocation();
      }
      if (auto selected = cache.selectedLocation()) (void)selected->groups();
      if (rng() % 4 == 0) (void)cache.allDevices();
      (void)cache.groupList();
      (void)cache.smartList();
      ++reads;
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) readers.emplace_back(reader, i);

  // The queue applies the changes, as REST answers and change events would.
  // Every so often the queue waits, between two changes, until the readers
  // have read again: the reads meet the changes whatever the timing.
  std::mt19937 rng(42);
  for (int i = 0; i < kChanges; ++i) {
    if (i % 200 == 100) {
      // Posted at i = 100, 300 and so on up to 3900, twenty times. It waits for six more finished
      // passes, counted over the three readers together. The readers must still be running here,
      // or this loop would never end; that is why done is set only after the queue has drained.
      queue->post([&reads] {
        for (const long from = reads.load(); reads.load() < from + 6;) std::this_thread::yield();
      });
    }
    const int d = static_cast<int>(rng() % kDevices);
    const int h = static_cast<int>(rng() % kHomes);
    const int kind = static_cast<int>(rng() % 10);
    // The change number becomes the record's version, which tags() shows after the @, so a held
    // snapshot edited in place would no longer match its noted tags.
    const auto v = std::to_string(i);
    queue->post([&cache, d, h, kind, v] {
      const auto id = "d" + std::to_string(d);
      switch (kind) {
        case 0:
          cache.updateLocationList(location(home(h), v), std::nullopt, E::ELU);
          break;
        case 1:
          cache.updateScenarioList(placed<KVXScenario>("s" + std::to_string(d % 7), home(h), v), std::nullopt, E::ESU);
          break;
        case 2:
          cache.updateSmartList(smart("k" + std::to_string(d % 5), home(h), d % 3, v), std::nullopt, E::ESMU);
          break;
        case 3:
          cache.updateGroupMemberList(member("m" + std::to_string(d), room(h, d % kRoomsPerHome), id, v), std::nullopt,
                                      E::EMGU);
          break;
        case 4:
          // The device's member record stays cached, so it can show again once a later device
          // change brings the same id back.
          cache.updateDeviceList(std::nullopt, id, E::EDD);
          break;
        default:
          // About half of the changes land here (kinds 5 to 9). The device keeps its room number
          // and mac in whichever home it goes to: d7 drawn with home 1 moves to r1.2 with M7. Macs
          // are distinct, so a mac match cannot replace another device.
          cache.updateDeviceList(device(id, home(h), room(h, d % kRoomsPerHome), "M" + std::to_string(d), v),
                                 std::nullopt, E::EDU);
          break;
      }
    });
  }
  std::promise<void> drained;
  queue->post([&] { drained.set_value(); });
  drained.get_future().wait();
  done = true;
  for (auto& t : readers) t.join();

  EXPECT_EQ(misplaced.load(), 0);
  EXPECT_EQ(changedUnderfoot.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_GT(refreshes.load(), 0);
  expectViewsMatchAFullRebuild(cache);
  EXPECT_EQ(cache.selectedLocation()->uuid, home(0));
}

TEST(ObservableConcurrency, ObserversComeAndGoWhileAnotherThreadWrites) {
  KVXObservable<std::optional<int>> stream;
  std::atomic<long> delivered{0};
  std::atomic<int> steadySeen{0};
  // Set to the number of churn threads before the writer starts; if they counted themselves in,
  // the writer could read 0 and stop after 2000 writes before they began.
  std::atomic<int> churning{2};
  // Held by this function to the end, and added without the initial option, so it should count one
  // delivery per setValue and nothing on being added.
  auto steady = std::make_shared<int>(0);
  stream.addObserver(steady, {KVXObservableOptions::new_},
                     [&](const std::optional<int>&, KVXObservableOptions) { ++steadySeen; });

  // A plain int is enough: the writer alone sets it, and the read comes after writer.join(). As i
  // starts at 1 and rises by one, it is also the number of writes.
  int last = 0;
  std::thread writer([&] {
    for (int i = 1; i <= 2000 || churning.load() > 0; ++i) {
      stream.setValue(i);
      last = i;
    }
  });
  auto churn = [&](int seed) {
    std::mt19937 rng(seed);
    std::vector<std::shared_ptr<int>> mine;
    for (int i = 0; i < 5000; ++i) {
      switch (rng() % 4) {
        case 0: {
          auto owner = std::make_shared<int>(0);
          stream.addObserver(owner, {KVXObservableOptions::new_, KVXObservableOptions::old},
                             [&](const std::optional<int>&, KVXObservableOptions) { ++delivered; });
          mine.push_back(owner);
          break;
        }
        case 1:
          if (!mine.empty()) {
            stream.removeObserver(mine.back());
            mine.pop_back();
          }
          break;
        case 2:
          if (!mine.empty()) mine.erase(mine.begin());  // released without removing
          break;
        default: {
          // A callback that removes itself from inside its own delivery.
          auto owner = std::make_shared<int>(0);
          // Capturing the owner itself would let the callback keep it alive, and the release in
          // case 2 would then release nothing.
          std::weak_ptr<int> weak = owner;
          stream.addObserver(owner, {KVXObservableOptions::initial, KVXObservableOptions::new_},
                             [&stream, weak](const std::optional<int>&, KVXObservableOptions) {
                               if (auto self = weak.lock()) stream.removeObserver(self);
                             });
          // The owner stays in this list after it has removed itself, so case 1 may remove it a
          // second time; removeObserver has to accept that.
          mine.push_back(owner);
          break;
        }
      }
      (void)stream.value();
    }
    --churning;
  };
  std::thread a(churn, 1), b(churn, 2);
  writer.join();
  a.join();
  b.join();
  EXPECT_EQ(stream.value(), last);
  EXPECT_EQ(steadySeen.load(), last);  // the steady observer saw every change
  EXPECT_GT(delivered.load(), 0);
}

}  // namespace
