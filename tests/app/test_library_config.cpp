// The library configuration: root normalisation and de-duplication, loading with its
// fall-backs, saves that keep foreign keys and lose nothing under concurrency, and the
// parsing of roots submitted from the browser.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/data_dir.h"
#include "core/errors.h"
#include "core/fs_util.h"
#include "app/library_config.h"
#include "platform/os.h"

namespace library_config_test {

using kelo::Json;
using kelo::LibraryRoot;
namespace fs = std::filesystem;

// Fixture that gives each test a fresh folder named by process id and test name, with a
// ScopedDataDir over its data subfolder, where config.json is read and written.
class LibraryConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kelo-config-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    data_dir_ = std::make_unique<kelo::ScopedDataDir>(dir_ / "data");
  }
  void TearDown() override {
    data_dir_.reset();
    fs::remove_all(dir_);
  }
  // Writes config.json exactly as given, creating the data folder first, so a test can plant
  // broken or unusual files that the save functions would not produce.
  void write_raw(const std::string& text) {
    fs::create_directories(dir_ / "data");
    std::ofstream(dir_ / "data" / "config.json", std::ios::binary) << text;
  }
  // Parses the file on disk directly instead of going through read_config, so the test sees
  // exactly what was written.
  Json file_json() { return Json::parse(kelo::read_file(dir_ / "data" / "config.json")); }

  fs::path dir_;
  std::unique_ptr<kelo::ScopedDataDir> data_dir_;
};

// Cloud tests passed to the loaders: the first treats no path as cloud, the second treats every
// path starting with /Volumes/ as cloud.
const kelo::CloudPathTest kNeverCloud = [](const std::string&) { return false; };
const kelo::CloudPathTest kVolumesAreCloud = [](const std::string& p) { return p.rfind("/Volumes/", 0) == 0; };

// A bare drive letter, with or without separators, becomes the upper-case drive root "D:\". Other
// paths lose surrounding blanks and trailing separators but keep their case and slash style. "~"
// and "~/" expand to the home folder. The root "/", "//", relative paths, "~user" forms,
// drive-relative "D:x" and blank input all give "", the rejected result.
TEST(RootNormalisation, AcceptsDrivesWindowsFormsAndHomePaths) {
  const std::string home = kelo::home_dir();
  struct Case {
    std::string raw, normalised;
  };
  const Case cases[] = {
      {"d:", "D:\\"},
      {"d:/", "D:\\"},
      {"d:\\\\", "D:\\"},
      {"  /Volumes/素材/ ", "/Volumes/素材"},
      {"/", ""},
      {"//", ""},
      {"~/Pictures", home + "/Pictures"},
      {"~", home},
      {"Pictures", ""},
      {"~other/x", ""},
      {"D:\\设计素材\\", "D:\\设计素材"},
      {"d:/设计素材/", "d:/设计素材"},
      {"\\\\nas\\share\\", "\\\\nas\\share"},
      {"//NAS/share/", "//NAS/share"},
      {"D:x", ""},
      {"   ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(kelo::normalize_root_config_path(c.raw), c.normalised) << c.raw;
}

// Roots merge when root_dedupe_key matches. The key ignores case, trailing separators and slash
// style, and it also matches "Straße" with "STRASSE". The first entry's spelling and position are
// kept unchanged, even the trailing backslash of the UNC path. The enabled switches are ORed, so
// {/Volumes/A, off} and {/volumes/a/, on} give {/Volumes/A, on}.
TEST(RootNormalisation, DedupesWithoutRegardToCaseAndOrsTheSwitches) {
  struct Case {
    std::vector<LibraryRoot> in, out;
  };
  const Case cases[] = {
      {{{"/Volumes/A", false}, {"/volumes/a/", true}}, {{"/Volumes/A", true}}},
      {{{"\\\\nas\\share\\", false}, {"//NAS/share", false}}, {{"\\\\nas\\share\\", false}}},
      {{{"D:\\Straße", true}, {"d:/STRASSE/", false}}, {{"D:\\Straße", true}}},
      {{{"/a", false}, {"/b", true}, {"/A", false}}, {{"/a", false}, {"/b", true}}},
      {{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(kelo::dedupe_library_roots(c.in), c.out);
  EXPECT_EQ(kelo::root_dedupe_key("\\\\nas\\share\\"), kelo::root_dedupe_key("//NAS/share"));
}

// Entries may be strings, which are enabled, or objects with path and enabled, where enabled is
// read with json_truth. So the string "false" counts as on, while 0 and [] count as off. Objects
// without a path, other entry types and rejected paths are dropped, and duplicates merge with
// their switches ORed. When no entry survives, or the value is not a list, the fallback is
// normalised and used if it is accepted; "relative" is not, so the list stays empty.
TEST(RootNormalisation, NormalisesAConfiguredList) {
  struct Case {
    const char* raw;
    std::string fallback;
    std::vector<LibraryRoot> roots;
  };
  const Case cases[] = {
      {R"(["/a", {"path": " /b/ ", "enabled": false}, {"path": "/c", "enabled": "false"}])", "",
       {{"/a", true}, {"/b", false}, {"/c", true}}},
      {R"([{"path": "/a", "enabled": 0}, {"path": "/A/", "enabled": []}, {"enabled": true}, "rel", 5, null])", "/f",
       {{"/a", false}}},
      {R"([{"path": "/a", "enabled": null}, {"path": "/a", "enabled": {"x": 1}}])", "", {{"/a", true}}},
      {R"(["rel", "/"])", "/fallback/", {{"/fallback", true}}},
      {R"("not a list")", "d:", {{"D:\\", true}}},
      {R"([])", "relative", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(kelo::normalize_library_roots(Json::parse(c.raw), c.fallback), c.roots) << c.raw;
  // The primary root is the first enabled root, otherwise the first root, and "" for an empty
  // list.
  EXPECT_EQ(kelo::primary_library_root_path({{"/a", false}, {"/b", true}}), "/b");
  EXPECT_EQ(kelo::primary_library_root_path({{"/a", false}}), "/a");
  EXPECT_EQ(kelo::primary_library_root_path({}), "");
}

// false, null, zero numbers, and empty strings, arrays and objects are false. Everything else is
// true, including the strings "false" and "0" and containers that hold only a zero.
TEST(TruthRule, FollowsTheFileConventions) {
  const char* falsy[] = {"false", "null", "0", "0.0", "\"\"", "[]", "{}"};
  const char* truthy[] = {"true", "1", "-1", "0.5", "\"false\"", "\"0\"", "[0]", "{\"a\":0}"};
  for (const char* v : falsy) EXPECT_FALSE(kelo::json_truth(Json::parse(v))) << v;
  for (const char* v : truthy) EXPECT_TRUE(kelo::json_truth(Json::parse(v))) << v;
}

// A non-empty roots list wins over root. An empty list falls back to root, and a blank root falls
// back to the option argument. A file that does not parse, is not an object, or is not valid UTF-8
// is treated like a missing file, so the option is used. With no option and no keys the list is
// empty.
TEST_F(LibraryConfig, LoadsRootsWithTheirFallbacks) {
  struct Case {
    const char* file;
    std::string option;
    std::vector<LibraryRoot> roots;
  };
  const Case cases[] = {
      {R"({"roots": [], "root": "/data"})", "/option", {{"/data", true}}},
      {R"({"roots": [{"path": "/x", "enabled": false}], "root": "/data"})", "/option", {{"/x", false}}},
      {R"({"root": "  "})", "/option", {{"/option", true}}},
      {R"({})", "", {}},
      {"not json", "/option", {{"/option", true}}},
      {R"(["/a"])", "/option", {{"/option", true}}},
      {"{\"root\": \"/\xff\"}", "/option", {{"/option", true}}},  // not UTF-8
  };
  for (const Case& c : cases) {
    write_raw(c.file);
    EXPECT_EQ(kelo::load_configured_paths(c.option, kNeverCloud).roots, c.roots) << c.file;
  }
  fs::remove(dir_ / "data" / "config.json");
  // A missing file reads as an empty object.
  EXPECT_EQ(kelo::read_config(), Json::object());
}

TEST_F(LibraryConfig, LoadsCacheRootsAndTheLegacyKey) {
  const std::string home = kelo::home_dir();
  struct Case {
    const char* file;
    std::string cloud;
    bool cloud_custom;
    std::string local;
    bool local_custom;
  };
  // The legacy cache_root goes to the cloud or local slot by the cloud test, and only when no
  // newer cache key is present, as "/old" shows. Values are trimmed and "~" is expanded. Empty,
  // non-string and relative values, and paths not absolute on the running platform, give "" with
  // custom false.
  const Case cases[] = {
      {R"({"cache_root": " /Users/me/cache "})", "", false, "/Users/me/cache", true},
      {R"({"cache_root": "/Volumes/设计/cache"})", "/Volumes/设计/cache", true, "", false},
      {R"({"cache_root": "/old", "local_cache_root": "/new"})", "", false, "/new", true},
      {R"({"cloud_cache_root": "~/c", "local_cache_root": "relative"})", home + "/c", true, "", false},
      {R"({"cloud_cache_root": "", "local_cache_root": 7})", "", false, "", false},
      {R"({"cloud_cache_root": "D:\\cache"})", "", false, "", false},  // not absolute on this server
  };
  for (const Case& c : cases) {
    write_raw(c.file);
    kelo::LoadedConfig loaded = kelo::load_configured_paths("", kVolumesAreCloud);
    EXPECT_EQ(loaded.cloud_cache_root, c.cloud) << c.file;
    EXPECT_EQ(loaded.cloud_cache_custom, c.cloud_custom) << c.file;
    EXPECT_EQ(loaded.local_cache_root, c.local) << c.file;
    EXPECT_EQ(loaded.local_cache_custom, c.local_custom) << c.file;
  }
  // With the platform set to Windows, the same drive path is accepted.
  kelo::platform::ScopedOs windows(kelo::platform::Os::Windows);
  write_raw(R"({"cloud_cache_root": "D:\\cache"})");
  EXPECT_EQ(kelo::load_configured_paths("", kNeverCloud).cloud_cache_root, "D:\\cache");
}

TEST_F(LibraryConfig, SavesKeepForeignKeysAndDropTheLegacyCacheRoot) {
  write_raw(R"({"updates": {"manifest_url": "https://example.invalid/m.json"}, "cache_root": "/old", "root": "/x"})");
  // "/B/" merges into "/b", whose switch becomes on by the OR, and root becomes the first enabled
  // root. The exact dump shows that the file's keys keep their order, root is rewritten in place
  // and roots is appended, while cache_root survives a roots save.
  kelo::save_configured_roots({{"/b", false}, {"/a", true}, {"/B/", true}});
  Json config = file_json();
  EXPECT_EQ(config.dump(),
            R"({"updates":{"manifest_url":"https://example.invalid/m.json"},"cache_root":"/old","root":"/b",)"
            R"("roots":[{"path":"/b","enabled":true},{"path":"/a","enabled":true}]})");
  kelo::save_configured_local_cache_root("/缓存");
  kelo::save_configured_cloud_cache_root("");
  kelo::save_auto_index_enabled(false);
  config = file_json();
  // After the cache-root and auto-index saves the legacy key is gone, while the foreign updates
  // key is kept. An empty cloud cache root is stored as an empty string rather than removed.
  EXPECT_FALSE(config.contains("cache_root"));
  EXPECT_EQ(config["local_cache_root"], "/缓存");
  EXPECT_EQ(config["cloud_cache_root"], "");
  EXPECT_EQ(config["auto_index_enabled"], false);
  EXPECT_EQ(config["updates"]["manifest_url"], "https://example.invalid/m.json");
  // Written with non-ASCII as is and an indentation of 2 blanks.
  std::string text = kelo::read_file(dir_ / "data" / "config.json");
  EXPECT_NE(text.find("\n  \"local_cache_root\": \"/缓存\""), std::string::npos) << text;

  // Saving a single root replaces the whole list with that root, enabled.
  kelo::save_configured_root("/only");
  EXPECT_EQ(file_json()["roots"].dump(), R"([{"path":"/only","enabled":true}])");
}

TEST_F(LibraryConfig, AutoIndexSwitchDefaultsToOn) {
  struct Case {
    const char* file;
    bool enabled;
  };
  // The switch is read with json_truth, so only a falsy value such as false or 0 turns it off. A
  // missing key, the string "false" and a file that is not an object all read as on.
  const Case cases[] = {
      {"{}", true}, {R"({"auto_index_enabled": "false"})", true}, {R"({"auto_index_enabled": false})", false},
      {R"({"auto_index_enabled": 0})", false}, {"[1]", true},
  };
  for (const Case& c : cases) {
    write_raw(c.file);
    EXPECT_EQ(kelo::load_auto_index_enabled(), c.enabled) << c.file;
  }
  kelo::save_auto_index_enabled(false);
  EXPECT_FALSE(kelo::load_auto_index_enabled());
}

TEST_F(LibraryConfig, ConcurrentSavesLoseNoKey) {
  write_raw(R"({"foreign": {"kept": true}})");
  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      Json seen = kelo::read_config();
      if (!seen.contains("foreign")) ++bad_reads;
    }
  });
  std::vector<std::thread> writers;
  // Eight writers each make 25 saves. (t + i) % 4 cycles each thread through the four kinds of
  // save while the reader keeps reading. Any read without the foreign key counts as bad.
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < 25; ++i) {
        switch ((t + i) % 4) {
          case 0: kelo::save_auto_index_enabled(i % 2 == 0); break;
          case 1: kelo::save_configured_cloud_cache_root("/cloud/" + std::to_string(t)); break;
          case 2: kelo::save_configured_local_cache_root("/local/" + std::to_string(t)); break;
          default: kelo::save_configured_roots({{"/root/" + std::to_string(t), true}}); break;
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(bad_reads.load(), 0);
  Json config = file_json();
  // Once every save has finished, each key that any kind of save writes is present, along with the
  // foreign one.
  for (const char* key : {"foreign", "auto_index_enabled", "cloud_cache_root", "local_cache_root", "roots", "root"})
    EXPECT_TRUE(config.contains(key)) << key;
  for (const auto& entry : fs::directory_iterator(dir_ / "data"))
    EXPECT_EQ(entry.path().extension(), ".json") << entry.path();  // no temporary file left behind
}

TEST_F(LibraryConfig, FailedWriteRaisesAndLeavesNoTemporaryFile) {
  // A folder in the place of the file makes the final rename fail.
  fs::create_directories(dir_ / "data" / "config.json" / "inside");
  // The failure surfaces as OSError. Afterwards read_config finds no readable file and returns an
  // empty object.
  EXPECT_THROW(kelo::save_auto_index_enabled(true), kelo::OSError);
  EXPECT_EQ(kelo::read_config(), Json::object());
  size_t entries = 0;
  for (auto it = fs::directory_iterator(dir_ / "data"); it != fs::directory_iterator(); ++it) ++entries;
  // Only the blocking folder is left in the data folder; the write left no temporary file behind.
  EXPECT_EQ(entries, 1u);
}

// A roots value that is not a list is a format error. No usable entry, where blank, empty and null
// entries do not count, asks for one root, and a relative path asks for an absolute one. An
// existing file is refused by name. A missing folder is accepted. Accepted entries are normalised
// and deduplicated with their switches ORed.
TEST_F(LibraryConfig, ParsesSubmittedRootsWithExactMessages) {
  fs::path folder = dir_ / "素材";
  fs::create_directories(folder);
  fs::path file = dir_ / "a.jpg";
  std::ofstream(file) << "x";
  struct Case {
    Json payload;
    std::string error;  // "" when accepted
    std::vector<LibraryRoot> roots;
  };
  const Case cases[] = {
      {{{"roots", "x"}}, "素材库路径提交格式错误", {}},
      {Json::object(), "请至少添加一个素材库路径", {}},
      {{{"roots", {{{"path", ""}}, "  ", nullptr}}}, "请至少添加一个素材库路径", {}},
      {{{"roots", {"Pictures"}}}, "请填写绝对路径，例如 D:\\设计素材 或 \\\\服务器\\共享盘\\素材", {}},
      {{{"roots", {file.string()}}}, "路径不是文件夹：" + file.string(), {}},
      {{{"roots", {{{"path", folder.string() + "/"}, {"enabled", false}}, (dir_ / "missing").string(), "d:"}}},
       "",
       {{folder.string(), false}, {(dir_ / "missing").string(), true}, {"D:\\", true}}},
      {{{"roots", {{{"path", "/Volumes/A"}, {"enabled", false}}, "/volumes/a/"}}}, "", {{"/Volumes/A", true}}},
  };
  for (const Case& c : cases) {
    try {
      EXPECT_EQ(kelo::parse_library_roots_payload(c.payload), c.roots) << c.payload.dump();
      EXPECT_EQ(c.error, "") << c.payload.dump();
    } catch (const kelo::Error& e) {
      EXPECT_EQ(e.what(), c.error) << c.payload.dump();
      // Only the not-a-folder error is an OSError; the other messages come as other kelo::Error
      // types.
      bool file_system_error = dynamic_cast<const kelo::OSError*>(&e) != nullptr;
      EXPECT_EQ(file_system_error, c.error.rfind("路径不是文件夹", 0) == 0) << e.what();
    }
  }
}

TEST_F(LibraryConfig, RootsPayloadDescribesEachRootNow) {
  fs::path folder = dir_ / "lib";
  fs::create_directories(folder);
  fs::path file = dir_ / "f.txt";
  std::ofstream(file) << "x";
  std::vector<LibraryRoot> roots = {
      {folder.string(), true}, {file.string(), false}, {(dir_ / "gone").string(), true}, {"/Volumes/设计", true}};
  // Each root gets its path and enabled switch plus its current exists, is_dir and is_cloud, in
  // that key order. A file exists but is not a folder, and a missing path is neither.
  Json payload = kelo::roots_payload(roots, kVolumesAreCloud);
  ASSERT_EQ(payload.size(), 4u);
  EXPECT_EQ(payload[0].dump(),
            R"({"path":")" + folder.string() + R"(","enabled":true,"exists":true,"is_dir":true,"is_cloud":false})");
  EXPECT_EQ(payload[1]["exists"], true);
  EXPECT_EQ(payload[1]["is_dir"], false);
  EXPECT_EQ(payload[1]["enabled"], false);
  EXPECT_EQ(payload[2]["exists"], false);
  EXPECT_EQ(payload[2]["is_dir"], false);
  EXPECT_EQ(payload[3]["is_cloud"], true);
}

TEST_F(LibraryConfig, EnsureCacheRootCreatesFoldersButRefusesFiles) {
  fs::path nested = dir_ / "cache" / "a" / "b";
  // Missing parent folders are created along with the cache folder itself. An existing folder is
  // accepted again, and a file raises OSError with the not-a-folder message.
  kelo::ensure_cache_root(nested.string());
  EXPECT_TRUE(fs::is_directory(nested));
  kelo::ensure_cache_root(nested.string());  // an existing folder is fine
  fs::path file = dir_ / "file";
  std::ofstream(file) << "x";
  try {
    kelo::ensure_cache_root(file.string());
    ADD_FAILURE() << "a file was accepted as cache root";
  } catch (const kelo::OSError& e) {
    EXPECT_EQ(std::string(e.what()), "路径不是文件夹：" + file.string());
  }
}

}  // namespace library_config_test

namespace library_config_network_test {

using kelo::Json;
namespace fs = std::filesystem;

// The overloads that use the cache roots' own network test.
TEST(LibraryConfigNetworkTest, SendsAUncLegacyCacheRootToTheNetworkRoot) {
  fs::path dir = fs::temp_directory_path() / ("kelo-config-net-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  kelo::ScopedDataDir data(dir);
  // With the platform set to Windows and no cloud test passed, the default test sends a UNC legacy
  // cache_root to the cloud slot.
  kelo::platform::ScopedOs windows(kelo::platform::Os::Windows);
  kelo::write_config(Json::parse(R"({"cache_root": "\\\\nas\\cache"})"));
  kelo::LoadedConfig loaded = kelo::load_configured_paths();
  EXPECT_EQ(loaded.cloud_cache_root, "\\\\nas\\cache");
  EXPECT_TRUE(loaded.cloud_cache_custom);
  EXPECT_EQ(loaded.local_cache_root, "");
  // The default roots_payload marks the UNC root as cloud and /tmp as not cloud. The UNC root does
  // not exist on this machine.
  Json payload = kelo::roots_payload({{"\\\\nas\\lib", true}, {"/tmp", true}});
  EXPECT_EQ(payload[0]["is_cloud"], true);
  EXPECT_EQ(payload[0]["exists"], false);
  EXPECT_EQ(payload[1]["is_cloud"], false);
  fs::remove_all(dir);
}

}  // namespace library_config_network_test
