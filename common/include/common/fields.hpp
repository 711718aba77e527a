// A record's members as a table: each member's key and the field that holds it, in
// declaration order, in one std::tuple. A record's reader and its writer both walk the one
// table, so that a key, its position in an array form and its place in the written text are
// named once.
//
//   static constexpr std::tuple kFields{Field{"name", &Member::name}, Field{"size", &Member::size}};
//   TRY_STATUS(common::fields::each(kFields, [&](const auto& f) { return read(out.*f.member); }));
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <utility>

#include "common/error.hpp"

namespace common::fields {

template <class R, class T>
struct Field {
  using Type = T;
  std::string_view key;
  T R::*member;
  // An object must give it; a field that need not keeps its value when missing.
  bool required = true;
};
// Spelled out for compilers without deduction for aggregates (the fuzz targets' clang).
template <class R, class T>
Field(std::string_view, T R::*) -> Field<R, T>;
template <class R, class T>
Field(std::string_view, T R::*, bool) -> Field<R, T>;

// Calls `f(field)` for each field in order, until one answers an error.
template <size_t I = 0, class Tuple, class F>
Status each(const Tuple& fields, F&& f) {
  if constexpr (I < std::tuple_size_v<Tuple>) {
    TRY_STATUS(f(std::get<I>(fields)));
    return each<I + 1>(fields, f);
  } else {
    return {};
  }
}

// Calls `f(field)` for field `i` (below the table's size) and answers its answer.
template <size_t I = 0, class Tuple, class F>
Status at(const Tuple& fields, size_t i, F&& f) {
  if constexpr (I < std::tuple_size_v<Tuple>) {
    if (i == I) return f(std::get<I>(fields));
    return at<I + 1>(fields, i, f);
  } else {
    return {};
  }
}

// The keys by position.
template <class Tuple>
constexpr auto keys(const Tuple& fields) {
  return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; }, fields);
}

// Bit i set for each field i that an object must give.
template <class Tuple>
constexpr uint32_t required_mask(const Tuple& fields) {
  static_assert(std::tuple_size_v<Tuple> <= 32);
  uint32_t mask = 0, bit = 1;
  std::apply([&](const auto&... f) { ((mask |= f.required ? bit : 0u, bit <<= 1), ...); }, fields);
  return mask;
}

}  // namespace common::fields
