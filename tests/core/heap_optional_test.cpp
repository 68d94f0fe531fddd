#include "dizodi/core/heap_optional.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

using dizodi::HeapOptional;

TEST(HeapOptional, CopiesAreIndependentValues) {
  HeapOptional<std::vector<std::string>> a;
  EXPECT_FALSE(a);
  EXPECT_EQ(a, std::nullopt);
  EXPECT_THROW((void)a.value(), std::bad_optional_access);

  a = std::vector<std::string>{"x"};
  HeapOptional<std::vector<std::string>> b = a;
  b->push_back("y");
  EXPECT_EQ(a->size(), 1u);
  EXPECT_EQ(b->size(), 2u);
  b = a;
  EXPECT_EQ(b->size(), 1u);

  auto moved = std::move(b);
  EXPECT_TRUE(moved);
  EXPECT_EQ(moved.toOptional(), std::optional(std::vector<std::string>{"x"}));

  std::optional<std::vector<std::string>> none;
  moved = none;
  EXPECT_FALSE(moved);
  moved = std::optional(std::vector<std::string>{"z"});
  EXPECT_EQ((*moved)[0], "z");
  moved = std::nullopt;
  EXPECT_EQ(moved.value_or(std::vector<std::string>{"fallback"}), std::vector<std::string>{"fallback"});
  EXPECT_EQ(moved.emplace(2, "w").size(), 2u);
  static_assert(sizeof(HeapOptional<std::vector<std::string>>) == sizeof(void*));
}

}  // namespace
