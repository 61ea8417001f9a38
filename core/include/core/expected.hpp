/*
 * Carries a result or an error through one return value, so failures travel up the call chain by
 * ordinary returns. A failing function returns an Unexpected, which converts implicitly into the
 * caller's Expected whatever its value type. Callers test the object before reading either side;
 * the two macros at the end do that test and pass the error on by move.
 */
#pragma once
// A small stand-in for C++23 std::expected (this toolchain builds C++20):
// native code reports failures as returned values, never by throwing.
#include <type_traits>
#include <utility>
#include <variant>

namespace corvane {

template <class E>
struct Unexpected {
  E error;
  explicit Unexpected(E e) : error(std::move(e)) {}
};
// Deduces the error type from the argument; a string literal gives const char*, which Expected
// then converts to its own E.
template <class E>
Unexpected(E) -> Unexpected<E>;

// Alternatives are picked by index, 0 for the value and 1 for the error, so T and E may be the
// same type.
template <class T, class E>
class [[nodiscard]] Expected {
 public:
  using value_type = T;
  using error_type = E;

  Expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit like std::expected
  template <class G>
  Expected(Unexpected<G> u) : v_(std::in_place_index<1>, E(std::move(u.error))) {}  // NOLINT

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  // Needs has_value() to be true: std::get throws std::bad_variant_access when the other
  // alternative is held.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// Expected<void, E>
template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  Expected() = default;
  template <class G>
  Expected(Unexpected<G> u) : err_(E(std::move(u.error))), ok_(false) {}  // NOLINT
  bool has_value() const noexcept { return ok_; }
  explicit operator bool() const noexcept { return ok_; }
  void value() const {}
  const E& error() const& { return err_; }
  E&& error() && { return std::move(err_); }

 private:
  // Exists even on success, so E must be default constructible and error() then yields that
  // default instead of throwing.
  E err_{};
  bool ok_ = true;
};

}  // namespace corvane

#define CORVANE_CAT2(a, b) a##b
#define CORVANE_CAT(a, b) CORVANE_CAT2(a, b)
// CORVANE_TRY(auto x, expr): binds the value of expr or returns its error.
#define CORVANE_TRY(decl, expr)                                                           \
  auto CORVANE_CAT(corvane_try_, __LINE__) = (expr);                                      \
  if (!CORVANE_CAT(corvane_try_, __LINE__))                                               \
    return ::corvane::Unexpected(std::move(CORVANE_CAT(corvane_try_, __LINE__)).error()); \
  decl = std::move(*CORVANE_CAT(corvane_try_, __LINE__))
// CORVANE_CHECK(expr): returns the error of an Expected<void, E>.
#define CORVANE_CHECK(expr)                                                           \
  do {                                                                                \
    auto corvane_chk_ = (expr);                                                       \
    if (!corvane_chk_) return ::corvane::Unexpected(std::move(corvane_chk_).error()); \
  } while (0)
