/*
 * Turns environment variables into a Settings value and holds the process-wide copy.
 * load_settings_from_environment starts from the defaults in Settings and overrides only the
 * variables that are set. It parses numbers strictly, so a malformed value throws ValueError
 * instead of keeping the default. settings() loads lazily on first call and set_settings installs
 * a new copy; both work on one heap slot under its mutex. ScopedSettings pairs the two to restore
 * an earlier copy.
 */
#include "core/settings.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/errors.h"
#include "core/fs_util.h"
#include "core/text_util.h"

namespace kelo {

namespace {

// Tells unset apart from set-but-empty: an empty variable still counts as present and overrides
// the default.
bool env_present(const char* name, std::string& out) {
  const char* v = std::getenv(name);
  if (!v) return false;
  out = v;
  return true;
}

[[noreturn]] void bad_number(const char* name, const std::string& value) {
  throw ValueError(std::string("环境变量 ") + name + " 的值不是有效数字：" + value);
}

// Allows surrounding whitespace and nothing else. " 12 " gives 12, while "12s", a blank value, or
// a value outside long's range throw through bad_number with the raw text in the message.
long parse_long(const char* name, const std::string& raw) {
  std::string t = std::string(trim_whitespace(raw));
  if (t.empty()) bad_number(name, raw);
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(t.c_str(), &end, 10);
  if (errno != 0 || end != t.c_str() + t.size()) bad_number(name, raw);
  return v;
}

double parse_double(const char* name, const std::string& raw) {
  std::string t = std::string(trim_whitespace(raw));
  if (t.empty()) bad_number(name, raw);
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  // Overflow is caught through ERANGE, and trailing text is rejected as for integers, so "1.5x"
  // throws.
  if (errno == ERANGE || end != t.c_str() + t.size()) bad_number(name, raw);
  return v;
}

// Applies the floor first, then clamps into T's range. INDEX_WORKERS=0 becomes 1, SCAN_STALL_SEC=5
// becomes 10, and a value too large for T becomes T's maximum. Variables without a floor accept
// negatives.
template <typename T>
void read_int(const char* name, T& target, long minimum = std::numeric_limits<long>::min()) {
  std::string raw;
  if (!env_present(name, raw)) return;
  long v = std::max(parse_long(name, raw), minimum);
  target = static_cast<T>(std::clamp<long>(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}

void read_double(const char* name, double& target) {
  std::string raw;
  if (env_present(name, raw)) target = parse_double(name, raw);
}

// The settings in force, and the replaced ones, which stay alive so that a reference handed
// out earlier never dangles (replacement happens once at start-up and a few times in tests).
// Never destroyed: background work still running at exit (a cache clean started by an index
// run) reads the settings while the process ends.
struct SettingsSlot {
  std::mutex mutex;  // guards current and retired
  std::shared_ptr<const Settings> current;
  std::vector<std::shared_ptr<const Settings>> retired;
};
// Allocated on first call; a function-local static's initialisation runs once even with concurrent
// callers.
SettingsSlot& settings_slot() {
  static SettingsSlot* slot = new SettingsSlot;
  return *slot;
}

}  // namespace

Settings load_settings_from_environment() {
  Settings s;
  std::string raw;
  // KELO_DATA_DIR is trimmed before "~" expansion. XDG_DATA_HOME and IMAGE_SEARCH_CACHE_DIR are
  // expanded as given.
  if (env_present("KELO_DATA_DIR", raw)) s.kelo_data_dir = expand_user(std::string(trim_whitespace(raw)));
  if (env_present("APPDATA", raw)) s.appdata = raw;
  if (env_present("XDG_DATA_HOME", raw)) s.xdg_data_home = expand_user(raw);
  if (env_present("KELO_ADMIN_PHONE", raw)) s.admin_phone = raw;
  if (env_present("KELO_ADMIN_PASSWORD", raw)) s.admin_password = raw;
  read_double("KELO_INDEX_WATCHDOG_SEC", s.index_watchdog_sec);
  read_int("AUTO_INDEX_INTERVAL_SECONDS", s.auto_index_interval_seconds);
  read_int("INDEX_WORKERS", s.index_workers, 1);
  read_int("SCAN_WORKERS", s.scan_workers, 1);
  read_int("SCAN_STALL_SEC", s.scan_stall_sec, 10);
  read_double("KELO_AI_RENDER_TIMEOUT_SEC", s.ai_render_timeout_sec);
  read_int("REGION_INDEX_MIN_HEIGHT", s.region_index_min_height);
  read_double("REGION_INDEX_MIN_ASPECT", s.region_index_min_aspect);
  read_int("REGION_INDEX_SOURCE_MAX_WIDTH", s.region_index_source_max_width);
  read_int("REGION_INDEX_TILE_MIN_HEIGHT", s.region_index_tile_min_height);
  read_int("REGION_INDEX_TILE_MAX_HEIGHT", s.region_index_tile_max_height);
  read_int("REGION_INDEX_MAX_TILES", s.region_index_max_tiles);
  read_double("REGION_INDEX_OVERLAP", s.region_index_overlap);
  // The list replaces the defaults entirely. " 1.5, ,2" gives {1.5, 2} because empty items are
  // skipped, and a set but empty variable leaves the list empty. A bad item throws with the
  // variable's name.
  if (env_present("REGION_INDEX_TILE_FACTORS", raw)) {
    s.region_index_tile_factors.clear();
    size_t start = 0;
    // The <= lets the item after the last comma be read; start then passes the end and the loop
    // stops.
    while (start <= raw.size()) {
      size_t comma = raw.find(',', start);
      if (comma == std::string::npos) comma = raw.size();
      std::string item = std::string(trim_whitespace(raw.substr(start, comma - start)));
      if (!item.empty()) s.region_index_tile_factors.push_back(parse_double("REGION_INDEX_TILE_FACTORS", item));
      start = comma + 1;
    }
  }
  if (env_present("IMAGE_SEARCH_CACHE_DIR", raw)) s.image_search_cache_dir = expand_user(raw);
  read_int("KELO_SESSION_TTL_SECONDS", s.session_ttl_seconds);
  read_int("KELO_LOGIN_MAX_FAILURES", s.login_max_failures);
  read_int("KELO_LOGIN_LOCKOUT_SECONDS", s.login_lockout_seconds);
  read_int("KELO_MAX_BODY_BYTES", s.max_body_bytes, 1);
  read_int("KELO_MAX_QUERY_PIXELS", s.max_query_pixels, 1);
  if (env_present("KELO_SMS_PUSH_URL", raw)) s.sms_push_url = raw;
  if (env_present("KELO_FEEDBACK_PUSH_URL", raw)) s.feedback_push_url = raw;
  // Trailing slashes are removed after trimming. "local", "none" or "off" in any ASCII case clears
  // the value, which turns cloud mode off.
  if (env_present("KELO_CLOUD_URL", raw)) {
    std::string v = std::string(trim_whitespace(raw));
    while (!v.empty() && v.back() == '/') v.pop_back();
    std::string lower = ascii_lower(v);
    if (lower == "local" || lower == "none" || lower == "off") v.clear();
    s.cloud_url = v;
  }
  return s;
}

// Loads lazily under the slot mutex. If loading throws, current stays empty and the next call
// tries again. The reference stays valid after set_settings because the replaced copy moves to
// retired.
const Settings& settings() {
  SettingsSlot& slot = settings_slot();
  std::lock_guard lock(slot.mutex);
  if (!slot.current) slot.current = std::make_shared<const Settings>(load_settings_from_environment());
  return *slot.current;
}

// The old copy goes to retired instead of being freed, so references from settings() keep pointing
// at live data; retired only grows.
void set_settings(const Settings& s) {
  SettingsSlot& slot = settings_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.current) slot.retired.push_back(slot.current);
  slot.current = std::make_shared<const Settings>(s);
}

// Copies the settings in force, loading them first if needed, before installing `s`. The
// destructor reinstalls that copy, which adds one more entry to retired.
ScopedSettings::ScopedSettings(const Settings& s) : previous_(settings()) { set_settings(s); }
ScopedSettings::~ScopedSettings() { set_settings(previous_); }

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace kelo
