// The number of members of a plain struct (an aggregate with no base and no
// member that is itself brace-initialised from several values), counted at
// compile time: how many values a brace initialiser of it takes. A table or
// function that must name every member checks itself against it, so a member
// added without its line there fails the build.
#pragma once

#include <cstddef>

namespace qb {

namespace field_count_detail {

// Converts to any member type; never called, only named in requires.
struct AnyMember {
  template <class T>
  constexpr operator T() const noexcept;  // NOLINT(google-explicit-constructor)
};

template <class T, class... Given>
consteval std::size_t count() {
  if constexpr (requires { T{Given{}..., AnyMember{}}; }) {
    return count<T, Given..., AnyMember>();
  } else {
    return sizeof...(Given);
  }
}

}  // namespace field_count_detail

template <class T>
inline constexpr std::size_t kFieldCount = field_count_detail::count<T>();

}  // namespace qb
