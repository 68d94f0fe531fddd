/*
 * Checks the error body record: an empty object decodes, and a string statusCode fails the whole
 * decode.
 */
#include "dizodi/rest/request_error.h"

#include <gtest/gtest.h>

#include "dizodi/core/json.h"

namespace {

TEST(KVXRequestError, DecodeAndEncode) {
  auto empty = dizodi::json::tryDecodeText<KVXRequestError>("{}");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->message || empty->statusCode || empty->errorCode);
  EXPECT_FALSE(dizodi::json::tryDecodeText<KVXRequestError>(R"({"statusCode": "401"})"));
  // The keys come in another order, so the dump shows the record's own order and the loss of
  // extra.
  auto full = dizodi::json::tryDecodeText<KVXRequestError>(
      R"({"status": "s", "errorCode": 1205, "message": "taken", "statusCode": 400, "extra": 1})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->toJson().dump(), R"({"message":"taken","statusCode":400,"errorCode":1205,"status":"s"})");
}

}  // namespace
