/*
 * Tests the update-check helpers: version and build sort keys, the rule for whether a remote
 * release is newer, platform key mapping, the payload built from a release manifest read from a
 * file or over HTTP, and how the manifest URL is chosen. The UpdateCheck fixture gives each test a
 * temp directory named with the process id, where manifests are written and later removed. Payload
 * tests read only the returned JSON, so failures must show up as its fields.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/fs_util.h"
#include "support/version.h"

namespace kelo::support {
namespace {

namespace fs = std::filesystem;

TEST(VersionKeys, DigitRunsAndBuildDigits) {
  // Each run of digits becomes one key element, and any non-digit separates runs, so "v2.10-rc3"
  // yields 2, 10, 3.
  EXPECT_EQ(version_number_key("1.9.0"), (std::vector<int64_t>{1, 9, 0}));
  EXPECT_EQ(version_number_key("v2.10-rc3"), (std::vector<int64_t>{2, 10, 3}));
  EXPECT_TRUE(version_number_key("").empty());
  // Keys compare as vectors, element by element: an empty key sorts first, and "1.9" sorts below
  // "1.9.0" because it is a prefix.
  EXPECT_LT(version_number_key(""), version_number_key("0"));
  EXPECT_LT(version_number_key("1.9"), version_number_key("1.9.0"));
  // The build key takes the digits in the string and falls back to 0 when there are none.
  EXPECT_EQ(build_number_key("71"), 71);
  EXPECT_EQ(build_number_key("b72"), 72);
  EXPECT_EQ(build_number_key("none"), 0);
}

TEST(VersionKeys, RemoteNewerRules) {
  struct Case {
    Json remote;
    bool newer;
  };
  // Together these cases imply a running build of 71, with the version compared only when a build
  // is missing or equal.
  const Case cases[] = {
      {{{"version", "1.0.0"}, {"build", "72"}}, true},   // build decides when both present
      {{{"version", "9.0.0"}, {"build", "70"}}, false},  // whatever the version says
      {{{"version", "1.10.0"}}, true},                   // no build: versions compare
      {{{"version", "1.9"}}, false},                     // a prefix is older
      {{{"version", "1.9.1"}, {"build", "71"}}, true},   // equal builds: versions compare
      {Json::object(), false},
  };
  // The dumped remote JSON names the failing case.
  for (const Case& c : cases) EXPECT_EQ(is_remote_version_newer(c.remote), c.newer) << c.remote.dump();
}

TEST(VersionKeys, PlatformKeys) {
  // Arch names are matched without regard to case; Linux keeps the raw arch name and an empty one
  // becomes "unknown".
  EXPECT_EQ(update_platform_key("darwin", "arm64"), "macos_arm64");
  EXPECT_EQ(update_platform_key("darwin", "x86_64"), "macos_x64");
  EXPECT_EQ(update_platform_key("win32", "ARM64"), "windows_arm64");
  EXPECT_EQ(update_platform_key("win32", "AMD64"), "windows_x64");
  EXPECT_EQ(update_platform_key("linux", "x86_64"), "linux_x86_64");
  EXPECT_EQ(update_platform_key("linux", ""), "linux_unknown");
}

class UpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kelo-update-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The min_supported argument sits in the macos_arm64 download, overriding the top-level 10. The
  // windows_x64 entry carries its own version and build but no url.
  static Json manifest(int min_supported) {
    return {{"product", "Kelo"},
            {"channel", "beta"},
            {"min_supported_build", 10},
            {"latest", {{"version", "1.9.5"}, {"build", "72"}, {"notes", "fixes"}}},
            {"downloads",
             {{"macos_arm64",
               {{"file", "Kelo.dmg"}, {"url", "https://dl.example/Kelo.dmg"}, {"sha256", "ab"},
                {"min_supported_build", min_supported}}},
              {"windows_x64", {{"version", "2.0.0"}, {"build", "80"}}}}}};
  }

  fs::path write(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before its path is returned.
    std::ofstream(p) << text;
    return p;
  }

  fs::path dir_;
};

TEST_F(UpdateCheck, ForcedAndUnforcedUpdatesFromAFileWithABlankInItsName) {
  fs::path forced = write("release manifest.json", manifest(80).dump());
  Json p = update_check_payload_for("file://" + (dir_ / "release%20manifest.json").string(), "macos_arm64");
  ASSERT_FALSE(p.contains("error")) << p.dump();
  EXPECT_TRUE(p["update_available"].get<bool>());
  EXPECT_TRUE(p["force_update"].get<bool>());
  EXPECT_EQ(p["min_supported_build"], 80);
  EXPECT_EQ(p["message"], "发现新版本");
  EXPECT_EQ(p["channel"], "beta");
  EXPECT_EQ(p["latest"], (Json{{"version", "1.9.5"}, {"build", "72"}, {"notes", "fixes"}}));
  EXPECT_EQ(p["download"]["url"], "https://dl.example/Kelo.dmg");

  write("release manifest.json", manifest(71).dump());
  // A bare path with no scheme is also accepted. With a minimum of 71, which equals the running
  // build, the update is available but not forced.
  p = update_check_payload_for(forced.string(), "macos_arm64");
  EXPECT_TRUE(p["update_available"].get<bool>());
  EXPECT_FALSE(p["force_update"].get<bool>());

  // A platform whose download has no url gets no update, however new the release is.
  p = update_check_payload_for(forced.string(), "windows_x64");
  EXPECT_FALSE(p["update_available"].get<bool>());
  EXPECT_EQ(p["message"], "当前已是最新版本");
  // The payload's latest comes from the platform's own download entry (build "80"), not from the
  // top-level latest.
  EXPECT_EQ(p["latest"]["build"], "80");
}

TEST_F(UpdateCheck, ServedOverHttpWithTheProductUserAgent) {
  httplib::Server server;
  std::string agent;
  server.Get("/release_manifest.json", [&](const httplib::Request& req, httplib::Response& res) {
    agent = req.get_header_value("User-Agent");
    res.set_content(manifest(71).dump(), "application/json");
  });
  server.Get("/missing.json", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  // The port is picked by the OS. The server runs on its own thread until stop() and join() at the
  // end.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  std::string base = "http://127.0.0.1:" + std::to_string(port);

  Json p = update_check_payload_for(base + "/release_manifest.json", "macos_arm64");
  EXPECT_TRUE(p["update_available"].get<bool>()) << p.dump();
  EXPECT_EQ(agent, "Kelo/1.9.0");

  p = update_check_payload_for(base + "/missing.json", "macos_arm64");
  EXPECT_EQ(p["message"], "读取更新清单失败");
  // For an HTTP error status, the error text carries the status code.
  EXPECT_NE(p["error"].get<std::string>().find("404"), std::string::npos);
  server.stop();
  t.join();
}

TEST_F(UpdateCheck, FailuresBecomeThePayload) {
  struct Case {
    std::string url;
    std::string error_part;
  };
  fs::path not_object = write("list.json", "[1,2]");
  fs::path bad_json = write("bad.json", "{\"latest\":");
  // The cases cover an unsupported scheme, a top-level array, truncated JSON and a missing file,
  // whose error text comes from the OS.
  const Case cases[] = {
      {"ftp://example.org/release_manifest.json", "更新地址只支持 http、https 或本地文件"},
      {not_object.string(), "更新清单格式不正确"},
      {bad_json.string(), "parse"},
      {(dir_ / "absent.json").string(), "No such file"},
  };
  for (const Case& c : cases) {
    Json p = update_check_payload_for(c.url, "linux_x86_64");
    EXPECT_FALSE(p["update_available"].get<bool>());
    EXPECT_EQ(p["message"], "读取更新清单失败") << c.url;
    EXPECT_NE(p["error"].get<std::string>().find(c.error_part), std::string::npos) << p["error"];
  }
  // An empty URL means no update source is set up, which is reported as not configured rather than
  // as a failure.
  Json none = update_check_payload_for("", "linux_x86_64");
  EXPECT_FALSE(none["configured"].get<bool>());
  EXPECT_FALSE(none.contains("error"));
}

TEST(UpdateManifestUrl, Precedence) {
  Json config = {{"updates", {{"manifest_url", "  https://a.example/m.json "}}},
                 {"update_manifest_url", "https://b.example/m.json"}};
  ::unsetenv("KELO_UPDATE_MANIFEST_URL");
  // Order of precedence: the environment variable, then updates.manifest_url, then
  // update_manifest_url, then APP_UPDATE_MANIFEST_URL. Values are trimmed, and a blank-only value
  // counts as unset.
  EXPECT_EQ(configured_update_manifest_url(config), "https://a.example/m.json");
  config["updates"]["manifest_url"] = " ";
  EXPECT_EQ(configured_update_manifest_url(config), "https://b.example/m.json");
  ::setenv("KELO_UPDATE_MANIFEST_URL", " /srv/m.json ", 1);
  EXPECT_EQ(configured_update_manifest_url(config), "/srv/m.json");
  ::unsetenv("KELO_UPDATE_MANIFEST_URL");
  EXPECT_EQ(configured_update_manifest_url(Json()), APP_UPDATE_MANIFEST_URL);
}

}  // namespace
}  // namespace kelo::support
