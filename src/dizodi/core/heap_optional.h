#pragma once
// An optional value kept on the heap: it behaves like std::optional<T> (copies
// copy the value, moves move the pointer), but takes the room of one pointer
// in the record that holds it. For large, rarely present members of records
// that are copied and stored by the thousand.
//
// A value the library stores many times over and never writes (one product's
// model in every record of that product) may be shared instead of copied:
// sharedWith(other) gives an object that holds other's value until one of the
// two is written. The first non-const access (operator*, ->, value(), emplace)
// of an object whose value another object still holds gives it a value of its
// own; a value that non-const access has reached may be changed through the
// reference handed out, so it is never shared again (sharedWith copies it).
// A reference from const access of a sharing object lasts until that object's
// next non-const access. Sharing objects may live on different threads: a
// shared value is never written, and its count is atomic (the compiler's
// atomic built-ins, which keep <atomic> out of the app's header). Plain copies
// never share.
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
  HeapOptional(const HeapOptional& other) : block_(other ? new Block(*other) : nullptr) {}
  HeapOptional(HeapOptional&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  ~HeapOptional() { release(block_); }

  HeapOptional& operator=(const HeapOptional& other) {
    if (this != &other) release(std::exchange(block_, other ? new Block(*other) : nullptr));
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

  // A copy of `other` that holds its value, unless non-const access has
  // reached that value (then a copy of its own).
  static HeapOptional sharedWith(const HeapOptional& other) {
    HeapOptional out;
    out.block_ = other.share();
    return out;
  }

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

  // The block a sharing copy of this object holds.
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
