// The few Windows system calls the path and cache logic needs, behind one interface: the
// real calls on Windows, "not mapped" / "unknown" elsewhere, and a fake so the Windows
// branches of the logic run in tests on any system.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kelo::platform {

// Return values of GetDriveTypeW.
enum DriveType : unsigned {
  DRIVE_TYPE_UNKNOWN = 0,
  DRIVE_TYPE_NO_ROOT_DIR = 1,
  DRIVE_TYPE_REMOVABLE = 2,
  DRIVE_TYPE_FIXED = 3,
  DRIVE_TYPE_REMOTE = 4,
  DRIVE_TYPE_CDROM = 5,
  DRIVE_TYPE_RAMDISK = 6,
};

// WNetGetConnectionW's success status; anything else means "no connection".
constexpr unsigned long WNET_NO_ERROR = 0;
constexpr unsigned long WNET_ERROR_NOT_CONNECTED = 2250;

class WindowsApi {
 public:
  virtual ~WindowsApi() = default;
  // WNetGetConnectionW(local_name, buffer of 1024 wide characters): the status, and on
  // success the remote name (UTF-8) in `remote_name`.
  virtual unsigned long wnet_get_connection(const std::string& local_name, std::string& remote_name) = 0;
  // GetDriveTypeW(root_path), root_path such as "Z:\".
  virtual unsigned get_drive_type(const std::string& root_path) = 0;
  // SetThreadExecutionState(flags) on the calling thread; the previous state, 0 on failure.
  virtual unsigned set_thread_execution_state(unsigned flags) = 0;
};

// The process's implementation: the real one unless a test installed a fake.
std::shared_ptr<WindowsApi> windows_api();

// Test double: mapped drives and drive types given by the test; counts every call so tests
// can tell whether an answer came from a cache.
class FakeWindowsApi : public WindowsApi {
 public:
  // Drive key ("Z:") -> UNC root it is mapped to.
  void map_drive(const std::string& drive, const std::string& unc_root);
  // Root ("Z:\") -> drive type.
  void set_drive_type(const std::string& root_path, unsigned type);
  int wnet_calls() const;
  int drive_type_calls() const;
  // Every flags value passed to set_thread_execution_state, in order.
  std::vector<unsigned> execution_states() const;

  unsigned long wnet_get_connection(const std::string& local_name, std::string& remote_name) override;
  unsigned get_drive_type(const std::string& root_path) override;
  unsigned set_thread_execution_state(unsigned flags) override;

 private:
  mutable std::mutex mutex_;  // guards every member below; tests call from many threads
  std::map<std::string, std::string> mapped_;
  std::map<std::string, unsigned> types_;
  int wnet_calls_ = 0;
  int drive_type_calls_ = 0;
  std::vector<unsigned> execution_states_;
};

// Installs `api` for its lifetime and restores the previous implementation after.
class ScopedWindowsApi {
 public:
  explicit ScopedWindowsApi(std::shared_ptr<WindowsApi> api);
  ~ScopedWindowsApi();
  ScopedWindowsApi(const ScopedWindowsApi&) = delete;
  ScopedWindowsApi& operator=(const ScopedWindowsApi&) = delete;

 private:
  std::shared_ptr<WindowsApi> previous_;
};

}  // namespace kelo::platform
