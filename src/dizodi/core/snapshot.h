#pragma once
// An immutable list of shared records, as the cache's lists and views hand it
// out: a copy costs one reference count, and the records are never copied.
// It iterates and indexes like the std::vector<T> it stands for (elements are
// `const T&`), and converts to a std::vector<T> (a deep copy) for callers who
// want one. A snapshot never changes: the cache builds a new one after a
// change, and the old one stays valid for as long as somebody holds it.
//
// Records kept by value (`T` a record type) are held as
// std::shared_ptr<const T>; objects shared by reference (`T` a
// std::shared_ptr<U>, such as locations and groups) are held as they are.
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace dizodi {

namespace detail {

template <class T>
struct SnapshotElement {
  using type = std::shared_ptr<const T>;
  static const T& get(const type& e) { return *e; }
  static type make(T value) { return std::make_shared<const T>(std::move(value)); }
};

template <class U>
struct SnapshotElement<std::shared_ptr<U>> {
  using type = std::shared_ptr<U>;
  static const type& get(const type& e) { return e; }
  static type make(type value) { return value; }
};

}  // namespace detail

template <class T>
class Snapshot {
  using Traits = detail::SnapshotElement<T>;

 public:
  // How one record is held: std::shared_ptr<const T> (or the shared object).
  using Element = typename Traits::type;
  using Elements = std::vector<Element>;
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = const T&;
  using const_reference = const T&;

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    const_iterator() = default;
    explicit const_iterator(typename Elements::const_iterator it) : it_(it) {}

    reference operator*() const { return Traits::get(*it_); }
    pointer operator->() const { return &Traits::get(*it_); }
    reference operator[](difference_type n) const { return Traits::get(it_[n]); }
    const_iterator& operator++() {
      ++it_;
      return *this;
    }
    const_iterator operator++(int) { return const_iterator(it_++); }
    const_iterator& operator--() {
      --it_;
      return *this;
    }
    const_iterator operator--(int) { return const_iterator(it_--); }
    const_iterator& operator+=(difference_type n) {
      it_ += n;
      return *this;
    }
    const_iterator& operator-=(difference_type n) {
      it_ -= n;
      return *this;
    }
    friend const_iterator operator+(const_iterator a, difference_type n) { return a += n; }
    friend const_iterator operator+(difference_type n, const_iterator a) { return a += n; }
    friend const_iterator operator-(const_iterator a, difference_type n) { return a -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) { return a.it_ - b.it_; }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.it_ == b.it_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.it_ <=> b.it_; }

   private:
    typename Elements::const_iterator it_{};
  };
  using iterator = const_iterator;

  // The empty list (allocates nothing).
  Snapshot() = default;
  explicit Snapshot(std::shared_ptr<const Elements> elements) : elements_(std::move(elements)) {}
  // A snapshot of fresh records (each value moved into a shared record).
  static Snapshot of(std::vector<T> values) {
    auto elements = std::make_shared<Elements>();
    elements->reserve(values.size());
    for (auto& v : values) elements->push_back(Traits::make(std::move(v)));
    return Snapshot(std::move(elements));
  }
  static Snapshot of(std::initializer_list<T> values) { return of(std::vector<T>(values)); }

  size_type size() const noexcept { return elements_ ? elements_->size() : 0; }
  bool empty() const noexcept { return size() == 0; }

  const_iterator begin() const noexcept { return elements_ ? const_iterator(elements_->begin()) : const_iterator(); }
  const_iterator end() const noexcept { return elements_ ? const_iterator(elements_->end()) : const_iterator(); }
  const_iterator cbegin() const noexcept { return begin(); }
  const_iterator cend() const noexcept { return end(); }
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;
  const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }

  const T& operator[](size_type i) const { return Traits::get((*elements_)[i]); }
  const T& at(size_type i) const {
    if (i >= size()) throw std::out_of_range("Snapshot::at");
    return (*this)[i];
  }
  const T& front() const { return (*this)[0]; }
  const T& back() const { return (*this)[size() - 1]; }

  // The shared record at `i` (kept alive by whoever holds the pointer).
  const Element& element(size_type i) const { return (*elements_)[i]; }

  // A deep copy as a plain vector.
  std::vector<T> toVector() const { return std::vector<T>(begin(), end()); }
  operator std::vector<T>() const { return toVector(); }

  // Element by element, with the records' own ==.
  friend bool operator==(const Snapshot& a, const Snapshot& b) {
    if (a.elements_ == b.elements_) return true;
    if (a.size() != b.size()) return false;
    for (size_type i = 0; i < a.size(); ++i) {
      if (!(a[i] == b[i])) return false;
    }
    return true;
  }

 private:
  std::shared_ptr<const Elements> elements_;
};

}  // namespace dizodi
