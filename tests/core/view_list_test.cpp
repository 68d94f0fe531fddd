// The list behind a cache view: in-place edits keep position order, snapshots
// are shared until the next change and never change once handed out.
#include "dizodi/core/view_list.h"

#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using dizodi::Snapshot;
using dizodi::detail::ViewList;

// The conversion copies the records into a plain vector, so a later comparison works on values and
// not on shared storage.
std::vector<std::string> contents(const Snapshot<std::string>& s) { return s; }

// Applies the same random edits to the list and to a std::map, whose iteration by key gives the
// order the list has to keep.
TEST(ViewList, EditsInPlaceMatchAnOrderedModel) {
  // The fixed seed repeats the same sequence of edits in each run, so a failing step can be
  // reproduced.
  std::mt19937 rng(11);
  ViewList<std::string> list;
  std::map<std::uint64_t, std::string> model;
  // Snapshots taken along the way, with what they showed then.
  std::vector<std::pair<Snapshot<std::string>, std::vector<std::string>>> taken;
  auto expected = [&] {
    std::vector<std::string> out;
    for (const auto& [pos, v] : model) out.push_back(v);
    return out;
  };
  for (int step = 0; step < 3000; ++step) {
    // Just 40 positions for 3000 steps make hits on occupied positions frequent, while the step
    // number as value makes a stale record show up.
    const std::uint64_t pos = rng() % 40;
    const std::string value = std::to_string(step);
    auto shared = std::make_shared<const std::string>(value);
    // Cases 2 and 3 both insert, so about half of the steps try to add a record and the list does
    // not run empty.
    switch (rng() % 4) {
      case 0:
        // replace must report whether the position was occupied and must not add a record when it
        // was free.
        EXPECT_EQ(list.replace(pos, shared), model.contains(pos));
        if (model.contains(pos)) model[pos] = value;
        break;
      case 1:
        EXPECT_EQ(list.erase(pos), model.erase(pos) == 1);
        break;
      default:
        // insert is called for free positions only; a taken one is left alone.
        if (!model.contains(pos)) {
          list.insert(pos, shared);
          model[pos] = value;
        }
        break;
    }
    ASSERT_EQ(list.size(), model.size());
    // Between two snapshots up to seven edits pile up, so a snapshot has to reflect them all and
    // not just the latest.
    if (step % 7 == 0) {
      auto s = list.snapshot();
      ASSERT_EQ(contents(s), expected()) << "after step " << step;
      taken.emplace_back(s, expected());
    }
  }
  // Checked again after the last edit: a change that wrote into a list already handed out would
  // show here.
  for (const auto& [s, then] : taken) EXPECT_EQ(contents(s), then);
}

TEST(ViewList, SnapshotIsSharedUntilTheNextChange) {
  ViewList<std::string> list;
  EXPECT_FALSE(list.keyed());
  // Assigning records with positions makes the list keyed; the plain vector further down makes it
  // unkeyed again.
  list.assign({{1, std::make_shared<const std::string>("a")}, {5, std::make_shared<const std::string>("b")}});
  EXPECT_TRUE(list.keyed());
  const auto first = list.snapshot();
  const auto again = list.snapshot();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(&first[0], &again[0]);  // the same list, not a copy
  // Position 3 falls between 1 and 5, so "c" lands in the middle although it was added last.
  list.insert(3, std::make_shared<const std::string>("c"));
  const auto after = list.snapshot();
  EXPECT_EQ(contents(after), (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_EQ(&after[0], &first[0]);  // the records themselves are shared
  EXPECT_EQ(contents(first), (std::vector<std::string>{"a", "b"}));
  // Position 4 lies within the range but holds nothing, so the call is refused.
  EXPECT_FALSE(list.replace(4, std::make_shared<const std::string>("x")));
  EXPECT_TRUE(list.contains(3));

  list.assign(std::vector<std::string>{"plain"});
  EXPECT_FALSE(list.keyed());
  EXPECT_EQ(contents(list.snapshot()), std::vector<std::string>{"plain"});
}

TEST(Snapshot, BehavesLikeTheVectorItStandsFor) {
  const auto s = Snapshot<std::string>::of({"x", "y", "z"});
  EXPECT_EQ(s.size(), 3u);
  EXPECT_EQ(s.front(), "x");
  EXPECT_EQ(s.back(), "z");
  EXPECT_EQ(s.at(1), "y");
  EXPECT_THROW((void)s.at(3), std::out_of_range);
  EXPECT_EQ(s.end() - s.begin(), 3);
  EXPECT_EQ(*(s.begin() + 2), "z");
  EXPECT_EQ(s.begin()->size(), 1u);
  std::vector<std::string> copy = s;
  EXPECT_EQ(copy, (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(s, Snapshot<std::string>::of({"x", "y", "z"}));
  EXPECT_FALSE(s == Snapshot<std::string>::of({"x", "y"}));

  const Snapshot<std::string> empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.begin(), empty.end());
  // The loop body is itself the failure: an empty snapshot must not enter it.
  for (const auto& v : empty) ADD_FAILURE() << v;
}

}  // namespace
