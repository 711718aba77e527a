// The manifest's records as tables of their JSON members: each member's key and field, in
// declaration order, and whether an object must give it. The reader and the writer both walk
// these tables, so a key, its position in a record's array form and its place in the written
// text are named once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <utility>

#include "manifest/manifest.hpp"

namespace manifest::fields {

template <class R, class T>
struct Field {
  using Type = T;
  std::string_view key;
  T R::*member;
  // An object must give it; a field that need not keeps its value when missing.
  bool required = true;
};

// Table<R>: the record's `name` (in the reader's messages), its `fields`, and `short_array`:
// whether its array form may stop before the last field.
template <class R>
struct Table;

template <class T>
concept IsRecord = requires {
  Table<T>::fields;
};

template <>
struct Table<Destination> {
  static constexpr std::string_view name = "Destination";
  static constexpr bool short_array = false;
  static constexpr std::tuple fields{
      Field{"platform", &Destination::platform},
      Field{"path", &Destination::path},
      Field{"mode", &Destination::mode},
  };
};

template <>
struct Table<BundleMember> {
  static constexpr std::string_view name = "BundleMember";
  static constexpr bool short_array = false;
  static constexpr std::tuple fields{
      Field{"name", &BundleMember::name},
      Field{"size", &BundleMember::size},
      Field{"offset", &BundleMember::offset},
  };
};

template <>
struct Table<Bundle> {
  static constexpr std::string_view name = "Bundle";
  static constexpr bool short_array = false;
  static constexpr std::tuple fields{
      Field{"hash", &Bundle::hash},
      Field{"size", &Bundle::size},
      Field{"members", &Bundle::members},
  };
};

template <>
struct Table<Blob> {
  static constexpr std::string_view name = "Blob";
  static constexpr bool short_array = false;
  static constexpr std::tuple fields{
      Field{"hash", &Blob::hash},
      Field{"size", &Blob::size},
      Field{"chunks", &Blob::chunks, false},
      Field{"bundle", &Blob::bundle, false},
      Field{"destinations", &Blob::destinations},
  };
};

template <>
struct Table<PlatformTotals> {
  static constexpr std::string_view name = "PlatformTotals";
  static constexpr bool short_array = false;
  static constexpr std::tuple fields{
      Field{"bytes", &PlatformTotals::bytes},
      Field{"files", &PlatformTotals::files},
  };
};

// Either platform's totals may be missing (zero counts); both are always written.
template <>
struct Table<Totals> {
  static constexpr std::string_view name = "Totals";
  static constexpr bool short_array = true;
  static constexpr std::tuple fields{
      Field{"windows", &Totals::windows, false},
      Field{"macos", &Totals::macos, false},
  };
};

template <>
struct Table<Manifest> {
  static constexpr std::string_view name = "Manifest";
  static constexpr bool short_array = false;
  static constexpr std::tuple fields{
      Field{"version", &Manifest::version},     Field{"createdAt", &Manifest::created_at},
      Field{"platforms", &Manifest::platforms}, Field{"chunkStoreBase", &Manifest::chunk_store_base},
      Field{"totals", &Manifest::totals},       Field{"blobs", &Manifest::blobs},
      Field{"bundles", &Manifest::bundles},
  };
};

template <class R>
inline constexpr size_t kCount = std::tuple_size_v<decltype(Table<R>::fields)>;

// The record's keys by position.
template <class R>
inline constexpr auto kKeys =
    std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; }, Table<R>::fields);

// Bit i set for each field i that an object must give.
template <class R>
inline constexpr uint32_t kRequired = [] {
  static_assert(kCount<R> <= 32);
  uint32_t mask = 0, bit = 1;
  std::apply([&](const auto&... f) { ((mask |= f.required ? bit : 0, bit <<= 1), ...); }, Table<R>::fields);
  return mask;
}();

// Calls `f(field)` for each field of R in order.
template <class R, class F>
void each(F&& f) {
  std::apply([&](const auto&... field) { (f(field), ...); }, Table<R>::fields);
}

// Calls `f(field)` for field `i` of R (below kCount<R>) and answers what it answers.
template <class R, class F>
auto at(size_t i, F&& f) {
  using Out = decltype(f(std::get<0>(Table<R>::fields)));
  Out out{};
  [&]<size_t... I>(std::index_sequence<I...>) {
    (void)((i == I && (out = f(std::get<I>(Table<R>::fields)), true)) || ...);
  }
  (std::make_index_sequence<kCount<R>>{});
  return out;
}

}  // namespace manifest::fields
