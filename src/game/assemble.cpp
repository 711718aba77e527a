#include "game/assemble.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "common/fd.hpp"
#include "common/heap.hpp"
#include "common/workers.hpp"
#include "game/archive.hpp"
#include "game/assemble_build.hpp"
#include "game/assemble_plan.hpp"
#include "game/paths.hpp"

namespace game::assemble {

namespace {

using common::Error;
using common::Status;
using manifest::Blob;
using manifest::Bundle;
using manifest::Destination;

constexpr size_t kMaxListed = 20;
// The fewest bytes worth a unit of work of their own.
constexpr uint64_t kMinUnitBytes = uint64_t{8} << 20;

// Every destination of the platform, in the order a one-by-one run tries them.
struct Work {
  std::vector<const Blob*> blob_of;
  std::vector<const Destination*> dests;
  std::vector<assemble_plan::Target> targets;
};

Work work_of(const manifest::Manifest& m, manifest::Platform platform) {
  Work w;
  for (const auto& blob : m.blobs) {
    for (const auto& dest : blob.destinations) {
      if (dest.platform != platform || paths::is_launcher_config(dest.path)) continue;
      w.blob_of.push_back(&blob);
      w.dests.push_back(&dest);
      w.targets.push_back(
          {dest.path, static_cast<bool>(paths::check_destination(dest.path)), archive::is_archive(dest.path)});
    }
  }
  return w;
}

BundleIndex index_bundles(const manifest::Manifest& m) {
  BundleIndex bundles;
  for (const auto& b : m.bundles) bundles.try_emplace(b.hash, &b);
  return bundles;
}

// Objects named by the chunk lists of two different blobs, or both a chunk and a bundle: the
// ones a purge made for one blob could take from another.
SharedObjects shared_objects(const Work& w) {
  SharedObjects shared;
  std::unordered_map<ContentHash, const Blob*> first_user;
  const Blob* last = nullptr;
  for (const Blob* blob : w.blob_of) {
    if (blob == last) continue;  // the next destination of the same blob
    last = blob;
    if (blob->chunks) {
      for (const auto& chunk : *blob->chunks) {
        auto [it, fresh] = first_user.try_emplace(chunk, blob);
        if (!fresh && it->second != blob) shared.insert(chunk);
      }
    } else if (blob->bundle) {
      shared.insert(*blob->bundle);
    }
  }
  for (auto it = shared.begin(); it != shared.end();)  // bundles matter only as chunks
    it = first_user.contains(*it) ? std::next(it) : shared.erase(it);
  return shared;
}

// fsync-bound work gains from more threads than processors.
size_t worker_count(size_t work) {
  size_t cpus = common::usable_cpus();
  return std::min(work, std::clamp<size_t>(2 * cpus, 8, 16));
}

// The file systems that hold files this assembly wrote, each with a path on it.
using FileSystems = std::map<dev_t, fs::path>;

// One parallel step: its groups are built at the same time with the retry-later policy, each
// bundle opened and hashed once for all its destinations. The files are written without a flush
// of their own; when all are written, their file systems are flushed once, then they are
// renamed into place (a crash before leaves only temporaries, which the next run sweeps; after,
// every renamed file holds its bytes on the disk). Answers the destinations put back, in
// manifest order, for the one-by-one run: those that could not be built here, or whose flush or
// rename failed (built again one by one, they meet their failure again and report it).
class ConcurrentStep {
 public:
  ConcurrentStep(const fs::path& root, const Work& w, const BundleIndex& bundles, const Builder& builder,
                 const SharedObjects& shared)
      : root_(root), work_(w), bundles_(bundles), folders_(root, /*create=*/true), builder_(builder), shared_(shared),
        source_(w.dests.size(), nullptr), redo_(w.dests.size(), 0) {}

  std::vector<size_t> run(const assemble_plan::Step& step, FileSystems& written) {
    share_bundles(step);
    const size_t workers = worker_count(step.groups.size());
    const std::vector<std::span<const size_t>> units = units_by_folder(step, workers);
    // At most one file staged per group, in the group's own slot: no worker waits on another to
    // record what it staged.
    staged_.assign(step.groups.size(), {});
    common::for_each_index(units.size(), workers, [&](size_t u) {
      for (size_t g : units[u]) run_group(step.groups[g], staged_[g]);
    });
    std::erase_if(staged_, [](const auto& slot) { return slot.second.empty(); });
    publish(written);
    std::vector<size_t> later;
    for (const auto& group : step.groups)
      for (size_t i : group)
        if (redo_[i]) later.push_back(i);
    std::sort(later.begin(), later.end());
    return later;
  }

 private:
  // The step's groups as units of work, each within one folder: a worker creating and renaming
  // files in a folder of its own does not wait on the folder's lock for the others. A folder of
  // many files is cut into several units so that the workers stay busy. (Folders are told
  // apart by their text as written: two spellings of one folder only share a lock.)
  std::vector<std::span<const size_t>> units_by_folder(const assemble_plan::Step& step, size_t workers) {
    std::vector<std::string_view> folder(step.groups.size());
    for (size_t g = 0; g < step.groups.size(); ++g) {
      std::string_view path = work_.dests[step.groups[g].front()]->path;
      size_t slash = path.rfind('/');
      folder[g] = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    }
    order_.resize(step.groups.size());
    std::iota(order_.begin(), order_.end(), size_t{0});
    std::stable_sort(order_.begin(), order_.end(), [&](size_t a, size_t b) { return folder[a] < folder[b]; });

    // A unit is closed at a share of the files and at a share of the bytes: a folder of a few
    // large files is spread over the workers too.
    const size_t cap = std::max<size_t>(8, (step.groups.size() + 4 * workers - 1) / (4 * workers));
    uint64_t total = 0;
    for (const auto& group : step.groups) total += work_.blob_of[group.front()]->size;
    const uint64_t budget = std::max<uint64_t>(kMinUnitBytes, total / (4 * workers));
    std::vector<std::span<const size_t>> units;
    for (size_t begin = 0; begin < order_.size();) {
      uint64_t bytes = work_.blob_of[step.groups[order_[begin]].front()]->size;
      size_t end = begin + 1;
      while (end < order_.size() && end - begin < cap && bytes < budget && folder[order_[end]] == folder[order_[begin]])
        bytes += work_.blob_of[step.groups[order_[end++]].front()]->size;
      units.emplace_back(order_.data() + begin, end - begin);
      begin = end;
    }
    return units;
  }

  // One flush of every file system the staged files are on, then the renames.
  void publish(FileSystems& written) {
    FileSystems used;
    for (const auto& [i, s] : staged_)
      if (!used.contains(s.device)) used.try_emplace(s.device, file_of(i).parent_path());
    bool flushed = true;
    for (const auto& [device, path] : used) flushed = common::sync_filesystem(path) && flushed;
    // The renames on the workers too, each taking a folder's files: renames in one folder wait
    // on that folder's lock, so two workers in one folder would mostly wait on each other. Only
    // a very large folder is shared out.
    std::sort(staged_.begin(), staged_.end(),
              [&](const auto& a, const auto& b) { return work_.dests[a.first]->path < work_.dests[b.first]->path; });
    const std::vector<size_t> runs = runs_by_folder();
    common::for_each_index(runs.size() - 1, worker_count(runs.size() - 1), [&](size_t r) {
      // The folder is opened again from the root, so that one swapped for a link since its
      // files were written is refused here (its files are then built again one by one).
      const std::string_view first = work_.dests[staged_[runs[r]].first]->path;
      auto folder = folders_.reopen(first.substr(0, first.rfind('/') + 1), first);
      for (size_t k = runs[r]; k < runs[r + 1]; ++k) {
        auto& [i, s] = staged_[k];
        redo_[i] = 1;
        if (!folder || !folder->valid()) continue;
        const fs::path file = file_of(i);
        const std::string name = file.filename().string(), temp = s.temp_path(file).filename().string();
        const int dir = folder->get();
        if (flushed) {
          if (s.folder_in_way) (void)::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
          if (::renameat(dir, temp.c_str(), dir, name.c_str()) == 0) {
            redo_[i] = 0;
            continue;
          }
        }
        (void)::unlinkat(dir, temp.c_str(), 0);
      }
    });
    staged_.clear();
    written.merge(used);
  }

  // The staged files (sorted by path) cut into runs in one folder each, of at most kRun files:
  // where each run begins, then the end.
  std::vector<size_t> runs_by_folder() const {
    constexpr size_t kRun = 1024;
    auto folder = [&](size_t k) {
      std::string_view path = work_.dests[staged_[k].first]->path;
      return path.substr(0, path.rfind('/') + 1);
    };
    std::vector<size_t> begins;
    for (size_t k = 0; k < staged_.size(); ++k)
      if (begins.empty() || k - begins.back() >= kRun || folder(k) != folder(k - 1)) begins.push_back(k);
    begins.push_back(staged_.size());
    return begins;
  }

  // The bundles this step cuts members from, each with its number of destinations.
  void share_bundles(const assemble_plan::Step& step) {
    std::unordered_map<const Bundle*, BundleSource*> source_of;
    for (const auto& group : step.groups) {
      for (size_t i : group) {
        const Blob& blob = *work_.blob_of[i];
        if (blob.chunks || !blob.bundle) continue;
        auto it = bundles_.find(*blob.bundle);
        if (it == bundles_.end()) continue;
        auto [at, fresh] = source_of.try_emplace(it->second, nullptr);
        if (fresh) at->second = &sources_.emplace_back(*it->second);
        at->second->add_user();
        source_[i] = at->second;
      }
    }
  }

  // A group's entries in order; the first one put back puts back all those after it, so they
  // keep their order behind it.
  void run_group(const std::vector<size_t>& group, std::pair<size_t, Staged>& slot) {
    bool put_back = false;
    for (size_t i : group) {
      if (!put_back) {
        try {
          // Only the last destination of a file is staged: the ones before it are in place when
          // the next one looks at the file.
          Staged staged;
          const bool last = i == group.back();
          put_back = !builder_.build_beside(*work_.blob_of[i], *work_.dests[i],
                                            {folders_, shared_, source_[i], i == group.front(),
                                             last ? &staged : nullptr});
          if (!put_back && !staged.empty()) slot = {i, staged};
        } catch (...) {  // e.g. out of memory: the one-by-one run reports it
          put_back = true;
        }
      }
      redo_[i] = put_back;
      if (source_[i]) source_[i]->release();
    }
  }

  // The file a destination of the step is built at (as the builder's folders resolve it).
  fs::path file_of(size_t i) const { return paths::destination_abs(root_, work_.dests[i]->path); }

  const fs::path& root_;
  const Work& work_;
  const BundleIndex& bundles_;
  paths::ParentFolders folders_;
  const Builder& builder_;
  const SharedObjects& shared_;
  std::vector<size_t> order_;
  std::vector<std::pair<size_t, Staged>> staged_;
  std::deque<BundleSource> sources_;
  std::vector<BundleSource*> source_;
  std::vector<char> redo_;
};

// The destinations that failed, by their index in the work list, with their errors.
using Failures = std::vector<std::pair<size_t, Error>>;

// "{n} file(s) could not be materialized: {path}: {chain}; ..." (the first 20, then a count),
// in manifest order.
Status failure_report(const Work& w, Failures& failures) {
  if (failures.empty()) return {};
  std::stable_sort(failures.begin(), failures.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string list;
  for (size_t i = 0; i < failures.size() && i < kMaxListed; ++i) {
    if (i) list += "; ";
    list += w.dests[failures[i].first]->path;
    list += ": ";
    list += failures[i].second.chain();
  }
  if (failures.size() > kMaxListed) list = fmt::format("{}; and {} more", list, failures.size() - kMaxListed);
  // No cause below the report, but the first system error code among the failures: a caller
  // can still tell that the disk is full.
  std::error_code code;
  for (const auto& [i, e] : failures)
    if (!code) code = e.code();
  return common::fail(Error::fmt("{} file(s) could not be materialized: {}", failures.size(), list).with_code(code));
}

}  // namespace

Status assemble_all(const fs::path& install_root, const manifest::Manifest& m, manifest::Platform platform) {
  const Work w = work_of(m, platform);
  const BundleIndex bundles = index_bundles(m);
  const SharedObjects shared = shared_objects(w);
  const Builder builder(install_root, bundles);

  Failures failures;
  auto build_in_order = [&](std::vector<size_t> order) {
    std::sort(order.begin(), order.end());
    for (size_t i : order)
      if (auto r = builder.build_in_order(*w.blob_of[i], *w.dests[i]); !r)
        failures.emplace_back(i, std::move(r.error()));
  };

  FileSystems written;
  written.try_emplace(0, install_root);  // the one-by-one files' renames
  const std::vector<assemble_plan::Step> steps = assemble_plan::schedule(w.targets);
  common::give_back_free_memory();  // the schedule's own keys, before the workers start
  for (const auto& step : steps) {
    if (!step.parallel || step.groups.size() < 2) {
      std::vector<size_t> order;
      for (const auto& group : step.groups) order.insert(order.end(), group.begin(), group.end());
      build_in_order(std::move(order));
    } else {
      build_in_order(ConcurrentStep(install_root, w, bundles, builder, shared).run(step, written));
    }
  }
  // Every rename on the disk before the caller records the release as installed.
  Status flushed;
  for (const auto& [device, path] : written) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) continue;  // a root never made holds nothing
    if (auto f = common::sync_filesystem(path); !f && flushed)
      flushed = common::fail(std::move(f.error()).context(fmt::format("flushing {}", path.string())));
  }
  TRY_STATUS(failure_report(w, failures));
  return flushed;
}

}  // namespace game::assemble
