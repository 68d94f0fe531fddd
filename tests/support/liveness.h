#pragma once
// Lets a completion tell whether the object it writes into still exists.
//
// A test that fails an assertion returns while a request may still be in
// flight; its completion runs later, when the outcome on the test's stack is
// gone. Completions capture `token()` and do nothing once it has expired.
// Copies get a token of their own. Used on the library queue only.
#include <memory>
#include <utility>

namespace dizodi::test {

class Liveness {
 public:
  Liveness() = default;
  Liveness(const Liveness&) : Liveness() {}
  Liveness& operator=(const Liveness&) { return *this; }
  ~Liveness() = default;

  std::weak_ptr<void> token() const { return alive_; }

  // `f`, made to do nothing once this object has gone: for a completion that
  // refers to the test's locals by reference.
  template <class F>
  auto guard(F f) const {
    return [token = token(), f = std::move(f)](auto&&... args) mutable {
      if (!token.expired()) f(std::forward<decltype(args)>(args)...);
    };
  }

 private:
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace dizodi::test
