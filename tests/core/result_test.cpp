/*
 * Checks a type that holds either a value or an error, and the helpers that turn it into the
 * callbacks of the public interface. The first test builds results by implicit conversion and
 * reads them back, including a move-only value, the void form and a custom error type. The second
 * passes results through the helpers and records what the callbacks receive as pairs of optionals.
 */
#include "dizodi/core/result.h"

#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using dizodi::detail::Result;

KVXError failure() { return KVXError::custom("Timeout for request status", KVXErrorCode::requestTimeOut); }

TEST(Result, HoldsAValueOrAnError) {
  Result<std::string> value = std::string("body");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value.value(), "body");
  EXPECT_EQ(value->size(), 4u);
  // Moving out comes last, since the string left inside can no longer be relied on.
  EXPECT_EQ(std::move(value).value(), "body");

  Result<std::string> error = failure();
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.error().description(), "Timeout for request status");
  EXPECT_EQ(error.error().errorCode(), KVXErrorCode::requestTimeOut);

  // A move-only value moves out whole.
  Result<std::unique_ptr<int>> owned = std::make_unique<int>(7);
  auto taken = std::move(owned).value();
  EXPECT_EQ(*taken, 7);

  // With no value to hold, a default-constructed void result means success.
  Result<void> done;
  EXPECT_TRUE(done.ok());
  Result<void> failed = failure();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().description(), "Timeout for request status");

  // A specified error type of its own.
  enum class BuildError { missing };
  // A scoped enum does not convert to int, so this can only become the error.
  Result<int, BuildError> built = BuildError::missing;
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error(), BuildError::missing);
}

TEST(Result, CompletesThePublicShapeOnceAndToleratesNoCompletion) {
  std::vector<std::pair<std::optional<int>, std::optional<std::string>>> calls;
  dizodi::Completion<int> completion = [&](std::optional<int> v, std::optional<KVXError> e) {
    // Errors are reduced to their description, which makes the recorded calls comparable as plain
    // strings.
    calls.emplace_back(v, e ? std::optional(e->description()) : std::nullopt);
  };
  dizodi::detail::complete(completion, Result<int>(4));
  // completing wraps the callback in a function that takes a Result, and the bare error converts
  // to a failed one on the way in.
  dizodi::detail::completing(completion)(failure());
  // Unlike a Result, this helper can deliver both sides at once: the callback gets 5 together with
  // the error.
  dizodi::detail::completeWithListAndError(completion, std::optional(5), std::optional(failure()));
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (std::pair{std::optional(4), std::optional<std::string>()}));
  EXPECT_EQ(calls[1], (std::pair{std::optional<int>(), std::optional<std::string>("Timeout for request status")}));
  EXPECT_EQ(calls[2], (std::pair{std::optional(5), std::optional<std::string>("Timeout for request status")}));

  std::vector<std::optional<std::string>> errors;
  dizodi::ErrorCompletion errorCompletion = [&](std::optional<KVXError> e) {
    errors.push_back(e ? std::optional(e->description()) : std::nullopt);
  };
  dizodi::detail::complete(errorCompletion, Result<void>());
  dizodi::detail::completing(errorCompletion)(failure());
  EXPECT_EQ(errors, (std::vector<std::optional<std::string>>{std::nullopt, "Timeout for request status"}));

  // Empty callbacks must be skipped rather than invoked. There is nothing to compare, so the test
  // passes by reaching its end.
  dizodi::detail::complete(dizodi::Completion<int>(), Result<int>(1));
  dizodi::detail::completing(dizodi::ErrorCompletion())(Result<void>());
}

}  // namespace
