/*
 * Tests how design documents (Photoshop and Illustrator) and raster files become searchable
 * pictures through open_searchable_image, render_design_preview, the sips and QuickLook routes,
 * and open_region_source. Documents are built in memory with the PSD and PDF fixtures. DesignEnv
 * writes them into a library folder, installs settings and a CountingState that route previews
 * into a private cache root, and puts a bin folder first on PATH, where shell scripts stand in for
 * sips and qlmanage. Each test infers the route taken from the size of the resulting picture. It
 * also checks that made previews are counted and reused, and that no ".tmp-" files stay in the
 * preview folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ai_fixture.h"
#include "analysis/ai_render.h"
#include "analysis/decode.h"
#include "analysis/design_render.h"
#include "analysis/encode.h"
#include "analysis/opener.h"
#include "analysis/regions.h"
#include "cache/cache_roots.h"
#include "core/errors.h"
#include "core/settings.h"
#include "platform/process.h"
#include "psd_fixture.h"

namespace kelo::analysis {
namespace {

namespace fs = std::filesystem;

Image gradient(int w, int h) {
  Image im(w, h, 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = im.row(y) + 3 * x;
      // std::max(1, ...) avoids a division by zero on one-pixel sides. With w = 1, red is 0 for
      // the only column.
      p[0] = uint8_t(x * 255 / std::max(1, w - 1));
      p[1] = uint8_t(y * 255 / std::max(1, h - 1));
      p[2] = 90;
    }
  return im;
}

// Planar RGB of a picture, as stored in a document's merged data.
std::vector<std::string> planes_of(const Image& im) {
  // Splits interleaved RGB into three planes: channel c of pixel (x, y) goes to index y × width +
  // x of plane c. build_psd concatenates the planes in this order.
  std::vector<std::string> planes(3, std::string(size_t(im.width) * size_t(im.height), '\0'));
  for (int y = 0; y < im.height; ++y)
    for (int x = 0; x < im.width; ++x)
      for (int c = 0; c < 3; ++c) planes[size_t(c)][size_t(y) * size_t(im.width) + size_t(x)] = char(im.row(y)[3 * x + c]);
  return planes;
}

std::string psd_bytes(int w, int h, std::vector<std::pair<uint16_t, std::string>> resources = {}) {
  test::PsdSpec spec;
  spec.width = w;
  spec.height = h;
  // Compression 1 is PackBits, so the merged data goes through the per-row packer with its table
  // of row lengths.
  spec.compression = 1;
  spec.resources = std::move(resources);
  spec.planes = planes_of(gradient(w, h));
  return build_psd(spec);
}

// Wraps a JPEG of the gradient in the 28-byte thumbnail header. Tests store it as resource 1036 or
// 1033.
std::string jpeg_thumbnail(int w, int h) { return test::thumbnail_resource(encode_jpeg(gradient(w, h), 90)); }

// Records what the preview producers count into the cache counts.
struct CountingState : cache::CacheState {
  std::vector<paths::ShareMapping> get_share_mappings() const override { return {}; }
  std::string get_cloud_cache_root() const override { return ""; }
  std::string get_local_cache_root() const override { return root; }
  bool is_cloud_cache_custom() const override { return false; }
  bool is_local_cache_custom() const override { return true; }
  std::vector<std::string> get_all_cache_roots() const override { return {root}; }
  std::vector<LibraryRoot> get_enabled_roots() const override { return {}; }
  void note_cache_file_created(std::string_view bucket, int amount) override {
    // Only the "previews" bucket is tallied, so previews_counted shows how many preview files the
    // code reported creating.
    if (bucket == "previews") previews += amount;
  }
  void invalidate_cache_counts() override {}
  std::string root;
  int previews = 0;
};

// A library folder, a cache root, fake macOS tools on PATH when asked, and the settings
// and state that route previews into that cache root.
class DesignEnv {
 public:
  DesignEnv() : base_(fs::temp_directory_path() / ("kelo-design-test-" + std::to_string(::getpid()))) {
    fs::remove_all(base_);
    fs::create_directories(base_ / "lib");
    fs::create_directories(base_ / "bin");
    fs::create_directories(base_ / "data");
    Settings s = settings();
    s.kelo_data_dir = (base_ / "data").string();
    s.image_search_cache_dir = (base_ / "cache").string();
    // The ScopedSettings is held in an optional so it can be built from the modified settings
    // after they are filled in. It lives as long as the environment.
    scoped_.emplace(s);
    state_ = std::make_shared<CountingState>();
    state_->root = (base_ / "cache").string();
    // The destructor installs nullptr again, so a later test cannot reach this environment's cache
    // root.
    cache::install_cache_state(state_);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", ((base_ / "bin").string() + ":" + old_path_).c_str(), 1);
    // Illustrator cases use the real executable as the worker.
    set_ai_worker_program_for_test(KELO_BINARY);
  }
  ~DesignEnv() {
    ::setenv("PATH", old_path_.c_str(), 1);
    cache::install_cache_state(nullptr);
    set_ai_worker_program_for_test("");
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  std::string lib(const std::string& name, const std::string& bytes) const {
    std::string p = (base_ / "lib" / name).string();
    test::write_bytes(p, bytes);
    return p;
  }
  // A fake tool: a shell script in the folder put first on PATH.
  void tool(const std::string& name, const std::string& body) const {
    std::string p = (base_ / "bin" / name).string();
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
  }
  void remove_tool(const std::string& name) const { fs::remove(base_ / "bin" / name); }
  std::string preview_of(const std::string& path) const {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    // The preview name depends on the path and its stat result, so the test computes the same name
    // the code under test does.
    return cached_preview_path(path, st);
  }
  std::string png_file(int w, int h) const {
    std::string p = (base_ / (std::to_string(w) + "x" + std::to_string(h) + ".png")).string();
    test::write_bytes(p, encode_png(gradient(w, h)));
    return p;
  }
  // Files left in the preview folder other than finished previews.
  size_t temporary_leftovers() const {
    size_t n = 0;
    if (!fs::exists(base_ / "cache" / "previews")) return 0;
    for (const auto& e : fs::directory_iterator(base_ / "cache" / "previews"))
      n += e.path().filename().string().rfind(".tmp-", 0) == 0;
    return n;
  }
  int previews_counted() const { return state_->previews; }

 private:
  fs::path base_;
  std::optional<ScopedSettings> scoped_;
  std::shared_ptr<CountingState> state_;
  std::string old_path_;
};

// sips writes the given PNG to the path after --out; qlmanage writes two PNGs of which the
// larger must win.
void fake_sips(const DesignEnv& env, const std::string& png) {
  // The fake scans its arguments for --out, copies the given PNG to the next argument and exits 0.
  // Without --out it exits 1.
  env.tool("sips", "while [ $# -gt 0 ]; do if [ \"$1\" = --out ]; then cp '" + png + "' \"$2\"; exit 0; fi; shift; done; exit 1");
}
void fake_qlmanage(const DesignEnv& env, const std::string& small_png, const std::string& large_png) {
  // The fake writes two PNGs into the folder given as its fifth argument. The route must pick the
  // larger one, 90x70 over 20x10.
  env.tool("qlmanage", "cp '" + small_png + "' \"$5/small.png\"; cp '" + large_png + "' \"$5/large.png\"; exit 0");
}

// Whether our executable answers the worker flag (the command line may not carry it yet).
bool worker_binary_ready() {
  // Probed once per process by rendering a 20x10 page at width 10. Illustrator cases are skipped
  // when the probe fails.
  static const bool ready = [] {
    std::string dir = fs::temp_directory_path() / ("kelo-worker-probe-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    test::write_bytes(dir + "/p.ai", test::minimal_pdf(20, 10));
    auto r = platform::run_process({KELO_BINARY, "--kelo-render-ai", dir + "/p.ai", dir + "/p.png", "10"},
                                   {.timeout_sec = 60});
    fs::remove_all(dir);
    return r.exit_code == 0;
  }();
  return ready;
}

// Returns the message of an Error thrown by f, and optionally its type name, or "" when nothing is
// thrown. Other exception types propagate.
std::string error_text(const std::function<void()>& f, std::string* type = nullptr) {
  try {
    f();
  } catch (const Error& e) {
    if (type) *type = e.type_name();
    return e.what();
  }
  return "";
}

TEST(OpenSearchableImage, TakesTheCheapestRouteThatWorks) {
  DesignEnv env;
  const std::string blank = test::version_info_resource(false);
  struct Case {
    const char* name;
    std::string file;
    std::string bytes;
    bool sips, quicklook;
    int width, height;
  };
  // The expected size identifies the route taken. 160x120 is the embedded JPEG, even under a .jpg
  // name. 2000x50 capped at 1600 wide gives 50 × 1600 / 2000 = 40. A format-0 thumbnail in 1036
  // sends the document to its 300x200 composite despite the JPEG in 1033. A composite marked blank
  // goes to sips (64x48), or to QuickLook (90x70) without sips. A 400x200 page through the worker
  // gives 800x400.
  const Case cases[] = {
      {"raster file", "photo.png", encode_png(gradient(30, 20)), false, false, 30, 20},
      {"embedded thumbnail", "a.psd", psd_bytes(400, 300, {{1036, jpeg_thumbnail(160, 120)}}), true, true, 160, 120},
      {"Photoshop content under a raster name", "disguised.jpg", psd_bytes(400, 300, {{1033, jpeg_thumbnail(160, 120)}}),
       false, false, 160, 120},
      {"composite without thumbnail, capped", "wide.psb", psd_bytes(2000, 50), true, true, 1600, 40},
      {"non-JPEG first thumbnail gives the composite", "raw.psd",
       psd_bytes(300, 200, {{1036, test::thumbnail_resource(std::string(90, '\1'), 0)}, {1033, jpeg_thumbnail(160, 120)}}),
       false, false, 300, 200},
      {"blank composite goes to sips", "nocompat.psd", psd_bytes(300, 200, {{1057, blank}}), true, true, 64, 48},
      {"then to QuickLook", "nocompat2.psd", psd_bytes(300, 200, {{1057, blank}}), false, true, 90, 70},
      {"Illustrator page through the worker", "page.ai", test::minimal_pdf(400, 200), true, true, 800, 400},
  };
  const std::string sips_png = env.png_file(64, 48);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.file.ends_with(".ai") && !worker_binary_ready()) continue;
    env.remove_tool("sips");
    // Both fakes are removed on every pass, so each case sees only the tools it lists.
    env.remove_tool("qlmanage");
    if (c.sips) fake_sips(env, sips_png);
    if (c.quicklook) fake_qlmanage(env, env.png_file(20, 10), env.png_file(90, 70));
    std::string path = env.lib(c.file, c.bytes);
    Image im = open_searchable_image(path);
    EXPECT_EQ(im.width, c.width);
    EXPECT_EQ(im.height, c.height);
  }
  EXPECT_EQ(env.temporary_leftovers(), 0u);
}

TEST(OpenSearchableImage, FailuresEndInTheirErrors) {
  DesignEnv env;
  const std::string doc = psd_bytes(300, 200);
  struct Case {
    const char* name;
    std::string file;
    std::string bytes;
    std::string type, prefix;
  };
  // Design-document failures raise UnidentifiedImageError whose message is a fixed prefix plus the
  // path, with a different prefix for .ai files. The raster case carries the decoder's own
  // message, so only its prefix is checked.
  const Case cases[] = {
      {"truncated Photoshop document", "cut.psd", doc.substr(0, doc.size() / 2), "UnidentifiedImageError", "无法生成预览图："},
      {"damaged header", "bad.psb", "8BPS" + std::string(10, '\xFF'), "UnidentifiedImageError", "无法生成预览图："},
      {"blank composite and no tools", "nocompat.psd", psd_bytes(30, 20, {{1057, test::version_info_resource(false)}}),
       "UnidentifiedImageError", "无法生成预览图："},
      {"Illustrator file without pages", "empty.ai", test::minimal_pdf(100, 100, false), "UnidentifiedImageError",
       "无法渲染 AI 文件："},
      {"Illustrator file that is no PDF", "junk.ai", "junk", "UnidentifiedImageError", "无法渲染 AI 文件："},
      {"raster file that is no image", "text.png", "hello", "UnidentifiedImageError", "cannot identify image file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = env.lib(c.file, c.bytes);
    std::string type;
    std::string text = error_text([&] { open_searchable_image(path); }, &type);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << text;
    if (c.prefix != "cannot identify image file") {
      EXPECT_EQ(text, c.prefix + path);
    }
  }
  std::string type;
  // lib creates the file "x", but ".psd" is appended afterwards, so the opened path does not
  // exist.
  error_text([&] { open_searchable_image(env.lib("x", "") + ".psd"); }, &type);
  EXPECT_EQ(type, "FileNotFoundError");
}

TEST(OpenSearchableImage, WithoutGenerationOnlyTheCachedPreviewServes) {
  DesignEnv env;
  std::string path = env.lib("a.psd", psd_bytes(300, 200, {{1036, jpeg_thumbnail(160, 120)}}));
  std::string type;
  // With generation off, the embedded thumbnail is not used: without a cached preview the call
  // fails with this message.
  EXPECT_EQ(error_text([&] { open_searchable_image(path, false); }, &type), "设计文件还没有预览图：" + path);
  EXPECT_EQ(type, "FileNotFoundError");

  const std::string preview = env.preview_of(path);
  fs::create_directories(fs::path(preview).parent_path());
  test::write_bytes(preview, "");  // a zero-byte preview counts as absent
  EXPECT_FALSE(cached_design_preview_path_if_exists(path));
  EXPECT_THROW(open_searchable_image(path, false), FileNotFoundError);

  // Regenerating replaces the empty file. The resulting 300x200 is the composite's size, not the
  // 160x120 thumbnail's.
  EXPECT_EQ(render_design_preview(path), preview);  // regenerated from the composite
  EXPECT_EQ(cached_design_preview_path_if_exists(path), preview);
  Image im = open_searchable_image(path, false);
  EXPECT_EQ(im.width, 300);
  EXPECT_EQ(im.height, 200);
  EXPECT_EQ(env.previews_counted(), 1);

  // A Photoshop signature under a raster name has no cached preview of its own.
  std::string disguised = env.lib("b.jpg", psd_bytes(30, 20));
  // Only files with a design extension have cached previews, so a Photoshop signature alone finds
  // none.
  EXPECT_THROW(open_searchable_image(disguised, false), FileNotFoundError);
}

TEST(RenderDesignPreview, RoutesInOrderAndReusesTheResult) {
  DesignEnv env;
  std::string psd = env.lib("a.psd", psd_bytes(1800, 900));
  // Without tools the composite at 1400 becomes the preview.
  std::string preview = render_design_preview(psd);
  // Without any tool, the 1800x900 composite is scaled to a 1400-wide preview.
  EXPECT_EQ(decode_image_file(preview).width, 1400);
  // Once valid, it short-circuits every route: a sips that would fail is never asked.
  env.tool("sips", "exit 1");
  EXPECT_EQ(render_design_preview(psd), preview);

  std::string second = env.lib("b.psd", psd_bytes(100, 50));
  fake_sips(env, env.png_file(64, 48));
  // Once a working sips is present, the second document takes the sips result (64 wide) instead of
  // its composite.
  EXPECT_EQ(decode_image_file(render_design_preview(second)).width, 64);

  if (!worker_binary_ready()) GTEST_SKIP() << "the executable does not answer the worker flag yet";
  std::string ai = env.lib("c.ai", test::minimal_pdf(200, 100));
  EXPECT_EQ(decode_image_file(render_design_preview(ai)).width, 1400);
  std::string empty_ai = env.lib("d.ai", test::minimal_pdf(200, 100, false));
  // render_design_preview reports a page-less .ai with the general preview message, not the
  // Illustrator one that open_searchable_image uses.
  EXPECT_EQ(error_text([&] { render_design_preview(empty_ai); }), "无法生成预览图：" + empty_ai);
  // Three previews were made: a.psd, b.psd and c.ai. The reused first preview is not counted
  // twice, and the failed d.ai adds nothing.
  EXPECT_EQ(env.previews_counted(), 3);
  EXPECT_EQ(env.temporary_leftovers(), 0u);
}

TEST(DesignPreviewViaSips, MakesOnceAndCleansUp) {
  DesignEnv env;
  std::string psd = env.lib("a.psd", psd_bytes(100, 50));
  EXPECT_FALSE(design_preview_via_sips(psd)) << "no sips on this machine";

  // A failing sips leaves neither a preview nor its temporary file.
  env.tool("sips", "for a; do last=$a; done; echo partial > \"$last\"; exit 1");
  EXPECT_FALSE(design_preview_via_sips(psd));
  EXPECT_FALSE(fs::exists(env.preview_of(psd)));
  EXPECT_EQ(env.temporary_leftovers(), 0u);

  // sips is asked for the width it should render at.
  std::string log = env.png_file(1, 1) + ".args";
  // The fake logs its arguments and copies a 64x48 PNG to the --out path. The loop's last command
  // succeeds, so its exit status is 0.
  env.tool("sips", "echo \"$@\" > '" + log + "'; while [ $# -gt 0 ]; do if [ \"$1\" = --out ]; then cp '" +
                       env.png_file(64, 48) + "' \"$2\"; fi; shift; done");
  auto preview = design_preview_via_sips(psd, 700);
  ASSERT_TRUE(preview);
  EXPECT_EQ(*preview, env.preview_of(psd));
  std::ifstream args(log);
  std::string line((std::istreambuf_iterator<char>(args)), {});
  // Only a prefix is compared, because the --out target is a temporary path chosen by the code.
  EXPECT_EQ(line.rfind("-s format png --resampleWidth 700 " + psd + " --out ", 0), 0u) << line;
  // The second call returns the existing preview and makes nothing new, so the count stays at one.
  EXPECT_EQ(design_preview_via_sips(psd, 700), preview);
  EXPECT_EQ(env.previews_counted(), 1);
  EXPECT_EQ(env.temporary_leftovers(), 0u);
}

TEST(RenderPreviewWithQuickLook, MovesTheLargestPngAndRemovesItsFolder) {
  DesignEnv env;
  std::string psd = env.lib("a.psd", psd_bytes(100, 50));
  std::string preview = env.preview_of(psd);
  EXPECT_FALSE(render_preview_with_quicklook(psd, preview));
  fake_qlmanage(env, env.png_file(20, 10), env.png_file(90, 70));
  // Creates a stale ".tmp-<stem>" folder with a subfolder. Success and the leftover count of zero
  // show the route clears it first.
  fs::create_directories(fs::path(preview).parent_path() / (".tmp-" + fs::path(preview).stem().string()) / "old");
  ASSERT_TRUE(render_preview_with_quicklook(psd, preview));
  EXPECT_EQ(decode_image_file(preview).width, 90);
  EXPECT_EQ(env.temporary_leftovers(), 0u);
  // The fake writes a PNG but exits 1; that output must not become the preview.
  env.tool("qlmanage", "cp '" + env.png_file(20, 10) + "' \"$5/x.png\"; exit 1");
  fs::remove(preview);
  EXPECT_FALSE(render_preview_with_quicklook(psd, preview)) << "a non-zero exit is a failure";
  EXPECT_EQ(env.temporary_leftovers(), 0u);
}

TEST(DesignFiles, KindsAndCachedPreviewNames) {
  DesignEnv env;
  struct Case {
    const char* name;
    std::string bytes;
    bool design, photoshop;
  };
  // The design check is by extension, ignoring case, for psd, psb and ai. Photoshop detection
  // accepts a .psd or .psb name even when the file is empty, and an "8BPS" signature under any
  // name. "8BP" is too short to match.
  const Case cases[] = {
      {"a.PSD", "", true, true},   {"b.psb", "", true, true},   {"c.Ai", "", true, false},
      {"d.png", "8BPS", false, true}, {"e.jpg", "\xFF\xD8", false, false}, {"f", "8BP", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = env.lib(c.name, c.bytes);
    EXPECT_EQ(has_design_extension(path), c.design);
    EXPECT_EQ(is_photoshop_document(path), c.photoshop);
  }
  // The preview name follows the file's version.
  std::string path = env.lib("v.psd", "one");
  std::string first = env.preview_of(path);
  // "two!" is one byte longer than "one", so the stat result changes, and the preview name changes
  // with it.
  test::write_bytes(path, "two!");
  EXPECT_NE(env.preview_of(path), first);
  EXPECT_EQ(fs::path(first).extension(), ".png");
}

// The picture a design document's tiles are cut from: sips at the region source width, else
// the embedded preview, else the cached preview, which is then kept and counted so that the
// large preview of the same document is not rendered a second time.
TEST(OpenRegionSource, TallPhotoshopDocumentsKeepTheirCachedPreview) {
  DesignEnv env;
  // Without an embedded preview: the cached preview, made (from the composite) and kept.
  const std::string tall = env.lib("tall.psd", psd_bytes(1600, 6000));
  const Image source = open_region_source(tall);
  EXPECT_EQ(source.width, DESIGN_PREVIEW_WIDTH);
  // 5250 is 6000 × 1400 / 1600, the 1600-wide document scaled to the 1400 preview width seen when
  // rendering without tools.
  EXPECT_EQ(source.height, 5250);
  ASSERT_EQ(cached_design_preview_path_if_exists(tall), env.preview_of(tall));
  EXPECT_EQ(env.previews_counted(), 1);
  // The preview made for the region source is reused, so no second preview is rendered or counted.
  EXPECT_EQ(render_design_preview(tall), env.preview_of(tall)) << "the preview route reuses it";
  EXPECT_EQ(env.previews_counted(), 1);
  EXPECT_FALSE(extract_region_features_from_image(source).empty());

  // With an embedded preview: that picture, and no preview is made.
  const std::string thumb = env.lib("thumb.psd", psd_bytes(160, 600, {{1036, jpeg_thumbnail(100, 400)}}));
  EXPECT_EQ(open_region_source(thumb).width, 100);
  // The embedded 100-wide picture serves directly, so no preview file is created for this
  // document.
  EXPECT_FALSE(cached_design_preview_path_if_exists(thumb));

  // sips first, at the region source width, even over an embedded preview.
  fake_sips(env, env.png_file(70, 300));
  EXPECT_EQ(open_region_source(thumb).width, 70);
  // The sips result is stored as a preview and counted, raising the total to two.
  EXPECT_EQ(env.previews_counted(), 2);

  // Other files open as the fingerprint opens them.
  EXPECT_EQ(open_region_source(env.png_file(30, 20)).width, 30);
}

}  // namespace
}  // namespace kelo::analysis
