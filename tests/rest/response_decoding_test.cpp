// The decode steps: status and body to a record or a KVXError.
#include <gtest/gtest.h>
#include <new>

#include "dizodi/core/base_config.h"
#include "dizodi/rest/object_delete_response.h"
#include "dizodi/rest/partner_authen_response.h"
#include "dizodi/rest/request_error.h"
#include "dizodi/rest/router.h"
#include "dizodi/records/account/auth.h"
#include "dizodi/records/account/user.h"
#include "dizodi/records/automation/automation.h"
#include "dizodi/records/automation/scenario.h"
#include "dizodi/records/automation/schedule.h"
#include "dizodi/records/camera/linking_info.h"
#include "dizodi/records/camera/qmx_camera.h"
#include "dizodi/records/device/device.h"
#include "dizodi/records/device/product_model.h"
#include "dizodi/records/home/group.h"
#include "dizodi/records/home/group_member.h"
#include "dizodi/records/home/location.h"
#include "dizodi/records/ir/ir_remote_cmd_zip_data.h"
#include "dizodi/records/ir/ir_remote_info.h"
#include "dizodi/records/smart/smart.h"
#include "dizodi/records/smart/smart_cmd.h"
#include "dizodi/records/smart/smart_trigger.h"
#include "dizodi/cache/sync_event.h"
#include "dizodi/services/account/kivo_authen_handler.h"

#include "support/error_texts.h"
#include "support/log_capture.h"

namespace {

using dizodi::platform::HttpError;
using dizodi::platform::HttpResponse;
using dizodi::platform::HttpResult;
using dizodi::test::kNetworkErrorText;

// Wraps a status and a body as a finished exchange. std::nullopt means no body at all, which the
// table keeps apart from an empty string: at 200 the first reports kNoData, the second
// kUndecodable.
HttpResult answer(long status, std::optional<std::string> body) { return HttpResponse{status, std::move(body)}; }

// What the completion delivered. The defaults matter: a success leaves message empty and code at
// unknow, which is what the success rows expect.
struct Report {
  bool called = false;
  bool value = false;
  std::string message;
  KVXErrorCode code = KVXErrorCode::unknow;
};

// Runs one decode step and returns what its completion got. The completion writes to a local by
// reference, so this relies on the step calling it before returning, not later.
template <class T>
Report decode(const HttpResult& r, dizodi::detail::ErrorBodyKind kind) {
  Report out;
  dizodi::Completion<T> completion = [&](std::optional<T> v, std::optional<KVXError> e) {
    // Both set or both empty makes the two has_value() results equal and fails here.
    EXPECT_NE(v.has_value(), e.has_value()) << "exactly one of value and error";
    // Tested before the flag is set, so a second call fails here; a call that never comes is left
    // for the caller to notice through called.
    EXPECT_FALSE(out.called) << "called once";
    out.called = true;
    out.value = v.has_value();
    if (e) {
      out.message = e->description();
      out.code = e->errorCode();
    }
  };
  // The kind only picks the step, and with it how a 400 body is read. In a partner body msg is
  // preferred to e, and a numeric code such as 5 does not reach the report, which stays at unknow.
  if (kind == dizodi::detail::ErrorBodyKind::platform) {
    KVXRouter::decodeResponse<T>(r, completion);
  } else {
    KVXRouter::decodePartnerResponse<T>(r, completion);
  }
  return out;
}

// These texts are spelled out in the test, so a change of wording in the decode steps fails here.
constexpr const char* kNoData = "Response returned with no data to decode.";
constexpr const char* kUndecodable = "We could not decode the response.";
constexpr const char* kDefault = "An error occurred, please try again later";

TEST(ResponseDecoding, StatusAndBodyTable) {
  using K = dizodi::detail::ErrorBodyKind;
  // message and code are compared on success too, so a row whose answer decodes has to list the
  // Report defaults: an empty text and unknow.
  struct Case {
    const char* name;
    HttpResult result;
    K kind;
    bool value;  // the answer decodes
    const char* message;
    KVXErrorCode code;
  };
  const KVXErrorCode unknow = KVXErrorCode::unknow, expired = KVXErrorCode::tokenExpired;
  // Statuses 200 to 299 read the body as the record and 400 reads it as an error body; the other
  // statuses tried give a fixed text and tokenExpired. In a platform 400 body a present errorCode
  // decides alone: 1205 gives username_is_already_existed, and 7 gives unknow although statusCode
  // 401 stands beside it. Without errorCode, statusCode 401 gives tokenExpired and 400 gives
  // unknow. An absent message is replaced by kDefault, but an empty one is kept as it is.
  const Case cases[] = {
      {"200 record", answer(200, R"({"partnerId":"p"})"), K::platform, true, "", unknow},
      {"204 decoded", answer(204, "{}"), K::platform, true, "", unknow},
      {"299 decoded", answer(299, "{}"), K::platform, true, "", unknow},
      {"200 absent body", answer(200, std::nullopt), K::platform, false, kNoData, unknow},
      {"200 empty body", answer(200, ""), K::platform, false, kUndecodable, unknow},
      {"200 wrong type", answer(200, R"({"partnerId":1})"), K::platform, false, kUndecodable, unknow},
      {"200 array", answer(200, "[]"), K::platform, false, kUndecodable, unknow},
      {"400 empty object", answer(400, "{}"), K::platform, false, kDefault, unknow},
      {"400 message+status", answer(400, R"({"message":"x","statusCode":401})"), K::platform, false, "x", expired},
      {"400 errorCode wins", answer(400, R"({"errorCode":1205,"statusCode":401})"), K::platform, false, kDefault,
       KVXErrorCode::username_is_already_existed},
      {"400 unknown errorCode", answer(400, R"({"errorCode":7,"statusCode":401})"), K::platform, false, kDefault,
       unknow},
      {"400 message only", answer(400, R"({"message":"m"})"), K::platform, false, "m", unknow},
      {"400 status 400", answer(400, R"({"statusCode":400})"), K::platform, false, kDefault, unknow},
      {"400 empty message", answer(400, R"({"message":""})"), K::platform, false, "", unknow},
      {"400 not JSON", answer(400, "<html>"), K::platform, false, kUndecodable, unknow},
      // A number beyond a double fails the decode like any other bad body.
      {"200 number overflow", answer(200, R"({"partnerId":"p","n":1e400})"), K::platform, false, kUndecodable, unknow},
      {"400 number overflow", answer(400, R"({"message":"m","statusCode":1e400})"), K::platform, false, kUndecodable,
       unknow},
      {"partner 400 number overflow", answer(400, R"({"msg":"m","code":-1e400})"), K::partner, false, kUndecodable,
       unknow},
      {"400 mistyped body", answer(400, R"({"statusCode":"401"})"), K::platform, false, kUndecodable, unknow},
      {"400 no body", answer(400, std::nullopt), K::platform, false, kNoData, unknow},
      {"401", answer(401, "{}"), K::platform, false, "You need to be authenticated first.", expired},
      {"402", answer(402, "{}"), K::platform, false, "Network request failed.", expired},
      {"403", answer(403, "{}"), K::platform, false, "Network request failed.", expired},
      {"404", answer(404, "{}"), K::platform, false, "Bad request", expired},
      {"500", answer(500, "{}"), K::platform, false, "Bad request", expired},
      {"599", answer(599, "{}"), K::platform, false, "Bad request", expired},
      {"600", answer(600, "{}"), K::platform, false, "The url you requested is outdated.", expired},
      {"601", answer(601, "{}"), K::platform, false, "Network request failed.", expired},
      {"199", answer(199, "{}"), K::platform, false, "Network request failed.", expired},
      {"300", answer(300, "{}"), K::platform, false, "Network request failed.", expired},
      {"304", answer(304, "{}"), K::platform, false, "Network request failed.", expired},
      // (An answer beside a transport error, or neither, is not expressible:
      // a result is the one or the other.)
      {"transport error", HttpError{"refused"}, K::platform, false, kNetworkErrorText, unknow},
      // The partner variant differs only in the 400 error body.
      {"partner 200", answer(200, "{}"), K::partner, true, "", unknow},
      {"partner 400 msg and e", answer(400, R"({"msg":"m","e":"x","code":5})"), K::partner, false, "m", unknow},
      {"partner 400 e only", answer(400, R"({"e":"x"})"), K::partner, false, "x", unknow},
      {"partner 400 code only", answer(400, R"({"code":3})"), K::partner, false, kDefault, unknow},
      {"partner 400 error member", answer(400, R"({"error":{"message":"em"}})"), K::partner, false, "em", unknow},
      {"partner 400 array", answer(400, "[]"), K::partner, false, kUndecodable, unknow},
      {"partner 400 no body", answer(400, std::nullopt), K::partner, false, kNoData, unknow},
      {"partner 401", answer(401, "{}"), K::partner, false, "You need to be authenticated first.", expired},
  };
  for (const auto& c : cases) {
    // All rows share the same checks, so the trace is what names the failing row.
    SCOPED_TRACE(c.name);
    // KVXPartnerBaseInfo accepts {} and yet refuses a number for partnerId, so one type serves
    // both the successes and the decode failures.
    Report r = decode<KVXPartnerBaseInfo>(c.result, c.kind);
    // A completion that never ran leaves value false, message empty and code unknow, which is just
    // what the "400 empty message" row expects. Only this check would catch it there.
    EXPECT_TRUE(r.called);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.code, c.code);
  }
}

TEST(ResponseDecoding, BareAnswers) {
  using K = dizodi::detail::ErrorBodyKind;
  // A body may be a bare JSON value with no object around it. The match is strict: 1 is no bool
  // and 4.5 is no integer, while blanks around 42 are accepted.
  EXPECT_TRUE(decode<bool>(answer(200, "true"), K::platform).value);
  EXPECT_EQ(decode<bool>(answer(200, R"({"a":true})"), K::platform).message, kUndecodable);
  EXPECT_EQ(decode<bool>(answer(200, "1"), K::platform).message, kUndecodable);
  EXPECT_TRUE(decode<std::int64_t>(answer(200, " 42 "), K::platform).value);
  EXPECT_EQ(decode<std::int64_t>(answer(200, "4.5"), K::platform).message, kUndecodable);
  // This is 2 to the power 64, one more than the largest unsigned 64-bit value, so it has to be
  // refused and not wrapped to 0.
  EXPECT_EQ(decode<std::int64_t>(answer(200, "18446744073709551616"), K::platform).message, kUndecodable);

  // Report keeps only whether a value came, so the number itself needs a completion of its own. A
  // negative one shows that the sign survives.
  std::optional<std::int64_t> got;
  KVXRouter::decodeResponse<std::int64_t>(answer(200, "-7"), [&](std::optional<std::int64_t> v, auto) { got = v; });
  EXPECT_EQ(got, -7);
}

// Every answer type that exists decodes through the same step, as a record, a
// list or a map.
TEST(ResponseDecoding, FamilyTable) {
  using K = dizodi::detail::ErrorBodyKind;
  EXPECT_TRUE(decode<KVXBaseAppInfo>(answer(200, R"({"userId":"u","authApiKey":"k","partnerId":"p",
      "productVersion":"1","httpsCert":"c","mqttHosts":[]})"),
                                     K::platform)
                  .value);
  // At least one of the keys left out here is required, so userId alone is refused, unlike records
  // that accept {}.
  EXPECT_EQ(decode<KVXBaseAppInfo>(answer(200, R"({"userId":"u"})"), K::platform).message, kUndecodable);
  EXPECT_TRUE(decode<KVXObjectDeleteResponse>(answer(200, R"({"success":true,"uuid":"x"})"), K::platform).value);
  EXPECT_TRUE(decode<KVXCustomToken>(answer(200, R"({"token":"t"})"), K::platform).value);
  EXPECT_TRUE(decode<KVXTokenResponse>(answer(200, R"({"access_token":"a"})"), K::platform).value);
  EXPECT_TRUE(decode<KVXKivoAuthTokenResponse>(answer(200, R"({"success":true})"), K::platform).value);
  // A wrong type is no failure for this record: the string code is dropped and the record still
  // comes out.
  EXPECT_TRUE(decode<KVXPartnerAuthenResponse>(answer(200, R"({"code":"x"})"), K::platform).value) << "lenient";
  EXPECT_TRUE(decode<KVXUserExtraInfo>(answer(200, R"({"userMode":"bad"})"), K::platform).value) << "lenient";
  EXPECT_TRUE(decode<KVXActiveCode>(answer(200, R"({"code":"c"})"), K::platform).value);
  EXPECT_TRUE(decode<KVXQmxListCameraResponse>(answer(200, "{}"), K::platform).value);
  EXPECT_TRUE(decode<std::vector<KVXGroupMember>>(answer(200, "[{},{}]"), K::platform).value);
  // The outer shape has to match even when it is empty: an object is refused for a list, and
  // further down an array for a map.
  EXPECT_EQ(decode<std::vector<KVXGroupMember>>(answer(200, "{}"), K::platform).message, kUndecodable);
  using CodeMap = std::map<std::string, KVXActiveCode>;
  EXPECT_TRUE(decode<CodeMap>(answer(200, R"({"a":{},"b":{}})"), K::platform).value);
  EXPECT_EQ(decode<CodeMap>(answer(200, "[]"), K::platform).message, kUndecodable);
  // value is true because the body decoded. The success flag inside it, false here, does not turn
  // the answer into an error.
  EXPECT_TRUE(decode<KVXDisableAccountResponse>(answer(200, R"({"success":false})"), K::partner).value);
}

// A record that runs out of memory as it is decoded, when its object holds "more".
struct Hungry {
  static Hungry fromJson(const dizodi::json::Json& j) {
    // Throwing by hand places the failure at a chosen element. bad_alloc does not come from
    // malformed JSON, so the step has to catch it as well, or it would leave decodeResponse
    // without the completion being called.
    if (j.contains("more")) throw std::bad_alloc();
    return {};
  }
  dizodi::json::OrderedJson toJson() const { return dizodi::json::OrderedJson::object(); }
};

// A decode that runs out of memory ends its answer once with the decode
// error, a list read from events and a record read from its tree alike.
TEST(ResponseDecoding, RunningOutOfMemoryEndsTheAnswerOnceWithTheDecodeError) {
  using K = dizodi::detail::ErrorBodyKind;
  dizodi::test::LogCapture log;
  // Without "more" the type decodes, so the failures below come from the throw and not from Hungry
  // itself.
  EXPECT_TRUE(decode<std::vector<Hungry>>(answer(200, "[{}, {}]"), K::platform).value);
  // The list fails at its second element, when one has already been decoded. That partial list
  // must not be delivered, hence value is expected to be false.
  for (const auto& report : {decode<std::vector<Hungry>>(answer(200, R"([{}, {"more": 1}, {}])"), K::platform),
                             decode<Hungry>(answer(200, R"({"more": 1})"), K::platform)}) {
    EXPECT_TRUE(report.called);
    EXPECT_FALSE(report.value);
    EXPECT_EQ(report.message, kUndecodable);
  }
  const auto lines = log.lines();
  // One line for each of the two failed decodes; the successful list before them logs nothing.
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) EXPECT_NE(line.find("out of memory"), std::string::npos) << line;
}

// Each record of the family decodes through the step as its record, list and
// map shapes, and a body of the wrong shape is refused.
template <class T>
void expectShapes(const char* name) {
  // The checks below run for many types, so the name tells which record failed.
  SCOPED_TRACE(name);
  using K = dizodi::detail::ErrorBodyKind;
  // Empty containers hold no T to decode, so these two checks test the outer shape alone and need
  // no sample body for each record.
  EXPECT_TRUE(decode<std::vector<T>>(answer(200, "[]"), K::platform).value);
  using Map = std::map<std::string, T>;
  EXPECT_TRUE(decode<Map>(answer(200, "{}"), K::platform).value);
  // An array in place of the object, and a number in place of an element, are wrong for each type
  // passed in, so the same two bodies serve them all.
  EXPECT_EQ(decode<T>(answer(200, "[]"), K::platform).message, kUndecodable);
  EXPECT_EQ(decode<std::vector<T>>(answer(200, "[7]"), K::platform).message, kUndecodable);
}

TEST(ResponseDecoding, EveryRecordOfTheFamily) {
  // Takes up the log lines that the refused bodies cause in each expectShapes call; the first of
  // them is checked at the end.
  dizodi::test::LogCapture quiet;
  expectShapes<KVXDevice>("KVXDevice");
  expectShapes<KVXProductModel>("KVXProductModel");
  // Locations and groups are decoded through shared_ptr under the same rules: a body of the wrong
  // shape has to end as an error, not as a null pointer passed off as a value.
  expectShapes<std::shared_ptr<KVXLocation>>("KVXLocation");
  expectShapes<std::shared_ptr<KVXGroup>>("KVXGroup");
  expectShapes<KVXGroupMember>("KVXGroupMember");
  expectShapes<KVXSyncEntityRecord>("KVXSyncEntityRecord");
  expectShapes<KVXAutomation>("KVXAutomation");
  expectShapes<KVXScenario>("KVXScenario");
  expectShapes<KVXSchedule>("KVXSchedule");
  expectShapes<KVXSmart>("KVXSmart");
  expectShapes<KVXSmartCmd>("KVXSmartCmd");
  expectShapes<KVXSmartTrigger>("KVXSmartTrigger");
  expectShapes<KVXIrRemoteInfo>("KVXIrRemoteInfo");
  expectShapes<KVXIrRemoteCmdZipData>("KVXIrRemoteCmdZipData");
  expectShapes<KVXLinkingInfo>("KVXLinkingInfo");
  expectShapes<KVXLinkingAuthenticateData>("KVXLinkingAuthenticateData");
  expectShapes<KVXQmxListCameraResponse>("KVXQmxListCameraResponse");
  // The first refusal comes from the first type listed, so this name has to change if another type
  // is put ahead of KVXDevice.
  EXPECT_NE(quiet.lines().front().find("KVXDevice"), std::string::npos);
}

TEST(ResponseDecoding, DecodeFailuresLogTypeAndKeyNeverValues) {
  dizodi::test::LogCapture log;
  // The log line has to name the record and the key partnerId, but not the number found there.
  decode<KVXPartnerBaseInfo>(answer(200, R"({"partnerId":12345678})"), dizodi::detail::ErrorBodyKind::platform);
  // Element 0 decodes and element 1 is a number, so the log has to give the position [1], counted
  // from 0.
  decode<std::vector<KVXGroupMember>>(answer(200, R"([{}, 5])"), dizodi::detail::ErrorBodyKind::platform);
  // This is not JSON at all, so there is no key to name and the log gives a byte position instead.
  decode<KVXTokenResponse>(answer(200, "secret-token-text"), dizodi::detail::ErrorBodyKind::platform);
  // A 400 body is read as KVXRequestError whatever record was asked for, so that is the type the
  // log has to name.
  decode<KVXPartnerBaseInfo>(answer(400, R"({"message":99})"), dizodi::detail::ErrorBodyKind::platform);

  // The step still decodes and logs without a completion.
  KVXRouter::decodeResponse<KVXPartnerBaseInfo>(answer(200, "[]"), nullptr);
  // This body decodes, so it adds no log line; it shows that a success with nobody to tell passes
  // quietly.
  KVXRouter::decodeResponse<KVXPartnerBaseInfo>(answer(200, "{}"), nullptr);

  auto lines = log.lines();
  // Five of the six calls fail, and their lines stand in call order. The assert ends the test on a
  // wrong count, because the checks below index into the list.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[0].find("KVXPartnerBaseInfo"), std::string::npos);
  EXPECT_NE(lines[0].find("partnerId"), std::string::npos);
  EXPECT_NE(lines[1].find("list of KVXGroupMember"), std::string::npos);
  EXPECT_NE(lines[1].find("[1]"), std::string::npos);
  EXPECT_NE(lines[2].find("byte"), std::string::npos);
  EXPECT_NE(lines[3].find("KVXRequestError"), std::string::npos);
  // The three texts searched for were sent as values in the bodies above. Each is looked for in
  // every line, so a value may not turn up in the line of another answer either.
  for (const auto& line : lines) {
    EXPECT_TRUE(line.starts_with("DIZodi: ")) << line;
    EXPECT_EQ(line.find("12345678"), std::string::npos) << line;
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("99"), std::string::npos) << line;
  }
}

}  // namespace
