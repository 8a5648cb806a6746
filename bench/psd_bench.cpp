// Fingerprinting large Photoshop documents: writes a PSB of the requested size (PackBits
// rows of a noisy gradient, with or without an embedded JPEG thumbnail) and times the
// fingerprint of a document through the design-file opener, as an index run makes it. Peak memory is measured from
// outside (bench/run-psd.sh runs this under /usr/bin/time -v).
//
//   psd_bench generate PATH WIDTH HEIGHT [thumbnail]
//   psd_bench fingerprint PATH
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "analysis/decode.h"
#include "analysis/encode.h"
#include "analysis/fingerprint.h"
#include "analysis/opener.h"
#include "platform/memory.h"

namespace {

void put_be(std::string& s, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) s.push_back(char((v >> (8 * i)) & 0xFF));
}

// Samples with neighbour differences, so PackBits finds few runs: a realistic worst case.
void make_row(uint32_t y, int c, uint32_t width, std::vector<uint8_t>& row) {
  for (uint32_t x = 0; x < width; ++x) {
    uint32_t h = (x * 2654435761u) ^ (y * 40503u) ^ uint32_t(c * 977);
    row[x] = uint8_t((x / 64 + y / 48 + uint32_t(c) * 70) + ((h >> 13) & 7));
  }
}

size_t pack_row(const std::vector<uint8_t>& row, std::vector<uint8_t>& out) {
  out.clear();
  size_t i = 0;
  while (i < row.size()) {
    size_t run = 1;
    while (i + run < row.size() && run < 128 && row[i + run] == row[i]) ++run;
    if (run >= 3) {
      out.push_back(uint8_t(257 - run));
      out.push_back(row[i]);
      i += run;
      continue;
    }
    size_t lit = 0;
    while (i + lit < row.size() && lit < 128 &&
           !(i + lit + 2 < row.size() && row[i + lit] == row[i + lit + 1] && row[i + lit] == row[i + lit + 2]))
      ++lit;
    out.push_back(uint8_t(lit - 1));
    out.insert(out.end(), row.begin() + long(i), row.begin() + long(i + lit));
    i += lit;
  }
  return out.size();
}

int generate(const char* path, uint32_t width, uint32_t height, bool thumbnail) {
  FILE* f = std::fopen(path, "wb");
  if (!f) return 1;
  std::string head = "8BPS";
  put_be(head, 2, 2);
  head.append(6, '\0');
  put_be(head, 3, 2);
  put_be(head, height, 4);
  put_be(head, width, 4);
  put_be(head, 8, 2);
  put_be(head, 3, 2);
  put_be(head, 0, 4);
  std::string resources;
  if (thumbnail) {
    kelo::analysis::Image small(160, int(160.0 * height / width) + 1, 3);
    for (size_t i = 0; i < small.pixels.size(); ++i) small.pixels[i] = uint8_t(i * 7);
    std::string jpeg = kelo::analysis::encode_jpeg(small, 80);
    std::string data;
    put_be(data, 1, 4);
    put_be(data, uint64_t(small.width), 4);
    put_be(data, uint64_t(small.height), 4);
    put_be(data, uint64_t(small.width) * 3, 4);
    put_be(data, uint64_t(small.width) * 3 * uint64_t(small.height), 4);
    put_be(data, jpeg.size(), 4);
    put_be(data, 24, 2);
    put_be(data, 1, 2);
    data += jpeg;
    resources = "8BIM";
    put_be(resources, 1036, 2);
    resources.append(2, '\0');
    put_be(resources, data.size(), 4);
    resources += data;
    if (data.size() % 2) resources.push_back('\0');
  }
  put_be(head, resources.size(), 4);
  head += resources;
  put_be(head, 12, 8);
  head.append(12, '\0');
  put_be(head, 1, 2);
  std::fwrite(head.data(), 1, head.size(), f);

  std::vector<uint8_t> row(width), packed;
  std::string counts;
  for (int c = 0; c < 3; ++c)
    for (uint32_t y = 0; y < height; ++y) {
      make_row(y, c, width, row);
      put_be(counts, pack_row(row, packed), 4);
    }
  std::fwrite(counts.data(), 1, counts.size(), f);
  for (int c = 0; c < 3; ++c)
    for (uint32_t y = 0; y < height; ++y) {
      make_row(y, c, width, row);
      pack_row(row, packed);
      std::fwrite(packed.data(), 1, packed.size(), f);
    }
  return std::fclose(f) == 0 ? 0 : 1;
}

// The whole fingerprint as an index run computes it: the one opener of library files, then
// the hashes and colour shares.
int fingerprint(const char* path) {
  kelo::analysis::init_image_library();
  kelo::analysis::install_image_opener(kelo::analysis::open_searchable_image);
  auto start = std::chrono::steady_clock::now();
  kelo::analysis::ImageFeatures f = kelo::analysis::extract_features_from_path(path);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("fingerprint %s %dx%d phash=%s seconds=%.3f\n", path, f.width, f.height, f.phash.c_str(), seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  kelo::platform::keep_picture_buffers_for_reuse();
  if (argc >= 5 && std::strcmp(argv[1], "generate") == 0)
    return generate(argv[2], uint32_t(std::atol(argv[3])), uint32_t(std::atol(argv[4])),
                    argc >= 6 && std::strcmp(argv[5], "thumbnail") == 0);
  if (argc == 3 && std::strcmp(argv[1], "fingerprint") == 0) return fingerprint(argv[2]);
  std::fprintf(stderr, "usage: psd_bench generate PATH WIDTH HEIGHT [thumbnail] | fingerprint PATH\n");
  return 2;
}
