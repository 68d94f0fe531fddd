#pragma once
// The list behind one view of the data cache (a home's devices, a room's
// devices, a home's scenarios...): shared records in the order of their
// positions in the cache's flat list, found by position with a binary search,
// so that the cache changes one record in place without copying the view:
// replacing a record is O(log size), inserting or removing one is O(size) at
// worst (an append is O(1)). Two contiguous arrays, nothing per record. Readers get an immutable Snapshot, built on the
// first read after a change and shared by every read until the next change.
//
// A list filled from plain values (assign without positions) is "unkeyed":
// its positions mean nothing to the cache, which then refills it whole
// instead of editing it.
//
// Not synchronised: GuardedView below keeps one under a lock of its own.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "dizodi/core/guarded_value.h"
#include "dizodi/core/snapshot.h"

namespace dizodi::detail {

template <class T>
class ViewList {
 public:
  using Snap = Snapshot<T>;
  using Element = typename Snap::Element;
  using Position = std::uint64_t;
  using Entry = std::pair<Position, Element>;

  ViewList() = default;

  // Replaces the content with `entries`, which are in ascending position order.
  void assign(std::vector<Entry> entries) {
    positions_.clear();
    elements_.clear();
    positions_.reserve(entries.size());
    elements_.reserve(entries.size());
    for (auto& [position, element] : entries) {
      positions_.push_back(position);
      elements_.push_back(std::move(element));
    }
    keyed_ = true;
    changed();
  }

  // Replaces the content with `values`, unkeyed.
  void assign(std::vector<T> values) {
    std::vector<Entry> entries;
    entries.reserve(values.size());
    Position p = 0;
    for (auto& v : values) entries.emplace_back(p++, SnapshotElement<T>::make(std::move(v)));
    assign(std::move(entries));
    keyed_ = false;
  }

  bool keyed() const noexcept { return keyed_; }
  std::size_t size() const noexcept { return elements_.size(); }
  bool contains(Position position) const { return slotOf(position) != kNone; }

  // Puts `element` in the place of the one at `position`; false when there is none.
  bool replace(Position position, Element element) {
    const std::size_t at = slotOf(position);
    if (at == kNone) return false;
    elements_[at] = std::move(element);
    changed();
    return true;
  }

  // Adds `element` at `position` (which is not in the list), in order.
  void insert(Position position, Element element) {
    const auto at =
        static_cast<std::size_t>(std::upper_bound(positions_.begin(), positions_.end(), position) - positions_.begin());
    positions_.insert(positions_.begin() + static_cast<std::ptrdiff_t>(at), position);
    elements_.insert(elements_.begin() + static_cast<std::ptrdiff_t>(at), std::move(element));
    changed();
  }

  // Removes the element at `position`; false when there is none.
  bool erase(Position position) {
    const std::size_t at = slotOf(position);
    if (at == kNone) return false;
    positions_.erase(positions_.begin() + static_cast<std::ptrdiff_t>(at));
    elements_.erase(elements_.begin() + static_cast<std::ptrdiff_t>(at));
    changed();
    return true;
  }

  // The content now. Builds the snapshot on the first call after a change;
  // later calls share it (no allocation, constant time).
  Snap snapshot() const {
    if (builtVersion_ != version_) {
      built_ = elements_.empty() ? nullptr : std::make_shared<const typename Snap::Elements>(elements_);
      builtVersion_ = version_;
    }
    return Snap(built_);
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  void changed() noexcept { ++version_; }

  // The slot of `position`, or kNone.
  std::size_t slotOf(Position position) const {
    auto it = std::lower_bound(positions_.begin(), positions_.end(), position);
    if (it == positions_.end() || *it != position) return kNone;
    return static_cast<std::size_t>(it - positions_.begin());
  }

  std::vector<Position> positions_;  // ascending
  std::vector<Element> elements_;    // elements_[i] is at positions_[i]
  bool keyed_ = false;
  std::uint64_t version_ = 1;
  // The last snapshot handed out and the version it shows. A stale one is
  // kept until the next read, so that a change never pays for releasing it.
  mutable std::shared_ptr<const typename Snap::Elements> built_;
  mutable std::uint64_t builtVersion_ = 0;
};

// A ViewList under its own lock: what a shared object (a location, a group)
// keeps for each of its lists. Any thread may read; edit(f) runs `f` on the
// list under the lock (short, no calling out).
template <class T>
class GuardedView {
 public:
  Snapshot<T> snapshot() const {
    return list_.read([](const ViewList<T>& l) { return l.snapshot(); });
  }
  // Replaces the list with plain values (unkeyed).
  void set(std::vector<T> values) {
    ViewList<T> fresh;
    fresh.assign(std::move(values));
    list_.set(std::move(fresh));
  }
  template <class F>
  void edit(F&& change) {
    list_.edit(std::forward<F>(change));
  }

 private:
  GuardedValue<ViewList<T>> list_;
};

}  // namespace dizodi::detail
