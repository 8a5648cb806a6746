/*
 * Runs the built kelo executable as a child process through env and checks its exit code, standard
 * output and standard error. Runs made from the Cli fixture get a data directory and an XDG data
 * home inside a temporary folder. Usage errors must exit 2 with a usage text, command failures
 * must exit 1 without one, and help must exit 0. A small index of generated block pictures checks
 * extended search against a mirrored query. The AI render worker is tested end to end and through
 * ai_worker_request, and a copy of the binary beside the packaged marker checks what a bare start
 * does.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "analysis/encode.h"
#include "analysis/normalize.h"
#include "app/cli.h"
#include "core/data_dir.h"
#include "core/fs_util.h"
#include "core/core_test_util.h"
#include "platform/process.h"

namespace kelo {
namespace {

// Runs a kelo executable as a child with a private data directory and extra environment.
platform::ProcessResult run_kelo_binary(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                                        const std::string& binary = KELO_BINARY) {
  // The command becomes env, then the extra VAR=value assignments, then the binary and its
  // arguments, so the assignments reach only the child's environment.
  std::vector<std::string> argv{"env"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(binary);
  argv.insert(argv.end(), args.begin(), args.end());
  platform::ProcessOptions options;
  // Limits each child to 60 seconds, so a child that never ends cannot stall the suite.
  options.timeout_sec = 60;
  return platform::run_process(argv, options);
}

// Fixture whose env vector points KELO_DATA_DIR and XDG_DATA_HOME into tmp, so each run it is
// passed to writes under the temporary folder.
class Cli : public ::testing::Test {
 protected:
  TempDir tmp;
  std::vector<std::string> env{"KELO_DATA_DIR=" + (tmp.path() / "data").string(),
                               "XDG_DATA_HOME=" + (tmp.path() / "xdg").string()};
};

// Each case gives arguments and a piece of text that standard error must contain. Every case must
// exit 2, print "Usage:" and the "错误：" prefix to standard error, and print nothing to standard
// output.
TEST_F(Cli, UsageErrorsPrintUsageAndExitTwo) {
  struct Case { std::vector<std::string> args; std::string in_stderr; };
  const Case cases[] = {
      {{}, "缺少命令"},
      {{"bogus"}, "bogus"},
      {{"index", "--root", "/srv/lib"}, "--root /srv/lib"},  // global options belong before the command
      {{"index", "--db", "x.sqlite3"}, "--db"},
      {{"serve", "--port", "abc"}, "--port"},
      {{"app", "--port", "80.5"}, "--port"},
      {{"search"}, "image"},
      {{"search", "q.png", "--limit", "ten"}, "--limit"},
      {{"--db"}, "--db"},
      {{"--kelo-render-ai", "doc.ai"}, "--kelo-render-ai"},  // too few arguments for the worker
  };
  for (const Case& c : cases) {
    auto r = run_kelo_binary(c.args, env);
    // Printing the argument vector makes a failing case name itself in the assertion message.
    std::string shown = testing::PrintToString(c.args);
    EXPECT_EQ(r.exit_code, 2) << shown << r.err;
    EXPECT_NE(r.err.find("Usage:"), std::string::npos) << shown << r.err;
    EXPECT_NE(r.err.find("错误："), std::string::npos) << shown << r.err;
    EXPECT_NE(r.err.find(c.in_stderr), std::string::npos) << shown << r.err;
    EXPECT_EQ(r.out, "") << shown;
  }
}

// Help, whether top-level or for one command and whether asked by --help or -h, exits 0 and goes
// to standard output. Each case lists texts that must appear in that output.
TEST_F(Cli, HelpShowsTheCommandsAndOptions) {
  struct Case { std::vector<std::string> args; std::vector<std::string> texts; };
  const Case cases[] = {
      {{"--help"},
       {"凯洛系统", "素材库根目录", "索引数据库路径", "创建或增量更新索引", "启动内网网页服务（仅后台服务，用浏览器访问）",
        "启动桌面应用（原生窗口，打包默认）", "命令行搜索"}},
      {{"serve", "--help"}, {"监听地址", "监听端口"}},
      {{"app", "-h"}, {"监听地址", "监听端口"}},
      {{"search", "--help"}, {"查询图片路径", "返回数量"}},
  };
  for (const Case& c : cases) {
    auto r = run_kelo_binary(c.args, env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    for (const std::string& text : c.texts) EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
  }
}

// These commands parse but fail while running, so they exit 1 with a message and no usage text:
// index with nothing configured, index over an absent root, and search for a missing query picture
// with and without --extended.
TEST_F(Cli, CommandFailuresPrintTheirMessageAndExitOne) {
  const std::vector<std::vector<std::string>> cases = {
      {"index"},
      {"--root", (tmp.path() / "absent").string(), "--db", (tmp.path() / "x.sqlite3").string(), "index"},
      {"search", (tmp.path() / "missing.png").string(), "--limit", "3"},
      {"search", (tmp.path() / "missing.png").string(), "--extended"},
  };
  for (const auto& args : cases) {
    auto r = run_kelo_binary(args, env);
    EXPECT_EQ(r.exit_code, 1) << testing::PrintToString(args) << r.err;
    EXPECT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find("Usage:"), std::string::npos) << r.err;
  }
}

// Random blocks in colour: a picture with corners everywhere.
analysis::Image block_picture(int width, int height, uint32_t seed) {
  // The seeded engine gives the same picture for a seed on every run, so seeds 5 and 6 always give
  // two fixed pictures that differ.
  std::mt19937 rng(seed);
  analysis::Image img(width, height, 3);
  for (int by = 0; by < height; by += 10)
    for (int bx = 0; bx < width; bx += 14) {
      // Three engine draws, each truncated to a byte, give the block's colour.
      const uint8_t c[3] = {uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
      // std::min clips the last blocks. With width 640 the columns start at 0, 14, …, 630, so the
      // last column is 10 pixels wide, while 480 rows split into 48 full rows of 10.
      for (int y = by; y < std::min(height, by + 10); ++y)
        for (int x = bx; x < std::min(width, bx + 14); ++x) std::copy(c, c + 3, img.row(y) + size_t(x) * 3);
    }
  return img;
}

// Indexes picture.png and a differently seeded other.png. The query is picture.png passed through
// apply_orientation with value 2, which the JSON check expects to be reported as mirrored.
TEST_F(Cli, ExtendedSearchFindsAMirroredCopyAndKeepsTheLineFormat) {
  const fs::path lib = tmp.path() / "lib", db = tmp.path() / "index.sqlite3";
  fs::create_directories(lib);
  const analysis::Image picture = block_picture(640, 480, 5);
  write_file_atomic(lib / "picture.png", analysis::encode_png(picture));
  write_file_atomic(lib / "other.png", analysis::encode_png(block_picture(640, 480, 6)));
  const fs::path query = tmp.path() / "mirrored.png";
  write_file_atomic(query, analysis::encode_png(analysis::apply_orientation(picture, 2)));
  // Global options go before the command, as the usage test requires. Both searches depend on this
  // index succeeding.
  ASSERT_EQ(run_kelo_binary({"--root", lib.string(), "--db", db.string(), "index"}, env).exit_code, 0);

  auto lines = run_kelo_binary({"--db", db.string(), "search", query.string(), "--extended"}, env);
  ASSERT_EQ(lines.exit_code, 0) << lines.err;
  // rfind at position 0 checks that the output begins with the rank "01. ". A line is expected to
  // end with a percent sign, two blanks and the full path.
  EXPECT_EQ(lines.out.rfind("01. ", 0), 0u) << lines.out;
  EXPECT_NE(lines.out.find("%  " + (lib / "picture.png").string() + "\n"), std::string::npos) << lines.out;
  // The mirrored original must come before the unrelated picture. If other.png were not listed at
  // all, find would return npos, the largest value, and the check would still pass.
  EXPECT_LT(lines.out.find("picture.png"), lines.out.find("other.png"));

  auto json = run_kelo_binary({"--db", db.string(), "search", query.string(), "--extended", "--json"}, env);
  ASSERT_EQ(json.exit_code, 0) << json.err;
  // With --json the output parses as a list of hits with the best hit first.
  const Json hits = Json::parse(json.out);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0]["path"], (lib / "picture.png").string());
  EXPECT_EQ(hits[0]["match_kind"], "mirrored");
  EXPECT_GE(hits[0]["score"].get<double>(), 80.0);
  // Without the option the same query misses the match kind altogether.
  auto plain = run_kelo_binary({"--db", db.string(), "search", query.string(), "--json"}, env);
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_FALSE(Json::parse(plain.out)[0].contains("match_kind"));
}

// A setting in the environment that does not parse as a number stops the start with exit 1 and
// names the variable. This happens before any command runs, even before --help prints anything.
TEST_F(Cli, UnparsableNumericSettingStopsTheStart) {
  auto with_bad = env;
  with_bad.push_back("SCAN_STALL_SEC=soon");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"index"}, std::vector<std::string>{"--help"}}) {
    auto r = run_kelo_binary(args, with_bad);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("SCAN_STALL_SEC"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// Width of a PNG file from its header (0 when it is not one).
unsigned png_width(const fs::path& png) {
  std::string bytes = fs::exists(png) ? read_file(png) : std::string();
  // A PNG starts with an 8-byte signature whose bytes 1 to 3 read PNG. The IHDR chunk follows,
  // with its width in bytes 16 to 19, so fewer than 24 bytes cannot hold the width and height.
  if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return 0;
  // Each byte is cast to unsigned char first, so values above 127 do not sign-extend before the
  // shift.
  auto b = [&](int i) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[i])); };
  // The width is stored big-endian: the bytes 00 00 03 20 give 800.
  return b(16) << 24 | b(17) << 16 | b(18) << 8 | b(19);
}

TEST_F(Cli, AiWorkerRunsBeforeAnyStartUpWorkAndReadsOnlyDigitWidths) {
  // A one-page document (Illustrator files are PDF-compatible), 200 by 100 points.
  fs::path doc = tmp.path() / "page.ai";
  write_file_atomic(doc,
                    "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
                    "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
                    "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 100]>>endobj\n"
                    "trailer<</Root 1 0 R>>\n%%EOF\n");
  // The worker needs neither valid settings nor a data directory.
  auto hostile = env;
  hostile.push_back("INDEX_WORKERS=many");
  struct Case { std::vector<std::string> width_arg; unsigned width; };
  // Only a plain digit string sets the width. "12px" and a missing width both give the default of
  // 800 pixels, and "300" gives 300.
  const Case cases[] = {{{"12px"}, 800}, {{"300"}, 300}, {{}, 800}};
  for (const Case& c : cases) {
    // The printed argument vector becomes part of the file name, so each case writes its own PNG
    // and a file from one case cannot satisfy another.
    fs::path out = tmp.path() / ("out-" + testing::PrintToString(c.width_arg) + ".png");
    std::vector<std::string> args{AI_WORKER_FLAG, doc.string(), out.string()};
    args.insert(args.end(), c.width_arg.begin(), c.width_arg.end());
    auto r = run_kelo_binary(args, hostile);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(png_width(out), c.width) << testing::PrintToString(c.width_arg);
  }
  // A document that does not exist makes the worker exit 1.
  EXPECT_EQ(run_kelo_binary({AI_WORKER_FLAG, (tmp.path() / "missing.ai").string(), "x.png"}, hostile).exit_code, 1);
  // No worker run created the data directory named in the environment.
  EXPECT_FALSE(fs::exists(tmp.path() / "data"));
}

// A request is recognised only when argv[1] is exactly the flag and both a document and an output
// follow. argv[4] sets the width only if it is all digits, otherwise the width is 800, so "-5" and
// "" give 800. A digit string too large for int is capped at 2147483647. The flag placed after a
// command, or written with "=x", is not recognised.
TEST(AiWorkerRequest, NeedsFlagDocumentAndOutputAndReadsOnlyDigitWidths) {
  struct Case { std::vector<const char*> argv; bool worker; int width; };
  const Case cases[] = {
      {{"kelo", AI_WORKER_FLAG, "a.ai", "a.png"}, true, 800},
      {{"kelo", AI_WORKER_FLAG, "a.ai", "a.png", "1200"}, true, 1200},
      {{"kelo", AI_WORKER_FLAG, "a.ai", "a.png", "12px"}, true, 800},
      {{"kelo", AI_WORKER_FLAG, "a.ai", "a.png", "-5"}, true, 800},
      {{"kelo", AI_WORKER_FLAG, "a.ai", "a.png", ""}, true, 800},
      {{"kelo", AI_WORKER_FLAG, "a.ai", "a.png", "99999999999999999999"}, true, 2147483647},
      {{"kelo", AI_WORKER_FLAG, "a.ai"}, false, 0},
      {{"kelo", "index", AI_WORKER_FLAG, "a.ai", "a.png"}, false, 0},
      {{"kelo", "--kelo-render-ai=x", "a.ai", "a.png"}, false, 0},
  };
  for (const Case& c : cases) {
    // The vector is passed as a count and a pointer to its first element, the same shape main
    // receives.
    auto request = ai_worker_request(static_cast<int>(c.argv.size()), c.argv.data());
    ASSERT_EQ(request.has_value(), c.worker) << testing::PrintToString(c.argv);
    if (!request) continue;
    EXPECT_EQ(request->document, "a.ai");
    EXPECT_EQ(request->png_out, "a.png");
    EXPECT_EQ(request->width, c.width) << testing::PrintToString(c.argv);
  }
}

// Fixture that copies the built binary next to the packaged marker file, so that copy runs as an
// installed package, and points its data directory at a plain file.
class PackagedStart : public Cli {
 protected:
  fs::path installed = tmp.path() / "installed" / "kelo";
  void SetUp() override {
    fs::create_directories(installed.parent_path());
    fs::copy_file(KELO_BINARY, installed);
    // Adding the owner permissions makes the copy executable, whatever mode copy_file gave it.
    fs::permissions(installed, fs::perms::owner_all, fs::perm_options::add);
    write_file_atomic(installed.parent_path() / PACKAGED_MARKER_NAME, "");
    // The desktop application would otherwise start and run: a data directory that cannot
    // be created makes both starts end at once, the same way.
    write_file_atomic(tmp.path() / "not-a-folder", "");
    // This assignment comes after the fixture's own KELO_DATA_DIR in the env command, and env
    // applies assignments in order, so this one is the value the child sees.
    env.push_back("KELO_DATA_DIR=" + (tmp.path() / "not-a-folder").string());
  }
};

TEST_F(PackagedStart, BareStartIsTheDesktopAppOnPort8770) {
  auto bare = run_kelo_binary({}, env, installed.string());
  auto explicit_app = run_kelo_binary({"app", "--host", "0.0.0.0", "--port", "8770"}, env, installed.string());
  EXPECT_NE(bare.exit_code, 2) << bare.err;
  EXPECT_EQ(bare.exit_code, explicit_app.exit_code);
  EXPECT_EQ(bare.out, explicit_app.out);
  EXPECT_EQ(bare.err, explicit_app.err);

  // Any argument switches the default off, even a lone global option.
  auto global_only = run_kelo_binary({"--db", "x.sqlite3"}, env, installed.string());
  EXPECT_EQ(global_only.exit_code, 2) << global_only.err;
  // The same bare start from a working copy is a usage error.
  EXPECT_EQ(run_kelo_binary({}, env).exit_code, 2);
}

}  // namespace
}  // namespace kelo
