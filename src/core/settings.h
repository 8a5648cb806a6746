// The environment settings, read once at process start and fixed for its life. A numeric
// value that does not parse stops the start with a message naming the variable.
#pragma once
#include <string>
#include <vector>

namespace kelo {

struct Settings {
  std::string kelo_data_dir;  // KELO_DATA_DIR, trimmed, "~" expanded; "" = default
  std::string appdata;        // APPDATA
  std::string xdg_data_home;  // XDG_DATA_HOME, "~" expanded
  std::string admin_phone = "13800000000";  // KELO_ADMIN_PHONE
  std::string admin_password = "123456";    // KELO_ADMIN_PASSWORD
  double index_watchdog_sec = 7200;         // KELO_INDEX_WATCHDOG_SEC
  long auto_index_interval_seconds = 600;   // AUTO_INDEX_INTERVAL_SECONDS (<= 0: off)
  int index_workers = 16;                   // INDEX_WORKERS (>= 1)
  int scan_workers = 16;                    // SCAN_WORKERS (>= 1)
  int scan_stall_sec = 60;                  // SCAN_STALL_SEC (>= 10)
  double ai_render_timeout_sec = 60;        // KELO_AI_RENDER_TIMEOUT_SEC
  int region_index_min_height = 2200;       // REGION_INDEX_MIN_HEIGHT
  double region_index_min_aspect = 2.4;     // REGION_INDEX_MIN_ASPECT
  int region_index_source_max_width = 1400; // REGION_INDEX_SOURCE_MAX_WIDTH
  int region_index_tile_min_height = 900;   // REGION_INDEX_TILE_MIN_HEIGHT
  int region_index_tile_max_height = 2600;  // REGION_INDEX_TILE_MAX_HEIGHT
  int region_index_max_tiles = 120;         // REGION_INDEX_MAX_TILES
  double region_index_overlap = 0.5;        // REGION_INDEX_OVERLAP
  std::vector<double> region_index_tile_factors{1.45, 1.6, 2.0};  // REGION_INDEX_TILE_FACTORS
  std::string image_search_cache_dir;       // IMAGE_SEARCH_CACHE_DIR ("" = data dir + "preview-cache")
  long session_ttl_seconds = 2592000;       // KELO_SESSION_TTL_SECONDS
  int login_max_failures = 5;               // KELO_LOGIN_MAX_FAILURES
  long login_lockout_seconds = 600;         // KELO_LOGIN_LOCKOUT_SECONDS
  std::string sms_push_url;                 // KELO_SMS_PUSH_URL
  std::string feedback_push_url;            // KELO_FEEDBACK_PUSH_URL ("" = forwarding off)
  long long max_body_bytes = 64ll << 20;    // KELO_MAX_BODY_BYTES: larger request bodies are refused unread
  long long max_query_pixels = 200000000;   // KELO_MAX_QUERY_PIXELS: bigger query pictures are refused undecoded
  std::string cloud_url;                    // KELO_CLOUD_URL, trimmed, no trailing "/"; "" = local
};

// Reads every setting from the environment. Throws ValueError naming the variable when a
// numeric value does not parse.
Settings load_settings_from_environment();

// The process's settings. Loaded from the environment on first use unless set before.
const Settings& settings();
// Replaces the process's settings: at start-up, and in tests (see ScopedSettings).
void set_settings(const Settings& s);

// Test helper: installs `s` for its lifetime and restores the previous settings after.
class ScopedSettings {
 public:
  explicit ScopedSettings(const Settings& s);
  ~ScopedSettings();
  ScopedSettings(const ScopedSettings&) = delete;
  ScopedSettings& operator=(const ScopedSettings&) = delete;

 private:
  Settings previous_;
};

// Settings read at each use rather than at start.
std::string env_text(const char* name);  // "" when unset

}  // namespace kelo
