// The device service's record operations against the loopback cloud, on the
// test facade's own cache: what the cache holds afterwards, what the
// completion sees, the notifications and the resync requests.
#include "dizodi/services/device/device_services.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/records/home/group.h"
#include "dizodi/cache/data_manager.h"

#include "support/catalogue_fixture.h"
#include "support/cloud_paths.h"
#include "support/held_answer.h"
#include "support/notification_log.h"
#include "support/rest_fixture.h"
#include "support/simulated_bluetooth.h"

namespace {

using dizodi::test::kDeviceUpdatePath;
using dizodi::test::kMotorProduct;
using dizodi::test::productModel;

using dizodi::test::Outcome;
using dizodi::test::Reply;
using Devices = std::vector<KVXDevice>;

constexpr const char* kList = "/partner/device/get";
constexpr const char* kAdd = "/partner/device/add";
constexpr const char* kDelete = "/partner/device/delete";
constexpr const char* kGate = "C8803CB5FA6F755A";  // Sarn_Motor_Gate: not a motor of the rule

// Only the uuid differs between the groups this builds; the other constructor arguments are fixed
// filler and the device list is empty. The arguments are positional, so a change to the
// constructor's order has to be followed here.
std::shared_ptr<KVXGroup> group(std::string uuid) {
  return std::make_shared<KVXGroup>(std::nullopt, 0, std::nullopt, "L1", std::nullopt, 1, std::nullopt, std::nullopt,
                                    std::move(uuid), std::vector<KVXDevice>{});
}

// The cloud's record of one device: each update writes the fields its body
// carries, in the order the requests arrive, and is answered with the
// record as it then is.
struct CloudDevice {
  // Guards `record` and `arrived`. `update()` and `now()` take it themselves and it is not
  // recursive, so code that already holds it must let go before calling either.
  std::mutex mutex;
  nlohmann::json record;
  // Counted up by the handler that shares this object, not by `update()`. The count before the
  // increment picks the answer for a request: 0 for the first, 1 for the second.
  std::size_t arrived = 0;

  // Merges key by key, so a field the body leaves out keeps its value: {"uuid":"d1","label":"old"}
  // updated with {"groupId":"g1"} keeps its label and gains the group. The reply is dumped under
  // the same lock, so it shows exactly the state this request left behind.
  Reply update(const dizodi::test::RecordedRequest& r) {
    const auto body = r.json();
    std::lock_guard lock(mutex);
    for (const auto& [key, value] : body.items()) record[key] = value;
    return Reply{200, record.dump()};
  }
  // Returns a copy made under the lock, so the caller can read it while further requests change
  // the record.
  nlohmann::json now() {
    std::lock_guard lock(mutex);
    return record;
  }
};

// Drives the facade's own device service, so the service and `cache()` work on the same data.
// Assistant resyncs are replaced by a list of uuids that the tests compare.
class DeviceServicesTest : public dizodi::test::RestTest {
 protected:
  DeviceServicesTest() {
    dizodi::test::loadFixtureCatalogue();
    service = std::dynamic_pointer_cast<KVXDeviceServices>(facade.device());
    // Both callbacks capture the fixture. The first reads `syncActive` when it is called, which
    // lets a test switch the sync off halfway; the second logs a device without a uuid as an empty
    // string, so the call still counts.
    service->setAssistantSync(
        {[this] { return syncActive; }, [this](const KVXDevice& d) { resynced.push_back(d.uuid.value_or("")); }});
    // P-LIGHT is listed twice under different names so that a test can tell which of two models
    // with one id was taken.
    cache().setProductList({productModel(kMotorProduct, "motor"), productModel("P-LIGHT", "light"),
                            productModel("P-LIGHT", "second light")});
  }

  // Keeps the cache's order and gives a device without a uuid a visible entry, so comparisons
  // catch wrong order, extra records and records without an id.
  std::vector<std::string> cachedUuids() const {
    std::vector<std::string> out;
    for (const auto& d : cache().allDevices()) out.push_back(d.uuid.value_or("(none)"));
    return out;
  }
  // Loads `body` as the device list.
  void load(const std::string& body) {
    // Goes through a real list request instead of writing the cache, so the records are decoded as
    // they would be in use. The fatal assertions leave only this helper; the calling test goes on
    // after a failure here.
    cloud.reply("GET", kList, Reply{200, body});
    Outcome<Devices> out;
    service->getAllDevices(out.completion());
    ASSERT_TRUE(runUntilCalled(out));
    ASSERT_FALSE(out.error) << out.message();
  }

  std::shared_ptr<KVXDeviceServices> service;
  bool syncActive = true;
  // Collects over the whole test. Loading the list adds nothing to it, so after `load()` it holds
  // just what the later calls caused.
  std::vector<std::string> resynced;
};

TEST_F(DeviceServicesTest, ListCompletesRecordsAndAppliesTheMotorRuleInTheCacheOnly) {
  // Each record stands for one case and is checked by its index below, so the order matters. The
  // first three differ in `productInfos`: a third value of 31, a third value of 29, and no third
  // value. The rest cover a missing list, a lowercased product id, a gate motor, a product with
  // two models and a product without one.
  const std::string body =
      std::string(R"([)") +  //
      R"({"uuid":"keeps31","productId":")" + kMotorProduct + R"(","productInfos":[1,19,31]},)" +
      R"({"uuid":"wrong29","productId":")" + kMotorProduct + R"(","productInfos":[1,19,29]},)" +
      R"({"uuid":"two","productId":")" + kMotorProduct + R"(","productInfos":[1,19]},)" +
      R"({"uuid":"none","productId":")" + kMotorProduct + R"("},)" + R"({"uuid":"lower","productId":")" +
      dizodi::detail::asciiLowercased(kMotorProduct) + R"("},)" + R"({"uuid":"gate","productId":")" + kGate + R"("},)" +
      R"({"uuid":"light","productId":"P-LIGHT"},)" + R"({"uuid":"nomodel","productId":"P-UNKNOWN"}])";
  cloud.reply("GET", kList, Reply{200, body});
  Outcome<Devices> out;
  service->getAllDevices(out.completion());
  ASSERT_TRUE(runUntilCalled(out));
  ASSERT_TRUE(out.value);
  ASSERT_EQ(out.value->size(), 8u);
  // The completion shows the cloud's values.
  EXPECT_EQ((*out.value)[1].productInfos, (std::vector<std::int64_t>{1, 19, 29}));
  EXPECT_FALSE((*out.value)[3].productInfos);
  EXPECT_FALSE((*out.value)[6].productInfo);

  // What the rule stores for a listed motor whose infos do not end in 31. The list is replaced as
  // a whole, the first value too: [1,19,29], [1,19] and no list at all come out the same.
  const std::vector<std::int64_t> motor{100, 19, 30};
  auto cached = cache().allDevices();
  ASSERT_EQ(cached.size(), 8u);
  EXPECT_EQ(cached[0].productInfos, (std::vector<std::int64_t>{1, 19, 31}));
  EXPECT_EQ(cached[1].productInfos, motor);
  EXPECT_EQ(cached[2].productInfos, motor);
  EXPECT_EQ(cached[3].productInfos, motor);
  EXPECT_FALSE(cached[4].productInfos) << "product ids compare exactly";
  EXPECT_FALSE(cached[5].productInfos) << "gate motors are not in the rule";
  ASSERT_TRUE(cached[6].productInfo);
  EXPECT_EQ(cached[6].productInfo->name, "light") << "the first model of the id";
  EXPECT_FALSE(cached[7].productInfo);
  EXPECT_EQ(cached[0].productInfo->name, "motor");
}

TEST_F(DeviceServicesTest, AFailedListKeepsTheCachedDevices) {
  load(R"([{"uuid":"d1"}])");
  cloud.reply("GET", kList, Reply{500, "{}"});
  Outcome<Devices> out;
  service->getAllDevices(out.completion());
  ASSERT_TRUE(runUntilCalled(out));
  // A failure hands over an empty list together with the error, not a missing value. A caller has
  // to look at the error, since emptiness alone does not mean that the account has no devices.
  ASSERT_TRUE(out.value);
  EXPECT_TRUE(out.value->empty());
  EXPECT_EQ(out.message(), "Bad request");
  EXPECT_EQ(cachedUuids(), std::vector<std::string>{"d1"});
}

// The detail call fills in the product model on the record it returns but stores nothing: the
// cache is empty before the call and still empty after it.
TEST_F(DeviceServicesTest, OneDeviceGetsItsModelAndLeavesTheCache) {
  cloud.reply("GET", "/partner/device/get/d9", Reply{200, R"({"uuid":"d9","productId":"P-LIGHT"})"});
  Outcome<KVXDevice> out;
  service->getDeviceWith("d9", out.completion());
  ASSERT_TRUE(runUntilCalled(out));
  ASSERT_TRUE(out.value && out.value->productInfo);
  EXPECT_EQ(out.value->productInfo->name, "light");
  EXPECT_TRUE(cache().allDevices().empty());
}

TEST_F(DeviceServicesTest, ReloadReportsItsFlagAndPostsOnlyAfterARefill) {
  load(R"([{"uuid":"d1"}])");
  dizodi::test::NotificationLog notes;
  cloud.reply("GET", kList, Reply{200, R"([{"uuid":"d1"},{"uuid":"d2"}])"});
  Outcome<bool> ok;
  service->reloadDeviceList(ok.completion());
  ASSERT_TRUE(runUntilCalled(ok));
  // False goes with success and true with failure, as the second half shows, so the flag must not
  // be read as "reloaded".
  EXPECT_EQ(ok.value, false);
  EXPECT_FALSE(ok.error);
  EXPECT_EQ(notes.count(KVXNotificationEvent::REFRESH_DEVICE_LIST), 1u);
  EXPECT_EQ(cachedUuids(), (std::vector<std::string>{"d1", "d2"}));

  // Empties the log; otherwise the notification from the successful reload would still be counted
  // after the failed one.
  notes.take();
  cloud.reply("GET", kList, Reply{500, "{}"});
  Outcome<bool> failed;
  service->reloadDeviceList(failed.completion());
  ASSERT_TRUE(runUntilCalled(failed));
  EXPECT_EQ(failed.value, true);
  EXPECT_TRUE(failed.error);
  EXPECT_EQ(notes.count(KVXNotificationEvent::REFRESH_DEVICE_LIST), 0u);
  EXPECT_EQ(cachedUuids(), (std::vector<std::string>{"d1", "d2"}));
}

TEST_F(DeviceServicesTest, AddedDevicesAreCachedBeforeTheCompletionAndResyncedAfterIt) {
  dizodi::test::NotificationLog notes;
  cloud.reply("POST", kAdd, Reply{200, R"([{"uuid":"n1","productId":"P-LIGHT"},{"uuid":"n2"}])"});
  Outcome<Devices> out;
  std::vector<std::string> seenByCompletion;
  // A start value that cannot come from the run, so the check for 0 below fails if the completion
  // never set it.
  std::size_t resyncsBeforeCompletion = 99;
  auto record = out.completion();
  KVXDevice request;
  // This uuid must not turn up in the cache: what gets stored are the records the cloud answers
  // with, n1 and n2.
  request.uuid = "local";
  service->addDevices({request}, [&](std::optional<Devices> list, std::optional<KVXError> error) {
    seenByCompletion = cachedUuids();
    resyncsBeforeCompletion = resynced.size();
    // Puts a mark into the same log as the notifications, which makes their order relative to the
    // completion testable.
    notes.note("completion");
    record(std::move(list), std::move(error));
  });
  ASSERT_TRUE(runUntilCalled(out));
  ASSERT_TRUE(out.value);
  EXPECT_EQ(out.value->size(), 2u);
  // The model is filled in on the cached copy only; the check on n1 further down finds it there.
  EXPECT_FALSE((*out.value)[0].productInfo) << "the completion gets the records as decoded";
  EXPECT_EQ(seenByCompletion, (std::vector<std::string>{"n1", "n2"}));
  EXPECT_EQ(resyncsBeforeCompletion, 0u);
  EXPECT_EQ(resynced, (std::vector<std::string>{"n1", "n2"}));
  EXPECT_EQ(notes.entries(), (std::vector<std::string>{"completion", "REFRESH_DEVICE_LIST"}));
  auto cached = cache().deviceWithUuid(std::string("n1"));
  ASSERT_TRUE(cached && cached->productInfo);
  EXPECT_EQ(cached->productInfo->name, "light");

  // Without the sync service nothing is resynced; an empty answer changes nothing.
  syncActive = false;
  // n1 and n2 are still in the list from the first call and would hide whether n3 was resynced.
  resynced.clear();
  cloud.reply("POST", kAdd, Reply{200, R"([{"uuid":"n3"}])"});
  Outcome<Devices> quiet;
  service->addDevices({request}, quiet.completion());
  ASSERT_TRUE(runUntilCalled(quiet));
  EXPECT_TRUE(resynced.empty());
  cloud.reply("POST", kAdd, Reply{200, "[]"});
  Outcome<Devices> empty;
  // Adding n3 may have left entries in the log. Dropping them here means the check below sees only
  // what the empty answer causes.
  notes.take();
  service->addDevices({request}, empty.completion());
  ASSERT_TRUE(runUntilCalled(empty));
  EXPECT_TRUE(empty.value && empty.value->empty());
  EXPECT_TRUE(notes.entries().empty());
  EXPECT_EQ(cachedUuids(), (std::vector<std::string>{"n1", "n2", "n3"}));
}

// The sent label and the answered label differ on purpose. The cache must end with "mine" and the
// completion must get "from cloud", so mixing up the two sources shows at once.
TEST_F(DeviceServicesTest, WholeRecordUpdateCachesTheRecordSentAndCompletesWithTheAnswer) {
  load(R"([{"uuid":"d1","label":"old"}])");
  cloud.reply("POST", kDeviceUpdatePath, Reply{200, R"({"uuid":"d1","label":"from cloud"})"});
  KVXDevice edited;
  edited.uuid = "d1";
  edited.label = "mine";
  Outcome<KVXDevice> out;
  std::optional<std::string> labelSeen;
  auto record = out.completion();
  service->updateDevice(edited, [&](std::optional<KVXDevice> d, std::optional<KVXError> e) {
    // Read inside the completion to prove that the cache is written before the caller hears of it.
    // The lookup is dereferenced directly because `load()` has put d1 there.
    labelSeen = cache().deviceWithUuid(std::string("d1"))->label;
    record(std::move(d), std::move(e));
  });
  ASSERT_TRUE(runUntilCalled(out));
  EXPECT_EQ(out.value->label, "from cloud");
  EXPECT_EQ(labelSeen, "mine");
  EXPECT_EQ(resynced, std::vector<std::string>{"d1"});

  // A record the cache does not hold is appended; sendDeviceState is the same flow.
  KVXDevice fresh;
  fresh.uuid = "d2";
  cloud.reply("POST", kDeviceUpdatePath, Reply{200, R"({"uuid":"d2"})"});
  Outcome<KVXDevice> state;
  service->sendDeviceState(fresh, state.completion());
  ASSERT_TRUE(runUntilCalled(state));
  EXPECT_EQ(cachedUuids(), (std::vector<std::string>{"d1", "d2"}));

  cloud.reply("POST", kDeviceUpdatePath, Reply{500, "{}"});
  Outcome<KVXDevice> failed;
  edited.label = "lost";
  service->updateDevice(edited, failed.completion());
  ASSERT_TRUE(runUntilCalled(failed));
  EXPECT_TRUE(failed.error);
  EXPECT_EQ(cache().deviceWithUuid(std::string("d1"))->label, "mine");
  // One entry each for the confirmed updates of d1 and d2; the failed one adds none.
  EXPECT_EQ(resynced.size(), 2u);
}

TEST_F(DeviceServicesTest, AnAnswerThatIsNotTheDeviceAskedForIsADecodeFailure) {
  load(R"([{"uuid":"d1","label":"one"},{"uuid":"d2","label":"two"}])");
  // The cache as "uuid/label" strings, the form the snapshot lambda below produces. Rows that
  // expect it say that the answer was refused without touching either device.
  const std::vector<std::string> before{"d1/one", "d2/two"};
  KVXDevice edited;
  edited.uuid = "d1";
  edited.label = "edited";
  using Call = std::function<void(dizodi::Completion<KVXDevice>)>;
  const Call update = [&](auto c) { service->updateDevice(edited, std::move(c)); };
  const Call detail = [&](auto c) { service->getDeviceWith("d1", std::move(c)); };
  const char* detailPath = "/partner/device/get/d1";
  // A row gives the call, the request it makes, the cloud's answer, the uuid expected in the
  // completion (none for a failure) and the cache afterwards. The successful update comes last
  // because it changes d1, which the other rows expect unchanged.
  expectAnswers<KVXDevice>(
      {
          {"update {}", update, "POST", kDeviceUpdatePath, "{}", std::nullopt, before},
          {"update refused", update, "POST", kDeviceUpdatePath, R"({"success":false})", std::nullopt, before},
          {"update answered with another device", update, "POST", kDeviceUpdatePath, R"({"uuid":"d2","label":"taken"})",
           std::nullopt, before},
          {"detail {}", detail, "GET", detailPath, "{}", std::nullopt, before},
          {"detail of another device", detail, "GET", detailPath, R"({"uuid":"d2"})", std::nullopt, before},
          {"detail", detail, "GET", detailPath, R"({"uuid":"d1"})", "d1", before},
          {"update", update, "POST", kDeviceUpdatePath, R"({"uuid":"d1"})", "d1", {"d1/edited", "d2/two"}},
      },
      [](const KVXDevice& d) { return d.uuid; },
      [&] {
        std::vector<std::string> out;
        for (const auto& d : cache().allDevices()) out.push_back(d.uuid.value_or("-") + "/" + d.label.value_or("-"));
        return out;
      });
  // Only the update the cloud confirmed asked for a resync.
  EXPECT_EQ(resynced, std::vector<std::string>{"d1"});
}

TEST_F(DeviceServicesTest, RenameMergesElementLabelsAndReportsTheCachedRecord) {
  load(R"([{"uuid":"d1","label":"old","elementInfos":{"1":{"label":"a","devType":5,"feature":7},)"
       R"("3":{"label":"c","devType":6,"feature":8}}}])");
  // The answer holds nothing but the uuid, so the label and elements checked in the completion
  // must come from the record the service merged, not from the cloud.
  cloud.reply("POST", kDeviceUpdatePath, Reply{200, R"({"uuid":"d1"})"});
  Outcome<KVXDevice> out;
  service->updateDevice("d1", std::string("new"), std::map<std::string, std::string>{{"3", "C"}, {"7", "ignored"}},
                        out.completion());
  ASSERT_TRUE(runUntilCalled(out));
  auto sent = cloud.lastRequest().json();
  EXPECT_EQ(sent["label"], "new");
  // Compared as a whole object to show that devType 6 is gone from the relabelled element while
  // feature 8 stays. Element 1 gets no new label and keeps its devType.
  EXPECT_EQ(sent["elementInfos"]["3"], (nlohmann::json{{"feature", 8}, {"label", "C"}}));
  EXPECT_EQ(sent["elementInfos"]["1"]["devType"], 5);
  EXPECT_FALSE(sent["elementInfos"].contains("7"));
  ASSERT_TRUE(out.value);
  EXPECT_EQ(out.value->label, "new");
  EXPECT_FALSE(out.value->elementInfos->at("3").devType);
  EXPECT_EQ(out.value->elementInfos->at("3").feature, 8);
  EXPECT_EQ(cache().deviceWithUuid(std::string("d1"))->label, "new");

  // A failed rename reports the unchanged cached record with the error.
  cloud.reply("POST", kDeviceUpdatePath, Reply{500, "{}"});
  Outcome<KVXDevice> failed;
  service->updateDevice("d1", std::string("newer"), std::nullopt, failed.completion());
  ASSERT_TRUE(runUntilCalled(failed));
  EXPECT_TRUE(failed.error);
  ASSERT_TRUE(failed.value);
  EXPECT_EQ(failed.value->label, "new");

  Outcome<KVXDevice> missing;
  // The id is looked up in the cache, and a miss ends in an error of its own even though no field
  // was asked to change.
  service->updateDevice("nope", std::nullopt, std::nullopt, missing.completion());
  ASSERT_TRUE(runUntilCalled(missing));
  EXPECT_EQ(missing.message(), "The device with the ID you just provided could not be found.");
  EXPECT_EQ(missing.error->errorCode(), KVXErrorCode::unknow);
}

TEST_F(DeviceServicesTest, UpdatesUnderWayTogetherLeaveTheCacheAsTheCloudLeftTheDevice) {
  // A move and a rename of one device are both sent before either answer;
  // the cloud writes them in that order. Whatever order the answers come
  // back in, the cache ends where the cloud did: a field one request left
  // out is not undone by it.
  struct Case {
    const char* name;
    // The group that both the cache and the cloud start with; without a value neither side has
    // one.
    std::optional<std::string> groupBefore;
    bool renameAnsweredFirst;
  };
  const Case cases[] = {
      {"no group yet, the move answered first", std::nullopt, false},
      {"no group yet, the rename answered first", std::nullopt, true},
      // The rename carries the group it saw: the cloud takes the device back.
      {"in a group, the move answered first", "g0", false},
      {"in a group, the rename answered first", "g0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KVXDevice cached;
    cached.uuid = "d1";
    cached.label = "old";
    cached.groupID = c.groupBefore;
    cache().setAllDevices({cached});
    cache().setGroupList({group("g0"), group("g1")});
    // Made anew for each case so that `arrived` starts at 0. The handlers hold shared copies, so
    // the record lives as long as they do.
    auto cloudDevice = std::make_shared<CloudDevice>();
    cloudDevice->record = {{"uuid", "d1"}, {"label", "old"}};
    if (c.groupBefore) cloudDevice->record["groupId"] = *c.groupBefore;
    // The empty task does no work; it gives the test's queue something to run so that `runUntil()`
    // looks at its condition again.
    const auto wake = [q = queue.get()] { q->post([] {}); };
    const dizodi::test::HeldAnswer held[2];
    const dizodi::test::LoopbackCloud::Handler answers[2] = {
        held[0].answering([cloudDevice](const auto& r) { return cloudDevice->update(r); }, wake),
        held[1].answering([cloudDevice](const auto& r) { return cloudDevice->update(r); }, wake)};
    cloud.handle("POST", dizodi::test::kDeviceUpdatePath,
                 [cloudDevice, answers](const dizodi::test::RecordedRequest& r) {
                   std::size_t n = 0;
                   {
                     // The inner scope frees the mutex before the answer is built, because that
                     // calls `update()`, which locks it again. Holding on would deadlock.
                     std::lock_guard lock(cloudDevice->mutex);
                     n = cloudDevice->arrived++;
                   }
                   // There are two held answers, so a further request gets a failure instead of an
                   // index past the array.
                   return n < 2 ? answers[n](r) : Reply{500, "{}"};
                 });

    Outcome<KVXDevice> moved, renamed;
    service->setGroupForDeviceWith("d1", "g1", moved.completion());
    // Waiting here fixes the arrival order: the move takes answer 0 and the rename answer 1. It
    // also means the rename is composed while the move is still unanswered.
    ASSERT_TRUE(runUntil([&] { return held[0].asked(); }));
    service->updateDevice("d1", std::string("new"), std::nullopt, renamed.completion());
    ASSERT_TRUE(runUntil([&] { return held[1].asked(); }));
    const int first = c.renameAnsweredFirst ? 1 : 0;
    held[first].release();
    ASSERT_TRUE(runUntil([&] { return (first ? renamed : moved).calls > 0; }));
    held[1 - first].release();
    ASSERT_TRUE(runUntil([&] { return moved.calls > 0 && renamed.calls > 0; }));
    EXPECT_FALSE(moved.error) << moved.message();
    EXPECT_FALSE(renamed.error) << renamed.message();

    const auto inCloud = cloudDevice->now();
    const auto now = cache().deviceWithUuid(std::string("d1"));
    ASSERT_TRUE(now);
    EXPECT_EQ(now->label, "new");
    // Starting in g0, the move writes g1 and the rename then writes g0 back, so both sides end in
    // g0. With no group at first, the rename carries none and g1 stays.
    EXPECT_EQ(now->groupID, inCloud.value("groupId", "(none)"));
    if (!c.groupBefore) {
      EXPECT_EQ(now->groupID, "g1");
    }
  }
}

TEST_F(DeviceServicesTest, AnUpdateKeepsWhatItDidNotSend) {
  load(R"([{"uuid":"d1","label":"old","groupId":"g0"}])");
  // Codes learned while a rename is under way stay: the rename never sent them.
  const dizodi::test::HeldAnswer held;
  cloud.handle("POST", dizodi::test::kDeviceUpdatePath,
               held.handler(R"({"uuid":"d1"})", [q = queue.get()] { q->post([] {}); }));
  Outcome<KVXDevice> renamed;
  service->updateDevice("d1", std::string("new"), std::nullopt, renamed.completion());
  // The codes may be stored only once the request is out; before that they would not test a change
  // made during the update.
  ASSERT_TRUE(runUntil([&] { return held.asked(); }));
  ASSERT_TRUE(cache().setLearnedIrRemoteCommands(std::string("d1"), std::nullopt, {KVXIrRemoteCmdZipData{}}));
  held.release();
  ASSERT_TRUE(runUntilCalled(renamed));
  ASSERT_TRUE(renamed.value);
  EXPECT_EQ(renamed.value->label, "new");
  ASSERT_TRUE(renamed.value->learnedIrRemoteCommands);
  EXPECT_EQ(renamed.value->learnedIrRemoteCommands->size(), 1u);

  // A whole record without a group leaves the cloud's group, and the cache's.
  KVXDevice bare;
  bare.uuid = "d1";
  bare.label = "bare";
  cloud.reply("POST", dizodi::test::kDeviceUpdatePath, Reply{200, R"({"uuid":"d1"})"});
  Outcome<KVXDevice> whole;
  service->updateDevice(bare, whole.completion());
  ASSERT_TRUE(runUntilCalled(whole));
  // Shows that the missing group is left out of the body rather than sent as null, which is why
  // the cloud's value survives.
  EXPECT_FALSE(cloud.lastRequest().json().contains("groupId"));
  const auto now = cache().deviceWithUuid(std::string("d1"));
  EXPECT_EQ(now->label, "bare");
  EXPECT_EQ(now->groupID, "g0");
  // The caller's record is what the cache takes for the rest.
  EXPECT_FALSE(now->learnedIrRemoteCommands);
}

TEST_F(DeviceServicesTest, DeleteDropsTheDeviceAndItsAutomations) {
  load(R"([{"uuid":"d1"},{"uuid":"d2"}])");
  // The third automation belongs to no device and must survive, so a missing device id may not
  // count as a match.
  KVXAutomation ofD1, ofD2, ofNone;
  ofD1.uuid = "a1";
  ofD1.deviceID = "d1";
  ofD2.uuid = "a2";
  ofD2.deviceID = "d2";
  ofNone.uuid = "a3";
  cache().setAutomationList({ofD1, ofD2, ofNone});
  dizodi::test::NotificationLog notes;

  cloud.reply("POST", kDelete, Reply{500, "{}"});
  Outcome<KVXDevice> failed;
  service->deleteDeviceWith("d1", failed.completion());
  ASSERT_TRUE(runUntilCalled(failed));
  EXPECT_TRUE(failed.error);
  EXPECT_EQ(cachedUuids(), (std::vector<std::string>{"d1", "d2"}));
  EXPECT_EQ(cache().automationList().size(), 3u);
  EXPECT_TRUE(notes.entries().empty());

  cloud.reply("POST", kDelete, Reply{200, R"({"uuid":"d1"})"});
  Outcome<KVXDevice> out;
  auto record = out.completion();
  service->deleteDeviceWith("d1", [&](std::optional<KVXDevice> d, std::optional<KVXError> e) {
    // Marks the completion in the log; the expected order is completion first, then the device
    // notification, then the one for automations.
    notes.note("completion");
    record(std::move(d), std::move(e));
  });
  ASSERT_TRUE(runUntilCalled(out));
  EXPECT_EQ(cloud.lastRequest().json(), (nlohmann::json{{"uuid", "d1"}}));
  EXPECT_EQ(out.value->uuid, "d1");
  EXPECT_EQ(cachedUuids(), std::vector<std::string>{"d2"});
  std::vector<std::string> automations;
  for (const auto& a : cache().automationList()) automations.push_back(*a.uuid);
  EXPECT_EQ(automations, (std::vector<std::string>{"a2", "a3"}));
  EXPECT_EQ(notes.entries(),
            (std::vector<std::string>{"completion", "REFRESH_DEVICE_LIST", "LIST_AUTOMATION_UPDATED"}));
  EXPECT_EQ(resynced, std::vector<std::string>{"d1"});

  Outcome<KVXDevice> missing;
  // The cloud would still answer 200 with d1. The error therefore comes from the cache, which lost
  // the device in the delete before.
  service->deleteDeviceWith("d1", missing.completion());
  ASSERT_TRUE(runUntilCalled(missing));
  EXPECT_EQ(missing.message(), "Device not found");
  EXPECT_EQ(missing.error->errorCode(), KVXErrorCode::deviceNotFoundOrDeleted);
}

TEST_F(DeviceServicesTest, BluetoothPermissionWithoutAndWithABackend) {
  std::vector<dizodi::platform::BluetoothState> states;
  service->requestBluetoothPermission([&](dizodi::platform::BluetoothState s) { states.push_back(s); });
  queue->runReady();
  EXPECT_EQ(states, std::vector<dizodi::platform::BluetoothState>{dizodi::platform::BluetoothState::unsupported});

  // The Bluetooth objects are made on first use: a fresh service sees the adapter.
  dizodi::test::SimulatedAdapter::Scoped bt;
  auto fresh = std::make_shared<KVXDeviceServices>(facade.serviceContext());
  // One list per handler, so the test can tell which of the two was called.
  std::vector<int> first, second;
  fresh->requestBluetoothPermission([&](dizodi::platform::BluetoothState s) { first.push_back(int(s)); });
  fresh->requestBluetoothPermission([&](dizodi::platform::BluetoothState s) { second.push_back(int(s)); });
  queue->runReady();
  bt->setState(dizodi::platform::BluetoothState::poweredOff);
  queue->runReady();
  // The later request replaced the handler: it hears both watches' answers.
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(second, (std::vector<int>{5, 5, 4}));
}

TEST(DeviceServicesElementLabels, MergeKeepsOtherFieldsAndIgnoresUnknownIds) {
  KVXDeviceElementInfo one, three;
  one.label = "a";
  one.devType = 1;
  three.label = "c";
  three.devType = 3;
  three.attrs = std::vector<std::int64_t>{9};
  std::optional<std::map<std::string, KVXDeviceElementInfo>> infos{{{"1", one}, {"3", three}}};
  // Three cases in one call: id 1 has no new label and stays as it is, id 3 takes "C", loses its
  // devType and keeps its attrs, and id 7 matches no element and creates none.
  dizodi::device::mergeElementLabels({{"3", "C"}, {"7", "x"}}, infos);
  ASSERT_EQ(infos->size(), 2u);
  EXPECT_EQ(infos->at("1").label, "a");
  EXPECT_EQ(infos->at("1").devType, 1);
  EXPECT_EQ(infos->at("3").label, "C");
  EXPECT_FALSE(infos->at("3").devType);
  EXPECT_EQ(infos->at("3").attrs, std::vector<std::int64_t>{9});
  // A device without elements must stay without them; the merge may not turn the missing map into
  // an empty one or add id 1.
  std::optional<std::map<std::string, KVXDeviceElementInfo>> none;
  dizodi::device::mergeElementLabels({{"1", "x"}}, none);
  EXPECT_FALSE(none);
}

}  // namespace
