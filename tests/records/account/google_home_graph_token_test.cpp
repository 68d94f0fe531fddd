/*
 * Decodes a Google Home Graph token from JSON text and compares its fields and its exact encoded
 * text, covering reordered, null, unread and wrongly typed input.
 */
#include "dizodi/records/account/google_home_graph_token.h"

#include <gtest/gtest.h>

#include "dizodi/core/json.h"

namespace {

using dizodi::json::tryDecodeText;

TEST(KVXGoogleHomeGraphToken, ReadsThePresentKeysAndWritesThemInOrder) {
  auto t = tryDecodeText<KVXGoogleHomeGraphToken>(
      R"({"token_type": "Bearer", "expiresTime": 5.5, "expires_in": 3599, "access_token": "ya29"})");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->accessToken, "ya29");
  EXPECT_EQ(t->expiresIn, 3599);
  EXPECT_EQ(t->tokenType, "Bearer");
  // The text gives 5.5 for this key and the field still stays empty; setting it by hand below adds
  // nothing to the output either.
  EXPECT_FALSE(t->expiresTime) << "not part of the JSON form";
  t->expiresTime = 1700000000.0;
  EXPECT_EQ(t->toJson().dump(), R"({"access_token":"ya29","expires_in":3599,"token_type":"Bearer"})");

  auto partial = tryDecodeText<KVXGoogleHomeGraphToken>(R"({"expires_in": null, "token_type": "Bearer"})");
  ASSERT_TRUE(partial);
  EXPECT_FALSE(partial->accessToken);
  EXPECT_FALSE(partial->expiresIn);
  EXPECT_EQ(partial->toJson().dump(), R"({"token_type":"Bearer"})");
  EXPECT_EQ(KVXGoogleHomeGraphToken{}.toJson().dump(), "{}");

  // Null merely left the field empty, but a quoted number fails the whole record.
  EXPECT_FALSE(tryDecodeText<KVXGoogleHomeGraphToken>(R"({"expires_in": "3599"})"));
  EXPECT_FALSE(tryDecodeText<KVXGoogleHomeGraphToken>(R"(["ya29"])"));
}

}  // namespace
