/*
 * Keeps one process-wide tray facility behind a mutex, along with the test double that stands in
 * for the system one. tray_facility() hands out whatever is installed, and ScopedTrayFacility
 * swaps another in for its lifetime. FakeTrayFacility records the spec and notices under its
 * single mutex. Each FakeTrayIcon it makes writes running and stopped back into that facility, so
 * the facility must outlive its icons.
 */
#include "platform/tray.h"

#include <condition_variable>

#include "core/errors.h"

namespace kelo::platform {

namespace {

// The default when nothing is installed: every create_icon call throws a RuntimeError, so callers
// must be ready for creation to fail.
class UnavailableTrayFacility : public TrayFacility {
 public:
  std::unique_ptr<TrayIcon> create_icon(const TrayIconSpec&) override {
    throw RuntimeError("此版本没有托盘图标支持");
  }
};

std::mutex tray_facility_mutex;  // guards installed_tray_facility
std::shared_ptr<TrayFacility> installed_tray_facility;

}  // namespace

std::shared_ptr<TrayFacility> tray_facility() {
  std::lock_guard<std::mutex> lock(tray_facility_mutex);
  // Built on the first call, under the lock, so every caller shares one default until something
  // replaces it.
  if (!installed_tray_facility) installed_tray_facility = std::make_shared<UnavailableTrayFacility>();
  return installed_tray_facility;
}

class FakeTrayIcon : public TrayIcon {
 public:
  explicit FakeTrayIcon(FakeTrayFacility* owner) : owner_(owner) {}
  void run() override {
    {
      std::lock_guard<std::mutex> lock(owner_->mutex_);
      owner_->running_ = true;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate lets a stop() that came before run() return at once instead of waiting
    // forever.
    stopped_.wait(lock, [&] { return stop_; });
    std::lock_guard<std::mutex> owner_lock(owner_->mutex_);
    owner_->running_ = false;
  }
  void stop() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    stopped_.notify_all();
    std::lock_guard<std::mutex> lock(owner_->mutex_);
    owner_->stopped_ = true;
  }
  void notify(const std::string& title, const std::string& message) override {
    std::lock_guard<std::mutex> lock(owner_->mutex_);
    owner_->notices_.emplace_back(title, message);
  }

 private:
  FakeTrayFacility* owner_;
  std::mutex mutex_;  // guards stop_
  std::condition_variable stopped_;
  bool stop_ = false;
};

std::unique_ptr<TrayIcon> FakeTrayFacility::create_icon(const TrayIconSpec& spec) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the next create fails: the message is cleared before the throw, and created_ and spec_
  // keep their earlier values.
  if (!fail_message_.empty()) {
    std::string message = fail_message_;
    fail_message_.clear();
    throw RuntimeError(message);
  }
  created_ = true;
  spec_ = spec;
  return std::make_unique<FakeTrayIcon>(this);
}

void FakeTrayFacility::fail_next_create(const std::string& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  fail_message_ = message;
}
bool FakeTrayFacility::created() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return created_;
}
TrayIconSpec FakeTrayFacility::spec() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return spec_;
}
std::vector<std::pair<std::string, std::string>> FakeTrayFacility::notices() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return notices_;
}
bool FakeTrayFacility::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}
bool FakeTrayFacility::stopped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopped_;
}
bool FakeTrayFacility::click(const std::string& text) {
  std::function<void()> action;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // With duplicate texts the last matching item wins. The action is copied out and run after the
    // lock is released, so it may call back into the facility without deadlocking on mutex_.
    for (const TrayMenuItem& item : spec_.menu)
      if (item.text == text) action = item.action;
  }
  if (!action) return false;
  action();
  return true;
}

// Reading tray_facility() installs the default when none was set, so the destructor restores that
// default rather than an empty pointer.
ScopedTrayFacility::ScopedTrayFacility(std::shared_ptr<TrayFacility> facility) : previous_(tray_facility()) {
  std::lock_guard<std::mutex> lock(tray_facility_mutex);
  installed_tray_facility = std::move(facility);
}
ScopedTrayFacility::~ScopedTrayFacility() {
  std::lock_guard<std::mutex> lock(tray_facility_mutex);
  installed_tray_facility = previous_;
}

}  // namespace kelo::platform
