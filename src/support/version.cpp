/*
 * Builds the version payload for this build and runs the update check. The check picks a manifest
 * address from the environment, config.json or the built-in setting, then reads the manifest over
 * http(s) or from a local file, both capped at the same size. It then compares the manifest's
 * entry for this machine's platform key with the local version and build. Build numbers decide
 * when both sides have one and they differ; otherwise the dotted version numbers are compared.
 * Failures during the check become fields of the payload rather than exceptions, and every answer
 * carries the same base fields.
 */
#include "support/version.h"

#include <httplib.h>
#include <sys/utsname.h>

#include <cctype>
#include <nlohmann/json.hpp>

#include "core/data_dir.h"
#include "core/errors.h"
#include "core/fs_util.h"
#include "core/settings.h"
#include "platform/os.h"
#include "core/text_util.h"

namespace kelo::support {

// Set from a build setting; when it is empty and nothing else is configured, the check reports
// that no update source is set.
const char* const APP_UPDATE_MANIFEST_URL = KELO_BUILT_IN_MANIFEST_URL;

namespace version_detail {

std::string trimmed(const Json& value) {
  if (!value.is_string()) return "";
  std::string s = value.get<std::string>();
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Versions and builds may arrive as text or as numbers in a manifest.
std::string as_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Integers print without a decimal point, so a manifest build of 72 reads as "72"; other numbers
  // use their JSON spelling, e.g. 1.5 gives "1.5"; booleans, null, lists and objects read as
  // empty.
  if (value.is_number_integer()) return std::to_string(value.get<int64_t>());
  if (value.is_number()) return value.dump();
  return "";
}

// Returns a copy of the child object, or an empty object when the parent is not an object or the
// child is missing or not an object, so later lookups need no type checks.
Json object_or_empty(const Json& parent, const char* key) {
  if (parent.is_object()) {
    auto it = parent.find(key);
    if (it != parent.end() && it->is_object()) return *it;
  }
  return Json::object();
}

// Checks `a` before `b`, so the platform's download entry overrides the manifest's "latest" block;
// a value whose text form is empty falls through to the next.
std::string first_non_empty(const Json& a, const Json& b, const char* key) {
  for (const Json* o : {&a, &b}) {
    auto it = o->find(key);
    if (it != o->end()) {
      std::string v = as_text(*it);
      if (!v.empty()) return v;
    }
  }
  return "";
}

// Turns each "%" followed by two hex digits into that byte, e.g. "My%20Files" gives "My Files"; a
// "%" without two hex digits after it is kept as it is.
std::string percent_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string read_http(const std::string& url) {
  // Split "scheme://host[:port]/path?query" into the client's base and the request target.
  auto scheme_end = url.find("://");
  auto path_start = url.find('/', scheme_end + 3);
  std::string base = path_start == std::string::npos ? url : url.substr(0, path_start);
  std::string target = path_start == std::string::npos ? "/" : url.substr(path_start);
  httplib::Client client(base);
  auto seconds = std::chrono::duration<double>(UPDATE_REQUEST_TIMEOUT_SECONDS);
  // The 8-second limit is passed as microseconds with zero whole seconds, 8000000 here, and
  // applies to connecting, reading and writing alike.
  auto timeout = std::chrono::duration_cast<std::chrono::microseconds>(seconds);
  client.set_connection_timeout(0, timeout.count());
  client.set_read_timeout(0, timeout.count());
  client.set_write_timeout(0, timeout.count());
  client.set_follow_location(true);
  httplib::Headers headers{{"User-Agent", std::string(APP_PRODUCT_NAME) + "/" + APP_VERSION}};
  std::string body;
  auto result = client.Get(target, headers, [&](const char* data, size_t length) {
    // room is what is left under the cap, so a chunk that crosses it is cut to fit.
    size_t room = UPDATE_MANIFEST_MAX_BYTES - body.size();
    body.append(data, std::min(room, length));
    return body.size() < UPDATE_MANIFEST_MAX_BYTES;  // stop reading at the cap
  });
  if (!result) {
    // Reading stopped at the cap: what was read is the manifest's text.
    if (result.error() == httplib::Error::Canceled && body.size() >= UPDATE_MANIFEST_MAX_BYTES) return body;
    // Any other transport failure becomes an OSError carrying the client's error text, which
    // update_check_payload_for puts into the payload's "error".
    throw OSError("读取更新清单失败：" + httplib::to_string(result.error()));
  }
  // A status of 400 or above is a failure even though a body was read.
  if (result->status >= 400) throw OSError("HTTP Error " + std::to_string(result->status) + ": " + result->reason);
  return body;
}

// Keeps at most the first 1 MiB, the same cap as the network path; a cut manifest is left to the
// JSON parse to accept or refuse.
std::string read_local(const std::string& path) {
  std::string data = read_file(path);
  if (data.size() > UPDATE_MANIFEST_MAX_BYTES) data.resize(UPDATE_MANIFEST_MAX_BYTES);
  return data;
}

// The operating system's platform name as release manifests spell it.
std::string platform_name() {
  switch (platform::current_os()) {
    case platform::Os::MacOS: return "darwin";
    case platform::Os::Windows: return "win32";
    default: return "linux";
  }
}

// The fields every answer carries, including the early answers for no address or a failed read:
// configured is true only for a non-empty address, and update_available starts false.
Json base_payload(const std::string& url, const std::string& platform_key) {
  Json p = Json::object();
  p["configured"] = !url.empty();
  p["manifest_url"] = url;
  p["platform"] = platform_key;
  p["current"] = version_payload();
  p["update_available"] = false;
  p["message"] = "";
  return p;
}

}  // namespace version_detail

using namespace version_detail;

std::string update_platform_key(const std::string& platform, const std::string& machine_in) {
  // Lowercased first, so "ARM64" and "aarch64" both give the arm64 keys, e.g. ("darwin", "x86_64")
  // gives "macos_x64"; other platforms keep the machine name, e.g. "linux_x86_64", or
  // "linux_unknown" when it is empty.
  std::string machine = ascii_lower(machine_in);
  bool arm = machine == "aarch64" || machine == "arm64";
  if (platform == "darwin") return arm ? "macos_arm64" : "macos_x64";
  if (platform == "win32") return arm ? "windows_arm64" : "windows_x64";
  return platform + "_" + (machine.empty() ? std::string("unknown") : machine);
}

std::string current_update_platform_key() {
  struct utsname u {};
  // A failed uname leaves the machine name empty, which gives an x64 key on macOS and Windows.
  std::string machine = ::uname(&u) == 0 ? u.machine : "";
  return update_platform_key(platform_name(), machine);
}

// Collects each run of digits as one number and skips everything else, e.g. "v1.10.0-rc2" gives
// {1, 10, 0, 2}; vectors compare element by element, so {1,10,0} is above {1,9,0}.
std::vector<int64_t> version_number_key(const std::string& value) {
  std::vector<int64_t> key;
  size_t i = 0;
  while (i < value.size()) {
    if (!std::isdigit(static_cast<unsigned char>(value[i]))) {
      ++i;
      continue;
    }
    int64_t n = 0;
    while (i < value.size() && std::isdigit(static_cast<unsigned char>(value[i]))) {
      // Saturate rather than overflow on absurdly long digit runs.
      n = n > (INT64_MAX - 9) / 10 ? INT64_MAX : n * 10 + (value[i] - '0');
      ++i;
    }
    key.push_back(n);
  }
  return key;
}

// Joins every digit in the text into one number and ignores all other characters, e.g. "b71" and
// "7-1" both give 71; text with no digits gives 0, which the comparison treats as no build.
int64_t build_number_key(const std::string& value) {
  int64_t n = 0;
  for (char c : value)
    if (std::isdigit(static_cast<unsigned char>(c))) n = n > (INT64_MAX - 9) / 10 ? INT64_MAX : n * 10 + (c - '0');
  return n;
}

bool is_remote_version_newer(const Json& remote, const std::string& local_version, const std::string& local_build) {
  std::string remote_version = remote.is_object() && remote.contains("version") ? as_text(remote["version"]) : "";
  std::string remote_build = remote.is_object() && remote.contains("build") ? as_text(remote["build"]) : "";
  int64_t rb = build_number_key(remote_build), lb = build_number_key(local_build);
  // Builds decide only when both are non-zero and differ, e.g. remote build 72 against local 71 is
  // newer whatever the versions say; equal or missing builds fall back to the version numbers.
  if (rb != 0 && lb != 0 && rb != lb) return rb > lb;
  return version_number_key(remote_version) > version_number_key(local_version);
}

std::string configured_update_manifest_url(const Json& config) {
  // The environment variable wins over config.json, and config.json over the built-in address;
  // each candidate is trimmed and skipped when empty.
  std::string env = trimmed(Json(env_text(UPDATE_MANIFEST_URL_ENV)));
  if (!env.empty()) return env;
  if (config.is_object()) {
    std::string nested = trimmed(object_or_empty(config, "updates").value("manifest_url", Json()));
    if (!nested.empty()) return nested;
    auto it = config.find("update_manifest_url");
    if (it != config.end()) {
      std::string flat = trimmed(*it);
      if (!flat.empty()) return flat;
    }
  }
  return trimmed(Json(APP_UPDATE_MANIFEST_URL));
}

Json read_update_manifest(const std::string& url) {
  std::string text;
  auto colon = url.find(':');
  std::string scheme;
  // A scheme is letters (then letters, digits, "+-.") before "://"; "C:\x" is a path.
  if (colon != std::string::npos && colon > 1 && url.compare(colon, 3, "://") == 0) {
    scheme = ascii_lower(url.substr(0, colon));
  }
  if (scheme == "http" || scheme == "https") {
    text = read_http(url);
  } else if (scheme == "file") {
    std::string rest = url.substr(colon + 3);
    auto slash = rest.find('/');  // skip an authority part ("file://localhost/x")
    text = read_local(percent_decode(slash == std::string::npos ? rest : rest.substr(slash)));
  } else if (scheme.empty()) {
    text = read_local(expand_user(url));
  } else {
    throw ValueError("更新地址只支持 http、https 或本地文件");
  }
  Json manifest;
  try {
    manifest = Json::parse(text);  // rejects invalid UTF-8 as well
  } catch (const nlohmann::json::exception& e) {
    // A parse failure, including one caused by a manifest cut at the size cap, surfaces as
    // ValueError with the parser's message.
    throw ValueError(e.what());
  }
  if (!manifest.is_object()) throw ValueError("更新清单格式不正确");
  return manifest;
}

// platform here is the operating system's name ("darwin", "win32" or "linux"), not the update
// platform key.
Json version_payload() {
  return {{"name", APP_DISPLAY_NAME}, {"product", APP_PRODUCT_NAME}, {"version", APP_VERSION},
          {"build", APP_BUILD},       {"channel", APP_CHANNEL},      {"bundle_id", APP_BUNDLE_ID},
          {"platform", platform_name()}, {"frozen", is_packaged()}};
}

std::string configured_update_manifest_url() {
  // A missing or unreadable config.json just means no configured address.
  Json config;
  try {
    config = Json::parse(read_file(data_dir() / "config.json"));
  } catch (const std::exception&) {
  }
  return configured_update_manifest_url(config);
}

Json update_check_payload_for(const std::string& url, const std::string& platform_key,
                              const std::string& local_version, const std::string& local_build) {
  Json payload = base_payload(url, platform_key);
  // With no address the check stops before any network or file access, leaving update_available
  // false.
  if (url.empty()) {
    payload["message"] = "未配置更新源。可在环境变量 KELO_UPDATE_MANIFEST_URL 或 config.json 里设置更新清单地址。";
    return payload;
  }
  Json manifest;
  try {
    manifest = read_update_manifest(url);
  } catch (const std::exception& e) {
    payload["error"] = e.what();
    payload["message"] = "读取更新清单失败";
    return payload;
  }
  Json latest = object_or_empty(manifest, "latest");
  Json downloads = object_or_empty(manifest, "downloads");
  // Only the entry under this machine's platform key is used; a manifest without one leaves no
  // download URL, so no update is reported.
  Json download = object_or_empty(downloads, platform_key.c_str());
  Json remote = {{"version", first_non_empty(download, latest, "version")},
                 {"build", first_non_empty(download, latest, "build")}};
  std::string notes = first_non_empty(download, latest, "notes");
  std::string download_url = download.contains("url") ? as_text(download["url"]) : "";
  // An update needs both a download URL and a newer remote entry, so a newer version without a
  // file for this platform is not offered.
  bool available = !download_url.empty() && is_remote_version_newer(remote, local_version, local_build);
  int64_t min_build = 0;
  // A non-empty min_supported_build in the platform entry overrides the top-level one; when
  // neither is present it stays 0, which never forces an update.
  if (download.contains("min_supported_build") && !as_text(download["min_supported_build"]).empty())
    min_build = build_number_key(as_text(download["min_supported_build"]));
  else if (manifest.contains("min_supported_build"))
    min_build = build_number_key(as_text(manifest["min_supported_build"]));
  std::string product = manifest.contains("product") ? as_text(manifest["product"]) : "";
  std::string channel = manifest.contains("channel") ? as_text(manifest["channel"]) : "";
  payload["update_available"] = available;
  payload["message"] = available ? "发现新版本" : "当前已是最新版本";
  payload["product"] = product.empty() ? "Kelo" : product;
  payload["channel"] = channel.empty() ? "stable" : channel;
  payload["latest"] = {{"version", remote["version"]}, {"build", remote["build"]}, {"notes", notes}};
  payload["download"] = {{"file", download.contains("file") ? as_text(download["file"]) : ""},
                         {"url", download_url},
                         {"sha256", download.contains("sha256") ? as_text(download["sha256"]) : ""}};
  // Forced only when an update is available and the local build is below the minimum, e.g. local
  // build 71 with a minimum of 75 and a newer download.
  payload["force_update"] = available && build_number_key(local_build) < min_build;
  payload["min_supported_build"] = min_build;
  return payload;
}

Json update_check_payload() {
  try {
    // Gathering the address and the platform key can throw; the catch still answers with the base
    // fields, an empty address and the error text.
    return update_check_payload_for(configured_update_manifest_url(), current_update_platform_key());
  } catch (const std::exception& e) {
    Json payload = base_payload("", current_update_platform_key());
    payload["error"] = e.what();
    payload["message"] = "读取更新清单失败";
    return payload;
  }
}

}  // namespace kelo::support
