#include "overlaps.hpp"

#include <algorithm>
#include <map>
#include <string>

#include "common/heap.hpp"

namespace trovel::store {

void Overlaps::find(const FileList& files, size_t count) {
  // Every place by the hash of its platform and path, with its file and its rank among the
  // file's destinations (the order they are checked in).
  struct Place {
    uint64_t key;
    uint32_t file;
    uint32_t rank;
    auto operator<=>(const Place&) const = default;
  };
  const auto key = [](const manifest::Destination& d) {
    return std::hash<std::string_view>{}(d.path) * 3 + static_cast<uint64_t>(d.platform);
  };
  std::vector<Place> places;
  places.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    const auto dests = files.destinations(i);
    for (size_t r = 0; r < dests.size(); ++r)
      places.push_back({key(dests[r]), static_cast<uint32_t>(i), static_cast<uint32_t>(r)});
  }
  std::sort(places.begin(), places.end());
  for (size_t first = 0; first < places.size();) {
    size_t end = first + 1;
    while (end < places.size() && places[end].key == places[first].key) ++end;
    if (end - first > 1) {
      // The same hash: told apart by their texts. Each place's first file, in list order,
      // is the one the later files are checked against.
      std::map<std::pair<manifest::Platform, std::string>, uint32_t> first_at;
      for (size_t p = first; p < end; ++p) {
        const manifest::Destination d = files.destinations(places[p].file)[places[p].rank];
        auto [at, fresh] = first_at.try_emplace({d.platform, d.path.str()}, places[p].file);
        if (!fresh && at->second != places[p].file) overlaps_.push_back({places[p].file, places[p].rank, at->second});
      }
    }
    first = end;
  }
  common::release(places);
  std::sort(overlaps_.begin(), overlaps_.end());  // in the order the fold checks them
  next_ = 0;
}

common::Status Overlaps::check(const FileList& files, size_t i, const manifest::ContentHash& hash,
                               const std::function<const manifest::ContentHash&(uint32_t file)>& content_of) {
  for (; next_ < overlaps_.size() && overlaps_[next_].file == i; ++next_) {
    const uint32_t earlier = overlaps_[next_].earlier;
    if (content_of(earlier) == hash) continue;
    const manifest::Destination d = files.destinations(i)[overlaps_[next_].rank];
    return common::failf("{} and {} have different contents but are both installed at {} ({})",
                         inputs::lossy_text(files.path(earlier)), inputs::lossy_text(files.path(i)), d.path,
                         manifest::platform_name(d.platform));
  }
  return {};
}

void Overlaps::let_go() { common::release(overlaps_); }

}  // namespace trovel::store
