// Integer arithmetic that stops at the type's limits instead of wrapping:
// counters and sums that callers and sysops can drive to the edge (credits,
// byte totals, minutes, screen positions) must never turn round.
#pragma once

#include <concepts>
#include <limits>
#include <type_traits>

namespace kestrove {

template <std::integral T>
constexpr T sat_add(T a, std::type_identity_t<T> b) {
  T r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  if constexpr (std::is_signed_v<T>) {
    if (b < 0) return std::numeric_limits<T>::min();
  }
  return std::numeric_limits<T>::max();
}

template <std::integral T>
constexpr T sat_sub(T a, std::type_identity_t<T> b) {
  T r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  if constexpr (std::is_signed_v<T>) {
    if (b < 0) return std::numeric_limits<T>::max();
  }
  return std::numeric_limits<T>::min();
}

template <std::integral T>
constexpr T sat_mul(T a, std::type_identity_t<T> b) {
  T r;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  if constexpr (std::is_signed_v<T>) {
    if ((a < 0) != (b < 0)) return std::numeric_limits<T>::min();
  }
  return std::numeric_limits<T>::max();
}

}  // namespace kestrove
