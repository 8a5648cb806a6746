// Fingerprints per second over a folder of pictures, the figure compared with the reference
// implementation and with plain JPEG decoding by bench/run-fingerprint.sh.
//
//   fingerprint_bench [--print] [--regions] [--decode-only] PATH...
//
// PATH is a file or a folder (searched for raster files by extension, in name order).
// --print writes one JSON line per file, in the reference tool's form, instead of timing.
// --decode-only times decoding alone. The summary is one JSON line: files, failed, seconds,
// files_per_second, megapixels_per_second.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "analysis/decode.h"
#include "analysis/fingerprint.h"
#include "analysis/normalize.h"
#include "analysis/regions.h"
#include "core/errors.h"
#include "core/fs_util.h"
#include "core/json_util.h"
#include "platform/memory.h"

namespace fs = std::filesystem;
using namespace kelo;
using namespace kelo::analysis;

namespace {

// Lowercases the extension first, so ".JPG" and ".Tiff" match too; a name with no extension gives
// an empty string and is rejected. Only files found inside folders pass through this test.
bool is_raster(const fs::path& p) {
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  for (const char* e : {".webp", ".heif", ".heic", ".jpeg", ".tif", ".tiff", ".jpg", ".gif", ".bmp", ".png"})
    if (ext == e) return true;
  return false;
}

// Each folder is walked recursively and its finds are sorted, so runs over the same tree see files
// in the same order. Arguments keep their command-line order. A path that is not a folder is taken
// as it is, with no extension check, so a non-picture named directly ends up counted as failed.
std::vector<std::string> list_inputs(const std::vector<std::string>& args) {
  std::vector<std::string> files;
  for (const auto& a : args) {
    if (fs::is_directory(a)) {
      std::vector<std::string> found;
      for (const auto& e : fs::recursive_directory_iterator(a))
        if (e.is_regular_file() && is_raster(e.path())) found.push_back(e.path().string());
      std::sort(found.begin(), found.end());
      files.insert(files.end(), found.begin(), found.end());
    } else {
      files.push_back(a);
    }
  }
  return files;
}

// The five fields written per picture, under the same keys for whole pictures and for tiles.
Json features_json(const ImageFeatures& f) {
  Json j = Json::object();
  j["width"] = f.width;
  j["height"] = f.height;
  j["phash"] = f.phash;
  j["dhash"] = f.dhash;
  j["color"] = f.color;
  return j;
}

}  // namespace

int main(int argc, char** argv) {
  kelo::platform::keep_picture_buffers_for_reuse();
  bool print = false, regions = false, decode_only = false;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--print") print = true;
    else if (a == "--regions") regions = true;
    else if (a == "--decode-only") decode_only = true;
    else args.push_back(a);
  }
  const auto files = list_inputs(args);
  size_t failed = 0;
  double megapixels = 0;
  // The clock starts after the folders are listed, so walking the tree is not part of the timed
  // seconds.
  const auto start = std::chrono::steady_clock::now();
  for (const auto& path : files) {
    Json rec = Json::object();
    rec["path"] = path;
    try {
      // In this mode the `continue` skips the print at the end of the loop, so --print writes
      // nothing for files that decode. A file that fails to decode still reaches the catch and is
      // counted.
      if (decode_only) {
        Image img = decode_image_file(path);
        megapixels += double(img.width) * img.height / 1e6;
        continue;
      }
      Image img = decode_image_file(path);
      megapixels += double(img.width) * img.height / 1e6;
      if (regions) {
        // With --regions the file is read and decoded again inside
        // extract_query_features_from_bytes. The megapixels above come from the first decode only,
        // so each picture is counted once.
        std::string bytes = read_file(path);
        QueryFeatures q = extract_query_features_from_bytes(bytes);
        rec.update(features_json(q.features));
        Json tiles = Json::array();
        for (const auto& r : q.regions) {
          Json t = Json::object();
          t["region_index"] = r.region_index;
          t["x"] = r.x;
          t["y"] = r.y;
          t["width"] = r.width;
          t["height"] = r.height;
          Json f = features_json(r.features);
          // The tile's own width and height were set just above; erasing the feature sizes stops
          // update() from overwriting them.
          f.erase("width");
          f.erase("height");
          t.update(f);
          tiles.push_back(t);
        }
        rec["regions"] = tiles;
      } else {
        rec.update(features_json(extract_features_from_image(std::move(img))));
      }
    } catch (const std::exception& e) {
      ++failed;
      rec["error"] = error_type_name(e) + ": " + e.what();
    }
    if (print) std::printf("%s\n", dump_json_compact(rec).c_str());
  }
  // The elapsed time covers failed files and, with --print, the output written for each file.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!print) {
    // The zero-seconds guard keeps an empty file list from dividing by zero; both rates are then
    // 0.
    std::printf("{\"files\":%zu,\"failed\":%zu,\"seconds\":%.3f,\"files_per_second\":%.2f,\"megapixels_per_second\":%.2f}\n",
                files.size(), failed, seconds, seconds > 0 ? double(files.size()) / seconds : 0.0,
                seconds > 0 ? megapixels / seconds : 0.0);
  }
  return 0;
}
