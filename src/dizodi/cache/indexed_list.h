#pragma once
// One flat list of the data cache: shared records in list order, with indexes
// on keys of the records, so that the cache finds "the first record whose key
// equals K" and "every record whose key equals K, in list order" without
// scanning the whole list, and hands the whole list out as a Snapshot built on
// the first read after a change.
//
// Each record gets a position number that only grows: a record replaced in
// place keeps its number, an appended one gets a number above every other
// (also across assign), so ordering by number is list order. The cache's views
// keep the same numbers.
//
// Storage. The records sit in one array in number order; a removed record
// leaves a hole until holes are half the array. An index is an open-addressing
// table over the keys' hashes that keeps no copy of a key: it holds the
// numbers of the records with that key (one inline, more in an array of their
// own) and compares a key with the one of the first record it names. Nothing
// is allocated per record beyond the array slots.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dizodi/core/snapshot.h"
#include "dizodi/core/view_list.h"

namespace dizodi::detail {

// A key as an index compares it: absent, a text or a number. A text key views
// the text it was made from (a record's field or the caller's own text), so it
// must not outlive it. An absent key equals only an absent key; texts compare
// whole and case-sensitive. One index keys its records either by text or by
// number.
class ListKey {
 public:
  ListKey() noexcept = default;
  ListKey(std::nullopt_t) noexcept {}
  ListKey(std::string_view text) noexcept : kind_(Kind::text), text_(text) {}
  ListKey(const std::string& text) noexcept : ListKey(std::string_view(text)) {}
  ListKey(const std::optional<std::string>& text) noexcept {
    if (text) *this = ListKey(*text);
  }
  // A key would view a text that is gone by the next statement.
  ListKey(std::string&&) = delete;
  ListKey(std::optional<std::string>&&) = delete;

  static ListKey number(std::optional<std::int64_t> n) noexcept {
    ListKey k;
    if (n) {
      k.kind_ = Kind::number;
      k.number_ = *n;
    }
    return k;
  }

  bool absent() const noexcept { return kind_ == Kind::absent; }
  // The key as an owned optional text (a number as its decimal text).
  std::optional<std::string> toOptional() const {
    if (kind_ == Kind::text) return std::string(text_);
    if (kind_ == Kind::number) return std::to_string(number_);
    return std::nullopt;
  }

  std::size_t hash() const noexcept {
    switch (kind_) {
      case Kind::text:
        return std::hash<std::string_view>{}(text_);
      case Kind::number: {
        auto x = static_cast<std::uint64_t>(number_) + 0x9e3779b97f4a7c15ULL;
        x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
        x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
        return static_cast<std::size_t>(x ^ (x >> 31));
      }
      case Kind::absent:
        break;
    }
    return 0x51afd7ed558ccd;
  }

  friend bool operator==(const ListKey& a, const ListKey& b) noexcept {
    if (a.kind_ != b.kind_) return false;
    if (a.kind_ == Kind::text) return a.text_ == b.text_;
    return a.kind_ == Kind::absent || a.number_ == b.number_;
  }

 private:
  enum class Kind : std::uint8_t { absent, text, number };
  Kind kind_ = Kind::absent;
  std::string_view text_;
  std::int64_t number_ = 0;
};

template <class T>
class IndexedList {
 public:
  using Seq = std::uint64_t;
  using Element = typename Snapshot<T>::Element;
  using Entry = typename ViewList<T>::Entry;
  using KeyFn = ListKey (*)(const T&);

 private:
  struct Item {
    Seq seq;
    Element element;  // null: a hole left by a removed record
  };

 public:
  // One index per key function; index i is addressed by its position here.
  explicit IndexedList(std::vector<KeyFn> keys) : keyFns_(std::move(keys)), indexes_(keyFns_.size()) {}
  IndexedList(const IndexedList&) = delete;
  IndexedList& operator=(const IndexedList&) = delete;

  std::size_t size() const { return items_.size() - holes_; }
  bool empty() const { return size() == 0; }

  // The record an element holds (the element itself for shared objects).
  static const T& record(const Element& e) { return SnapshotElement<T>::get(e); }

  // What assign() let go of: the records it replaced and the last snapshot
  // of them. The last holder of a record frees it, so a caller under a lock
  // keeps this until it has let go of the lock.
  struct Replaced {
    std::vector<Item> items;
    std::shared_ptr<const typename Snapshot<T>::Elements> snapshot;
  };

  // Replaces the whole list (elements are never null) and hands back the old one.
  [[nodiscard]] Replaced assign(std::vector<Element> elements) {
    Replaced old{std::exchange(items_, {}), std::exchange(built_, nullptr)};
    holes_ = 0;
    for (auto& idx : indexes_) idx.clear();
    items_.reserve(elements.size());
    for (auto& e : elements) append(std::move(e));
    changed();
    return old;
  }

  // The whole list, in order.
  Snapshot<T> snapshot() const {
    if (builtVersion_ != version_) {
      if (empty()) {
        built_ = nullptr;
      } else {
        auto all = std::make_shared<typename Snapshot<T>::Elements>();
        all->reserve(size());
        forEach([&](Seq, const Element& e) { all->push_back(e); });
        built_ = std::move(all);
      }
      builtVersion_ = version_;
    }
    return Snapshot<T>(built_);
  }

  // Calls f(seq, element) for every record, in list order.
  template <class F>
  void forEach(F&& f) const {
    for (const auto& item : items_) {
      if (item.element) f(item.seq, item.element);
    }
  }

  // The record numbered `seq` (which is in the list).
  const Element& at(Seq seq) const { return items_[slotOf(seq)].element; }

  Seq append(Element e) {
    const Seq seq = nextSeq_++;
    items_.push_back(Item{seq, std::move(e)});
    const T& r = record(items_.back().element);
    for (std::size_t i = 0; i < keyFns_.size(); ++i) indexes_[i].add(*this, i, keyFns_[i](r), seq);
    changed();
    return seq;
  }

  // Puts `e` in the place of the record numbered `seq`; returns the old one.
  Element replace(Seq seq, Element e) {
    Item& item = items_[slotOf(seq)];
    // An index whose key stayed the same still names the same number. The old
    // keys leave while the old record is in place (an index compares with it).
    std::vector<bool> moved(keyFns_.size());
    for (std::size_t i = 0; i < keyFns_.size(); ++i) {
      const ListKey before = keyFns_[i](record(item.element));
      moved[i] = !(keyFns_[i](record(e)) == before);
      if (moved[i]) indexes_[i].remove(*this, i, before, seq);
    }
    Element old = std::exchange(item.element, std::move(e));
    const T& r = record(item.element);
    for (std::size_t i = 0; i < keyFns_.size(); ++i) {
      if (moved[i]) indexes_[i].add(*this, i, keyFns_[i](r), seq);
    }
    changed();
    return old;
  }

  // Removes the record numbered `seq` and returns it.
  Element erase(Seq seq) {
    Item& item = items_[slotOf(seq)];
    for (std::size_t i = 0; i < keyFns_.size(); ++i)
      indexes_[i].remove(*this, i, keyFns_[i](record(item.element)), seq);
    Element old = std::move(item.element);
    item.element = Element();
    ++holes_;
    if (holes_ > 16 && holes_ * 2 > items_.size()) {
      std::erase_if(items_, [](const Item& i) { return !i.element; });
      holes_ = 0;
    }
    changed();
    return old;
  }

  // The first record, in list order, whose key `index` equals `key`.
  std::optional<Seq> first(std::size_t index, const ListKey& key) const {
    const auto seqs = find(index, key);
    if (seqs.empty()) return std::nullopt;
    return seqs.front();
  }

  bool contains(std::size_t index, const ListKey& key) const { return first(index, key).has_value(); }

  // The first record, in list order, whose key `index` equals `key` and for
  // which `keep(record)` holds.
  template <class Pred>
  std::optional<Seq> firstWhere(std::size_t index, const ListKey& key, Pred&& keep) const {
    for (Seq seq : find(index, key)) {
      if (keep(record(at(seq)))) return seq;
    }
    return std::nullopt;
  }

  // Calls f(seq, element) for every record whose key `index` equals `key`, in list order.
  template <class F>
  void forEachWith(std::size_t index, const ListKey& key, F&& f) const {
    for (Seq seq : find(index, key)) f(seq, at(seq));
  }

  // Every record whose key `index` equals `key` (and that passes `keep`, when
  // given), in list order, with its number.
  std::vector<Entry> select(std::size_t index, const ListKey& key) const {
    return select(index, key, [](const T&) { return true; });
  }
  template <class Pred>
  std::vector<Entry> select(std::size_t index, const ListKey& key, Pred&& keep) const {
    std::vector<Entry> out;
    const auto seqs = find(index, key);
    out.reserve(seqs.size());
    for (Seq seq : seqs) {
      const Element& e = at(seq);
      if (keep(record(e))) out.emplace_back(seq, e);
    }
    return out;
  }

  ListKey key(std::size_t index, const T& r) const { return keyFns_[index](r); }

 private:
  // The numbers of the records with one key, ascending: a view of an index's
  // inline number or of its array.
  class Seqs {
   public:
    Seqs() = default;
    Seqs(const Seq* begin, std::size_t n) : begin_(begin), n_(n) {}
    const Seq* begin() const { return begin_; }
    const Seq* end() const { return begin_ + n_; }
    bool empty() const { return n_ == 0; }
    std::size_t size() const { return n_; }
    Seq front() const { return *begin_; }

   private:
    const Seq* begin_ = nullptr;
    std::size_t n_ = 0;
  };

  // Key -> the numbers of the records with that key. Linear probing over a
  // power-of-two table, at most three quarters full; a removal shifts the
  // entries behind it back, so no tombstones build up.
  class Index {
   public:
    void clear() {
      slots_.clear();
      lists_.clear();
      freeLists_.clear();
      used_ = 0;
    }

    Seqs find(const IndexedList& list, std::size_t index, const ListKey& key) const {
      const std::size_t at = locate(list, index, key, key.hash());
      if (at == kNowhere) return {};
      const Slot& slot = slots_[at];
      if (slot.list == kSingle) return Seqs(&slot.first, 1);
      const auto& seqs = lists_[slot.list - kFirstList];
      return Seqs(seqs.data(), seqs.size());
    }

    void add(const IndexedList& list, std::size_t index, const ListKey& key, Seq seq) {
      const std::size_t h = key.hash();
      if (const std::size_t at = locate(list, index, key, h); at != kNowhere) {
        auto& seqs = listOf(slots_[at]);
        seqs.insert(std::upper_bound(seqs.begin(), seqs.end(), seq), seq);
        slots_[at].first = seqs.front();
        return;
      }
      if ((used_ + 1) * 4 > slots_.size() * 3) rehash(std::max<std::size_t>(8, slots_.size() * 2));
      place(Slot{static_cast<std::uint32_t>(h), kSingle, seq});
      ++used_;
    }

    void remove(const IndexedList& list, std::size_t index, const ListKey& key, Seq seq) {
      const std::size_t at = locate(list, index, key, key.hash());
      if (at == kNowhere) return;
      Slot& slot = slots_[at];
      if (slot.list == kSingle) {
        if (slot.first == seq) erase(at);
        return;
      }
      auto& seqs = lists_[slot.list - kFirstList];
      auto it = std::lower_bound(seqs.begin(), seqs.end(), seq);
      if (it == seqs.end() || *it != seq) return;
      seqs.erase(it);
      slot.first = seqs.front();
      if (seqs.size() == 1) {
        seqs = {};
        freeLists_.push_back(slot.list);
        slot.list = kSingle;
      }
    }

   private:
    static constexpr std::uint32_t kFree = 0;
    static constexpr std::uint32_t kSingle = 1;
    static constexpr std::uint32_t kFirstList = 2;
    static constexpr std::size_t kNowhere = static_cast<std::size_t>(-1);

    struct Slot {
      std::uint32_t hash = 0;      // the low bits of the key's hash
      std::uint32_t list = kFree;  // kFree, kSingle, or kFirstList + the array's place in lists_
      Seq first = 0;               // the first number (the only one when kSingle)
    };

    std::size_t mask() const { return slots_.size() - 1; }

    // The place of `key`'s slot, or kNowhere. A slot's key is that of its first record.
    std::size_t locate(const IndexedList& list, std::size_t index, const ListKey& key, std::size_t h) const {
      if (slots_.empty()) return kNowhere;
      const auto h32 = static_cast<std::uint32_t>(h);
      for (std::size_t i = h32 & mask();; i = (i + 1) & mask()) {
        const Slot& slot = slots_[i];
        if (slot.list == kFree) return kNowhere;
        if (slot.hash == h32 && list.key(index, record(list.at(slot.first))) == key) return i;
      }
    }

    // The array of a slot's numbers (made when a second record shares its key).
    std::vector<Seq>& listOf(Slot& slot) {
      if (slot.list == kSingle) {
        if (freeLists_.empty()) {
          lists_.emplace_back();
          slot.list = static_cast<std::uint32_t>(lists_.size() - 1) + kFirstList;
        } else {
          slot.list = freeLists_.back();
          freeLists_.pop_back();
        }
        lists_[slot.list - kFirstList].push_back(slot.first);
      }
      return lists_[slot.list - kFirstList];
    }

    void place(const Slot& slot) {
      std::size_t i = slot.hash & mask();
      while (slots_[i].list != kFree) i = (i + 1) & mask();
      slots_[i] = slot;
    }

    void rehash(std::size_t capacity) {
      std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(capacity));
      for (const Slot& s : old) {
        if (s.list != kFree) place(s);
      }
    }

    // Frees slot `i` and moves back each later slot of the run that may sit there.
    void erase(std::size_t i) {
      --used_;
      for (std::size_t j = (i + 1) & mask();; j = (j + 1) & mask()) {
        if (slots_[j].list == kFree) break;
        const std::size_t home = slots_[j].hash & mask();
        // Slot j may move to i when its home is not in the cyclic range (i, j].
        const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
        if (stays) continue;
        slots_[i] = slots_[j];
        i = j;
      }
      slots_[i] = Slot{};
    }

    std::vector<Slot> slots_;
    std::vector<std::vector<Seq>> lists_;
    std::vector<std::uint32_t> freeLists_;
    std::size_t used_ = 0;
  };

  Seqs find(std::size_t index, const ListKey& key) const { return indexes_[index].find(*this, index, key); }

  // The slot of the record numbered `seq`: numbers are ascending in items_,
  // and without holes removed since the last assign they are consecutive.
  std::size_t slotOf(Seq seq) const {
    if (!items_.empty() && seq >= items_.front().seq) {
      const std::size_t guess = seq - items_.front().seq;
      if (guess < items_.size() && items_[guess].seq == seq) return guess;
    }
    auto it = std::lower_bound(items_.begin(), items_.end(), seq, [](const Item& i, Seq s) { return i.seq < s; });
    return static_cast<std::size_t>(it - items_.begin());
  }

  void changed() noexcept { ++version_; }

  std::vector<KeyFn> keyFns_;
  std::vector<Index> indexes_;
  std::vector<Item> items_;
  std::size_t holes_ = 0;
  Seq nextSeq_ = 0;
  std::uint64_t version_ = 1;
  mutable std::shared_ptr<const typename Snapshot<T>::Elements> built_;
  mutable std::uint64_t builtVersion_ = 0;
};

}  // namespace dizodi::detail
