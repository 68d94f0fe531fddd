/*
 * Feeds JSON texts to the account records and checks which fields survive, which are dropped and
 * which texts fail outright. The extra information drops a wrongly typed key and keeps the rest,
 * while the user record and the token records tried here refuse the whole text. Encoded records
 * are compared as exact text, so the order of keys and the leaving out of empty fields are part of
 * what is checked.
 */
#include "dizodi/records/account/user.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/core/json.h"
#include "dizodi/records/account/auth.h"
#include "dizodi/services/account/kivo_authen_handler.h"

namespace {

using dizodi::json::tryDecodeText;

TEST(KVXUserExtraInfo, LenientKeys) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> userMode;
    // These three flags tell only whether the decoded field holds a value, not which value it is.
    bool utc;
    bool uuid;
    bool map;
  };
  // In the second row utc is text and uuid a number, so both are dropped while userMode stays 1.
  // In the fourth, entry b has a text type, which costs the whole map although entry a is good;
  // uuid stays.
  const Case cases[] = {
      {R"({"userMode": "1"})", std::nullopt, false, false, false},
      {R"({"userMode": 1, "utc": "x", "uuid": 5})", 1, false, false, false},
      {R"({"utc": 3, "uuid": "u", "extraInfo": {"a": {"type": 1}}})", std::nullopt, true, true, true},
      {R"({"uuid": "u", "extraInfo": {"a": {"type": 1}, "b": {"type": "t"}}})", std::nullopt, false, true, false},
      {R"({"extraInfo": "text"})", std::nullopt, false, false, false},
  };
  for (const auto& c : cases) {
    auto e = tryDecodeText<KVXUserExtraInfo>(c.text);
    ASSERT_TRUE(e) << c.text;
    EXPECT_EQ(e->userMode, c.userMode) << c.text;
    EXPECT_EQ(e->utc.has_value(), c.utc) << c.text;
    EXPECT_EQ(e->uuid.has_value(), c.uuid) << c.text;
    EXPECT_EQ(e->extraInfo.has_value(), c.map) << c.text;
  }
  // Leniency covers the keys of an object; a root that is an array still fails.
  EXPECT_FALSE(tryDecodeText<KVXUserExtraInfo>("[]"));
  // The quoted mode is dropped, so the account counts as not disabled.
  EXPECT_FALSE(tryDecodeText<KVXUserExtraInfo>(R"({"userMode": "1"})")->isDisabled());
}

TEST(KVXUserExtraInfo, EndpointLosesHyphensAndKeyOrder) {
  // Hyphens are removed while decoding, so "---" gives an endpoint that is present but empty, not
  // an absent one.
  EXPECT_EQ(tryDecodeText<KVXUserExtraInfo>(R"({"endpoint": "ab-12-cd"})")->endpoint, "ab12cd");
  EXPECT_EQ(tryDecodeText<KVXUserExtraInfo>(R"({"endpoint": "---"})")->endpoint, "");
  KVXUserExtraInfo e;
  e.userID = "u";
  e.uuid = "id";
  EXPECT_EQ(e.toJson().dump(), R"({"userId":"u","uuid":"id"})");
  // The keys come in as extraInfo, uuid, userMode, createdAt and go out in the record's own order.
  // The null inside locs keeps its place, so the list still has three elements.
  auto full = tryDecodeText<KVXUserExtraInfo>(
      R"({"extraInfo": {"k": {"locs": ["a", null, "b"]}}, "uuid": "x", "userMode": 0, "createdAt": "c"})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->toJson().dump(),
            R"({"userMode":0,"createdAt":"c","uuid":"x","extraInfo":{"k":{"locs":["a",null,"b"]}}})");
  ASSERT_EQ(full->extraInfo->at("k").locs->size(), 3u);
  EXPECT_FALSE(full->extraInfo->at("k").locs->at(1));
}

// Each key of a per-service entry is read into its own field and written
// back under that key; null under any key leaves that field absent and the
// entry kept; a wrong type under any key fails the entry and with it the
// whole map, while the account's other keys stay.
TEST(KVXSUserExtraInfo, EveryKeyIsReadIntoItsFieldAndAWrongTypeFailsTheMap) {
  using Texts = std::vector<std::optional<std::string>>;
  // Written in the order toJson uses, because the dump is compared with this same text further
  // down.
  const std::string full =
      R"({"time":1.5,"type":2,"status":3,"linking":4,"locs":["l",null],"grps":["g"],"cross_loc":[null,"cl"],)"
      R"("cross_grp":["cg"]})";
  auto e = tryDecodeText<KVXUserExtraInfo>(R"({"uuid":"u","extraInfo":{"ga":)" + full + "}}");
  ASSERT_TRUE(e && e->extraInfo);
  const KVXSUserExtraInfo& s = e->extraInfo->at("ga");
  EXPECT_EQ(s.time, 1.5);
  EXPECT_EQ(s.type, 2);
  EXPECT_EQ(s.status, 3);
  EXPECT_EQ(s.linking, 4);
  EXPECT_EQ(s.locs, (Texts{"l", std::nullopt}));
  EXPECT_EQ(s.grps, (Texts{"g"}));
  EXPECT_EQ(s.crossLOC, (Texts{std::nullopt, "cl"}));
  EXPECT_EQ(s.crossGrp, (Texts{"cg"}));
  EXPECT_EQ(s.toJson().dump(), full);

  struct Case {
    const char* key;
    const char* wrong;
  };
  const Case cases[] = {
      {"time", R"("1.5")"}, {"type", R"("2")"}, {"status", R"("3")"},     {"linking", R"("4")"},
      {"locs", R"("l")"},   {"grps", R"("g")"}, {"cross_loc", R"("cl")"}, {"cross_grp", R"("cg")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Builds a map of two entries: a good "ga", and "alexa" holding only the key under test. The
    // value is pasted in as raw JSON, which is why the wrong values in the table carry their own
    // quotes.
    auto entry = [&](const std::string& value) {
      return tryDecodeText<KVXUserExtraInfo>(R"({"uuid":"u","extraInfo":{"ga":{"type":1},"alexa":{")" +
                                             std::string(c.key) + R"(":)" + value + "}}}");
    };
    auto kept = entry("null");
    ASSERT_TRUE(kept && kept->extraInfo);
    EXPECT_EQ(kept->extraInfo->at("alexa").toJson().dump(), "{}");
    // The fault sits in "alexa" alone, yet "ga" goes with it; uuid lies outside the map and is
    // kept.
    auto failed = entry(c.wrong);
    ASSERT_TRUE(failed);
    EXPECT_FALSE(failed->extraInfo) << "a partial map was kept";
    EXPECT_EQ(failed->uuid, "u");
  }
}

TEST(KVXUser, StrictExceptItsExtraInfo) {
  EXPECT_FALSE(tryDecodeText<KVXUser>(R"({"userId": 5})"));
  // The same key with the same text is merely dropped when it stands inside the extra information.
  // Here, in the user itself, it must be an object, though a wrong type within that object empties
  // only its own field.
  EXPECT_FALSE(tryDecodeText<KVXUser>(R"({"extraInfo": "text"})"));
  auto u = tryDecodeText<KVXUser>(R"({"userId": "u", "extraInfo": {"userMode": "1"}})");
  ASSERT_TRUE(u);
  ASSERT_TRUE(u->extraInfo);
  EXPECT_FALSE(u->extraInfo->userMode);
  KVXUser made("id", std::nullopt, "e@x.io", std::nullopt, std::nullopt, "tok");
  EXPECT_EQ(made.toJson().dump(), R"({"userId":"id","email":"e@x.io","token":"tok"})");
}

// The user records read from the parser's events: what they do not read,
// under an unknown key of the user, of its extra information or of one of
// its entries, is passed over unbuilt and costs nothing of the decode limit.
TEST(KVXUser, WhatItDoesNotReadIsPassedOverUnbuilt) {
  // An array of 1001 empty objects, 3004 characters long.
  std::string junk = "[{}";
  for (int i = 0; i < 1000; ++i) junk += ",{}";
  junk += "]";
  constexpr std::size_t kLimit = 1024;  // far below what the junk's tree takes
  const std::string users[] = {
      R"({"userId":"u","junk":)" + junk + "}",
      R"({"userId":"u","extraInfo":{"uuid":"x","junk":)" + junk + "}}",
      R"({"userId":"u","extraInfo":{"extraInfo":{"k":{"type":1,"junk":)" + junk + "}}}}",
  };
  for (const auto& text : users) {
    const auto u = dizodi::json::decodeEvents<KVXUser>(text, kLimit);
    EXPECT_EQ(u.userId, "u") << text.substr(0, 60);
  }
  const auto info = dizodi::json::decodeEvents<KVXUserExtraInfo>(R"({"uuid":"x","junk":)" + junk + "}", kLimit);
  EXPECT_EQ(info.uuid, "x");
}

TEST(AccountAnswers, TokenRecordsKeepTheirKeyOrder) {
  auto t = tryDecodeText<KVXKivoAuthTokenResponse>(
      R"({"success": true, "id_token": "i", "expires_in": 60, "access_token": "a"})");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->toJson().dump(), R"({"access_token":"a","expires_in":60,"id_token":"i","success":true})");
  EXPECT_FALSE(tryDecodeText<KVXTokenResponse>(R"({"access_token": 1})"));
  EXPECT_TRUE(tryDecodeText<KVXActiveCode>(R"({"code": "c", "expireIn": 30})"));
  EXPECT_FALSE(tryDecodeText<KVXCustomToken>(R"({"token": false})"));
  EXPECT_EQ(tryDecodeText<KVXDisableAccountResponse>(R"({"success": false})")->success, false);
}

// The two e-mail values differ in both their texts and still match; only the kind of method
// counts.
TEST(KVXAuthMethod, SameMethodComparesCasesOnly) {
  KVXAuthMethod a = KVXAuthMethod::withEmail{"a@b.cd", "x"};
  KVXAuthMethod b = KVXAuthMethod::withEmail{"other@b.cd", "y"};
  KVXAuthMethod c = KVXAuthMethod::withParnerToken{"t"};
  EXPECT_TRUE(a.sameMethod(b));
  EXPECT_FALSE(a.sameMethod(c));
}

}  // namespace
