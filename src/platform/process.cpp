/*
 * Starts child programs with posix_spawn, each in its own process group with standard input from
 * /dev/null. run_process waits for the child and can collect stdout and stderr through pipes up to
 * a byte cap; when a time limit passes it kills the whole group. BackgroundProcess owns a
 * long-running child and terminates it on destruction or move-assignment. launch_detached starts a
 * child and reaps it on a detached thread. Errors come back as "[Errno N] text" strings.
 */
#include "platform/process.h"
#include "platform/os.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace kelo::platform {

namespace {

// Requires a regular file the caller may execute, so a directory with the execute bit is rejected.
bool is_executable_file(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// The pointers borrow from argv's strings, so argv must outlive the returned vector; the trailing
// null ends the list for posix_spawn.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Spawns argv with the given file actions; returns pid or -errno.
int spawn(const std::vector<std::string>& argv, posix_spawn_file_actions_t* actions) {
  // Resolves a bare name through PATH, since posix_spawn does not search it; a name not found
  // returns -ENOENT without spawning.
  std::string program = argv[0];
  if (program.find('/') == std::string::npos) {
    std::string found = find_on_path(program);
    if (found.empty()) return -ENOENT;
    program = found;
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Own process group, so a time-out kill also reaches the child's children.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Process group 0 makes the child's pid its group id, so kill(-pid) reaches it and its
  // descendants.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // An empty mask and default handlers for every signal keep the parent's blocked or ignored
  // signals out of the child.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  auto args = c_argv(argv);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno, so it is negated here.
  return rc == 0 ? pid : -rc;
}

// Sets exit_code or signal depending on how the child ended; a stopped child sets neither.
void fill_status(ProcessResult& r, int status) {
  if (WIFEXITED(status)) {
    r.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
  }
}

}  // namespace

// A name containing "/" is checked as given. Otherwise each PATH entry is tried in order, and an
// empty entry means the current directory, so "a::b" searches "a", "." and "b". Without PATH,
// "/usr/bin:/bin" is searched. An empty result means not found.
std::string find_on_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return is_executable_file(name) ? name : "";
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t colon = p.find(':', start);
    if (colon == std::string::npos) colon = p.size();
    std::string dir = p.substr(start, colon - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    start = colon + 1;
  }
  return "";
}

// PATH takes precedence; fixed_path is used only when it is an executable file.
std::string find_program(const std::string& name, const std::string& fixed_path) {
  std::string found = find_on_path(name);
  if (!found.empty()) return found;
  if (!fixed_path.empty() && is_executable_file(fixed_path)) return fixed_path;
  return "";
}

// readlink does not null-terminate, so the returned length n builds the string. An empty string
// means the link could not be read.
std::string current_executable() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult r;
  if (argv.empty()) {
    r.error = "empty command";
    return r;
  }
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input always comes from /dev/null, so the child never waits on the parent's input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.capture_output) {
    // The pipes are close-on-exec so their ends don't leak into the child; dup2 onto descriptors 1
    // and 2 clears that flag for the copies the child uses.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
      r.error = std::string("[Errno ") + std::to_string(errno) + "] " + std::strerror(errno);
      posix_spawn_file_actions_destroy(&actions);
      for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
        if (fd >= 0) ::close(fd);
      return r;
    }
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  int pid = spawn(argv, &actions);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write ends right after spawning; otherwise the read ends would never see
  // end of file.
  if (options.capture_output) {
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
  }
  if (pid < 0) {
    r.error = std::string("[Errno ") + std::to_string(-pid) + "] " + std::strerror(-pid) + ": '" + argv[0] + "'";
    if (options.capture_output) {
      ::close(out_pipe[0]);
      ::close(err_pipe[0]);
    }
    return r;
  }
  r.started = true;

  using clock = std::chrono::steady_clock;
  // A time-out of zero or less means waiting without limit.
  const bool limited = options.timeout_sec > 0;
  const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                           std::chrono::duration<double>(limited ? options.timeout_sec : 0));
  int status = 0;
  bool reaped = false;
  if (options.capture_output) {
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open_count = 2;
    char buf[65536];
    // Loops until both pipes reach end of file or error. With a limit, the remaining time is
    // checked first and each poll waits at most one second.
    while (open_count > 0) {
      int wait_ms = -1;
      if (limited) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) {
          r.timed_out = true;
          break;
        }
        wait_ms = static_cast<int>(std::min<long long>(left, 1000));
      }
      int n = ::poll(fds, 2, wait_ms);
      if (n < 0 && errno != EINTR) break;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        if (got > 0) {
          // Output beyond max_output_bytes is still read but discarded, so the child does not
          // block on a full pipe.
          size_t room = options.max_output_bytes > sinks[i]->size() ? options.max_output_bytes - sinks[i]->size() : 0;
          sinks[i]->append(buf, std::min(room, static_cast<size_t>(got)));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          ::close(fds[i].fd);
          // End of file, or a read error other than EINTR or EAGAIN, retires the descriptor; poll
          // ignores negative descriptors.
          fds[i].fd = -1;
          --open_count;
        }
      }
    }
    for (auto& f : fds)
      if (f.fd >= 0) ::close(f.fd);
  }
  // Wait for the exit (the pipes may have closed early, or output was discarded).
  while (!reaped && !r.timed_out) {
    // With a limit this polls with WNOHANG every 10 ms until the deadline; without one it blocks
    // until the child exits.
    pid_t w = ::waitpid(pid, &status, limited ? WNOHANG : 0);
    if (w == pid) {
      reaped = true;
      break;
    }
    if (w < 0 && errno != EINTR) break;
    if (limited) {
      if (clock::now() >= deadline) {
        r.timed_out = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // On time-out the group and the child get SIGKILL, and the child is then reaped, so no zombie is
  // left behind.
  if (r.timed_out) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
  }
  // If waitpid failed for another reason, exit_code and signal keep their defaults.
  if (reaped) fill_status(r, status);
  return r;
}

namespace {

// A child with no input and its output discarded; its pid, or minus the spawn error.
int spawn_silent(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  int pid = spawn(argv, &actions);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace

// Returns no process for an empty argv or a spawn error; the error itself is not kept.
std::optional<BackgroundProcess> BackgroundProcess::start(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::nullopt;
  int pid = spawn_silent(argv);
  if (pid < 0) return std::nullopt;
  return BackgroundProcess(pid);
}

BackgroundProcess::BackgroundProcess(BackgroundProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
// Move-assignment first stops any child this object already owns, then takes over the other's pid.
BackgroundProcess& BackgroundProcess::operator=(BackgroundProcess&& other) noexcept {
  if (this != &other) {
    kill();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}
BackgroundProcess::~BackgroundProcess() { kill(); }

// Sends SIGTERM to the group and the child, then polls up to 100 times at 10 ms (about one second)
// for an exit before sending SIGKILL to the group and waiting. pid_ set to -1 marks no child, so a
// second call does nothing.
void BackgroundProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  ::kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// Returns an empty string on success; the detached thread only waits for the child so its exit
// status is collected.
std::string launch_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return "[Errno 2] No such file or directory";
  int pid = spawn_silent(argv);
  if (pid < 0) return std::string("[Errno ") + std::to_string(-pid) + "] " + std::strerror(-pid) + ": '" + argv[0] + "'";
  std::thread([pid] {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }).detach();
  return "";
}

// The opener is chosen by current_os(): open on macOS, explorer.exe on Windows, and xdg-open for
// every other value.
std::string open_with_system(const std::string& target) {
  switch (current_os()) {
    case Os::MacOS: return launch_detached({"open", target});
    case Os::Windows: return launch_detached({"explorer.exe", target});
    default: return launch_detached({"xdg-open", target});
  }
}

}  // namespace kelo::platform
