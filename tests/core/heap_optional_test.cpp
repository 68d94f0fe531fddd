#include "dizodi/core/heap_optional.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <utility>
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

TEST(HeapOptional, SharedValuesAreWrittenByTheirLastHolderOnly) {
  using Texts = std::vector<std::string>;
  using H = HeapOptional<Texts>;
  auto at = [](const H& h) { return &*h; };  // the value's address, read only
  const H original = Texts{"x"};

  // A plain copy holds a value of its own.
  const H plain = original;
  EXPECT_NE(at(plain), at(original));
  EXPECT_EQ(*plain, Texts{"x"});
  // and a reference read from it follows that copy through its writes.
  H reader = original;
  const Texts& seen = *std::as_const(reader);
  reader->push_back("w");
  EXPECT_EQ(seen, (Texts{"x", "w"}));
  EXPECT_EQ(*original, Texts{"x"});

  H copy = H::sharedWith(original);
  EXPECT_EQ(at(copy), at(original));  // one value for both
  EXPECT_FALSE(H::sharedWith(H()));

  copy->push_back("y");  // the writer gets a value of its own
  EXPECT_NE(at(copy), at(original));
  EXPECT_EQ(*original, Texts{"x"});
  const Texts* own = at(copy);
  copy->push_back("z");  // and keeps it
  EXPECT_EQ(at(copy), own);

  // A reference handed out for writing stays this object's: a later sharing
  // copy is deep, and a write through the reference shows in the object alone.
  Texts& ref = *copy;
  H later = H::sharedWith(copy);
  EXPECT_NE(at(later), at(copy));
  ref.clear();
  EXPECT_TRUE(copy->empty());
  EXPECT_EQ(*later, (Texts{"x", "y", "z"}));

  // The last holder of a value once shared writes it in place.
  H solo = Texts{"s"};
  H other = H::sharedWith(solo);
  other.reset();
  const Texts* before = at(solo);
  solo->push_back("t");
  EXPECT_EQ(at(solo), before);

  // emplace gives a value of its own, written; so does assignment.
  H fresh = H::sharedWith(original);
  fresh.emplace(1, "e");
  EXPECT_NE(at(H::sharedWith(fresh)), at(fresh));
  H assigned = H::sharedWith(original);
  assigned = H::sharedWith(original);
  EXPECT_EQ(at(assigned), at(original));
  assigned = plain;
  EXPECT_NE(at(assigned), at(original));
  EXPECT_EQ(*assigned, Texts{"x"});
}

}  // namespace
