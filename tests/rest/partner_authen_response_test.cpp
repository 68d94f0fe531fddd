/*
 * Decodes partner sign-in answers from literal JSON and checks the code, message and error object
 * that result.
 */
#include "dizodi/rest/partner_authen_response.h"

#include <gtest/gtest.h>

#include "dizodi/core/json.h"

namespace {

std::optional<KVXPartnerAuthenResponse> decode(const char* text) {
  return dizodi::json::tryDecodeText<KVXPartnerAuthenResponse>(text);
}

TEST(KVXPartnerAuthenResponse, DecodesLenientlyAndNormalisesTheCode) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> code;
    std::optional<std::string> msg;
    bool errorObj;
  };
  // The expected code is not always the one sent: a non-empty loginToken gives 202 even over 200,
  // and a decoded error object gives -1 over 202 unless a token is there too. Its message also
  // replaces msg. A string code or an array msg is dropped without failing the decode.
  const Case cases[] = {
      {R"({"code":202})", 202, std::nullopt, false},
      {R"({"code":"202"})", std::nullopt, std::nullopt, false},
      {R"({"code":200,"loginToken":"t"})", 202, std::nullopt, false},
      {R"({"code":202,"error":{"message":"bad"}})", -1, "bad", true},
      {R"({"code":5,"msg":"m","error":{"code":7,"message":"x"}})", 5, "m", false},  // mistyped member: dropped
      {R"({"code":9,"loginToken":""})", 9, std::nullopt, false},
      {R"({"msg":"m","error":{"message":"e"},"loginToken":"t"})", 202, "e", true},
      {R"({"e":1,"msg":[],"loginToken":5})", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = decode(c.json);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, c.code);
    EXPECT_EQ(r->msg, c.msg);
    EXPECT_EQ(r->errorObj.has_value(), c.errorObj);
  }
  EXPECT_FALSE(decode("[]"));
  EXPECT_FALSE(decode("null"));
}

}  // namespace
