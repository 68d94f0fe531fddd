#pragma once
// An optional value kept on the heap: it behaves like std::optional<T> (copies
// are values of their own, moves move the pointer), but takes the room of one
// pointer in the record that holds it. For large, rarely present members of
// records that are copied and stored by the thousand.
//
// Copies share the value until one of them is written: a copy of a value that
// no non-const access has reached takes a reference count, and the first
// non-const access (operator*, ->, value(), emplace) gives the object a value
// of its own when another object still shares it. A value that non-const
// access has reached may be changed through the reference it handed out, so
// copies of it are deep. Sharing objects may live on different threads: a
// shared value is never written, and its count is atomic (the compiler's
// atomic built-ins, which keep <atomic> out of the app's header).
#include <cstddef>
#include <optional>
#include <utility>

namespace dizodi {

template <class T>
class HeapOptional {
 public:
  using value_type = T;

  HeapOptional() noexcept = default;
  HeapOptional(std::nullopt_t) noexcept {}
  HeapOptional(const T& value) : block_(new Block(value)) {}
  HeapOptional(T&& value) : block_(new Block(std::move(value))) {}
  HeapOptional(const std::optional<T>& value) {
    if (value) block_ = new Block(*value);
  }
  HeapOptional(std::optional<T>&& value) {
    if (value) block_ = new Block(std::move(*value));
  }
  HeapOptional(const HeapOptional& other) : block_(other.share()) {}
  HeapOptional(HeapOptional&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  ~HeapOptional() { release(block_); }

  HeapOptional& operator=(const HeapOptional& other) {
    if (this != &other) release(std::exchange(block_, other.share()));
    return *this;
  }
  HeapOptional& operator=(HeapOptional&& other) noexcept {
    if (this != &other) release(std::exchange(block_, std::exchange(other.block_, nullptr)));
    return *this;
  }
  HeapOptional& operator=(std::nullopt_t) noexcept {
    reset();
    return *this;
  }
  HeapOptional& operator=(const T& value) { return *this = HeapOptional(value); }
  HeapOptional& operator=(T&& value) { return *this = HeapOptional(std::move(value)); }
  HeapOptional& operator=(const std::optional<T>& value) { return *this = HeapOptional(value); }
  HeapOptional& operator=(std::optional<T>&& value) { return *this = HeapOptional(std::move(value)); }

  bool has_value() const noexcept { return block_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }

  T& operator*() { return own(); }
  const T& operator*() const noexcept { return block_->value; }
  T* operator->() { return &own(); }
  const T* operator->() const noexcept { return &block_->value; }

  T& value() {
    if (!block_) throw std::bad_optional_access();
    return own();
  }
  const T& value() const {
    if (!block_) throw std::bad_optional_access();
    return block_->value;
  }
  template <class U>
  T value_or(U&& fallback) const {
    return block_ ? block_->value : static_cast<T>(std::forward<U>(fallback));
  }

  template <class... Args>
  T& emplace(Args&&... args) {
    release(std::exchange(block_, new Block(std::forward<Args>(args)...)));
    block_->written = true;
    return block_->value;
  }
  void reset() noexcept { release(std::exchange(block_, nullptr)); }

  // The value as a std::optional (a copy).
  std::optional<T> toOptional() const { return block_ ? std::optional<T>(block_->value) : std::nullopt; }

  friend bool operator==(const HeapOptional& a, std::nullopt_t) noexcept { return !a; }

 private:
  struct Block {
    template <class... Args>
    explicit Block(Args&&... args) : value(std::forward<Args>(args)...) {}
    T value;
    std::size_t owners = 1;  // changed atomically only
    // Reached by non-const access: this block has one owner and is never shared.
    bool written = false;
  };

  // The block a copy of this object holds.
  Block* share() const {
    if (!block_) return nullptr;
    if (block_->written) return new Block(block_->value);
    __atomic_fetch_add(&block_->owners, 1, __ATOMIC_RELAXED);
    return block_;
  }

  // The value, this object's own, for a write.
  T& own() {
    if (!block_->written && __atomic_load_n(&block_->owners, __ATOMIC_ACQUIRE) != 1) {
      release(std::exchange(block_, new Block(block_->value)));
    }
    block_->written = true;
    return block_->value;
  }

  static void release(Block* b) noexcept {
    if (b && __atomic_fetch_sub(&b->owners, 1, __ATOMIC_ACQ_REL) == 1) delete b;
  }

  Block* block_ = nullptr;
};

}  // namespace dizodi
