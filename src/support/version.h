// The build's identity, the version payload that names it, and the update check that
// compares it with a release manifest published by the makers. Nothing is ever downloaded
// or installed: the front end shows what the check found.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/json_util.h"

namespace kelo::support {

inline constexpr const char* APP_PRODUCT_NAME = "Kelo";
inline constexpr const char* APP_DISPLAY_NAME = "凯洛系统";
inline constexpr const char* APP_VERSION = "1.9.0";
inline constexpr const char* APP_BUILD = "71";
inline constexpr const char* APP_CHANNEL = "stable";
inline constexpr const char* APP_BUNDLE_ID = "com.tarnwell.kelo";
// Built-in manifest address: the build setting KELO_UPDATE_MANIFEST_URL (empty by default).
extern const char* const APP_UPDATE_MANIFEST_URL;
inline constexpr const char* UPDATE_MANIFEST_URL_ENV = "KELO_UPDATE_MANIFEST_URL";
inline constexpr double UPDATE_REQUEST_TIMEOUT_SECONDS = 8.0;
inline constexpr size_t UPDATE_MANIFEST_MAX_BYTES = 1048576;

// name, product, version, build, channel, bundle_id, platform, frozen.
Json version_payload();

// First non-empty of: the environment variable, config.json's updates.manifest_url,
// config.json's update_manifest_url, the built-in address. `config` is config.json's
// content (an object, or anything else when missing).
std::string configured_update_manifest_url(const Json& config);
// The same with config.json read from the data directory.
std::string configured_update_manifest_url();

// "macos_arm64", "windows_x64", "linux_x86_64", ...
std::string current_update_platform_key();
// Same rule for a given platform name and machine name (testable on any system).
std::string update_platform_key(const std::string& platform, const std::string& machine);

std::vector<int64_t> version_number_key(const std::string& value);
int64_t build_number_key(const std::string& value);
// Whether a remote {version, build} is newer than this build (or than `local_version` /
// `local_build` when given).
bool is_remote_version_newer(const Json& remote, const std::string& local_version = APP_VERSION,
                             const std::string& local_build = APP_BUILD);

// Reads and parses the manifest at an http(s), file or plain path address. Throws with the
// failure's text.
Json read_update_manifest(const std::string& url);

// The update-check payload; never throws.
Json update_check_payload();
// The payload for a given address, platform key and local build (what the public one calls).
Json update_check_payload_for(const std::string& manifest_url, const std::string& platform_key,
                              const std::string& local_version = APP_VERSION,
                              const std::string& local_build = APP_BUILD);

}  // namespace kelo::support
