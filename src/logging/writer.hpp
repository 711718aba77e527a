// The daily log file writer: one background thread appends the lines it is handed to
// "<prefix>.YYYY-MM-DD" in its folder, fed through a bounded queue that drops lines when full.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/fd.hpp"

namespace logging {

// "YYYY-MM-DD" (UTC) of the day a line belongs to.
using Date = std::array<char, 10>;

class FileWriter {
 public:
  static constexpr size_t kQueueLines = 128'000;

  // Opens (creates) the file of `today` in `dir` and starts the writer thread. The writer is
  // never destroyed: its thread runs until the process ends.
  static common::Result<FileWriter*> start(std::filesystem::path dir, std::string prefix, const Date& today);

  // Queues one line (its line feed included) of day `date`; answers false and drops the line
  // when the queue is full. Never waits for the disk.
  bool push(std::string_view line, const Date& date);

  // Waits until the lines queued before the call are written; false on time-out.
  bool flush(std::chrono::milliseconds timeout);

  uint64_t dropped() const;

 private:
  // Queued lines are kept as one byte buffer; a segment marks where a day's lines end.
  struct Segment {
    Date date;
    size_t end;
  };
  struct Batch {
    std::string bytes;
    std::vector<Segment> segments;
    size_t lines = 0;
  };

  FileWriter(std::filesystem::path dir, std::string prefix) : dir_(std::move(dir)), prefix_(std::move(prefix)) {}
  common::Status open_for(const Date& date);
  void ensure_file(const Date& date);
  void write_batch(const Batch& batch);
  void run();

  const std::filesystem::path dir_;
  const std::string prefix_;

  // Shared with the producers.
  mutable std::mutex m_;
  std::condition_variable has_items_;
  std::condition_variable written_cv_;
  Batch queue_;
  bool writer_waiting_ = false;
  uint64_t queued_total_ = 0;
  uint64_t written_total_ = 0;
  uint64_t dropped_ = 0;

  // Writer thread only (and start()).
  common::Fd fd_;
  Date open_date_{};
};

}  // namespace logging
