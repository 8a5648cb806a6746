/*
 * Routes the three Windows calls through one swappable implementation. On Windows,
 * SystemWindowsApi converts UTF-8 to UTF-16 and calls the system; elsewhere it answers "not
 * connected", "unknown" and 0. windows_api() returns whatever installed() holds, under
 * installed_mutex(). ScopedWindowsApi swaps a fake in and back out, and FakeWindowsApi answers
 * from maps the test fills, counting calls under its own mutex.
 */
#include "platform/windows_api.h"

#ifdef _WIN32
#include <windows.h>
#include <winnetwk.h>
#endif

namespace kelo::platform {

namespace windows_api_detail {

#ifdef _WIN32
// Works in two passes: the first call only measures the UTF-16 length, and the second fills a
// buffer of that size. An empty input returns early, because a zero length makes the conversion
// fail.
std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}
// With -1 the input is read up to its terminator and n counts that terminator, so the string gets
// n-1 characters. An n of 0 (failure) or 1 (empty input) yields "".
std::string narrow(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string s(static_cast<size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}
#endif

class SystemWindowsApi : public WindowsApi {
 public:
  unsigned long wnet_get_connection(const std::string& local_name, std::string& remote_name) override {
#ifdef _WIN32
    // size is counted in wide characters. remote_name is left unchanged unless the call succeeds.
    wchar_t buffer[1024] = {0};
    DWORD size = 1024;
    DWORD status = WNetGetConnectionW(widen(local_name).c_str(), buffer, &size);
    if (status == NO_ERROR) remote_name = narrow(buffer);
    return status;
#else
    (void)local_name;
    // Off Windows every drive reads as not mapped, and remote_name is cleared.
    remote_name.clear();
    return WNET_ERROR_NOT_CONNECTED;
#endif
  }

  unsigned get_drive_type(const std::string& root_path) override {
#ifdef _WIN32
    return GetDriveTypeW(widen(root_path).c_str());
#else
    (void)root_path;
    return DRIVE_TYPE_UNKNOWN;
#endif
  }

  unsigned set_thread_execution_state(unsigned flags) override {
#ifdef _WIN32
    return SetThreadExecutionState(static_cast<EXECUTION_STATE>(flags));
#else
    (void)flags;
    return 0;
#endif
  }
};

// Function-local statics are built on first call, so windows_api() works even when reached from
// another static's initializer. Every caller shares the one SystemWindowsApi.
std::shared_ptr<WindowsApi> system_api() {
  static const std::shared_ptr<WindowsApi> api = std::make_shared<SystemWindowsApi>();
  return api;
}

// The installed implementation; replaced only by tests through ScopedWindowsApi.
std::shared_ptr<WindowsApi>& installed() {
  static std::shared_ptr<WindowsApi> api = system_api();
  return api;
}
std::mutex& installed_mutex() {  // guards installed()
  static std::mutex m;
  return m;
}

}  // namespace windows_api_detail

std::shared_ptr<WindowsApi> windows_api() {
  std::lock_guard lock(windows_api_detail::installed_mutex());
  return windows_api_detail::installed();
}

ScopedWindowsApi::ScopedWindowsApi(std::shared_ptr<WindowsApi> api) {
  std::lock_guard lock(windows_api_detail::installed_mutex());
  previous_ = windows_api_detail::installed();
  // Nested scopes restore in reverse order, each destructor putting back what its own constructor
  // found.
  windows_api_detail::installed() = std::move(api);
}

ScopedWindowsApi::~ScopedWindowsApi() {
  std::lock_guard lock(windows_api_detail::installed_mutex());
  windows_api_detail::installed() = std::move(previous_);
}

void FakeWindowsApi::map_drive(const std::string& drive, const std::string& unc_root) {
  std::lock_guard lock(mutex_);
  mapped_[drive] = unc_root;
}

void FakeWindowsApi::set_drive_type(const std::string& root_path, unsigned type) {
  std::lock_guard lock(mutex_);
  types_[root_path] = type;
}

int FakeWindowsApi::wnet_calls() const {
  std::lock_guard lock(mutex_);
  return wnet_calls_;
}

int FakeWindowsApi::drive_type_calls() const {
  std::lock_guard lock(mutex_);
  return drive_type_calls_;
}

unsigned long FakeWindowsApi::wnet_get_connection(const std::string& local_name, std::string& remote_name) {
  std::lock_guard lock(mutex_);
  ++wnet_calls_;
  auto it = mapped_.find(local_name);
  // Keys match exactly as given, so "z:" does not find a drive mapped as "Z:". The counter rises
  // on misses as well as hits.
  if (it == mapped_.end()) return WNET_ERROR_NOT_CONNECTED;
  remote_name = it->second;
  return WNET_NO_ERROR;
}

unsigned FakeWindowsApi::get_drive_type(const std::string& root_path) {
  std::lock_guard lock(mutex_);
  ++drive_type_calls_;
  auto it = types_.find(root_path);
  // Roots the test never set report DRIVE_TYPE_NO_ROOT_DIR.
  return it == types_.end() ? DRIVE_TYPE_NO_ROOT_DIR : it->second;
}

std::vector<unsigned> FakeWindowsApi::execution_states() const {
  std::lock_guard lock(mutex_);
  return execution_states_;
}

unsigned FakeWindowsApi::set_thread_execution_state(unsigned flags) {
  std::lock_guard lock(mutex_);
  // Returns the flags passed on the previous call, or a fixed constant on the first call, then
  // records the new flags.
  unsigned previous = execution_states_.empty() ? 0x80000000u : execution_states_.back();
  execution_states_.push_back(flags);
  return previous;
}

}  // namespace kelo::platform
