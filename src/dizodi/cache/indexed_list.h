#pragma once
// One flat list of the data cache: shared records in list order, with indexes
// on optional text keys, so that the cache finds "the first record whose key
// equals K" and "every record whose key equals K, in list order" without
// scanning the whole list, and hands the whole list out as a Snapshot built on
// the first read after a change.
//
// Each record gets a position number that only grows: a record replaced in
// place keeps its number, an appended one gets a number above every other
// (also across assign), so ordering by number is list order. The cache's views
// keep the same numbers. Keys compare as optional texts: an absent key equals
// only an absent key, present keys compare whole and case-sensitive.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dizodi/core/snapshot.h"
#include "dizodi/core/view_list.h"

namespace dizodi::detail {

using ListKey = std::optional<std::string>;

template <class T>
class IndexedList {
 public:
  using Seq = std::uint64_t;
  using Element = typename Snapshot<T>::Element;
  using Entry = typename ViewList<T>::Entry;
  using KeyFn = ListKey (*)(const T&);

  // One index per key function; index i is addressed by its position here.
  explicit IndexedList(std::vector<KeyFn> keys) : keyFns_(std::move(keys)), indexes_(keyFns_.size()) {}
  IndexedList(const IndexedList&) = delete;
  IndexedList& operator=(const IndexedList&) = delete;

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

  // The record an element holds (the element itself for shared objects).
  static const T& record(const Element& e) { return SnapshotElement<T>::get(e); }

  // Replaces the whole list.
  void assign(std::vector<Element> elements) {
    items_.clear();
    for (auto& idx : indexes_) idx.clear();
    for (auto& e : elements) append(std::move(e));
    changed();
  }

  // The whole list, in order.
  Snapshot<T> snapshot() const {
    if (builtVersion_ != version_) {
      if (items_.empty()) {
        built_ = nullptr;
      } else {
        auto all = std::make_shared<typename Snapshot<T>::Elements>();
        all->reserve(items_.size());
        for (const auto& [seq, e] : items_) all->push_back(e);
        built_ = std::move(all);
      }
      builtVersion_ = version_;
    }
    return Snapshot<T>(built_);
  }

  // Calls f(seq, element) for every record, in list order.
  template <class F>
  void forEach(F&& f) const {
    for (const auto& [seq, e] : items_) f(seq, e);
  }

  const Element& at(Seq seq) const { return items_.at(seq); }

  Seq append(Element e) {
    const Seq seq = nextSeq_++;
    auto it = items_.emplace_hint(items_.end(), seq, std::move(e));
    addKeys(seq, it->second);
    changed();
    return seq;
  }

  // Puts `e` in the place of the record numbered `seq`; returns the old one.
  Element replace(Seq seq, Element e) {
    auto it = items_.find(seq);
    std::vector<ListKey> before;
    before.reserve(keyFns_.size());
    for (const auto& fn : keyFns_) before.push_back(fn(record(it->second)));
    Element old = std::exchange(it->second, std::move(e));
    // An index whose key stayed the same still points at the same slot.
    for (std::size_t i = 0; i < keyFns_.size(); ++i) {
      ListKey after = keyFns_[i](record(it->second));
      if (after == before[i]) continue;
      removeKey(i, before[i], seq);
      indexes_[i][std::move(after)].emplace(seq, &it->second);
    }
    changed();
    return old;
  }

  // Removes the record numbered `seq` and returns it.
  Element erase(Seq seq) {
    auto it = items_.find(seq);
    for (std::size_t i = 0; i < keyFns_.size(); ++i) removeKey(i, keyFns_[i](record(it->second)), seq);
    Element old = std::move(it->second);
    items_.erase(it);
    changed();
    return old;
  }

  // The first record, in list order, whose key `index` equals `key`.
  std::optional<Seq> first(std::size_t index, const ListKey& key) const {
    const auto* seqs = find(index, key);
    if (!seqs || seqs->empty()) return std::nullopt;
    return seqs->begin()->first;
  }

  bool contains(std::size_t index, const ListKey& key) const { return first(index, key).has_value(); }

  // The first record, in list order, whose key `index` equals `key` and for
  // which `keep(record)` holds.
  template <class Pred>
  std::optional<Seq> firstWhere(std::size_t index, const ListKey& key, Pred&& keep) const {
    if (const auto* seqs = find(index, key)) {
      for (const auto& [seq, e] : *seqs) {
        if (keep(record(*e))) return seq;
      }
    }
    return std::nullopt;
  }

  // Calls f(seq, element) for every record whose key `index` equals `key`, in list order.
  template <class F>
  void forEachWith(std::size_t index, const ListKey& key, F&& f) const {
    if (const auto* seqs = find(index, key)) {
      for (const auto& [seq, e] : *seqs) f(seq, *e);
    }
  }

  // Every record whose key `index` equals `key` (and that passes `keep`, when
  // given), in list order, with its number.
  std::vector<Entry> select(std::size_t index, const ListKey& key) const {
    return select(index, key, [](const T&) { return true; });
  }
  template <class Pred>
  std::vector<Entry> select(std::size_t index, const ListKey& key, Pred&& keep) const {
    std::vector<Entry> out;
    if (const auto* seqs = find(index, key)) {
      out.reserve(seqs->size());
      for (const auto& [seq, e] : *seqs) {
        if (keep(record(*e))) out.emplace_back(seq, *e);
      }
    }
    return out;
  }

  ListKey key(std::size_t index, const T& r) const { return keyFns_[index](r); }

 private:
  // Key -> the records with that key, by number. A record's element stays at
  // the same address for as long as it is in the list, replacements included.
  using Bucket = std::map<Seq, const Element*>;
  using Index = std::unordered_map<ListKey, Bucket>;

  const Bucket* find(std::size_t index, const ListKey& key) const {
    const auto& idx = indexes_[index];
    auto it = idx.find(key);
    return it == idx.end() ? nullptr : &it->second;
  }

  void addKeys(Seq seq, const Element& e) {
    for (std::size_t i = 0; i < keyFns_.size(); ++i) indexes_[i][keyFns_[i](record(e))].emplace(seq, &e);
  }

  void removeKey(std::size_t index, const ListKey& key, Seq seq) {
    auto it = indexes_[index].find(key);
    if (it == indexes_[index].end()) return;
    it->second.erase(seq);
    if (it->second.empty()) indexes_[index].erase(it);
  }

  void changed() noexcept { ++version_; }

  std::vector<KeyFn> keyFns_;
  std::vector<Index> indexes_;
  std::map<Seq, Element> items_;
  Seq nextSeq_ = 0;
  std::uint64_t version_ = 1;
  mutable std::shared_ptr<const typename Snapshot<T>::Elements> built_;
  mutable std::uint64_t builtVersion_ = 0;
};

}  // namespace dizodi::detail
