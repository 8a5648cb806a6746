/*
 * Drives the library-management routes of a running service over a prepared picture library and
 * checks both the replies and the state they leave behind. Tests create pictures and root
 * configuration, start the server, sign in, and post requests as the browser would. They then read
 * back the installed app state, the saved config or the ignored-error list to confirm each change
 * or refusal. The routes covered are statistics, root and cache-root changes, behaviour while an
 * index run holds the slot, the order of reindex refusals, count refresh, cache probing, ignoring
 * index errors, and the native folder chooser on each system and from another host.
 */
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "indexing/error_log.h"
#include "platform/os.h"
#include "service/folder_chooser.h"
#include "service/library_fixture.h"
#include "service/kelo_test_net.h"

namespace kelo::service_test {
namespace {

// An empty subclass that gives these tests their own suite name over the LibraryServiceTest
// fixture.
class LibraryRoutesTest : public LibraryServiceTest {};

TEST_F(LibraryRoutesTest, StatsAnswerAtOnceThenWithCountsAndUniqueLabels) {
  // Two roots with the same last name, and a disabled root that does not exist.
  fs::path a = temp_.path() / "x" / "设计";
  // Both roots end in the same folder name, so their labels must differ: the first keeps the bare
  // name and the second is shown with its parent as y/设计.
  fs::path b = temp_.path() / "y" / "设计";
  make_picture("p1.png", "40x30", "plasma:", 1, a);
  make_picture("p2.png", "40x30", "plasma:", 2, a);
  make_picture("p3.png", "40x30", "plasma:", 3, b);
  // This path is never created, and its root is saved as disabled.
  const std::string gone = (temp_.path() / "gone").string();
  write_config(Json::array({Json{{"path", a.string()}, {"enabled", true}}, Json{{"path", b.string()}, {"enabled", true}},
                            Json{{"path", gone}, {"enabled", false}}}));
  // Only the two enabled roots are passed for indexing before the server starts.
  index_now({{a.string(), true}, {b.string(), true}});
  start();
  std::string cookie = sign_in("13900000001", "user");

  // The first answer may come before the counts are ready.
  Json first = get("/api/stats", cookie).json();
  const char* keys[] = {"root", "roots", "root_count", "enabled_root_count", "missing_roots", "root_exists",
                        "roots_available", "indexed_count", "index_counts_refreshing", "per_root", "db_path",
                        "cache_dir", "cloud_cache_dir", "local_cache_dir", "cache_missing", "cache_counts",
                        "can_pick_folder", "auto_index", "share_mapping", "share_mappings", "index_status"};
  ASSERT_EQ(first.size(), std::size(keys));
  size_t i = 0;
  // Keys are compared in the listed order, so the test pins the order in which the payload's keys
  // iterate as well as their number.
  for (const auto& [key, value] : first.items()) EXPECT_EQ(key, keys[i++]);
  // Counts are null only while a refresh is running, so these checks apply only to a first answer
  // that says so.
  if (first["index_counts_refreshing"].get<bool>()) {
    EXPECT_TRUE(first["indexed_count"].is_null());
    EXPECT_TRUE(first["per_root"][0]["indexed_count"].is_null());
  }
  // root_count includes the disabled root (3); enabled_root_count leaves it out (2).
  EXPECT_EQ(first["root_count"], 3);
  EXPECT_EQ(first["enabled_root_count"], 2);
  EXPECT_EQ(first["can_pick_folder"], true);
  EXPECT_EQ(first["cache_missing"], "");

  Json later;
  // Polls stats until indexed_count turns from null into a number.
  ASSERT_TRUE(wait_until([&] {
    later = get("/api/stats", cookie).json();
    return later["indexed_count"].is_number();
  }));
  // 3 is the two pictures under the first root plus the one under the second, split 2 and 1 in
  // per_root.
  EXPECT_EQ(later["indexed_count"], 3);
  EXPECT_EQ(later["per_root"][0]["label"], "设计");
  EXPECT_EQ(later["per_root"][1]["label"], "y/设计");
  EXPECT_EQ(later["per_root"][0]["indexed_count"], 2);
  EXPECT_EQ(later["per_root"][1]["indexed_count"], 1);
  // A disabled root is never "unavailable", though its payload says it does not exist.
  EXPECT_EQ(later["per_root"][2]["available"], true);
  EXPECT_EQ(later["roots"][2]["exists"], false);
  // The one nonexistent root is disabled, so nothing is reported missing.
  EXPECT_EQ(later["missing_roots"], Json::array());
}

TEST_F(LibraryRoutesTest, SetRootRefusesUnusablePathsAndResetsTheStatus) {
  start_indexed();
  make_picture("sub/a.png", "40x30");
  fs::path file = lib_ / "sub" / "a.png";
  struct Case {
    Json body;
    std::string error;
  };
  // Every case must be refused with 400. An empty expected error means only the status is checked.
  const Case cases[] = {
      {Json{{"root", "  "}}, "请填写素材库路径"},
      {Json{{"root", "relative/dir"}}, ""},  // refused by the root normaliser, with its own message
      {Json{{"root", "D:\\设计素材"}}, "请填写绝对路径，例如 D:\\设计素材 或 \\\\服务器\\共享盘\\素材"},
      {Json{{"root", (temp_.path() / "nope").string()}}, "路径不存在：" + (temp_.path() / "nope").string()},
      {Json{{"root", file.string()}}, "路径不是文件夹：" + file.string()},
  };
  for (const Case& c : cases) {
    Reply r = post("/api/set-root", cookie_, c.body.dump());
    EXPECT_EQ(r.status, 400) << c.body.dump();
    if (!c.error.empty()) EXPECT_EQ(r.json()["error"], c.error);
  }
  // Malformed JSON gets an error message that starts with a fixed prefix; rfind at position 0 is a
  // starts-with test.
  Reply bad = post("/api/set-root", cookie_, "{not json");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json()["error"].get<std::string>().rfind("路径提交格式错误：", 0), 0u);

  // A stale status is planted so the test can see set-root put the index status back to idle.
  installed_app_state()->set_status(Json{{"message", "旧消息"}});
  // A trailing slash is dropped, so the saved root and the one in the reply are the path without
  // it.
  Reply ok = post("/api/set-root", cookie_, Json{{"root", (lib_ / "sub").string() + "/"}}.dump());
  ASSERT_EQ(ok.status, 200) << ok.body;
  Json body = ok.json();
  EXPECT_EQ(body["root"], (lib_ / "sub").string());
  EXPECT_EQ(body["root_exists"], true);
  EXPECT_EQ(body["roots"].size(), 1u);
  Json status = get("/api/index-status").json();
  EXPECT_EQ(status["message"], "空闲");
  EXPECT_EQ(status["mode"], "idle");
  EXPECT_EQ(read_config()["roots"][0]["path"], (lib_ / "sub").string());
}

TEST_F(LibraryRoutesTest, SetCacheRootActsOnTheKindNamed) {
  start_indexed();
  auto state = installed_app_state();
  const std::string cloud_dir = (temp_.path() / "cloud-here").string();
  // The kind is trimmed and lowercased before use: " CLOUD " becomes "cloud".
  Reply r = post("/api/set-cache-root", cookie_, Json{{"cache_root", cloud_dir}, {"kind", " CLOUD "}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["kind"], "cloud");
  EXPECT_EQ(state->get_cloud_cache_root_display(), cloud_dir);
  EXPECT_TRUE(fs::is_directory(cloud_dir));
  // A cloud cache folder that is new reports no migration and zero files.
  EXPECT_EQ(r.json()["migration"], (Json{{"migrated", false}, {"to", cloud_dir}, {"files", 0}}));

  // "remote" and an empty kind both fall back to the local cache root.
  for (const char* kind : {"remote", ""}) {
    const std::string dir = (temp_.path() / ("local-" + std::string(kind))).string();
    Reply l = post("/api/set-cache-root", cookie_, Json{{"cache_root", dir}, {"kind", kind}}.dump());
    ASSERT_EQ(l.status, 200) << l.body;
    EXPECT_EQ(l.json()["kind"], "local");
    EXPECT_EQ(state->get_local_cache_root_display(), dir);
  }
  make_picture("f.png", "10x10");
  Reply file = post("/api/set-cache-root", cookie_, Json{{"cache_root", (lib_ / "f.png").string()}}.dump());
  EXPECT_EQ(file.status, 400);
  EXPECT_EQ(file.json()["error"], "预览图缓存路径不可用：路径不是文件夹：" + (lib_ / "f.png").string());

  // An empty cloud cache root clears the custom choice, and empty strings appear in the reply and
  // the config.
  Reply cleared = post("/api/set-cache-root", cookie_, Json{{"cache_root", ""}, {"kind", "cloud"}}.dump());
  ASSERT_EQ(cleared.status, 200);
  EXPECT_EQ(cleared.json()["cache_dir"], "");
  EXPECT_EQ(cleared.json()["cloud_cache_dir"], "");
  EXPECT_FALSE(state->is_cloud_cache_custom());
  EXPECT_EQ(read_config()["cloud_cache_root"], "");
}

TEST_F(LibraryRoutesTest, DuringARunOnlyAddingRootsIsAllowed) {
  start_indexed();
  auto state = installed_app_state();
  const std::string other = (temp_.path() / "other").string();
  fs::create_directories(other);
  // Claiming the slot makes the service see a run in progress until end_index_if_current is called
  // with the same generation.
  auto claim = state->try_begin_index();  // a run holds the slot
  ASSERT_TRUE(claim);
  state->set_status(Json{{"running", true}, {"message", "索引中"}});

  // Keeping the first root enabled and adding another is accepted mid-run, and the run's status
  // message is left alone.
  Reply add = post("/api/set-roots", cookie_,
                   Json{{"roots", Json::array({Json{{"path", lib_.string()}, {"enabled", true}},
                                               Json{{"path", other}, {"enabled", true}}})}}
                       .dump());
  ASSERT_EQ(add.status, 200) << add.body;
  EXPECT_EQ(add.json()["index_running"], true);
  EXPECT_EQ(add.json()["message"], "素材库路径已保存；当前索引任务继续使用旧路径，下次更新索引会使用新路径");
  EXPECT_EQ(get("/api/index-status").json()["message"], "索引中");

  // Disabling a root mid-run is refused with 409 and leaves both roots as they were. Replacing the
  // root or the cache root mid-run is refused in the same way.
  Reply untick = post("/api/set-roots", cookie_,
                      Json{{"roots", Json::array({Json{{"path", lib_.string()}, {"enabled", false}},
                                                  Json{{"path", other}, {"enabled", true}}})}}
                          .dump());
  EXPECT_EQ(untick.status, 409);
  EXPECT_EQ(state->get_roots().size(), 2u);
  EXPECT_TRUE(state->get_roots()[0].enabled);
  EXPECT_EQ(post("/api/set-root", cookie_, Json{{"root", other}}.dump()).status, 409);
  EXPECT_EQ(post("/api/set-cache-root", cookie_, Json{{"cache_root", other}}.dump()).status, 409);

  // A reindex during the run answers 200 with the running status's message.
  Reply again = post("/api/reindex", cookie_);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.json()["message"], "索引中");

  const std::string stopping = "正在停止索引，请稍候…（已完成的部分会保留，未处理的下次点“更新索引”会接着来）";
  // Asking twice to stop gives the same reply both times.
  for (int i = 0; i < 2; ++i) {
    Reply stop = post("/api/stop-index", cookie_);
    EXPECT_EQ(stop.json()["message"], stopping);
  }
  EXPECT_TRUE(state->index_stop_requested());
  // Once the slot is released, a stop request reports that no run is in progress.
  state->end_index_if_current(claim->generation);
  EXPECT_EQ(post("/api/stop-index", cookie_).json()["message"], "当前没有正在进行的索引");
}

TEST_F(LibraryRoutesTest, ReindexRefusesInOrderThenRuns) {
  make_picture("a.png", "64x48");
  make_picture("b.png", "64x48", "plasma:", 2);
  fs::path gone = temp_.path() / "gone";
  write_config(Json::array({Json{{"path", gone.string()}, {"enabled", true}}}));
  start();
  cookie_ = sign_in("13900000001", "user");
  // No root reachable: the unavailable-roots status, 400.
  Reply unreachable = post("/api/reindex", cookie_);
  EXPECT_EQ(unreachable.status, 400);
  EXPECT_EQ(unreachable.json()["missing_roots"], Json::array({gone.string()}));
  EXPECT_EQ(unreachable.json()["source"], "manual");

  // A reachable root, but the local cache folder never chosen.
  ASSERT_EQ(post("/api/set-roots", cookie_, Json{{"roots", Json::array({lib_.string()})}}.dump()).status, 200);
  auto state = installed_app_state();
  // The local cache root is set again with false. The next reindex-new then refuses because no
  // cache folder is chosen, even though a root is now reachable.
  state->set_local_cache_root(state->get_local_cache_root(), false);
  Reply no_cache = post("/api/reindex-new", cookie_);
  EXPECT_EQ(no_cache.status, 400);
  EXPECT_EQ(no_cache.json()["message"], "未设置预览图缓存路径");
  EXPECT_EQ(no_cache.json()["error"],
            "请先在「素材库」页选好本机预览图缓存路径,再点「更新索引」(留空时不会自动用默认位置)。");

  // Choosing a cache folder removes the last refusal, so the next reindex runs.
  ASSERT_EQ(post("/api/set-cache-root", cookie_, Json{{"cache_root", (temp_.path() / "c").string()}}.dump()).status,
            200);
  Reply started = post("/api/reindex", cookie_);
  EXPECT_EQ(started.status, 200);
  ASSERT_TRUE(wait_until([&] { return !state->index_active(); }, 60000ms));
  Json stats;
  // Each try asks for a recount before reading stats, until indexed_count reaches 2 for a.png and
  // b.png.
  ASSERT_TRUE(wait_until([&] {
    post("/api/refresh-counts", cookie_);
    stats = get("/api/stats", cookie_).json();
    return stats["indexed_count"] == 2;
  }));
  Json folders = get("/api/folders", cookie_).json();
  EXPECT_EQ(folders["root"], lib_.string());
  EXPECT_TRUE(folders["folders"].is_array());
  EXPECT_TRUE(folders["scope"].is_object());
}

TEST_F(LibraryRoutesTest, RefreshCountsAndScopeChildren) {
  start_indexed();
  Reply r = post("/api/refresh-counts", cookie_);
  EXPECT_EQ(r.json(), (Json{{"ok", true}, {"message", "正在后台重新计算素材库文件数和预览图数…"}}));
  // A malformed scope id is refused with 400 and a non-empty error. Leaving scope_id out answers
  // 200.
  Reply bad = get("/api/scope-children?scope_id=root:7", cookie_);
  EXPECT_EQ(bad.status, 400);
  EXPECT_FALSE(bad.json()["error"].get<std::string>().empty());
  EXPECT_EQ(get("/api/scope-children", cookie_).status, 200);
}

TEST_F(LibraryRoutesTest, CacheProbeFindsExistingCaches) {
  start_indexed();
  fs::path with = temp_.path() / "with";
  // A folder with a file under thumbs counts as an existing cache. The library root has none, and
  // a malformed body answers just has_cache false.
  fs::create_directories(with / "thumbs");
  write_file_atomic(with / "thumbs" / "x.jpg", "x");
  EXPECT_EQ(post("/api/cache-probe", cookie_, Json{{"path", with.string()}}.dump()).json()["has_cache"], true);
  EXPECT_EQ(post("/api/cache-probe", cookie_, Json{{"path", lib_.string()}}.dump()).json()["has_cache"], false);
  EXPECT_EQ(post("/api/cache-probe", cookie_, "[1,").json(), (Json{{"has_cache", false}}));
}

TEST_F(LibraryRoutesTest, IgnoreAndRestoreErrorEntries) {
  start_indexed();
  Reply empty = post("/api/ignore-index-error", cookie_, Json{{"path", " "}}.dump());
  EXPECT_EQ(empty.status, 400);
  EXPECT_FALSE(empty.json()["error"].get<std::string>().empty());
  Reply malformed = post("/api/unignore-index-error", cookie_, "{");
  EXPECT_EQ(malformed.json()["error"].get<std::string>().rfind("恢复参数错误：", 0), 0u);

  // The posted path is trimmed and its ".." step resolved: "/lib/a/../b.png " is stored as
  // "/lib/b.png".
  Reply ignored = post("/api/ignore-index-error", cookie_, Json{{"path", "/lib/a/../b.png "}}.dump());
  ASSERT_EQ(ignored.status, 200) << ignored.body;
  EXPECT_EQ(ignored.json()["ignored"], "/lib/b.png");
  EXPECT_TRUE(ignored.json()["index_errors"].is_object());
  // The ignore list kept by the indexing module reflects each change, not just the reply.
  EXPECT_TRUE(indexing::load_ignored_index_error_items().contains("/lib/b.png"));
  Reply restored = post("/api/unignore-index-error", cookie_, Json{{"path", "/lib/b.png"}}.dump());
  EXPECT_EQ(restored.json()["restored"], "/lib/b.png");
  EXPECT_FALSE(indexing::load_ignored_index_error_items().contains("/lib/b.png"));
}

TEST(FolderChooserQuoting, EscapesBackslashesAndQuotes) {
  // The string is wrapped in double quotes, with a backslash doubled and a quote preceded by a
  // backslash; non-ASCII text passes through unchanged.
  EXPECT_EQ(applescript_string("a\\b\"c"), "\"a\\\\b\\\"c\"");
  EXPECT_EQ(applescript_string("素材"), "\"素材\"");
}

TEST_F(LibraryRoutesTest, PickFolderThroughEachSystemsChooser) {
  start_indexed();
  const std::string lib = lib_.string();
  {
    platform::ScopedOs os(platform::Os::MacOS);
    fs::path args = fake_program("osascript", "/Users/me/素材/\n");
    Reply r = post("/api/pick-folder", cookie_, Json{{"kind", "root"}, {"path", lib}}.dump());
    EXPECT_EQ(r.json(), (Json{{"path", "/Users/me/素材/"}}));
    // The posted path becomes the chooser's start folder, passed as two -e script lines that
    // recorded() reads back.
    EXPECT_EQ(recorded(args), "-e\nset startFolder to POSIX file \"" + lib +
                                  "\"\n-e\nPOSIX path of (choose folder with prompt \"选择素材库文件夹\" "
                                  "default location startFolder)\n");
  }
  struct Case {
    std::string err;
    int status;
    Json answer;
  };
  // osascript exits with code 1 and this text on stderr. Either cancel message gives 200 with
  // cancelled, other text becomes a 500 carrying it, and empty text gives a generic 500.
  const Case cases[] = {
      {"execution error: User canceled. (-128)", 200, Json{{"cancelled", true}}},
      {"用户已取消。", 200, Json{{"cancelled", true}}},
      {"boom", 500, Json{{"error", "boom"}}},
      {"", 500, Json{{"error", "选择文件夹失败"}}},
  };
  for (const Case& c : cases) {
    platform::ScopedOs os(platform::Os::MacOS);
    fake_program("osascript", "", 1, c.err);
    Reply r = post("/api/pick-folder", cookie_, Json{{"kind", "cache"}}.dump());
    EXPECT_EQ(r.status, c.status) << c.err;
    EXPECT_EQ(r.json(), c.answer) << c.err;
  }
  {
    platform::ScopedOs os(platform::Os::Windows);
    // The trailing newline is dropped from the Windows answer, and empty output counts as
    // cancelled.
    fake_program("powershell.exe", "C:\\素材\n");
    EXPECT_EQ(post("/api/pick-folder", cookie_, Json{{"kind", "root"}}.dump()).json(), (Json{{"path", "C:\\素材"}}));
    fake_program("powershell.exe", "");
    EXPECT_EQ(post("/api/pick-folder", cookie_, Json{{"kind", "root"}}.dump()).json(), (Json{{"cancelled", true}}));
  }
  {
    platform::ScopedOs os(platform::Os::Linux);
    Reply r = post("/api/pick-folder", cookie_, Json{{"kind", "root"}}.dump());
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json()["error"], "当前系统不支持弹出文件夹选择窗口");
    // An unknown kind is refused with 400 even on a system without a chooser.
    Reply unknown = post("/api/pick-folder", cookie_, Json{{"kind", "photo"}}.dump());
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(unknown.json()["error"], "未知的文件夹选择类型");
  }
}

TEST_F(LibraryRoutesTest, PickFolderIsForTheServerMachineOnly) {
  start_indexed();
  platform::ScopedOs os(platform::Os::MacOS);
  fs::path args = fake_program("osascript", "/Users/me/素材/\n");
  // 127.0.0.2 is another computer as far as the service can tell; the session is an
  // administrator's, which changes nothing.
  const std::string admin = sign_in("13900000002", "admin");
  const std::string answer =
      raw_request_from("127.0.0.2", port_, "POST", "/api/pick-folder", Json{{"kind", "root"}}.dump(), admin);
  EXPECT_EQ(raw_status(answer), 403) << answer;
  EXPECT_EQ(parse_json(raw_body(answer))["error"],
            "只有服务器本机可以弹出文件夹选择窗口；同事电脑请直接复制粘贴服务器路径");
  const std::string stats = raw_request_from("127.0.0.2", port_, "GET", "/api/stats", "", admin);
  ASSERT_EQ(raw_status(stats), 200) << stats;
  EXPECT_EQ(parse_json(raw_body(stats))["can_pick_folder"], false);
  // A short wait gives a wrongly started chooser time to write its arguments before the test
  // checks that none were written.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fs::exists(args)) << "the chooser must not open for another computer";
  // The same request from this machine opens it.
  EXPECT_EQ(post("/api/pick-folder", admin, Json{{"kind", "root"}}.dump()).json(), (Json{{"path", "/Users/me/素材/"}}));
}

}  // namespace
}  // namespace kelo::service_test
