#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "ai_fixture.h"
#include "analysis/ai_render.h"
#include "analysis/ai_worker.h"
#include "core/settings.h"
#include "platform/process.h"
#include "psd_fixture.h"

namespace kelo::analysis {
namespace {

namespace fs = std::filesystem;

// A private temporary folder that is also the process's TMPDIR while the test runs, so the
// worker's temporary files can be counted.
class AiDir {
 public:
  AiDir() {
    // The process id in the name keeps parallel test processes apart. remove_all clears a leftover
    // from an earlier run that had the same id.
    path_ = fs::temp_directory_path() / ("kelo-ai-test-" + std::to_string(::getpid()));
    fs::remove_all(path_);
    fs::create_directories(path_ / "tmp");
    const char* old = std::getenv("TMPDIR");
    // The old TMPDIR is saved as either a value or absent, so the destructor can restore exactly
    // that state.
    old_tmpdir_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", (path_ / "tmp").c_str(), 1);
  }
  ~AiDir() {
    if (old_tmpdir_) ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else ::unsetenv("TMPDIR");
    // Resetting here, not in each test, keeps an override from leaking into the next test even
    // when an assertion ends a test early.
    set_ai_worker_program_for_test("");
    set_ai_renderer_available_for_test(std::nullopt);
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  size_t temp_files() const {
    size_t n = 0;
    // Counts only direct entries whose names begin with "kelo-ai-"; rfind at position 0 is a
    // prefix test.
    for (const auto& e : fs::directory_iterator(path_ / "tmp")) n += e.path().filename().string().rfind("kelo-ai-", 0) == 0;
    return n;
  }
  // An executable shell script standing in for the worker.
  std::string script(const std::string& name, const std::string& body) const {
    std::string p = file(name);
    // The stream is a temporary, so it is flushed and closed before chmod makes the script
    // executable.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
    return p;
  }

 private:
  fs::path path_;
  std::optional<std::string> old_tmpdir_;
};

// Width and height from a PNG's IHDR.
std::pair<int, int> png_size(const std::string& png) {
  auto be = [&](size_t at) {
    // Reads a big-endian 32-bit value. Width sits at byte 16 and height at byte 20, after the
    // 8-byte signature, the 4-byte chunk length and the "IHDR" tag.
    return int((uint8_t(png[at]) << 24) | (uint8_t(png[at + 1]) << 16) | (uint8_t(png[at + 2]) << 8) | uint8_t(png[at + 3]));
  };
  // A short or non-PNG buffer gives {0, 0}, which never equals an expected size, so the test fails
  // instead of reading out of bounds.
  if (png.size() < 24 || png.compare(1, 3, "PNG") != 0) return {0, 0};
  return {be(16), be(20)};
}

TEST(AiWorker, ExitCodesOfTheRenderer) {
  AiDir dir;
  test::write_bytes(dir.file("page.ai"), test::minimal_pdf(200, 100));
  test::write_bytes(dir.file("empty.ai"), test::minimal_pdf(200, 100, false));
  test::write_bytes(dir.file("junk.ai"), "this is not a document at all");
  struct Case {
    const char* name;
    std::string document;
    int expected;
  };
  const Case cases[] = {
      {"one page", dir.file("page.ai"), 0},
      {"no pages", dir.file("empty.ai"), 2},
      {"not a PDF", dir.file("junk.ai"), 1},
      {"missing file", dir.file("missing.ai"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = dir.file("out.png");
    fs::remove(out);
    // A width of 300 on a 200x100 page keeps the aspect ratio: the height is 100 × 300 / 200 =
    // 150.
    EXPECT_EQ(run_ai_render_worker(c.document, out, 300), c.expected);
    if (c.expected == 0) {
      std::ifstream f(out, std::ios::binary);
      std::string png((std::istreambuf_iterator<char>(f)), {});
      EXPECT_EQ(png_size(png), std::make_pair(300, 150));
    }
  }
}

TEST(AiRender, ParentRunsTheWorkerAndKeepsNoTemporaryFile) {
  AiDir dir;
  // The real executable acts as the worker, so these cases go through the actual renderer.
  set_ai_worker_program_for_test(KELO_BINARY);
  test::write_bytes(dir.file("page.ai"), test::minimal_pdf(400, 300));
  test::write_bytes(dir.file("upper.AI"), test::minimal_pdf(400, 300));
  test::write_bytes(dir.file("page.pdf"), test::minimal_pdf(400, 300));
  test::write_bytes(dir.file("empty.ai"), test::minimal_pdf(400, 300, false));

  auto png = render_ai_png(dir.file("page.ai"), 800);
  ASSERT_TRUE(png);
  // A 400x300 page asked for at 800 wide scales by 2, giving 800x600.
  EXPECT_EQ(png_size(*png), std::make_pair(800, 600));
  EXPECT_TRUE(render_ai_png(dir.file("upper.AI"), 120));
  // page.pdf holds the same bytes as page.ai, so only the extension decides. upper.AI passing
  // shows the check ignores case.
  EXPECT_FALSE(render_ai_png(dir.file("page.pdf"), 800)) << "only .ai files qualify";
  EXPECT_FALSE(render_ai_png(dir.file("empty.ai"), 800));
  EXPECT_FALSE(render_ai_png(dir.file("missing.ai"), 800));
  EXPECT_EQ(dir.temp_files(), 0u);
}

TEST(AiRender, WorkerOutcomesOtherThanSuccessGiveNothing) {
  AiDir dir;
  test::write_bytes(dir.file("page.ai"), test::minimal_pdf(400, 300));
  struct Case {
    const char* name;
    std::string body;
  };
  // Each stand-in writes something to the output file ($3) first, so a leftover would show.
  const Case cases[] = {
      {"no renderer", "echo x > \"$3\"; exit 3"},
      {"no page", "echo x > \"$3\"; exit 2"},
      {"failure", "echo x > \"$3\"; exit 1"},
      {"crash", "echo x > \"$3\"; kill -SEGV $$"},
      {"success with empty output", ": > \"$3\"; exit 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_ai_worker_program_for_test(dir.script("worker.sh", c.body));
    EXPECT_FALSE(render_ai_png(dir.file("page.ai"), 800));
    // Checked after every case, so a temporary file left behind is tied to the outcome that left
    // it.
    EXPECT_EQ(dir.temp_files(), 0u);
  }
}

TEST(AiRender, HungWorkerIsKilledAtTheTimeOut) {
  AiDir dir;
  test::write_bytes(dir.file("page.ai"), test::minimal_pdf(400, 300));
  Settings s = settings();
  // A half-second limit against a worker that sleeps 60 s. The 20 s bound leaves room for slow
  // machines yet stays far below the sleep.
  s.ai_render_timeout_sec = 0.5;
  ScopedSettings scoped(s);
  // exec turns the shell into sleep, so the process that must be killed is the sleeping one
  // itself.
  set_ai_worker_program_for_test(dir.script("hang.sh", "echo started > \"$3\"; exec sleep 60"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(render_ai_png(dir.file("page.ai"), 800));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(dir.temp_files(), 0u);
}

TEST(AiWorker, OurExecutableAnswersTheFlag) {
  AiDir dir;
  test::write_bytes(dir.file("page.ai"), test::minimal_pdf(400, 200));
  test::write_bytes(dir.file("empty.ai"), test::minimal_pdf(400, 200, false));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    int width;
  };
  // A non-numeric or absent width falls back to 800. For failures only the exit status is checked,
  // so their width is unused.
  const Case cases[] = {
      {"width given", {dir.file("page.ai"), dir.file("a.png"), "300"}, 0, 300},
      {"non-numeric width renders at 800", {dir.file("page.ai"), dir.file("b.png"), "12px"}, 0, 800},
      {"no width renders at 800", {dir.file("page.ai"), dir.file("c.png")}, 0, 800},
      {"no pages", {dir.file("empty.ai"), dir.file("d.png"), "300"}, 2, 0},
      {"missing document", {dir.file("none.ai"), dir.file("e.png"), "300"}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {KELO_BINARY, "--kelo-render-ai"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = platform::run_process(argv, {.timeout_sec = 60});
    EXPECT_EQ(r.exit_code, c.status) << r.err;
    if (c.status == 0) {
      std::ifstream f(c.args[1], std::ios::binary);
      // Only the width is checked. The 400x200 page gives a height of half the width.
      EXPECT_EQ(png_size(std::string((std::istreambuf_iterator<char>(f)), {})).first, c.width);
    }
  }
}

TEST(AiRender, WithoutRendererNoWorkerStarts) {
  AiDir dir;
  test::write_bytes(dir.file("page.ai"), test::minimal_pdf(400, 300));
  // The script touches a marker file, so its absence proves the worker was never started, not just
  // that its output was discarded.
  set_ai_worker_program_for_test(dir.script("worker.sh", "touch \"" + dir.file("started") + "\"; exit 0"));
  // false makes the renderer count as unavailable regardless of the machine.
  set_ai_renderer_available_for_test(false);
  EXPECT_FALSE(render_ai_png(dir.file("page.ai"), 800));
  EXPECT_FALSE(fs::exists(dir.file("started")));
  EXPECT_EQ(dir.temp_files(), 0u);
}

}  // namespace
}  // namespace kelo::analysis
