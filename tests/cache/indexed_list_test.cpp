// The cache's flat list with its indexes: random appends, replacements that
// keep or change keys, removals (past the point where the list packs its
// holes) and whole assigns, each checked against a plain ordered model: the
// list in order, and for every key the first record and all of them.
#include "dizodi/cache/indexed_list.h"

#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using dizodi::detail::IndexedList;
using dizodi::detail::ListKey;

struct Rec {
  std::optional<std::string> name;  // text key, sometimes absent
  std::optional<std::int64_t> n;    // number key, sometimes absent
  int id = 0;
};

using List = IndexedList<Rec>;
constexpr std::size_t kByName = 0;
constexpr std::size_t kByNumber = 1;

List makeList() {
  return List(
      {[](const Rec& r) -> ListKey { return r.name; }, [](const Rec& r) -> ListKey { return ListKey::number(r.n); }});
}

TEST(IndexedList, RandomChangesMatchAnOrderedModel) {
  std::mt19937 rng(7);
  List list = makeList();
  std::map<List::Seq, Rec> model;
  int nextId = 0;
  // Few names and numbers, so that keys are shared by many records and by one.
  auto fresh = [&] {
    Rec r;
    if (rng() % 8) r.name = "k" + std::to_string(rng() % 40);
    if (rng() % 8) r.n = static_cast<std::int64_t>(rng() % 30) - 5;
    r.id = nextId++;
    return r;
  };
  auto anySeq = [&] {
    auto it = model.begin();
    std::advance(it, static_cast<long>(rng() % model.size()));
    return it->first;
  };
  auto check = [&](int step) {
    ASSERT_EQ(list.size(), model.size()) << step;
    std::vector<int> inOrder;
    for (const auto& r : list.snapshot()) inOrder.push_back(r.id);
    std::vector<int> expected;
    for (const auto& [seq, r] : model) expected.push_back(r.id);
    ASSERT_EQ(inOrder, expected) << step;
    const std::string names[] = {"k0", "k7", "k39", "k40", ""};
    for (const auto& name : names) {
      for (const bool absent : {false, true}) {
        const ListKey key = absent ? ListKey() : ListKey(std::string_view(name));
        std::vector<std::pair<List::Seq, int>> want;
        for (const auto& [seq, r] : model) {
          if (absent ? !r.name : r.name == name) want.emplace_back(seq, r.id);
        }
        std::vector<std::pair<List::Seq, int>> got;
        for (const auto& [seq, e] : list.select(kByName, key)) got.emplace_back(seq, e->id);
        ASSERT_EQ(got, want) << step << " name " << name << " absent " << absent;
        ASSERT_EQ(list.first(kByName, key), want.empty() ? std::nullopt : std::optional(want.front().first));
      }
    }
    for (const std::int64_t n : {-5, 0, 7, 24, 25}) {
      std::optional<List::Seq> want;
      for (const auto& [seq, r] : model) {
        if (r.n == n) {
          want = seq;
          break;
        }
      }
      ASSERT_EQ(list.first(kByNumber, ListKey::number(n)), want) << step << " number " << n;
      if (want) {
        ASSERT_EQ(List::record(list.at(*want)).id, model.at(*want).id);
      }
    }
  };

  for (int step = 0; step < 6000; ++step) {
    const unsigned op = rng() % 100;
    if (op < 40 || model.empty()) {
      Rec r = fresh();
      const auto seq = list.append(std::make_shared<const Rec>(r));
      model[seq] = r;
    } else if (op < 65) {
      const auto seq = anySeq();
      Rec r = fresh();
      if (rng() % 2) r.name = model.at(seq).name;  // a replacement that keeps its text key
      const auto old = list.replace(seq, std::make_shared<const Rec>(r));
      ASSERT_EQ(old->id, model.at(seq).id);
      model[seq] = r;
    } else if (op < 99) {
      const auto seq = anySeq();
      ASSERT_EQ(list.erase(seq)->id, model.at(seq).id);
      model.erase(seq);
    } else {
      std::vector<List::Element> all;
      std::vector<Rec> recs;
      for (int i = 0; i < static_cast<int>(rng() % 50); ++i) recs.push_back(fresh());
      for (const auto& r : recs) all.push_back(std::make_shared<const Rec>(r));
      (void)list.assign(std::move(all));
      model.clear();
      // Numbers go on from where they were.
      std::vector<List::Seq> seqs;
      list.forEach([&](List::Seq seq, const List::Element&) { seqs.push_back(seq); });
      ASSERT_EQ(seqs.size(), recs.size());
      for (std::size_t i = 0; i < seqs.size(); ++i) model[seqs[i]] = recs[i];
    }
    if (step % 13 == 0) check(step);
  }
  check(-1);
}

}  // namespace
