// Real Photoshop and Illustrator documents of the corpus (KELO_CORPUS), when present.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "analysis/ai_worker.h"
#include "analysis/psd_reader.h"
#include "platform/process.h"

namespace kelo::analysis {
namespace {

namespace fs = std::filesystem;

fs::path corpus_design_dir() {
  const char* corpus = std::getenv("KELO_CORPUS");
  // An empty path tells each test to skip when the corpus or its design folder is absent.
  if (!corpus || !*corpus || !fs::is_directory(fs::path(corpus) / "design")) return {};
  return fs::path(corpus) / "design";
}

std::vector<std::string> corpus_files(const fs::path& dir, const std::vector<std::string>& suffixes) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string ext = e.path().extension().string();
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (e.is_regular_file() && std::find(suffixes.begin(), suffixes.end(), ext) != suffixes.end())
      out.push_back(e.path().string());
  }
  // Sorting gives a stable order, because the oracle's output lines are matched to documents by
  // index.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PsdCorpus, CompositesAgreeWithPsdTools) {
  fs::path dir = corpus_design_dir();
  if (dir.empty()) GTEST_SKIP() << "KELO_CORPUS not set";
  // The process id keeps concurrent runs from sharing a scratch folder.
  const fs::path tmp = fs::temp_directory_path() / ("kelo-psd-corpus-" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  std::vector<std::string> docs = corpus_files(dir / "psd", {".psd", ".psb"});
  ASSERT_FALSE(docs.empty());
  // The oracle runs once for all documents and takes three arguments for each: the path, the size
  // 1600 that read_psd_composite also receives, and the file that gets its raw pixels.
  std::vector<std::string> argv = {"/usr/bin/python3", std::string(KELO_TEST_DIR) + "/analysis/psd_oracle.py"};
  for (size_t i = 0; i < docs.size(); ++i) {
    argv.push_back(docs[i]);
    argv.push_back("1600");
    argv.push_back((tmp / (std::to_string(i) + ".raw")).string());
  }
  auto oracle = platform::run_process(argv, {.timeout_sec = 900});
  ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
  std::vector<std::string> lines;
  std::istringstream in(oracle.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The oracle prints exactly one line per document, in argument order.
  ASSERT_EQ(lines.size(), docs.size());
  int compared = 0;
  for (size_t i = 0; i < docs.size(); ++i) {
    SCOPED_TRACE(docs[i]);
    PsdCompositeResult ours = read_psd_composite(docs[i], 1600);
    if (lines[i] == "error" || lines[i] == "none") {
      // What psd-tools cannot read we must refuse cleanly too, or read.
      EXPECT_TRUE(ours.outcome != PsdCompositeOutcome::Ok || !ours.image.empty());
      continue;
    }
    ASSERT_EQ(ours.outcome, PsdCompositeOutcome::Ok) << ours.detail;
    std::string mode;
    int w = 0, h = 0;
    // Each successful line reads as mode, width and height.
    std::istringstream(lines[i]) >> mode >> w >> h;
    ASSERT_EQ(ours.image.width, w);
    ASSERT_EQ(ours.image.height, h);
    std::ifstream f(tmp / (std::to_string(i) + ".raw"), std::ios::binary);
    std::string theirs((std::istreambuf_iterator<char>(f)), {});
    // Mode L is stored as one grey channel; every other mode is compared as three channels.
    const int tc = mode == "L" ? 1 : 3;
    ASSERT_EQ(theirs.size(), size_t(w) * size_t(h) * size_t(tc));
    size_t differing = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < tc; ++c) {
          // The min repeats the last channel of our image for higher reference channels, so a grey
          // composite can be checked against an RGB reference.
          int mine = ours.image.row(y)[size_t(x) * size_t(ours.image.channels) + size_t(std::min(c, ours.image.channels - 1))];
          int other = uint8_t(theirs[(size_t(y) * size_t(w) + size_t(x)) * size_t(tc) + size_t(c)]);
          differing += mine != other;
        }
    // The differing-byte count is recorded for each file in the test report.
    RecordProperty(fs::path(docs[i]).filename().string(), std::to_string(differing));
    EXPECT_EQ(differing, 0u);
    ++compared;
  }
  EXPECT_GT(compared, 0);
  fs::remove_all(tmp);
}

TEST(AiCorpus, PdfBasedIllustratorFilesRender) {
  fs::path dir = corpus_design_dir();
  if (dir.empty()) GTEST_SKIP() << "KELO_CORPUS not set";
  const std::string out = (fs::temp_directory_path() / ("kelo-ai-corpus-" + std::to_string(::getpid()) + ".png")).string();
  for (const std::string& doc : corpus_files(dir / "ai", {".ai"})) {
    SCOPED_TRACE(doc);
    // Each document is rendered at 800 to the same output file.
    int status = run_ai_render_worker(doc, out, 800);
    // The PostScript-based .ai of the corpus is no PDF: a failure, not a crash.
    const bool postscript = doc.find("tcpdf_box") != std::string::npos;
    EXPECT_EQ(status, postscript ? 1 : 0);
    if (status == 0) {
      EXPECT_GT(fs::file_size(out), 0u);
    }
    // Removing the output means the next document's size check cannot see a file left over from
    // this one.
    fs::remove(out);
  }
}

}  // namespace
}  // namespace kelo::analysis
