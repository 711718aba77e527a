#include "logging/writer.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

namespace logging {

namespace fs = std::filesystem;

common::Result<FileWriter*> FileWriter::start(fs::path dir, std::string prefix, const Date& today) {
  auto* w = new FileWriter(std::move(dir), std::move(prefix));
  if (auto st = w->open_for(today); !st) {
    delete w;
    return std::unexpected(std::move(st.error()));
  }
  w->queue_.bytes.reserve(1 << 16);
  try {
    std::thread([w] { w->run(); }).detach();
  } catch (const std::system_error& e) {
    delete w;
    return common::fail(fmt::format("starting the log writer thread: {}", e.what()));
  }
  return w;
}

common::Status FileWriter::open_for(const Date& date) {
  fs::path path = dir_ / fmt::format("{}.{}", prefix_, std::string_view(date.data(), date.size()));
  constexpr int kFlags = O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK;
  auto fd = common::Fd::open(path, kFlags, 0644);
  if (std::error_code ec; !fd && !fs::is_directory(dir_, ec)) {
    // The folder went away (removed by hand): make it again.
    fs::create_directories(dir_, ec);
    fd = common::Fd::open(path, kFlags, 0644);
  }
  if (!fd) return common::fail(std::move(fd.error()).context(fmt::format("opening {}", path.string())));
  // O_NONBLOCK: a FIFO in the file's place fails the open (no reader) or this check, never
  // hangs the start; appends to a regular file do not care about the flag.
  if (auto regular = common::expect_regular(*fd); !regular)
    return common::fail(std::move(regular.error()).context(fmt::format("opening {}", path.string())));
  fd_ = std::move(*fd);
  open_date_ = date;
  return {};
}

void FileWriter::ensure_file(const Date& date) {
  if (fd_ && date == open_date_) {
    // A file deleted under us (log wipe) is not written into: start it anew.
    auto st = fd_.stat();
    if (st && st->st_nlink > 0) return;
  }
  // When the new file cannot be opened, the lines go to the file still open (if any).
  (void)open_for(date);
}

bool FileWriter::push(std::string_view line, const Date& date) {
  bool wake;
  {
    std::lock_guard lock(m_);
    if (queue_.lines >= kQueueLines) {
      ++dropped_;
      return false;
    }
    queue_.bytes.append(line);
    if (queue_.segments.empty() || queue_.segments.back().date != date) queue_.segments.push_back(Segment{date, 0});
    queue_.segments.back().end = queue_.bytes.size();
    ++queue_.lines;
    ++queued_total_;
    wake = writer_waiting_;
  }
  if (wake) has_items_.notify_one();
  return true;
}

bool FileWriter::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_);
  uint64_t target = queued_total_;
  return written_cv_.wait_for(lock, timeout, [&] { return written_total_ >= target; });
}

uint64_t FileWriter::dropped() const {
  std::lock_guard lock(m_);
  return dropped_;
}

void FileWriter::write_batch(const Batch& batch) {
  size_t begin = 0;
  for (const auto& seg : batch.segments) {
    ensure_file(seg.date);
    const char* p = batch.bytes.data() + begin;
    size_t left = seg.end - begin;
    begin = seg.end;
    if (!fd_) continue;
    // A failure (disk full or similar) loses these lines.
    (void)fd_.write_all(std::string_view(p, left));
  }
}

void FileWriter::run() {
  Batch batch;
  batch.bytes.reserve(1 << 16);
  for (;;) {
    {
      std::unique_lock lock(m_);
      writer_waiting_ = true;
      has_items_.wait(lock, [&] { return queue_.lines > 0; });
      writer_waiting_ = false;
      std::swap(batch, queue_);
    }
    write_batch(batch);
    size_t n = batch.lines;
    batch.bytes.clear();
    batch.segments.clear();
    batch.lines = 0;
    {
      std::lock_guard lock(m_);
      written_total_ += n;
    }
    written_cv_.notify_all();
  }
}

}  // namespace logging
