// The manifest's records as tables of their JSON members (see common/fields.hpp): each
// member's key and field, in declaration order, and whether an object must give it. The
// reader and the writer both walk these tables.
#pragma once

#include <cstdint>
#include <string_view>
#include <tuple>

#include "common/fields.hpp"
#include "manifest/manifest.hpp"

namespace manifest::fields {

using common::fields::Field;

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
inline constexpr auto kKeys = common::fields::keys(Table<R>::fields);
template <class R>
inline constexpr uint32_t kRequired = common::fields::required_mask(Table<R>::fields);

}  // namespace manifest::fields
