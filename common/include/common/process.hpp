// The one way this code base starts a child process: posix_spawn with an argument vector
// (never a shell), every inherited descriptor above 2 closed, and an environment the caller
// built (the launcher passes a filtered copy of its environment snapshot).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/fd.hpp"

namespace common::process {

enum class Stream { Null, Inherit, Capture };

struct Spec {
  std::filesystem::path program;  // run as given: an absolute path, no PATH search
  std::vector<std::string> args;  // argv[1..]; argv[0] is the program
  std::vector<std::string> env;   // the child's whole environment, "NAME=value" entries
  std::optional<std::filesystem::path> cwd;
  Stream in = Stream::Null;  // Null or Inherit
  // When set, the child reads this open descriptor as its standard input (`in` is then not
  // looked at): it reads the very file the caller opened, whatever has since taken its name.
  int in_fd = -1;
  Stream out = Stream::Null;
  Stream err = Stream::Null;
  size_t capture_cap = size_t{16} << 20;  // captured bytes kept per stream; the rest is read and dropped
  // The child leads a session of its own: what ends the launcher's terminal session or
  // process group (a hang-up, a Ctrl-C) does not reach it, so it can outlive the launcher.
  bool detached = false;
};

struct Exit {
  int code = -1;   // exit status when the child exited
  int signal = 0;  // terminating signal, 0 when it exited
  bool success() const { return signal == 0 && code == 0; }
  // As the system describes it: "exit status: 2", or "signal: 9 (SIGKILL)".
  std::string describe() const;
};

struct Captured {
  Exit exit;
  std::string out;
  std::string err;
};

// A started child. Dropping it without wait() leaves the process running (it is reaped by
// whoever waits for it later); callers that start long-lived children wait on their own task.
class Child {
 public:
  explicit Child(pid_t pid, Fd out = {}, Fd err = {}) : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}
  pid_t pid() const { return pid_; }
  Fd& out() { return out_; }
  Fd& err() { return err_; }
  // Waits for the child to end (EINTR retried).
  Result<Exit> wait();

 private:
  pid_t pid_;
  Fd out_;
  Fd err_;
};

// Starts the program. Errors: "spawn {program}" with the system's text.
Result<Child> spawn(const Spec& spec);
// Reads the child's captured streams until both close (at most `capture_cap` bytes kept of
// each), then waits for it. Errors: "waiting for process {pid}" with the system's text.
Result<Captured> collect(Child& child, size_t capture_cap);
// spawn, then collect.
Result<Captured> run(const Spec& spec);

}  // namespace common::process
