#pragma once
// An ordered list of records with indexes on optional text keys, so that the
// data cache finds "the first record whose key equals K" and "every record
// whose key equals K, in list order" without scanning the whole list.
//
// Each record gets a position number that only grows: a record replaced in
// place keeps its number, an appended one gets a number above every other, so
// ordering by number is list order. Keys compare as optional texts: an absent
// key equals only an absent key, present keys compare whole and case-sensitive.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace dizodi::detail {

using ListKey = std::optional<std::string>;

template <class T>
class IndexedList {
 public:
  using Seq = std::uint64_t;
  using KeyFn = ListKey (*)(const T&);

  // One index per key function; index i is addressed by its position here.
  explicit IndexedList(std::vector<KeyFn> keys) : keyFns_(std::move(keys)), indexes_(keyFns_.size()) {}

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

  // Replaces the whole list.
  void assign(std::vector<T> records) {
    items_.clear();
    for (auto& idx : indexes_) idx.clear();
    nextSeq_ = 0;
    for (auto& r : records) append(std::move(r));
  }

  std::vector<T> values() const {
    std::vector<T> out;
    out.reserve(items_.size());
    for (const auto& [seq, r] : items_) out.push_back(r);
    return out;
  }

  // Calls f(seq, record) for every record, in list order.
  template <class F>
  void forEach(F&& f) const {
    for (const auto& [seq, r] : items_) f(seq, r);
  }

  const T& at(Seq seq) const { return items_.at(seq); }

  Seq append(T record) {
    const Seq seq = nextSeq_++;
    auto it = items_.emplace_hint(items_.end(), seq, std::move(record));
    addKeys(seq, it->second);
    return seq;
  }

  // Puts `record` in the place of the record numbered `seq`; returns the old one.
  T replace(Seq seq, T record) {
    auto it = items_.find(seq);
    removeKeys(seq, it->second);
    T old = std::exchange(it->second, std::move(record));
    addKeys(seq, it->second);
    return old;
  }

  // Changes the record numbered `seq` in place (its keys may change too).
  template <class F>
  void modify(Seq seq, F&& change) {
    auto it = items_.find(seq);
    removeKeys(seq, it->second);
    change(it->second);
    addKeys(seq, it->second);
  }

  // Removes the record numbered `seq` and returns it.
  T erase(Seq seq) {
    auto it = items_.find(seq);
    removeKeys(seq, it->second);
    T old = std::move(it->second);
    items_.erase(it);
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
      for (const auto& [seq, record] : *seqs) {
        if (keep(*record)) return seq;
      }
    }
    return std::nullopt;
  }

  // Every record whose key `index` equals `key`, in list order.
  std::vector<T> select(std::size_t index, const ListKey& key) const {
    std::vector<T> out;
    if (const auto* seqs = find(index, key)) {
      out.reserve(seqs->size());
      for (const auto& [seq, record] : *seqs) out.push_back(*record);
    }
    return out;
  }

  // The same, filtered by `keep(record)`.
  template <class Pred>
  std::vector<T> select(std::size_t index, const ListKey& key, Pred&& keep) const {
    std::vector<T> out;
    if (const auto* seqs = find(index, key)) {
      for (const auto& [seq, record] : *seqs) {
        if (keep(*record)) out.push_back(*record);
      }
    }
    return out;
  }

  ListKey key(std::size_t index, const T& record) const { return keyFns_[index](record); }

 private:
  // Key -> the records with that key, by position. A record stays at the same
  // address for as long as it is in the list, replacements included.
  using Bucket = std::map<Seq, const T*>;
  using Index = std::unordered_map<ListKey, Bucket>;

  const Bucket* find(std::size_t index, const ListKey& key) const {
    const auto& idx = indexes_[index];
    auto it = idx.find(key);
    return it == idx.end() ? nullptr : &it->second;
  }

  void addKeys(Seq seq, const T& record) {
    for (std::size_t i = 0; i < keyFns_.size(); ++i) indexes_[i][keyFns_[i](record)].emplace(seq, &record);
  }

  void removeKeys(Seq seq, const T& record) {
    for (std::size_t i = 0; i < keyFns_.size(); ++i) {
      auto it = indexes_[i].find(keyFns_[i](record));
      if (it == indexes_[i].end()) continue;
      it->second.erase(seq);
      if (it->second.empty()) indexes_[i].erase(it);
    }
  }

  std::vector<KeyFn> keyFns_;
  std::vector<Index> indexes_;
  std::map<Seq, T> items_;
  Seq nextSeq_ = 0;
};

}  // namespace dizodi::detail
