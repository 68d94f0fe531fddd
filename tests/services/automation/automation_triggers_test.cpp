// Automation triggers put onto smarts, against a scripted smart service.
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/services/automation/automation_services.h"
#include "dizodi/services/smart/smart_services.h"

#include "support/rest_fixture.h"

namespace {

using dizodi::test::Outcome;
using Kind = KVXAutomationEventType;

// Runs KVXAutomationServices against a fake smart service that records the trigger calls it gets
// and keeps their completions, so a test decides when and how a trigger is answered. A test goes
// through put, which picks add or update, then reads smartService->calls and feeds results back
// with answer, oldest call first. The recorder lives as long as the test, so its indexes go on
// counting from one step to the next. Covered are the checks made before sending, the order of
// sending, how an answered trigger is merged into the smart, and what happens when no smart
// service can be had.
KVXSmartTrigger trigger(std::optional<std::string> uuid, std::optional<std::string> device = std::nullopt) {
  KVXSmartTrigger t;
  t.uuid = std::move(uuid);
  t.devID = std::move(device);
  return t;
}

// Records each trigger call and holds its completion until the test answers it.
class ScriptedSmartServices : public KVXSmartServices {
 public:
  using KVXSmartServices::addSmartTrigger;
  using KVXSmartServices::KVXSmartServices;
  // The trigger is held by value, so it can be inspected after the service's own argument is gone.
  // Once the call is answered its completion has been moved out, while operation and trigger stay
  // readable.
  struct Call {
    std::string operation;  // "add <smart uuid>" or "update <smart uuid>"
    KVXSmartTrigger trigger;
    dizodi::SmartTriggerCompletion completion;
  };

  // Storing the completion without running it leaves the automation service waiting, which lets a
  // test look at the state between two triggers.
  void addSmartTrigger(const std::string& toSmartWithUUID, const KVXSmartTrigger& t,
                       dizodi::SmartTriggerCompletion completion) override {
    calls.push_back({"add " + toSmartWithUUID, t, std::move(completion)});
  }
  void updateSmartTrigger(const KVXSmart& to, const KVXSmartTrigger& t,
                          dizodi::SmartTriggerCompletion completion) override {
    // An update gets the whole smart instead of its uuid, so an absent uuid is recorded here as
    // "update -".
    calls.push_back({"update " + to.uuid.value_or("-"), t, std::move(completion)});
  }

  // Answers the oldest unanswered call.
  void answer(std::optional<KVXSmartTrigger> t, std::optional<KVXError> e = std::nullopt) {
    // With no call waiting, this fails the test and leaves answer before the index runs past the
    // end of calls.
    ASSERT_LT(answered, calls.size());
    // Moved out first: answering may record the next call.
    auto completion = std::move(calls[answered++].completion);
    // After a stair switch's first success the next addSmartTrigger runs inside this call. Its
    // push_back may move the vector's storage, so no reference into calls may be held here. The
    // index has already been advanced and points at that new entry.
    completion(std::move(t), std::move(e));
  }

  std::vector<Call> calls;
  // Index of the oldest call still waiting. It moves forward by one per answer, so calls are
  // answered in the order they were recorded.
  std::size_t answered = 0;
};

class AutomationTriggersTest : public dizodi::test::RestTest {
 protected:
  // One trigger has a device and the other has none, so replacing the wrong entry or appending
  // instead of replacing shows up in triggerUuids. The label lets a test see that other fields
  // survive the merge.
  AutomationTriggersTest() {
    smart.uuid = "smart-1";
    smart.smid = 3;
    smart.label = "kept";
    smart.triggers = std::vector<KVXSmartTrigger>{trigger("t1", "old"), trigger("t2")};
  }

  // The completion is handed out before out is returned, yet tests read the result after a later
  // answer, so the returned Outcome must still receive it.
  Outcome<KVXSmart> put(bool update, const KVXSmart& s, Kind kind, std::vector<KVXSmartTrigger> triggers) {
    Outcome<KVXSmart> out;
    if (update) {
      service->updateSmartTrigger(s, kind, triggers, out.completion());
    } else {
      service->addSmartTrigger(s, kind, triggers, out.completion());
    }
    return out;
  }
  // Writes a trigger as uuid@device with "-" for an absent part, so the constructor's smart reads
  // "t1@old", "t2@-".
  std::vector<std::string> triggerUuids(const KVXSmart& s) const {
    std::vector<std::string> out;
    // value_or gives a temporary vector that the range for keeps alive during the loop. A smart
    // without a trigger list yields an empty result.
    for (const auto& t : s.triggers.value_or(std::vector<KVXSmartTrigger>{})) {
      out.push_back(t.uuid.value_or("-") + "@" + t.devID.value_or("-"));
    }
    return out;
  }

  std::shared_ptr<ScriptedSmartServices> smartService =
      std::make_shared<ScriptedSmartServices>(facade.serviceContext());
  // Members are initialised in the order they are declared, so smartService has to stand above
  // this one: the capture reads it.
  std::shared_ptr<KVXAutomationServices> service =
      std::make_shared<KVXAutomationServices>(facade.serviceContext(), [s = smartService] { return s; });
  KVXSmart smart;
};

TEST_F(AutomationTriggersTest, ChecksComeFirstAndSendNothing) {
  KVXSmart noSmid = smart;
  noSmid.smid.reset();
  struct Case {
    const char* name;
    bool update;
    KVXSmart smart;
    Kind kind;
    std::size_t triggers;
    std::string error;
  };
  // The first row breaks two rules at once, a missing smid and one trigger for a stair switch.
  // Expecting the smid text there fixes the order of the two checks.
  const Case cases[] = {
      {"no smid, before the count", false, noSmid, Kind::StairSwitch, 1, "smid cannot be nil"},
      {"no smid on update", true, noSmid, Kind::MotionEvent, 1, "smid cannot be nil"},
      {"stair switch with one", false, smart, Kind::StairSwitch, 1,
       "Stair Switch Automation require 2 trigger to create"},
      {"stair switch with three", false, smart, Kind::StairSwitch, 3,
       "Stair Switch Automation require 2 trigger to create"},
      {"stair switch update, same text", true, smart, Kind::StairSwitch, 3,
       "Stair Switch Automation require 2 trigger to create"},
      {"add without trigger", false, smart, Kind::Notification, 0,
       "Notification Automation require 1 trigger to create"},
      {"another kind without trigger", false, smart, Kind::DoorState, 0,
       "Notification Automation require 1 trigger to create"},
      {"update without trigger completes too", true, smart, Kind::StateChange, 0,
       "Notification Automation require 1 trigger to create"},
  };
  for (const auto& c : cases) {
    // Copies of one trigger fill the list, so a row varies just the count. Nothing is answered or
    // pumped afterwards, which means the completion has to run before put returns.
    auto out = put(c.update, c.smart, c.kind, std::vector<KVXSmartTrigger>(c.triggers, trigger("n")));
    EXPECT_EQ(out.calls, 1) << c.name;
    EXPECT_FALSE(out.value) << c.name;
    EXPECT_EQ(out.message(), c.error) << c.name;
    EXPECT_EQ(out.error->errorCode(), KVXErrorCode::unknow) << c.name;
  }
  EXPECT_TRUE(smartService->calls.empty());
}

TEST_F(AutomationTriggersTest, StairSwitchSendsTheSecondOnlyAfterTheFirstSucceeded) {
  auto out = put(false, smart, Kind::StairSwitch, {trigger(std::nullopt, "a"), trigger(std::nullopt, "b")});
  ASSERT_EQ(smartService->calls.size(), 1u);
  EXPECT_EQ(smartService->calls[0].operation, "add smart-1");
  EXPECT_EQ(smartService->calls[0].trigger.devID, "a");
  smartService->answer(trigger("t2", "a"));  // the smart already holds t2: replaced in place
  ASSERT_EQ(smartService->calls.size(), 2u);
  EXPECT_EQ(smartService->calls[1].trigger.devID, "b");
  EXPECT_EQ(out.calls, 0);
  smartService->answer(trigger("t9", "b"));
  ASSERT_EQ(out.calls, 1);
  EXPECT_FALSE(out.error);
  // t1 is untouched, t2 takes device "a" in its old position, and t9, whose uuid matched nothing,
  // goes to the end.
  EXPECT_EQ(triggerUuids(*out.value), (std::vector<std::string>{"t1@old", "t2@a", "t9@b"}));
  EXPECT_EQ(out.value->label, "kept");

  // A failed first trigger: the second is not sent.
  auto failed = put(true, smart, Kind::StairSwitch, {trigger("x"), trigger("y")});
  smartService->answer(std::nullopt, KVXError::custom("Timeout for request status", KVXErrorCode::unknow));
  // Two calls come from the first part and one from this update, so a fourth entry would mean that
  // y was sent after the failure.
  EXPECT_EQ(smartService->calls.size(), 3u);
  EXPECT_EQ(smartService->calls[2].operation, "update smart-1");
  EXPECT_EQ(failed.message(), "Timeout for request status");
  EXPECT_FALSE(failed.value);

  // A failed second: its error alone.
  auto second = put(false, smart, Kind::StairSwitch, {trigger("x"), trigger("y")});
  // Answers calls[3]. Its success makes the service send y as calls[4], which the next answer then
  // picks up.
  smartService->answer(trigger("x"));
  smartService->answer(trigger("y"), KVXError::custom("Cannot find root device", KVXErrorCode::unknow));
  // The smart service had already accepted x, but the caller gets no partly merged smart: the
  // value stays empty.
  EXPECT_EQ(second.message(), "Cannot find root device");
  EXPECT_FALSE(second.value);
}

TEST_F(AutomationTriggersTest, OtherKindsSendTheFirstAndTheAnswerRuleHolds) {
  // Three triggers: only the first goes; a smart without triggers gains it.
  KVXSmart bare = smart;
  bare.triggers.reset();
  // The smid is still set, so the call passes the smid check even though the smart has no uuid.
  bare.uuid.reset();
  auto out = put(false, bare, Kind::MotionEvent, {trigger("a"), trigger("b"), trigger("c")});
  ASSERT_EQ(smartService->calls.size(), 1u);
  EXPECT_EQ(smartService->calls[0].operation, "add ");  // named by the empty text
  smartService->answer(trigger("a", "dev"));
  EXPECT_EQ(smartService->calls.size(), 1u);
  EXPECT_EQ(triggerUuids(*out.value), std::vector<std::string>{"a@dev"});

  // Neither a trigger nor an error; a trigger with an error.
  auto neither = put(true, smart, Kind::Notification, {trigger("a")});
  smartService->answer(std::nullopt);
  // An answer with both sides empty is turned into an error, so the caller does not end up with
  // neither a smart nor a reason.
  EXPECT_EQ(neither.message(), "something wrong. please try again later");
  auto both = put(true, smart, Kind::Notification, {trigger("a")});
  smartService->answer(trigger("a"), KVXError::custom("Bad request", KVXErrorCode::unknow));
  EXPECT_EQ(both.message(), "Bad request");
  EXPECT_FALSE(both.value);

  // Two absent uuids match: the trigger without uuid is replaced in place.
  KVXSmart anonymous = smart;
  anonymous.triggers = std::vector<KVXSmartTrigger>{trigger(std::nullopt, "old"), trigger("t2")};
  auto replaced = put(false, anonymous, Kind::DoorState, {trigger(std::nullopt)});
  smartService->answer(trigger(std::nullopt, "new"));
  // Had the answer been appended, the list would have three entries: "-@old", "t2@-" and "-@new".
  EXPECT_EQ(triggerUuids(*replaced.value), (std::vector<std::string>{"-@new", "t2@-"}));
}

// Made without a way to the smart service, or with one that finds none: the
// call ends at once, once, with the service's own error.
TEST_F(AutomationTriggersTest, WithoutASmartServiceTheCallEndsOnceWithItsError) {
  struct Case {
    const char* name;
    KVXAutomationServices::SmartServicesSource source;
  };
  // In the first row there is no source to call; in the second the source runs and returns an
  // empty pointer. The service has to handle the two separately to reach the same error.
  const Case cases[] = {
      {"no source", nullptr},
      {"a source that finds none", [] { return std::shared_ptr<KVXiSmartServices>(); }},
  };
  for (const auto& c : cases) {
    KVXAutomationServices alone(facade.serviceContext(), c.source);
    for (bool update : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (update ? ", update" : ", add"));
      Outcome<KVXSmart> out;
      if (update) {
        alone.updateSmartTrigger(smart, Kind::Notification, {trigger("a")}, out.completion());
      } else {
        // Both branches pass a smart with a smid and a number of triggers that fits the kind, so
        // the earlier checks pass and the missing service is what ends the call.
        alone.addSmartTrigger(smart, Kind::StairSwitch, {trigger("a"), trigger("b")}, out.completion());
      }
      EXPECT_EQ(out.calls, 1);
      EXPECT_FALSE(out.value);
      EXPECT_EQ(out.message(), "The smart service is not available");
    }
  }
  EXPECT_TRUE(smartService->calls.empty());
}

// The expected text is the smart service's own error. "The smart service is not available" would
// show instead if the facade had built its automation service without a working source.
TEST_F(AutomationTriggersTest, TheFacadesAutomationServiceReachesTheSmartService) {
  auto facadeService = std::dynamic_pointer_cast<KVXAutomationServices>(facade.automation());
  ASSERT_TRUE(facadeService);
  Outcome<KVXSmart> out;
  facadeService->addSmartTrigger(smart, Kind::StateChange, {trigger("a")}, out.completion());
  // The facade's smart service looks the smart up in the cache, which does not hold it.
  EXPECT_EQ(out.message(), "Cannot find smart to add trigger");
}

}  // namespace
