// The smart cloud requests against the loopback cloud: what each sends and
// what its completion receives.
#include "dizodi/services/smart/smart_requests.h"

#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/rest/router.h"
#include "dizodi/cache/data_manager.h"

#include "support/rest_fixture.h"

namespace {

using dizodi::test::Outcome;
using dizodi::test::Reply;
using nlohmann::json;
namespace requests = dizodi::smart;

// The value must serialise to {"cmd":[1,1],"delay":5}, which is what the route table spells out as
// cmdValue, so the two change together.
KVXSmartCmdValue delayedOnValue() {
  KVXSmartCmdValue v;
  v.cmd = std::vector<std::int64_t>{1, 1};
  v.delay = 5;
  return v;
}

// Holds just what a trigger update needs to go out: uuid, type, mix and a device the fixture
// caches. The other fields stay unset, so a test can remove one needed field or add one optional
// field and see its effect alone. The slash in the uuid shows that a body carries it unescaped.
KVXSmartTrigger storedTrigger() {
  KVXSmartTrigger t;
  t.uuid = "t/1";
  t.type = 0;
  // The low 16 bits are a count that an update raises by one, and the bits above them are kept: (7
  // << 16) | 1 is 0x70001, and the updates below are expected to send 0x70002.
  t.mix = (7 << 16) | 1;
  t.devID = "dev-1";
  return t;
}

class SmartRequestsTest : public dizodi::test::RestTest {
 protected:
  // A trigger update is refused unless the trigger's device is in the cache, so "dev-1" has to be
  // there before a test body runs.
  SmartRequestsTest() {
    KVXDevice device;
    device.uuid = "dev-1";
    cache().setAllDevices({device});
  }
  // A derived destructor runs before the base fixture's, so the cache is emptied while the base
  // part that provides it still exists.
  ~SmartRequestsTest() override { cache().clearUserData(); }

  // Runs `send` against a cloud answering every request with `body`, and
  // returns the one request it made.
  template <class T>
  dizodi::test::RecordedRequest sent(const std::function<void(dizodi::Completion<T>)>& send, const std::string& body) {
    (void)body;
    // Drops what earlier sends recorded, so that the count of one below speaks for this send
    // alone.
    cloud.clearRequests();
    Outcome<T> out;
    send(out.completion());
    // The completion arrives only after the loopback has answered, so the error and the recorded
    // request are read after this wait.
    EXPECT_TRUE(runUntilCalled(out));
    EXPECT_FALSE(out.error) << out.message();
    // A repeated request or an additional fetch behind the caller's back would make this count
    // larger than one.
    EXPECT_EQ(cloud.requestCount(), 1u);
    return cloud.lastRequest();
  }

  // The add, update and detail of one kind of record under "/partner/<area>/"
  // against answers that are not the record asked for (`asked`: the one
  // updated and fetched, a plain path segment; `other`: another; `created`: a
  // new one), then against the right ones.
  template <class T>
  void expectRecordAnswers(const std::string& area, const std::string& asked, const std::string& other,
                           const std::string& created, const std::function<void(dizodi::Completion<T>)>& add,
                           const std::function<void(dizodi::Completion<T>)>& update,
                           const std::function<void(dizodi::Completion<T>)>& detail) {
    // The rows below take c_str() of these paths. They are named locals so that the pointers stay
    // valid until expectAnswers returns.
    const std::string addPath = "/partner/" + area + "/add";
    const std::string updatePath = "/partner/" + area + "/update";
    const std::string detailPath = "/partner/" + area + "/get/" + asked;
    // Builds the smallest answer that identifies a record: named("c2") gives {"uuid":"c2"}.
    const auto named = [](const std::string& uuid) { return json{{"uuid", uuid}}.dump(); };
    const char* refused = R"({"success":false})";
    // A row ending in std::nullopt expects no record, and the others expect the uuid they name. An
    // add has no uuid to compare with, so it has no "another" row: there an answer fails for
    // carrying no uuid or for being refused. The last lambda returns an empty list because these
    // requests keep no records of their own, and this matches the empty list closing each row.
    expectAnswers<T>(
        {
            {"add {}", add, "POST", addPath.c_str(), "{}", std::nullopt, {}},
            {"add refused", add, "POST", addPath.c_str(), refused, std::nullopt, {}},
            {"update {}", update, "POST", updatePath.c_str(), "{}", std::nullopt, {}},
            {"update refused", update, "POST", updatePath.c_str(), refused, std::nullopt, {}},
            {"update answered with another", update, "POST", updatePath.c_str(), named(other), std::nullopt, {}},
            {"detail {}", detail, "GET", detailPath.c_str(), "{}", std::nullopt, {}},
            {"detail of another", detail, "GET", detailPath.c_str(), named(other), std::nullopt, {}},
            {"detail", detail, "GET", detailPath.c_str(), named(asked), asked, {}},
            {"update", update, "POST", updatePath.c_str(), named(asked), asked, {}},
            {"add", add, "POST", addPath.c_str(), named(created), created, {}},
        },
        [](const T& record) { return record.uuid; }, [] { return std::vector<std::string>{}; });
  }

  KVXRouter& r = router();
};

// What one request must look like on the wire. The path is compared in its escaped form and
// without the query, which the loop checks separately.
struct Expected {
  std::string method;
  std::string path;
  json body;  // null: no body
};

// Each row runs one request function and compares the recorded request with a literal one. Bodies
// are compared as whole JSON values, so an additional member, a missing one, or a null in place of
// an absent one fails the row.
TEST_F(SmartRequestsTest, EveryRouteSendsItsMethodPathAndExactMembers) {
  const json cmdValue = {{"cmd", {1, 1}}, {"delay", 5}};
  // With type left at its default the body carries "type" 0. The rows capture this object by
  // reference and run later, in the loop, so it must stay unchanged until then.
  requests::SmartCmdAddition addition{.smartId = "s1", .targetId = "dev-1", .filter = 4};
  // ANY is expected on the wire as condition 1. The empty timeJob is expected as an empty array,
  // while timeCFG, which is not set here, must not appear in the body at all.
  requests::SmartTriggerAddition triggerAddition{.smartId = "s1",
                                                 .deviceId = "dev-1",
                                                 .cfm = 0,
                                                 .element = 2,
                                                 .condition = KVXSmartTriggerCondition::ANY,
                                                 .value = {1, 1},
                                                 .mix = 0x70001,
                                                 .locationId = "L",
                                                 .timeJob = std::vector<std::int64_t>{}};
  // Has no cfm, elm, condition, value or location. The update counts a missing cfm as 0 and sends
  // 1, and sends the other four as explicit nulls. Both time lists are filled here, and the
  // expected body has timeCfg [1] and no timeJob.
  KVXSmartTrigger nulls = storedTrigger();
  nulls.timeJob = std::vector<std::int64_t>{5};
  nulls.timeCFG = std::vector<std::int64_t>{1};
  // The counterpart with the optional fields filled: cfm 4 goes out as 5. Here timeCFG is present
  // but empty, and the expected body has timeJob [1,2] and no timeCfg. conditionExt appears only
  // in this row, as the other trigger leaves it unset.
  KVXSmartTrigger withCfm = storedTrigger();
  withCfm.cfm = 4;
  withCfm.elm = 2;
  withCfm.condition = 42;  // stored integers go as they are
  withCfm.timeCFG = std::vector<std::int64_t>{};
  withCfm.timeJob = std::vector<std::int64_t>{1, 2};
  withCfm.conditionEXT = 3;

  // One row of the table. Nothing is sent while the table is built: send performs the request when
  // the loop calls it, after the row's answer has been set up.
  struct Case {
    std::string name;
    std::function<dizodi::test::RecordedRequest()> send;
    Expected expected;
    std::string answer = "";  // the cloud's answer; "": "[]" to a list, "{}" otherwise
  };
  // Fixes the record type, so a row only has to supply the call. The returned closure copies f,
  // because the parameter is gone by the time the loop runs the row.
  auto smart = [&](std::function<void(dizodi::Completion<KVXSmart>)> f) {
    return [this, f] { return sent<KVXSmart>(f, "{}"); };
  };
  auto cmd = [&](std::function<void(dizodi::Completion<KVXSmartCmd>)> f) {
    return [this, f] { return sent<KVXSmartCmd>(f, "{}"); };
  };
  auto trig = [&](std::function<void(dizodi::Completion<KVXSmartTrigger>)> f) {
    return [this, f] { return sent<KVXSmartTrigger>(f, "{}"); };
  };
  // Add, update and detail rows give an answer with a uuid, since those requests fail without one,
  // and for update and detail it must be the uuid asked for. Delete rows do without: a plain {} is
  // a success there. The "a/b" row pins that an id is escaped into one path segment, a%2Fb.
  std::vector<Case> cases{
      {"addSmart",
       smart([&](auto c) { requests::addSmart(r, "T", "L", KVXSmartType::other, -1, std::nullopt, c); }),
       {"POST", "/partner/smart/add", {{"label", "T"}, {"locId", "L"}, {"type", 90}, {"subType", -1}}},
       R"({"uuid":"s9"})"},
      {"getAllSmart",
       [&] { return sent<std::vector<KVXSmart>>([&](auto c) { requests::getAllSmart(r, c); }, "[]"); },
       {"GET", "/partner/smart/get", nullptr}},
      {"updateSmart",
       smart([&](auto c) { requests::updateSmart(r, "s1", "T", std::nullopt, c); }),
       {"POST", "/partner/smart/update", {{"uuid", "s1"}, {"label", "T"}}},
       R"({"uuid":"s1"})"},
      {"getSmartDetail",
       smart([&](auto c) { requests::getSmartDetail(r, "a/b", c); }),
       {"GET", "/partner/smart/get/a%2Fb", nullptr},
       R"({"uuid":"a/b"})"},
      {"getSmartDetail empty",
       smart([&](auto c) { requests::getSmartDetail(r, "", c); }),
       {"GET", "/partner/smart/get/", nullptr},
       R"({"uuid":""})"},
      {"deleteSmart",
       smart([&](auto c) { requests::deleteSmart(r, "s1", c); }),
       {"POST", "/partner/smart/delete", {{"uuid", "s1"}}}},
      {"addSmartCmd value",
       cmd([&](auto c) {
         // The id "1" is given twice on purpose. The ids become keys of one object, so the body
         // holds "1" and "2" once each, both with the same value.
         requests::addSmartCmd(r, addition, {"1", "1", "2"}, delayedOnValue(), c);
       }),
       {"POST",
        "/partner/smartcmd/add",
        {{"smartId", "s1"},
         {"targetId", "dev-1"},
         {"target", 1},
         {"filter", 4},
         {"cfm", 0},
         {"type", 0},
         {"cmds", {{"1", cmdValue}, {"2", cmdValue}}}}},
       R"({"uuid":"c9"})"},
      {"addSmartCmd value, no ids",
       cmd([&](auto c) { requests::addSmartCmd(r, addition, {}, delayedOnValue(), c); }),
       {"POST",
        "/partner/smartcmd/add",
        {{"smartId", "s1"},
         {"targetId", "dev-1"},
         {"target", 1},
         {"filter", 4},
         {"cfm", 0},
         {"type", 0},
         {"cmds", json::object()}}},
       R"({"uuid":"c9"})"},
      {"addSmartCmd map",
       cmd([&](auto c) {
         // Works on a copy, because addition is shared with the other rows and they expect "type"
         // 0.
         auto typed = addition;
         typed.type = true;
         requests::addSmartCmd(r, typed, requests::SmartCmdMap{{"3", delayedOnValue()}}, c);
       }),
       {"POST",
        "/partner/smartcmd/add",
        {{"smartId", "s1"},
         {"targetId", "dev-1"},
         {"target", 1},
         {"filter", 4},
         {"cfm", 0},
         {"type", 1},
         {"cmds", {{"3", cmdValue}}}}},
       R"({"uuid":"c9"})"},
      {"getAllSmartCmd",
       [&] { return sent<std::vector<KVXSmartCmd>>([&](auto c) { requests::getAllSmartCmd(r, c); }, "[]"); },
       {"GET", "/partner/smartcmd/get", nullptr}},
      {"getSmartCmdDetail",
       cmd([&](auto c) { requests::getSmartCmdDetail(r, "c1", c); }),
       {"GET", "/partner/smartcmd/get/c1", nullptr},
       R"({"uuid":"c1"})"},
      {"deleteSmartCmd",
       cmd([&](auto c) { requests::deleteSmartCmd(r, "c1", c); }),
       {"POST", "/partner/smartcmd/delete", {{"uuid", "c1"}}}},
      {"updateSmartCmd",
       cmd([&](auto c) {
         // Unlike an add, an update names the command by uuid and carries neither "target" nor
         // "type".
         requests::updateSmartCmd(r, "c1", "s1", "dev-1", 4, {{"1", delayedOnValue()}}, c);
       }),
       {"POST",
        "/partner/smartcmd/update",
        {{"uuid", "c1"},
         {"smartId", "s1"},
         {"targetId", "dev-1"},
         {"filter", 4},
         {"cfm", 0},
         {"cmds", {{"1", cmdValue}}}}},
       R"({"uuid":"c1"})"},
      {"addSmartTrigger",
       trig([&](auto c) { requests::addSmartTrigger(r, triggerAddition, c); }),
       {"POST",
        "/partner/smarttrigger/add",
        {{"smartId", "s1"},
         {"devId", "dev-1"},
         {"cfm", 0},
         {"elm", 2},
         {"condition", 1},
         {"value", {1, 1}},
         {"mix", 0x70001},
         {"type", 0},
         {"locId", "L"},
         {"timeJob", json::array()}}},
       R"({"uuid":"t9"})"},
      {"getAllSmartTrigger",
       [&] { return sent<std::vector<KVXSmartTrigger>>([&](auto c) { requests::getAllSmartTrigger(r, c); }, "[]"); },
       {"GET", "/partner/smarttrigger/get", nullptr}},
      {"getSmartTriggerDetail",
       trig([&](auto c) { requests::getSmartTriggerDetail(r, "t1", c); }),
       {"GET", "/partner/smarttrigger/get/t1", nullptr},
       R"({"uuid":"t1"})"},
      {"updateSmartTrigger nulls",
       trig([&](auto c) { requests::updateSmartTrigger(r, cache(), "s1", nulls, c); }),
       {"POST",
        "/partner/smarttrigger/update",
        {{"uuid", "t/1"},
         {"smartId", "s1"},
         {"devId", "dev-1"},
         {"cfm", 1},
         {"elm", nullptr},
         {"condition", nullptr},
         {"value", nullptr},
         {"mix", 0x70002},
         {"type", 0},
         {"locId", nullptr},
         {"timeCfg", {1}}}},
       R"({"uuid":"t/1"})"},
      {"updateSmartTrigger cfm",
       trig([&](auto c) { requests::updateSmartTrigger(r, cache(), "s1", withCfm, c); }),
       {"POST",
        "/partner/smarttrigger/update",
        {{"uuid", "t/1"},
         {"smartId", "s1"},
         {"devId", "dev-1"},
         {"cfm", 5},
         {"elm", 2},
         {"condition", 42},
         {"value", nullptr},
         {"mix", 0x70002},
         {"type", 0},
         {"locId", nullptr},
         {"conditionExt", 3},
         {"timeJob", {1, 2}}}},
       R"({"uuid":"t/1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the list routes end in "/get". The detail route with an empty id ends in "/get/", so it
    // counts as a single record and needs an object as its answer.
    const bool list = c.expected.path.ends_with("/get");
    // The answer has to be registered before the send. It is keyed by the expected method and
    // path, escapes included.
    cloud.reply(c.expected.method, c.expected.path, Reply{200, !c.answer.empty() ? c.answer : list ? "[]" : "{}"});
    auto request = c.send();
    EXPECT_EQ(request.method, c.expected.method);
    EXPECT_EQ(request.path, c.expected.path);
    // An assertion rather than an expectation, since the next line reads the first element. Only
    // the key "fromid" is pinned, not its value.
    ASSERT_EQ(request.query.size(), 1u);
    EXPECT_EQ(request.query[0].first, "fromid");
    // A null here means that no bytes at all were sent, which is different from a body holding the
    // JSON text null.
    if (c.expected.body.is_null()) {
      EXPECT_TRUE(request.body.empty()) << request.body;
    } else {
      EXPECT_EQ(request.json(), c.expected.body);
    }
  }
}

// Each trigger in the first part breaks exactly one condition of an otherwise valid update. The
// update must then fail on the spot with the general error and leave the cloud untouched.
TEST_F(SmartRequestsTest, TriggerUpdatePreconditionsSendNothing) {
  auto noUuid = storedTrigger();
  noUuid.uuid.reset();
  auto noType = storedTrigger();
  noType.type.reset();
  auto noMix = storedTrigger();
  noMix.mix.reset();
  auto fullRevision = storedTrigger();
  // The count in the low 16 bits is full. Adding one to 0x7FFFF gives 0x80000, which would turn
  // the 7 above it into an 8, so the update refuses instead.
  fullRevision.mix = (7 << 16) | 0xFFFF;
  auto unknownDevice = storedTrigger();
  // The fixture caches only "dev-1", so this id is well formed but cannot be found.
  unknownDevice.devID = "dev-9";
  auto noDevice = storedTrigger();
  noDevice.devID.reset();
  // The count the update sends is one more: from the 64-bit maximum it does not fit.
  constexpr auto kMaxCfm = std::numeric_limits<std::int64_t>::max();
  auto cfmAtMaximum = storedTrigger();
  cfmAtMaximum.cfm = kMaxCfm;
  cloud.clearRequests();
  for (const auto& t : {noUuid, noType, noMix, fullRevision, unknownDevice, noDevice, cfmAtMaximum}) {
    Outcome<KVXSmartTrigger> out;
    requests::updateSmartTrigger(r, cache(), "s1", t, out.completion());
    EXPECT_EQ(out.calls, 1);  // at once, before the call returns
    EXPECT_EQ(out.message(), "something wrong. please try again later");
    EXPECT_EQ(out.error->errorCode(), KVXErrorCode::unknow);
  }
  // The count is read only after this call, so that a request still on its way would be seen
  // rather than missed.
  cloudSettled();
  EXPECT_EQ(cloud.requestCount(), 0u);

  // One below the maximum still fits: the maximum is sent.
  auto cfmBelowMaximum = storedTrigger();
  cfmBelowMaximum.cfm = kMaxCfm - 1;
  cloud.reply("POST", "/partner/smarttrigger/update", Reply{200, R"({"uuid":"t/1"})"});
  Outcome<KVXSmartTrigger> out;
  requests::updateSmartTrigger(r, cache(), "s1", cfmBelowMaximum, out.completion());
  ASSERT_TRUE(runUntilCalled(out));
  EXPECT_FALSE(out.error) << out.message();
  // JSON integers are held here as 64-bit integers and not as doubles, so the comparison is exact
  // even at this size.
  EXPECT_EQ(cloud.lastRequest().json()["cfm"], kMaxCfm);
}

// One route, deleteSmart, stands for how an answer turns into a record or an error: the rows vary
// status and body, and the checks pin both the message and the code.
TEST_F(SmartRequestsTest, AnswersAndErrors) {
  struct Case {
    Reply reply;
    std::string message;
    KVXErrorCode code;
  };
  // A message or code in a 400 body is used, with a general text when the message is missing and
  // unknow for an unrecognised code such as 12345. With an empty object, 403 and 404 differ in
  // text but share tokenExpired. Status 200 is not enough for success: a list where an object is
  // due, or "success" false, is an error too.
  const std::vector<Case> cases{
      {{400, R"({"message":"gone","errorCode":-400})"}, "gone", KVXErrorCode::smartNotFound},
      {{400, R"({"statusCode":401})"}, "An error occurred, please try again later", KVXErrorCode::tokenExpired},
      {{400, R"({"errorCode":12345})"}, "An error occurred, please try again later", KVXErrorCode::unknow},
      {{403, "{}"}, "Network request failed.", KVXErrorCode::tokenExpired},
      {{404, "{}"}, "Bad request", KVXErrorCode::tokenExpired},
      {{200, "[]"}, "We could not decode the response.", KVXErrorCode::unknow},
      {{200, R"({"success":false})"}, "something wrong. please try again later", KVXErrorCode::unknow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    cloud.reply("POST", "/partner/smart/delete", c.reply);
    Outcome<KVXSmart> out;
    requests::deleteSmart(r, "s1", out.completion());
    ASSERT_TRUE(runUntilCalled(out));
    // A failed request hands over an error and no record.
    EXPECT_FALSE(out.value);
    EXPECT_EQ(out.message(), c.message);
    EXPECT_EQ(out.error->errorCode(), c.code);
  }
  // The same route with a proper record, to show that "success" true beside the uuid does not get
  // in the way of decoding.
  cloud.reply("POST", "/partner/smart/delete", Reply{200, R"({"uuid":"s1","success":true})"});
  Outcome<KVXSmart> deleted;
  requests::deleteSmart(r, "s1", deleted.completion());
  ASSERT_TRUE(runUntilCalled(deleted));
  EXPECT_EQ(deleted.value->uuid, "s1");
}

TEST_F(SmartRequestsTest, AnAnswerThatIsNotTheCommandOrTriggerAskedForIsADecodeFailure) {
  // What the requests hand on decides what the smart service caches; the
  // cache itself is the service's.
  const requests::SmartCmdAddition addition{.smartId = "s1", .targetId = "dev-1", .filter = 4};
  // "c1" is the command that both the update and the detail below ask for, so an answer naming
  // "c2" must be rejected. "c3" is what the add is given as its new uuid.
  expectRecordAnswers<KVXSmartCmd>(
      "smartcmd", "c1", "c2", "c3",
      [&](auto c) { requests::addSmartCmd(r, addition, {"1"}, delayedOnValue(), std::move(c)); },
      [&](auto c) {
        requests::updateSmartCmd(r, "c1", "s1", "dev-1", 4, {{"1", delayedOnValue()}}, std::move(c));
      },
      [&](auto c) { requests::getSmartCmdDetail(r, "c1", std::move(c)); });

  const requests::SmartTriggerAddition triggerAddition{
      .smartId = "s1", .deviceId = "dev-1", .value = {1}, .mix = 0x70001, .locationId = "L"};
  KVXSmartTrigger trigger = storedTrigger();
  // The helper appends the id to the detail path as it stands, so the stored "t/1" will not do.
  // The update compares the answer with the trigger's own uuid, which therefore has to be the "t1"
  // passed below.
  trigger.uuid = "t1";
  expectRecordAnswers<KVXSmartTrigger>(
      "smarttrigger", "t1", "t2", "t3", [&](auto c) { requests::addSmartTrigger(r, triggerAddition, std::move(c)); },
      [&](auto c) { requests::updateSmartTrigger(r, cache(), "s1", trigger, std::move(c)); },
      [&](auto c) { requests::getSmartTriggerDetail(r, "t1", std::move(c)); });
}

}  // namespace
