// One device record copied to other threads, each of which writes its own
// copy, while the records share one product model.
#include <barrier>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dizodi/records/device/device.h"

namespace {

using Model = dizodi::HeapOptional<KVXProductModel>;

KVXDevice record() {
  KVXDevice d;
  d.uuid = "d";
  KVXProductModel model;
  model.productID = "p";
  model.name = "model";
  d.productInfo = model;
  KVXDeviceExtraInfo extra;
  extra.linkedDeviceIds = std::vector<std::string>{"a"};
  d.extraInfo = extra;
  return d;
}

// Every round hands each thread a copy of one record, made on its own thread
// from the shared original, whose model the copy shares; the original goes,
// and each thread then writes its copy's model and extra info. The last
// holder of the model writes it in place while the others copy it: each
// thread sees its own writes only, and the sharing holds no data race.
TEST(Device, CopiesOnOtherThreadsWriteTheirOwnValues) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  auto original = std::make_shared<KVXDevice>(record());
  std::barrier copied(kThreads, [&]() noexcept {
    // All copies made: the original goes, as a replaced cached record does.
    original = std::make_shared<KVXDevice>(record());
  });
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string mine = "t" + std::to_string(t);
      for (int round = 0; round < kRounds; ++round) {
        const KVXDevice& from = *original;
        KVXDevice copy = from;
        copy.productInfo = Model::sharedWith(from.productInfo);
        copied.arrive_and_wait();
        if (std::as_const(copy).productInfo->name != "model") ++wrong[t];
        copy.productInfo->name = mine;
        copy.setLinkedDeviceIds(std::vector<std::string>{mine});
        if (copy.productInfo->name != mine || copy.linkedDeviceIds() != std::vector<std::string>{mine}) ++wrong[t];
        copied.arrive_and_wait();  // every thread wrote before the next round's copies
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(original->productInfo->name, "model");
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
