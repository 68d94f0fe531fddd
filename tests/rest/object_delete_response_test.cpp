/*
 * Checks that a delete answer decodes with an absent uuid left empty, refuses a number for the
 * flag, and encodes success before uuid.
 */
#include "dizodi/rest/object_delete_response.h"

#include <gtest/gtest.h>

#include "dizodi/core/json.h"

namespace {

TEST(KVXObjectDeleteResponse, DecodeAndEncode) {
  auto r = dizodi::json::tryDecodeText<KVXObjectDeleteResponse>(R"({"success": true})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->success, true);
  EXPECT_FALSE(r->uuid);
  EXPECT_FALSE(dizodi::json::tryDecodeText<KVXObjectDeleteResponse>(R"({"success": 1})"));
  KVXObjectDeleteResponse d{false, "u1"};
  EXPECT_EQ(d.toJson().dump(), R"({"success":false,"uuid":"u1"})");
}

}  // namespace
