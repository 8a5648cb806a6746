/*
 * Runs the search, thumbnail, preview and open-path routes against a library of generated pictures
 * that is indexed before each test. SearchRoutesTest adds a lookup of a file's index row id, so
 * replies can be matched to files. OpenPathTest points the share settings at the library before
 * starting, then checks which program each system starts and with what arguments by reading what
 * fake programs recorded. Other tests check the reply shape, parameter clamping, the order of
 * refusals, searching during a full reindex, and the pure path and size helpers the media routes
 * use.
 */
#include <zlib.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "analysis/ai_fixture.h"
#include "analysis/ai_render.h"
#include "analysis/decode.h"
#include "analysis/psd_fixture.h"
#include "core/runtime_log.h"
#include "index_store/db.h"
#include "index_store/schema.h"
#include "platform/os.h"
#include "service/library_fixture.h"
#include "service/media.h"
#include "service/upload_guard.h"

namespace kelo::service_test {
namespace {

class SearchRoutesTest : public LibraryServiceTest {
 protected:
  // Reads the row id the index gave a path, or -1 when the path was never indexed, so a test can
  // assert indexing happened.
  std::int64_t id_of(const fs::path& path) {
    auto con = index_store::connect_db(db_path());
    auto st = con.prepare("SELECT id FROM images WHERE path = ?");
    st.bind(1, path.string());
    return st.step() ? st.int64(0) : -1;
  }
  std::string bytes_of(const fs::path& p) { return read_file(p); }
};

TEST_F(SearchRoutesTest, SearchAnswersInItsFormAndLogsIt) {
  fs::path a = make_picture("a.png", "64x48", "plasma:", 1);
  make_picture("b.png", "64x48", "plasma:", 2);
  start_indexed();
  Reply r = search(bytes_of(a), "查询.png", {{"limit", "5"}, {"min_score", "50"}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json body = r.json();
  const char* keys[] = {"query",   "scope",         "result_count",  "min_score", "search_ms",
                        "warning", "missing_roots", "index_running", "results"};
  // The count is checked here; the loop below then checks each key against the expected sequence
  // in the order the reply gives them.
  ASSERT_EQ(body.size(), std::size(keys));
  size_t i = 0;
  for (const auto& [key, value] : body.items()) EXPECT_EQ(key, keys[i++]);
  EXPECT_EQ(body["query"], (Json{{"filename", "查询.png"}, {"width", 64}, {"height", 48}, {"region_count", 0}}));
  EXPECT_EQ(body["scope"]["folder"], "");
  EXPECT_TRUE(body["search_ms"].is_number_integer());
  EXPECT_EQ(body["warning"], "");
  EXPECT_EQ(body["index_running"], false);
  ASSERT_GE(body["result_count"].get<int>(), 1);
  EXPECT_EQ(body["results"][0]["path"], a.string());
  // The query is the very file a.png, so it scores the full 100.
  EXPECT_EQ(body["results"][0]["score"], 100.0);
  EXPECT_EQ(body["results"][0]["id"], id_of(a));

  // This reads up to 200 entries and accepts a search_completed event anywhere among them.
  Json logs = read_runtime_logs(200)["entries"];
  bool logged = false;
  for (const Json& e : logs) logged = logged || e.value("event", "") == "search_completed";
  EXPECT_TRUE(logged);

  // An empty upload gets the no-image error in both request forms.
  EXPECT_EQ(search("", "x.png").json()["error"], "没有收到查询图片");
  EXPECT_EQ(search("", "", {}, false).json()["error"], "没有收到查询图片");
  // An upload without a filename is reported under a fixed default name.
  EXPECT_EQ(search(bytes_of(a), "").json()["query"]["filename"], "uploaded-image");
}

TEST_F(SearchRoutesTest, LimitAndThresholdAreClamped) {
  fs::path a = make_picture("a.png", "64x48", "plasma:", 1);
  make_picture("b.png", "64x48", "plasma:", 2);
  make_picture("c.png", "64x48", "plasma:", 3);
  start_indexed();
  struct Case {
    std::string limit, min_score;
    double used_min;
    int max_results;
  };
  // Limit: 0 becomes 1, 500 becomes 100, text falls back to 10, " 1 " trims to 1, "1.5" falls back
  // to 10, and 20 digits lands on 100. min_score: -5 becomes 0, 150 becomes 100, text falls back
  // to 80, nan becomes 100, inf becomes 100, -inf becomes 0, "1e1" reads as 10 and "0x10" falls
  // back to 80.
  const Case cases[] = {
      {"0", "-5", 0.0, 1},     {"500", "150", 100.0, 100}, {"abc", "x", 80.0, 10},
      {"2", "nan", 100.0, 2},  {"2", "inf", 100.0, 2},     {"2", "-inf", 0.0, 2},
      {" 1 ", "1e1", 10.0, 1}, {"1.5", "0x10", 80.0, 10},  {"99999999999999999999", "0", 0.0, 100},
  };
  for (const Case& c : cases) {
    Reply r = search(bytes_of(a), "a.png", {{"limit", c.limit}, {"min_score", c.min_score}});
    ASSERT_EQ(r.status, 200) << r.body;
    Json body = r.json();
    EXPECT_EQ(body["min_score"].get<double>(), c.used_min) << c.min_score;
    EXPECT_LE(body["result_count"].get<int>(), c.max_results) << c.limit;
    // At threshold 0 all three pictures qualify, so the count is the smaller of the cap and 3.
    if (c.used_min == 0.0) EXPECT_EQ(body["result_count"].get<int>(), std::min(c.max_results, 3)) << c.limit;
  }
}

TEST_F(SearchRoutesTest, ChecksComeInOrderAndHostileUploadsAreRefused) {
  fs::path a = make_picture("a.png", "64x48", "plasma:", 1);
  fs::path j = make_picture("j.jpg", "32x32", "plasma:", 4);
  start_indexed();
  const std::string unreadable = "无法读取该图片，请换一张（可能已损坏或不是有效图片）";
  // A stale scope is refused before the (broken) upload is looked at.
  Reply scope = search("not an image", "x.png", {{"folder", "root:9"}});
  EXPECT_EQ(scope.status, 400);
  EXPECT_NE(scope.json()["error"], unreadable);

  // A JPEG whose header claims 60000 × 60000 pixels.
  std::string bomb = bytes_of(j);
  // This scans for a start-of-frame marker: 0xFF, then 0xC0–0xCF, skipping C4, C8 and CC, which
  // are not frame headers. It then overwrites the 16-bit height and width after the length and
  // precision bytes. The i + 9 bound keeps those writes inside the string.
  for (size_t i = 0; i + 9 < bomb.size(); ++i) {
    if (static_cast<unsigned char>(bomb[i]) == 0xFF && (static_cast<unsigned char>(bomb[i + 1]) & 0xF0) == 0xC0 &&
        static_cast<unsigned char>(bomb[i + 1]) != 0xC4 && static_cast<unsigned char>(bomb[i + 1]) != 0xC8 &&
        static_cast<unsigned char>(bomb[i + 1]) != 0xCC) {
      bomb[i + 5] = char(0xEA), bomb[i + 6] = char(0x60), bomb[i + 7] = char(0xEA), bomb[i + 8] = char(0x60);
      break;
    }
  }
  // Fails the test if no frame marker was found and nothing changed.
  ASSERT_NE(bomb, bytes_of(j));
  // A PNG whose header claims 16000 × 16000 pixels (256 megapixels, over the default bound),
  // its header checksum made right so that only the size gives it away.
  std::string png_bomb = bytes_of(a);
  // After the 8-byte signature and 4-byte length, IHDR sits at 12, with big-endian width at 16 and
  // height at 20.
  ASSERT_EQ(png_bomb.substr(12, 4), "IHDR");
  for (int at : {16, 20}) png_bomb.replace(size_t(at), 4, std::string("\x00\x00\x3e\x80", 4));
  // The CRC covers the 4 type bytes and 13 data bytes, 17 in all from offset 12, and is stored
  // big-endian at 12 + 17 = 29.
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png_bomb.data() + 12), 17);
  for (int i = 0; i < 4; ++i) png_bomb[size_t(29 + i)] = char((crc >> (24 - 8 * i)) & 0xFF);
  const std::string png = bytes_of(a);
  // An oversized, non-picture, truncated or all-zero upload each gets 400 with the same unreadable
  // message.
  const std::pair<std::string, std::string> uploads[] = {{"bomb.jpg", bomb},
                                                         {"bomb.png", png_bomb},
                                                         {"text.png", "hello, not a picture"},
                                                         {"cut.png", png.substr(0, 40)},
                                                         {"zero.png", std::string(300, '\0')}};
  for (const auto& [name, data] : uploads) {
    Reply r = search(data, name);
    EXPECT_EQ(r.status, 400) << name;
    EXPECT_EQ(r.json()["error"], unreadable) << name;
  }
  // The bound is a setting: a small one refuses an ordinary picture (64 × 48 = 3072 pixels).
  {
    // 3072 pixels against a limit of 3071 is refused, and against 3072 is accepted, so the bound
    // is inclusive.
    Settings small = settings();
    small.max_query_pixels = 3071;
    ScopedSettings scoped(small);
    EXPECT_EQ(search(png).json()["error"], unreadable);
  }
  {
    Settings exact = settings();
    exact.max_query_pixels = 3072;
    ScopedSettings scoped(exact);
    EXPECT_EQ(search(png).status, 200);
  }

  // Without an enabled root that message wins, even for a broken upload.
  ASSERT_EQ(post("/api/set-roots", cookie_,
                 Json{{"roots", Json::array({Json{{"path", lib_.string()}, {"enabled", false}}})}}.dump())
                .status,
            200);
  // With no root enabled, the no-root error comes before any decoding of the upload.
  EXPECT_EQ(search("broken").json()["error"], "请至少勾选一个素材库文件夹");
}

// The band is 800 × 1000, cut at y = 1500 from an 800 × 4000 page. It must find the page through a
// region match scoring at least 80.
TEST_F(SearchRoutesTest, AViewportBandOfATallPageFindsThePage) {
  fs::path tall = make_picture("tall.png", "800x4000", "plasma:", 7);
  make_picture("a.png", "64x48", "plasma:", 1);
  start_indexed();
  fs::path band = temp_.path() / "band.png";
  // The crop uses the convert program, and the assert stops the test if it fails.
  auto r = platform::run_process(
      {"convert", tall.string(), "-crop", "800x1000+0+1500", "+repage", band.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Reply reply = search(bytes_of(band), "band.png", {{"min_score", "0"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  Json top = reply.json()["results"][0];
  EXPECT_EQ(top["path"], tall.string());
  EXPECT_EQ(top["match_type"], "region");
  EXPECT_GE(top["score"].get<double>(), 80.0);
}

TEST_F(SearchRoutesTest, AnUnmountedRootOnlyWarns) {
  fs::path a = make_picture("a.png", "64x48", "plasma:", 1);
  fs::path other = temp_.path() / "other";
  make_picture("o.png", "64x48", "plasma:", 2, other);
  // Both roots are indexed and one is then deleted before start, so the index holds rows for a
  // root that is now missing.
  write_config(Json::array({lib_.string(), other.string()}));
  index_now({{lib_.string(), true}, {other.string(), true}});
  fs::remove_all(other);
  start();
  cookie_ = sign_in("13900000001", "user");
  Reply r = search(bytes_of(a));
  ASSERT_EQ(r.status, 200) << r.body;
  Json body = r.json();
  EXPECT_EQ(body["missing_roots"], Json::array({other.string()}));
  const std::string warning = body["warning"];
  const std::string tail = " 当前搜索使用已有索引结果，路径打开可能需要共享盘恢复后才可用。";
  ASSERT_GT(warning.size(), tail.size());
  // Only the fixed ending of the warning is compared.
  EXPECT_EQ(warning.substr(warning.size() - tail.size()), tail);
  EXPECT_EQ(body["results"][0]["path"], a.string());
}

TEST_F(SearchRoutesTest, SearchesGoOnWhileAnIndexRuns) {
  fs::path a = make_picture("a.png", "64x48", "plasma:", 1);
  for (int i = 0; i < 60; ++i) make_picture("many/p" + std::to_string(i) + ".png", "320x240", "plasma:", 10 + i);
  write_config(Json::array({lib_.string()}));
  index_now({{lib_.string(), true}});
  start();
  cookie_ = sign_in("13900000001", "user");
  // The installed state lets the test see when the reindex is still active.
  auto state = installed_app_state();
  // A full run rewrites every row, so the index the searches read keeps changing under them.
  ASSERT_EQ(post("/api/reindex", cookie_).status, 200);
  ASSERT_TRUE(state->index_active());
  std::atomic<int> ok{0}, failed{0}, during{0};
  std::vector<std::thread> threads;
  const std::string query = bytes_of(a);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Search until the run is over (at least a few times each).
      for (int i = 0; i < 3 || state->index_active(); ++i) {
        Reply r = search(query);
        if (r.status == 200 && r.json()["results"][0]["path"] == a.string()) {
          ++ok;
          if (r.json()["index_running"] == true) ++during;
        } else {
          ++failed;
        }
        if (i > 2000) break;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  // Four threads × three minimum searches = 12 successful answers at the least.
  EXPECT_GE(ok.load(), 12);
  EXPECT_GE(during.load(), 1) << "no search was answered while the run went on";
  // The test waits for the reindex to end before the fixture tears down.
  ASSERT_TRUE(wait_until([&] { return !state->index_active(); }, 120000ms));
}

TEST_F(SearchRoutesTest, ThumbnailsAndTheirPlaceholder) {
  fs::path a = make_picture("a.png", "640x480", "plasma:", 1);
  fs::path b = make_picture("b.png", "64x48", "plasma:", 2);
  start_indexed();
  // "12a" is not a whole integer, so it is treated as a missing id.
  EXPECT_EQ(get("/api/thumb?id=12a", cookie_).json()["error"], "Missing thumbnail id");
  EXPECT_EQ(get("/api/thumb", cookie_).status, 400);
  Reply none = get("/api/thumb?id=99999", cookie_);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.json()["error"], "Thumbnail not found");

  // One thumbnail asked for twice at once, with none cached yet.
  fs::remove_all(temp_.path() / "cache" / "thumbs");
  const std::string url = "/api/thumb?id=" + std::to_string(id_of(a));
  Reply r1, r2;
  // Two requests for the same uncached thumbnail at once must both succeed with identical bytes.
  std::thread t1([&] { r1 = get(url, cookie_); });
  std::thread t2([&] { r2 = get(url, cookie_); });
  t1.join();
  t2.join();
  for (const Reply* r : {&r1, &r2}) {
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Type"), "image/jpeg");
    EXPECT_EQ(r->header("Cache-Control"), "public, max-age=86400");
    // The 640-pixel-wide source comes back 420 pixels wide.
    EXPECT_EQ(analysis::decode_image_bytes(r->body).width, 420);
  }
  EXPECT_EQ(r1.body, r2.body);

  // The file gone: its cached thumbnail still serves; without one, the placeholder.
  fs::remove(a);
  // A cached thumbnail still serves after its source file is removed.
  EXPECT_EQ(get(url, cookie_).header("Content-Type"), "image/jpeg");
  fs::remove_all(temp_.path() / "cache" / "thumbs");
  fs::remove(b);
  Reply placeholder = get("/api/thumb?id=" + std::to_string(id_of(b)), cookie_);
  EXPECT_EQ(placeholder.status, 200);
  EXPECT_EQ(placeholder.header("Content-Type"), "image/svg+xml");
  EXPECT_EQ(placeholder.header("Cache-Control"), "public, max-age=86400");
  // The placeholder must match placeholder_svg exactly for these arguments, as SVG with the same
  // one-day caching.
  EXPECT_EQ(placeholder.body, placeholder_svg(420, 360, "无法预览", 18));
}

TEST_F(SearchRoutesTest, PreviewsHaveTheirSizes) {
  fs::path big = make_picture("big.jpg", "4000x3000", "gradient:red-blue", 1);
  // A Photoshop document 600 pixels wide whose composite is all there is, PackBits
  // compressed as Photoshop writes it, with a picture the indexer can fingerprint.
  test::PsdSpec spec;
  spec.width = 600;
  spec.height = 400;
  spec.compression = 1;
  // Each of the three channels gets its own mix of x and y modulo 256, so the composite has
  // structure the indexer can fingerprint.
  for (int c = 0; c < 3; ++c) {
    std::string plane(600 * 400, '\0');
    for (int y = 0; y < 400; ++y)
      for (int x = 0; x < 600; ++x) plane[size_t(y) * 600 + size_t(x)] = char((x * (c + 1) + y * (3 - c)) % 256);
    spec.planes.push_back(plane);
  }
  const fs::path psd = lib_ / "doc.psd";
  test::write_bytes(psd.string(), test::build_psd(spec));
  // An Illustrator page of 400 × 300 points, rendered by our own worker program.
  const fs::path ai = lib_ / "page.ai";
  test::write_bytes(ai.string(), test::minimal_pdf(400, 300));
  // The test binary itself serves as the Illustrator worker. RestoreWorker clears the setting at
  // scope exit, even if an assertion returns early.
  analysis::set_ai_worker_program_for_test(KELO_BINARY);
  struct RestoreWorker {
    ~RestoreWorker() { analysis::set_ai_worker_program_for_test(""); }
  } restore_worker;
  fs::path gone = make_picture("gone.png", "64x48");
  start_indexed();
  struct Case {
    fs::path path;
    int width, height;
  };
  // The Photoshop composite is brought up to 900 pixels wide; the Illustrator page is
  // rendered at 1400; a big raster picture is brought down to fit 1600 × 1600.
  const Case cases[] = {{big, 1600, 1200}, {psd, 900, 600}, {ai, 1400, 1050}};
  for (const Case& c : cases) {
    const std::int64_t id = id_of(c.path);
    ASSERT_GT(id, 0) << c.path << " was not indexed";
    Reply r = get("/api/preview?id=" + std::to_string(id), cookie_);
    ASSERT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.header("Content-Type"), "image/jpeg") << c.path;
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    analysis::Image picture = analysis::decode_image_bytes(r.body);
    EXPECT_EQ(picture.width, c.width) << c.path;
    EXPECT_EQ(picture.height, c.height) << c.path;
  }
  fs::remove(gone);
  // A preview that cannot be built returns the failure placeholder as SVG.
  Reply failed = get("/api/preview?id=" + std::to_string(id_of(gone)), cookie_);
  EXPECT_EQ(failed.header("Content-Type"), "image/svg+xml");
  EXPECT_EQ(failed.body, placeholder_svg(600, 400, "大图生成失败", 20));
  // -1 counts as a missing id, while an unknown positive id is reported as not found.
  EXPECT_EQ(get("/api/preview?id=-1", cookie_).json()["error"], "Missing preview id");
  EXPECT_EQ(get("/api/preview?id=424242", cookie_).json()["error"], "Preview not found");
}

TEST(MediaPaths, DotSegmentsNeverClimbOutOfTheShare) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // Dot segments are resolved, but climbing above \\host\share or above a drive root gives
  // nullopt, as does a relative path. D:\a\.. resolves to D:\.
  const Case cases[] = {
      {"\\\\nas\\share\\a\\..\\b.png", "\\\\nas\\share\\b.png"},
      {"//nas/share/./a/b", "\\\\nas\\share\\a\\b"},
      {"\\\\nas\\share\\..\\other\\x", std::nullopt},
      {"\\\\nas\\share\\a\\..\\..\\other", std::nullopt},
      {"D:\\a\\..\\..\\x", std::nullopt},
      {"D:\\a\\..", "D:\\"},
      {"relative\\x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_windows_dot_segments(c.in), c.out) << c.in;
  // Percent-encoded dots count as .. regardless of case.
  EXPECT_EQ(resolve_url_dot_segments("smb://nas/share/a/%2E%2e/b"), "smb://nas/share/b");
  EXPECT_EQ(resolve_url_dot_segments("smb://nas/share/../../x"), std::nullopt);
  // The longer side is brought down to the bound with the aspect kept: 30 × 5000 gives 30 × 1600 /
  // 5000 = 9.6, rounded to 10. Sizes already inside the bound stay as they are.
  EXPECT_EQ(preview_fit_size(4000, 3000, 1600), (std::pair{1600, 1200}));
  EXPECT_EQ(preview_fit_size(30, 5000, 1600), (std::pair{10, 1600}));
  EXPECT_EQ(preview_fit_size(800, 600, 1600), (std::pair{800, 600}));
  paths::ShareMapping m{"/Volumes/share", "nas", "share"};
  EXPECT_EQ(smb_url_to_unc("smb://nas/share/a%20b/c.png", m), "\\\\nas\\share\\a b\\c.png");
  EXPECT_EQ(smb_url_to_unc("smb://nas/share/", m), "\\\\nas\\share");
  // The encoded slashes decode into separators, so the .. segments are caught after decoding and
  // the path is refused.
  EXPECT_EQ(smb_url_to_unc("smb://nas/share/a%2F..%2F..%2Fx", m), std::nullopt);
}

class OpenPathTest : public SearchRoutesTest {
 protected:
  void SetUp() override {
    SearchRoutesTest::SetUp();
    file_ = make_picture("sub/a.png", "40x30");
    // These are set before the service starts: the Windows share root \\nas\share maps onto the
    // library directory.
    setenv("WINDOWS_SHARE_ROOT", "\\\\nas\\share", 1);
    setenv("LOCAL_SHARE_MOUNT", lib_.c_str(), 1);
    start_indexed();
  }
  Reply open(const std::string& path) { return post("/api/open-path", cookie_, Json{{"path", path}}.dump()); }
  fs::path file_;
};

TEST_F(OpenPathTest, EachSystemOpensItsOwnWay) {
  const std::string file = file_.string(), sub = file_.parent_path().string();
  struct Case {
    platform::Os os;
    std::string path;
    std::string program;
    std::string args;  // recorded arguments, one per line
    Json answer;
  };
  // On macOS a file is revealed with -R, a directory is opened, and a missing file opens its
  // parent. On Windows a library file is turned into its UNC path after /select,. A UNC path on
  // macOS becomes an smb URL, and an smb URL on Windows becomes a decoded UNC path while the reply
  // reports the URL.
  const Case cases[] = {
      {platform::Os::MacOS, file, "open", "-R\n" + file + "\n", Json{{"ok", true}, {"opened", file}}},
      {platform::Os::MacOS, sub + "/", "open", sub + "\n", Json{{"ok", true}, {"opened", sub}}},
      {platform::Os::MacOS, sub + "/gone.png", "open", sub + "\n", Json{{"ok", true}, {"opened", sub}}},
      {platform::Os::Linux, file, "xdg-open", file + "\n", Json{{"ok", true}, {"opened", file}}},
      {platform::Os::Windows, file, "explorer.exe", "/select,\\\\nas\\share\\sub\\a.png\n",
       Json{{"ok", true}, {"opened", file}}},
      {platform::Os::Windows, "\\\\nas\\share\\sub\\a.png", "explorer.exe", "\\\\nas\\share\\sub\\a.png\n",
       Json{{"ok", true}, {"opened", "\\\\nas\\share\\sub\\a.png"}, {"mode", "windows"}}},
      {platform::Os::MacOS, "\\\\nas\\share\\sub\\a.png", "open", "smb://nas/share/sub/a.png\n",
       Json{{"ok", true}, {"opened", "smb://nas/share/sub/a.png"}, {"mode", "smb"}}},
      {platform::Os::MacOS, "smb://nas/share/sub/a.png", "open", "smb://nas/share/sub/a.png\n",
       Json{{"ok", true}, {"opened", "smb://nas/share/sub/a.png"}, {"mode", "smb"}}},
      {platform::Os::Windows, "smb://nas/share/sub%20x/a.png", "explorer.exe", "\\\\nas\\share\\sub x\\a.png\n",
       Json{{"ok", true}, {"opened", "smb://nas/share/sub%20x/a.png"}, {"mode", "smb"}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    platform::ScopedOs os(c.os);
    // The record is removed first so that an earlier case's output cannot satisfy this one.
    fs::path args = fake_program(c.program);
    fs::remove(args);
    Reply r = open(c.path);
    EXPECT_EQ(r.status, 200) << n << " " << r.body;
    EXPECT_EQ(r.json(), c.answer) << n;
    EXPECT_EQ(recorded(args), c.args) << n;
    ++n;
  }
}

TEST_F(OpenPathTest, RefusalsNeverStartAProgram) {
  const std::string outside = temp_.path().string();
  // The directory is made and then removed, leaving a path inside the library that does not exist.
  // A file under it gives 404 naming that parent.
  fs::create_directories(lib_ / "gone-dir");
  const std::string gone_parent = (lib_ / "gone-dir").string();
  fs::remove_all(lib_ / "gone-dir");
  // A link inside the library that leads out of it.
  fs::create_directory_symlink(temp_.path(), lib_ / "escape");
  struct Case {
    platform::Os os;
    std::string path;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {platform::Os::MacOS, outside, 400, "只能打开已勾选素材库里的路径"},
      {platform::Os::MacOS, lib_.string() + "/../data", 400, "只能打开已勾选素材库里的路径"},
      {platform::Os::MacOS, "/etc/passwd", 400, "只能打开已勾选素材库里的路径"},
      {platform::Os::MacOS, lib_.string() + "/escape/data", 400, "只能打开已勾选素材库里的路径"},
      {platform::Os::MacOS, gone_parent + "/x.png", 404, "路径不存在：" + gone_parent},
      {platform::Os::Windows, "\\\\nas\\share\\..\\other\\x.png", 400, "只能打开已勾选素材库里的 Win 路径"},
      {platform::Os::Windows, "\\\\nas\\share\\sub\\..\\..\\x", 400, "只能打开已勾选素材库里的 Win 路径"},
      {platform::Os::Windows, "\\\\evil\\share\\x", 400, "只能打开已勾选素材库里的 Win 路径"},
      {platform::Os::Linux, "\\\\nas\\share\\sub\\a.png", 400, "Win 路径需要在 Windows 软件版里打开"},
      {platform::Os::MacOS, "smb://nas/share/../../etc", 400, "只能打开已勾选素材库里的 SMB 路径"},
      {platform::Os::MacOS, "smb://other/share/x", 400, "只能打开已勾选素材库里的 SMB 路径"},
      {platform::Os::Windows, "smb://nas/share/a%2F..%2F..%2Fx", 400, "只能打开已勾选素材库里的 SMB 路径"},
      {platform::Os::Linux, "smb://nas/share/sub", 400, "当前系统不支持直接打开 SMB 路径"},
      {platform::Os::Linux, "  ", 400, "没有收到要打开的路径"},
  };
  int n = 0;
  for (const Case& c : cases) {
    platform::ScopedOs os(c.os);
    fs::path args = fake_program(c.os == platform::Os::Windows ? "explorer.exe"
                                 : c.os == platform::Os::MacOS ? "open"
                                                               : "xdg-open");
    fs::remove(args);
    Reply r = open(c.path);
    EXPECT_EQ(r.status, c.status) << n << " " << c.path;
    EXPECT_EQ(r.json()["error"], c.error) << n << " " << c.path;
    // The short wait gives a program started by mistake time to write its record before the check.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(fs::exists(args)) << n;
    ++n;
  }
  // Malformed JSON gets an error that starts with the parameter-error prefix.
  EXPECT_EQ(post("/api/open-path", cookie_, "{oops").json()["error"].get<std::string>().rfind("打开路径参数错误：", 0),
            0u);
}

TEST_F(OpenPathTest, AProgramThatCannotStartIs500) {
  platform::ScopedOs os(platform::Os::Linux);
  // PATH holds only an empty directory, so xdg-open cannot be found.
  setenv("PATH", (temp_.path() / "empty-bin").c_str(), 1);
  Reply r = open(file_.string());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json()["error"].get<std::string>().rfind("打开失败：", 0), 0u);
}

}  // namespace
}  // namespace kelo::service_test
