// The e-mail matcher against the pattern it stands for, and its speed on
// long input.
#include "dizodi/records/account/internal/email_address.h"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <string>

#include "support/cpu_time.h"

namespace {

using dizodi::detail::codePointCount;
using dizodi::detail::isEmailAddress;

// Every text up to six characters over an alphabet that reaches each class
// of the pattern, and the characters outside it.
TEST(EmailAddressTest, AgreesWithThePatternOnEveryShortText) {
  const std::regex pattern("[A-Z0-9a-z._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,64}");
  const std::string alphabet = "aZ0.@-%!";
  std::string text;
  std::size_t checked = 0;
  std::function<void(std::size_t)> each = [&](std::size_t left) {
    ++checked;
    ASSERT_EQ(isEmailAddress(text), std::regex_match(text, pattern)) << '"' << text << '"';
    if (left == 0) return;
    for (char c : alphabet) {
      text.push_back(c);
      each(left - 1);
      text.pop_back();
      if (HasFatalFailure()) return;
    }
  };
  each(6);
  EXPECT_EQ(checked, 299593u);  // 8^0 + ... + 8^6

  // Top-level domains at the limits, and bytes outside ASCII.
  for (const std::string& t : {"a@b." + std::string(64, 'c'), "a@b." + std::string(65, 'c'), std::string("a@b.c"),
                               std::string("a@b.cd"), std::string("\xc3\xa9@b.cd"), std::string("a@b.c\xc3\xa9"),
                               std::string("a@@b.cd"), std::string("a@b..cd"), std::string("a.b@c-d.e.fg")}) {
    EXPECT_EQ(isEmailAddress(t), std::regex_match(t, pattern)) << t;
  }
}

TEST(EmailAddressTest, AMegabyteTextAnswersAtOnce) {
  const std::string local(1 << 20, 'a');
  const auto start = dizodi::test::threadCpuTime();
  EXPECT_TRUE(isEmailAddress(local + "@example.com"));
  EXPECT_FALSE(isEmailAddress(local + "@example.c"));
  EXPECT_FALSE(isEmailAddress("a@" + local));
  EXPECT_LT(dizodi::test::threadCpuTime() - start, std::chrono::seconds(1));
}

TEST(EmailAddressTest, CountsCodePoints) {
  EXPECT_EQ(codePointCount(""), 0u);
  EXPECT_EQ(codePointCount("abcde"), 5u);
  EXPECT_EQ(codePointCount("\xc3\xa9\xc3\xa9\xc3\xa9"), 3u);  // three two-byte letters
  EXPECT_EQ(codePointCount("\xf0\x9f\x98\x80"
                           "abcd"),
            5u);  // a four-byte emoji and four letters
}

}  // namespace
