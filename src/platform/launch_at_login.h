// Launch at login: the per-user LaunchAgent property list on macOS and the value under the
// current user's Run registry key on Windows, read and written here and reported as one
// status record. Other systems are reported as unsupported. The registry sits behind a
// small interface (real on Windows, a fake in tests), and the places the agent is written
// to can be pointed elsewhere, so both branches run in tests on any system.
#pragma once
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json_util.h"
#include "platform/os.h"

namespace kelo::platform {

inline constexpr const char* STARTUP_AGENT_LABEL = "com.tarnwell.kelo2";
inline constexpr const char* STARTUP_RUN_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* STARTUP_RUN_VALUE_NAME = "Kelo";

inline constexpr const char* STARTUP_UNSUPPORTED_MESSAGE = "当前系统暂不支持自动配置开机启动";
inline constexpr const char* STARTUP_UNREADABLE_MESSAGE = "开机启动配置存在，但读取内容失败";

// What the entry starts and where it lives; taken from the running process unless a test
// installs another (ScopedStartupContext).
struct StartupContext {
  std::filesystem::path home;        // the user's home folder
  std::filesystem::path data_dir;    // log files of the started program go here
  std::filesystem::path app_dir;     // the program's installation directory
  std::string executable;            // absolute path of the running executable, links resolved
  bool packaged = false;
};
StartupContext startup_context();
class ScopedStartupContext {
 public:
  explicit ScopedStartupContext(StartupContext context);
  ~ScopedStartupContext();
  ScopedStartupContext(const ScopedStartupContext&) = delete;
  ScopedStartupContext& operator=(const ScopedStartupContext&) = delete;

 private:
  std::optional<StartupContext> previous_;
};

// The current user's Run key. query() reports a missing key or value as `missing`.
struct RunValueQuery {
  enum Status { found, missing, failed } status = missing;
  std::string value;  // when found
  std::string error;  // when failed
};
class RunRegistry {
 public:
  virtual ~RunRegistry() = default;
  virtual RunValueQuery query(const std::string& name) = 0;
  // Creates the key when needed and writes a REG_SZ value; throws OSError on failure.
  virtual void set(const std::string& name, const std::string& value) = 0;
  // Deletes the value; a missing key or value is no error. Throws OSError otherwise.
  virtual void remove(const std::string& name) = 0;
};
std::shared_ptr<RunRegistry> run_registry();

// Test double: values in memory; a test can make reads or writes fail.
class FakeRunRegistry : public RunRegistry {
 public:
  void fail_reads(const std::string& error);
  void fail_writes(const std::string& error);
  std::map<std::string, std::string> values() const;
  RunValueQuery query(const std::string& name) override;
  void set(const std::string& name, const std::string& value) override;
  void remove(const std::string& name) override;

 private:
  mutable std::mutex mutex_;  // guards the members below; requests run on many threads
  std::map<std::string, std::string> values_;
  std::string read_error_;
  std::string write_error_;
};

class ScopedRunRegistry {
 public:
  explicit ScopedRunRegistry(std::shared_ptr<RunRegistry> registry);
  ~ScopedRunRegistry();
  ScopedRunRegistry(const ScopedRunRegistry&) = delete;
  ScopedRunRegistry& operator=(const ScopedRunRegistry&) = delete;

 private:
  std::shared_ptr<RunRegistry> previous_;
};

// "darwin", "win32" or "linux", as the status record names the system.
std::string startup_platform_name(Os os);

bool startup_supported();
// The property-list path: home, "Library", "LaunchAgents", label + ".plist".
std::filesystem::path startup_agent_path();

// The command the entry starts: the executable alone when packaged (it then runs the
// desktop application on its own defaults); else the executable, "app", "--host", the host
// ("0.0.0.0" when empty), "--port", the port.
std::vector<std::string> startup_program_arguments(const std::string& host, int port);
// The arguments as one Windows command line, quoted as the Microsoft C runtime parses it.
std::string startup_command_line(const std::vector<std::string>& arguments);

// The LaunchAgent document for `arguments`, and the ProgramArguments read back from one
// (none when the text is not a property list whose top level is a dictionary).
std::string startup_agent_plist(const std::vector<std::string>& arguments);
std::optional<std::vector<std::string>> plist_program_arguments(const std::string& text);

// The status record: supported, enabled, platform, and per system label, path,
// command_line, program_arguments and message. Reading never throws.
Json read_startup_status(const std::string& host, int port);
Json read_windows_startup_status(const std::string& host, int port);
// Switches launch at login and answers the status with its message. Throws ValueError
// with the unsupported message on other systems, and the failure of a write as it came.
Json set_startup_enabled(bool enabled, const std::string& host, int port);

}  // namespace kelo::platform
