// The automation service's cloud operations against the loopback cloud, on
// the test's own data cache (no home selected: the hub resync ends at once).
#include "dizodi/services/automation/automation_services.h"

#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/records/home/location.h"
#include "dizodi/cache/data_manager.h"

#include "support/notification_log.h"
#include "support/record_lists.h"
#include "support/rest_fixture.h"

namespace {

using dizodi::test::ErrorOutcome;
using dizodi::test::Outcome;
using dizodi::test::Reply;
using Automations = std::vector<KVXAutomation>;

constexpr const char* kAutomationAll = "/partner/automation/getAll";
constexpr const char* kAutomationAdd = "/partner/automation/add";
constexpr const char* kAutomationUpdate = "/partner/automation/update";
constexpr const char* kAutomationDelete = "/partner/automation/delete";

// The updatedAt text serves as a marker: giving the sent and the answered automation different
// values shows which of the two reached the cache.
KVXAutomation automation(std::optional<std::string> uuid, std::optional<std::string> home,
                         std::optional<std::string> updatedAt = std::nullopt) {
  return KVXAutomation{
      .locationID = std::move(home), .deviceID = "dev-1", .updatedAt = std::move(updatedAt), .uuid = std::move(uuid)};
}

std::string json(const KVXAutomation& a) { return a.toJson().dump(); }

class AutomationServicesTest : public dizodi::test::RestTest {
 protected:
  // Home A is known and home B is not, so an automation of B can be cached without counting for a
  // home here.
  AutomationServicesTest() { cache.setLocationList({dizodi::test::bareHome("A")}); }
  ~AutomationServicesTest() override { cache.clearUserData(); }

  // Writes uuid/updatedAt for each cached automation, with - for null. An empty uuid thus reads /-
  // and a missing one reads -/-, a difference the delete test rests on.
  std::vector<std::string> cached() const {
    std::vector<std::string> out;
    for (const auto& a : cache.automationList()) out.push_back(a.uuid.value_or("-") + "/" + a.updatedAt.value_or("-"));
    return out;
  }
  template <class Call>
  Outcome<KVXAutomation> write(Call call) {
    Outcome<KVXAutomation> out;
    call(out.alive.guard([&](std::optional<KVXAutomation> a, std::optional<KVXError> e) {
      // Noted in the same log as the posted notifications, so notes.take() shows their order:
      // LIST_AUTOMATION_UPDATED before completion means that the change was announced first.
      notes.note("completion");
      out.completion()(std::move(a), std::move(e));
    }));
    EXPECT_TRUE(runUntilCalled(out));
    return out;
  }

  // Qualified because this member hides the base class function of the same name. Being a
  // reference, it shows what the service writes without being fetched again.
  KVXDataManager& cache = RestTest::cache();
  std::shared_ptr<KVXAutomationServices> service = std::make_shared<KVXAutomationServices>(facade.serviceContext());
  dizodi::test::NotificationLog notes;
};

TEST_F(AutomationServicesTest, ListAndDetail) {
  cloud.reply("GET", kAutomationAll,
              Reply{200, "[" + json(automation("a1", "A")) + "," + json(automation("a2", "B")) + "]"});
  Outcome<Automations> all;
  service->getAllAutomation(all.completion());
  ASSERT_TRUE(runUntilCalled(all));
  EXPECT_EQ(cached(), (std::vector<std::string>{"a1/-", "a2/-"}));
  // The automation a2 belongs to home B, so of the two cached ones home A counts only a1.
  EXPECT_EQ(cache.locationList()[0]->allAutomationsInLocation().size(), 1u);

  // A failed reload has to report its error and leave the earlier list in the cache, not an empty
  // one.
  cloud.reply("GET", kAutomationAll, Reply{502, "{}"});
  Outcome<Automations> failed;
  service->getAllAutomation(failed.completion());
  ASSERT_TRUE(runUntilCalled(failed));
  EXPECT_FALSE(failed.value);
  EXPECT_EQ(failed.message(), "Bad request");
  EXPECT_EQ(cached(), (std::vector<std::string>{"a1/-", "a2/-"}));

  // The answer marks a1 with "later". The caller gets that value while the cache still reads a1/-,
  // so a detail request does not write to the list.
  cloud.reply("GET", "/partner/automation/get/a1", Reply{200, json(automation("a1", "A", "later"))});
  Outcome<KVXAutomation> detail;
  service->getAutomationDetailWith("a1", detail.completion());
  ASSERT_TRUE(runUntilCalled(detail));
  EXPECT_EQ(detail.value->updatedAt, "later");
  EXPECT_EQ(cached(), (std::vector<std::string>{"a1/-", "a2/-"}));
  // Counted over the whole test: even the first request, which filled the list, posts no
  // LIST_AUTOMATION_UPDATED.
  EXPECT_EQ(notes.count(KVXNotificationEvent::LIST_AUTOMATION_UPDATED), 0u);
}

TEST_F(AutomationServicesTest, WritesCacheFirstThenComplete) {
  // Add: the body is the automation's JSON; the answer (with the cloud's
  // uuid) is cached and announced before the completion.
  cloud.reply("POST", kAutomationAdd, Reply{200, json(automation("a1", "A", "t1"))});
  auto added = write([&](auto c) { service->addAutomation(automation(std::nullopt, "A"), c); });
  // The fields that are null, here uuid and updatedAt, are left out of the body rather than sent
  // as null.
  EXPECT_EQ(cloud.lastRequest().json(), (nlohmann::json{{"locationId", "A"}, {"deviceId", "dev-1"}}));
  EXPECT_EQ(added.value->uuid, "a1");
  EXPECT_EQ(cached(), std::vector<std::string>{"a1/t1"});
  EXPECT_EQ(notes.take(), (std::vector<std::string>{"LIST_AUTOMATION_UPDATED", "completion"}));

  // Update: cached as sent, the completion gets the answer.
  cloud.reply("POST", kAutomationUpdate, Reply{200, json(automation("a1", "A", "t3"))});
  auto updated = write([&](auto c) { service->updateAutomation(automation("a1", "A", "t2"), c); });
  EXPECT_EQ(updated.value->updatedAt, "t3");
  EXPECT_EQ(cached(), std::vector<std::string>{"a1/t2"});
  EXPECT_EQ(notes.take(), (std::vector<std::string>{"LIST_AUTOMATION_UPDATED", "completion"}));

  // A failure: at once, nothing cached.
  cloud.reply("POST", kAutomationAdd, Reply{500, "{}"});
  // The uuid is given here, so a5/- would show up in the cache if the service stored the
  // automation without waiting for a good answer.
  auto failed = write([&](auto c) { service->addAutomation(automation("a5", "A"), c); });
  EXPECT_FALSE(failed.value);
  EXPECT_EQ(failed.message(), "Bad request");
  EXPECT_EQ(notes.take(), std::vector<std::string>{"completion"});
  EXPECT_EQ(cached(), std::vector<std::string>{"a1/t2"});
}

TEST_F(AutomationServicesTest, DeleteByUuidOrTheEmptyText) {
  cache.setAutomationList({automation("a1", "A"), automation("", "A"), automation(std::nullopt, "A")});
  // Drops whatever filling the cache put in the log, so that the first row sees only its own
  // entries.
  notes.take();
  struct Case {
    std::optional<std::string> uuid;
    std::string answer;
    std::optional<std::string> error;
    std::vector<std::string> left;
    std::vector<std::string> notes;
  };
  // The rows share one cache, so their order matters. The refusal keeps all three entries, the
  // second row removes a1, a9 matches nothing and therefore posts nothing, and the last row takes
  // the entry with the empty uuid. An answer of {} counts as done, while success false is an error
  // even with status 200.
  const std::vector<Case> cases = {
      {"a1",
       R"({"success":false})",
       "An error occurred, please try again later",
       {"a1/-", "/-", "-/-"},
       {"completion"}},
      {"a1", R"({"success":true})", std::nullopt, {"/-", "-/-"}, {"LIST_AUTOMATION_UPDATED", "completion"}},
      {"a9", R"({})", std::nullopt, {"/-", "-/-"}, {"completion"}},
      // Without uuid: "" is sent and only the automation whose uuid is "" goes.
      {std::nullopt, R"({})", std::nullopt, {"-/-"}, {"LIST_AUTOMATION_UPDATED", "completion"}},
  };
  for (const auto& c : cases) {
    cloud.reply("POST", kAutomationDelete, Reply{200, c.answer});
    ErrorOutcome out;
    service->deleteAutomationWith(automation(c.uuid, "A"), out.alive.guard([&](std::optional<KVXError> e) {
      notes.note("completion");
      out.completion()(std::move(e));
    }));
    ASSERT_TRUE(runUntilCalled(out));
    EXPECT_EQ(cloud.lastRequest().json(), (nlohmann::json{{"uuid", c.uuid.value_or("")}}));
    EXPECT_EQ(out.error ? std::optional<std::string>(out.error->description()) : std::nullopt, c.error);
    EXPECT_EQ(cached(), c.left) << c.uuid.value_or("(none)");
    EXPECT_EQ(notes.take(), c.notes) << c.uuid.value_or("(none)");
  }
}

TEST_F(AutomationServicesTest, AnAnswerThatIsNotTheAutomationAskedForIsADecodeFailure) {
  cache.setAutomationList({automation("a1", "A", "one"), automation("a2", "A", "two")});
  notes.take();
  const std::vector<std::string> before{"a1/one", "a2/two"};
  using Call = std::function<void(dizodi::AutomationCompletion)>;
  // Sent without uuid, so unlike update and detail there is no known id to hold the answer
  // against, and a3 is taken as it comes.
  const Call add = [&](auto c) { service->addAutomation(automation(std::nullopt, "A", "new"), std::move(c)); };
  const Call update = [&](auto c) { service->updateAutomation(automation("a1", "A", "edited"), std::move(c)); };
  const Call detail = [&](auto c) { service->getAutomationDetailWith("a1", std::move(c)); };
  // The rows below are built from c_str() pointers into this string, so it has to live as long as
  // they do.
  const std::string detailPath = "/partner/automation/get/a1";
  // The refused answers come first, as each must leave the cache equal to before although its
  // status is 200. Only the last two rows change it: update turns a1/one into a1/edited, and add
  // then appends a3/new, so its expected list includes the edit.
  const std::vector<AnswerCase<KVXAutomation>> cases = {
      {"add {}", add, "POST", kAutomationAdd, "{}", std::nullopt, before},
      {"add refused", add, "POST", kAutomationAdd, R"({"success":false})", std::nullopt, before},
      {"update {}", update, "POST", kAutomationUpdate, "{}", std::nullopt, before},
      {"update refused", update, "POST", kAutomationUpdate, R"({"success":false})", std::nullopt, before},
      {"update answered with another automation", update, "POST", kAutomationUpdate,
       json(automation("a2", "A", "taken")), std::nullopt, before},
      {"detail {}", detail, "GET", detailPath.c_str(), "{}", std::nullopt, before},
      {"detail of another automation", detail, "GET", detailPath.c_str(), json(automation("a2", "A", "two")),
       std::nullopt, before},
      {"detail", detail, "GET", detailPath.c_str(), json(automation("a1", "A", "one")), "a1", before},
      {"update",
       update,
       "POST",
       kAutomationUpdate,
       json(automation("a1", "A", "edited")),
       "a1",
       {"a1/edited", "a2/two"}},
      {"add", add, "POST", kAutomationAdd, json(automation("a3", "A", "new")), "a3", {"a1/edited", "a2/two", "a3/new"}},
  };
  expectAnswers<KVXAutomation>(
      cases, [](const KVXAutomation& a) { return a.uuid; }, [&] { return cached(); });
  // A refused answer announced nothing.
  EXPECT_EQ(notes.count(KVXNotificationEvent::LIST_AUTOMATION_UPDATED), 2u);
}

}  // namespace
