/*
 * Starts child processes with posix_spawn and gathers their output. spawn turns a Spec into file
 * actions, attributes and argument arrays, and its Child carries the process id and the read ends
 * of captured streams. collect empties those pipes and then waits, in that order, because a child
 * blocked on a full pipe would never exit. run does both steps.
 */
#include "common/process.hpp"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <tuple>

namespace common::process {

namespace fs = std::filesystem;

std::string Exit::describe() const {
  if (signal != 0) {
    // sigabbrev_np gives null for a number it does not know; 9 reads "signal: 9 (SIGKILL)".
    const char* abbrev = sigabbrev_np(signal);
    return abbrev ? fmt::format("signal: {} (SIG{})", signal, abbrev) : fmt::format("signal: {}", signal);
  }
  return fmt::format("exit status: {}", code);
}

namespace {

// Destroys the actions on every way out of spawn, early error returns included.
struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct Attributes {
  posix_spawnattr_t attr;
  Attributes() { posix_spawnattr_init(&attr); }
  ~Attributes() { posix_spawnattr_destroy(&attr); }
};

struct Pipe {
  Fd read, write;
};

Result<Pipe> make_pipe() {
  int p[2];
  // O_CLOEXEC keeps both ends out of children that other threads start; the copy made by dup2 in
  // the child does not carry the flag.
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(last_os_error());
  return Pipe{Fd(p[0]), Fd(p[1])};
}

// Wires one standard stream; a captured stream's pipe read end is kept in `keep`.
Status wire(FileActions& fa, Stream how, int target, Fd& keep, Fd& child_end) {
  switch (how) {
    case Stream::Inherit: return {};
    case Stream::Null: posix_spawn_file_actions_addopen(&fa.fa, target, "/dev/null", O_WRONLY, 0); return {};
    case Stream::Capture: {
      TRY(Pipe p, make_pipe());
      posix_spawn_file_actions_adddup2(&fa.fa, p.write.get(), target);
      keep = std::move(p.read);
      // The write end must stay open until posix_spawn has run, since the recorded action names it
      // by number.
      child_end = std::move(p.write);
      return {};
    }
  }
  return {};
}

}  // namespace

Result<Exit> Child::wait() {
  int status = 0;
  // This also reaps the process, so its id may be reused afterwards and wait must not be called
  // twice.
  pid_t r = retry_eintr([&] { return ::waitpid(pid_, &status, 0); });
  if (r < 0) return fail(last_os_error().context(fmt::format("waiting for process {}", pid_)));
  Exit e;
  if (WIFEXITED(status)) e.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
  return e;
}

Result<Child> spawn(const Spec& spec) {
  auto spawn_error = [&](int err) {
    return fail(last_os_error(err).context(fmt::format("spawn {}", spec.program.string())));
  };
  FileActions fa;
  // in_fd takes precedence over `in`. Input cannot be captured: any setting but Inherit reads from
  // /dev/null.
  if (spec.in_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa.fa, spec.in_fd, 0);
  } else if (spec.in != Stream::Inherit) {
    posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
  }
  // The two child ends close when this function returns. A write end left open here would keep the
  // pipe from ever reaching its end.
  Fd out_read, out_child, err_read, err_child;
  for (auto [how, target, keep, child_end] :
       {std::tuple{spec.out, 1, &out_read, &out_child}, std::tuple{spec.err, 2, &err_read, &err_child}}) {
    if (auto r = wire(fa, how, target, *keep, *child_end); !r)
      return fail(std::move(r.error()).context(fmt::format("spawn {}", spec.program.string())));
  }
  // Actions run in the order added, so this must follow the dup2 actions, whose source descriptors
  // it closes.
  posix_spawn_file_actions_addclosefrom_np(&fa.fa, 3);
  // The change of folder happens before the program is started, so a relative program path is
  // resolved from cwd.
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&fa.fa, spec.cwd->c_str());

  // The child starts with default signal dispositions and an empty mask, whatever this
  // process changed for itself.
  Attributes attr;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr.attr, &none);
  posix_spawnattr_setsigdefault(&attr.attr, &all);
  posix_spawnattr_setflags(&attr.attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                          (spec.detached ? POSIX_SPAWN_SETSID : 0)));

  std::string program = spec.program.string();
  std::vector<char*> argv;
  argv.push_back(program.data());
  // posix_spawn wants mutable pointers, hence the copies. They must be complete before pointers
  // are taken and stay unchanged until the call returns.
  std::vector<std::string> args = spec.args;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = spec.env;
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // The program is not searched for in PATH, and the child's environment is exactly spec.env. The
  // error comes back as the return value, not in errno.
  int rc = ::posix_spawn(&pid, program.c_str(), &fa.fa, &attr.attr, argv.data(), envp.data());
  if (rc != 0) return spawn_error(rc);
  return Child(pid, std::move(out_read), std::move(err_read));
}

Result<Captured> run(const Spec& spec) {
  TRY(Child child, spawn(spec));
  return collect(child, spec.capture_cap);
}

Result<Captured> collect(Child& child, size_t capture_cap) {
  Captured c;
  struct Sink {
    Fd* fd;
    std::string* into;
  };
  Sink sinks[2] = {{&child.out(), &c.out}, {&child.err(), &c.err}};
  char buf[1 << 15];
  for (;;) {
    pollfd fds[2];
    nfds_t n = 0;
    // Finished streams are left out of fds, so its slots need not match sinks; order leads each
    // slot back to its sink.
    Sink* order[2];
    for (auto& s : sinks) {
      if (!s.fd->valid()) continue;
      fds[n] = {s.fd->get(), POLLIN, 0};
      order[n++] = &s;
    }
    if (n == 0) break;
    if (retry_eintr([&] { return ::poll(fds, n, -1); }) < 0) break;
    for (nfds_t i = 0; i < n; ++i) {
      // POLLHUP must count: a writer that closes without leaving data may raise it alone, and the
      // read of 0 that follows retires the stream.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = retry_eintr([&] { return ::read(fds[i].fd, buf, sizeof buf); });
      if (got <= 0) {
        order[i]->fd->reset();
        continue;
      }
      // Output beyond the cap is read and dropped so that the child can go on writing. With a cap
      // of 100 and 90 bytes held, a read of 30 adds 10.
      size_t room = capture_cap - std::min(capture_cap, order[i]->into->size());
      order[i]->into->append(buf, std::min(room, static_cast<size_t>(got)));
    }
  }
  TRY(c.exit, child.wait());
  return c;
}

}  // namespace common::process
