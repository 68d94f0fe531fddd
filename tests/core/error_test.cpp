/*
 * Checks which numbers convert to a KVXErrorCode, and the text and code that each kind of KVXError
 * carries.
 */
#include "dizodi/core/error.h"

#include <gtest/gtest.h>

namespace {

TEST(KVXErrorCode, LookupByRawValue) {
  struct Case {
    std::int64_t raw;
    std::optional<KVXErrorCode> code;
  };
  // The codes have gaps, and a number in one gives nullopt, not unknow: 401 converts but its
  // neighbour 400 does not, and 1202 does but 1203 does not.
  const Case cases[] = {
      {401, KVXErrorCode::tokenExpired},
      {0, KVXErrorCode::unknow},
      {-20, KVXErrorCode::bindSmartCmdFailed},
      {-502, KVXErrorCode::convert_smart_automation_init_cmd_failed},
      {1202, KVXErrorCode::email_not_verified},
      {-17, KVXErrorCode::accountDisabled},
      {400, std::nullopt},
      {-7, std::nullopt},
      {-14, std::nullopt},
      {1203, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(dizodi::fromRawValue<KVXErrorCode>(c.raw), c.code) << c.raw;
  EXPECT_EQ(dizodi::allCases<KVXErrorCode>().size(), 24u);
  EXPECT_EQ(dizodi::rawValue(KVXErrorCode::accountDisabled), -17);
}

TEST(KVXError, DescriptionsAndCodes) {
  auto un = KVXError::unAuthenticated();
  EXPECT_EQ(un.description(), "You are not logged in");
  // Both fixed errors report unknow, so the code alone cannot tell them apart.
  EXPECT_EQ(un.errorCode(), KVXErrorCode::unknow);
  auto undefined = KVXError::undefinedAuthMethod();
  EXPECT_EQ(undefined.description(), "");
  EXPECT_EQ(undefined.errorDescription(), "");
  EXPECT_EQ(undefined.errorCode(), KVXErrorCode::unknow);
  // A custom error returns its message and code as given, and an empty message stays empty.
  auto c = KVXError::custom("m", KVXErrorCode::accountDisabled);
  EXPECT_EQ(c.description(), "m");
  EXPECT_EQ(c.errorDescription(), "m");
  EXPECT_EQ(dizodi::rawValue(c.errorCode()), -17);
  EXPECT_EQ(KVXError::custom("", KVXErrorCode::unknow).description(), "");
}

}  // namespace
