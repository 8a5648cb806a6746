// The one way to start outside programs (sips, qlmanage, caffeinate, /sbin/mount, open,
// xdg-open, our own AI render worker): an argument vector, never a shell, a time-out after
// which the child is killed, output captured or discarded.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace kelo::platform {

struct ProcessResult {
  bool started = false;    // false when the program could not be executed at all
  bool timed_out = false;  // killed at the time-out
  int exit_code = -1;      // exit status, or -1 when killed by a signal / not started
  int signal = 0;          // terminating signal, 0 when it exited
  std::string out;         // standard output (when captured)
  std::string err;         // standard error (when captured)
  std::string error;       // why it did not start, e.g. "[Errno 2] No such file or directory"
};

struct ProcessOptions {
  double timeout_sec = 0;           // 0 or less: wait without limit
  bool capture_output = true;       // false: stdout and stderr go to /dev/null
  size_t max_output_bytes = 16 << 20;  // captured bytes kept per stream
};

// Runs argv[0] (looked up on PATH when it has no slash) and waits for it.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A started child that runs on while the caller goes on (e.g. `caffeinate` for the length
// of an index run). Killing or destroying the handle ends the child.
class BackgroundProcess {
 public:
  static std::optional<BackgroundProcess> start(const std::vector<std::string>& argv);
  BackgroundProcess(BackgroundProcess&& other) noexcept;
  BackgroundProcess& operator=(BackgroundProcess&& other) noexcept;
  ~BackgroundProcess();
  void kill();
  int pid() const { return pid_; }

 private:
  explicit BackgroundProcess(int pid) : pid_(pid) {}
  int pid_ = -1;
};

// Starts argv[0] without waiting for it (opening a file, a folder or an address with the
// system's program); its output is discarded and it is reaped in the background. Returns
// "" when it started, else why it did not.
std::string launch_detached(const std::vector<std::string>& argv);

// Opens `target` (an address, a file or a folder) with the system's default program:
// `open` on macOS, `explorer.exe` on Windows, `xdg-open` elsewhere. "" when started.
std::string open_with_system(const std::string& target);

// Full path of `name` on PATH, or "" when absent.
std::string find_on_path(const std::string& name);
// `name` on PATH, else `fixed_path` when that exists, else "".
std::string find_program(const std::string& name, const std::string& fixed_path);

// Path of the running executable (/proc/self/exe on Linux).
std::string current_executable();

}  // namespace kelo::platform
