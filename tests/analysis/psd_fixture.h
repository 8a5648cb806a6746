// A small writer of Photoshop documents for tests: header, colour-mode data, resources, an
// opaque layer section of any length, and the merged data raw, PackBits or ZIP compressed.
#pragma once
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace kelo::test {

struct PsdSpec {
  int version = 1;  // 1 = PSD, 2 = PSB
  int width = 16, height = 8;
  int depth = 8;
  int mode = 3;  // 0 bitmap, 1 grey, 2 indexed, 3 RGB, 4 CMYK, 7 multichannel, 8 duotone, 9 Lab
  int compression = 0;  // 0 raw, 1 PackBits, 2 ZIP, 3 ZIP with prediction
  std::string mode_data;                                 // palette for indexed
  std::vector<std::pair<uint16_t, std::string>> resources;  // id, data
  // Layer and mask section content; empty gives a valid section without layers.
  std::string layer_section;
  std::vector<std::string> planes;                        // stored bytes of each channel, uncompressed
};

inline void put_be(std::string& s, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) s.push_back(char((v >> (8 * i)) & 0xFF));
}

inline std::string packbits_row(const std::string& row) {
  std::string out;
  size_t i = 0;
  while (i < row.size()) {
    size_t run = 1;
    while (i + run < row.size() && run < 128 && row[i + run] == row[i]) ++run;
    if (run >= 3) {
      out.push_back(char(257 - run));
      out.push_back(row[i]);
      i += run;
      continue;
    }
    size_t lit = 0;
    while (i + lit < row.size() && lit < 128) {
      if (i + lit + 2 < row.size() && row[i + lit] == row[i + lit + 1] && row[i + lit] == row[i + lit + 2]) break;
      ++lit;
    }
    out.push_back(char(lit - 1));
    out.append(row, i, lit);
    i += lit;
  }
  return out;
}

inline std::string zlib_compress(const std::string& data) {
  uLongf n = compressBound(uLong(data.size()));
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()), uLong(data.size()),
            6);
  out.resize(n);
  return out;
}

// Delta encoding per row, as ZIP with prediction stores it.
inline std::string predict_rows(const std::string& data, size_t row_bytes, int depth, int width) {
  std::string out = data;
  for (size_t start = 0; start + row_bytes <= out.size(); start += row_bytes) {
    uint8_t* r = reinterpret_cast<uint8_t*>(out.data() + start);
    if (depth == 8) {
      for (size_t x = row_bytes - 1; x > 0; --x) r[x] = uint8_t(r[x] - r[x - 1]);
    } else if (depth == 16) {
      for (int x = width - 1; x > 0; --x) {
        uint16_t v = uint16_t((r[2 * x] << 8) | r[2 * x + 1]), p = uint16_t((r[2 * x - 2] << 8) | r[2 * x - 1]);
        uint16_t d = uint16_t(v - p);
        r[2 * x] = uint8_t(d >> 8);
        r[2 * x + 1] = uint8_t(d);
      }
    } else if (depth == 32) {
      std::string shuffled(row_bytes, '\0');
      for (int x = 0; x < width; ++x)
        for (int b = 0; b < 4; ++b) shuffled[size_t(b) * size_t(width) + size_t(x)] = char(r[4 * x + b]);
      uint8_t* s = reinterpret_cast<uint8_t*>(shuffled.data());
      for (size_t x = row_bytes - 1; x > 0; --x) s[x] = uint8_t(s[x] - s[x - 1]);
      std::memcpy(r, s, row_bytes);
    }
  }
  return out;
}

inline std::string resource_block(uint16_t id, const std::string& data, const std::string& name = "") {
  std::string s = "8BIM";
  put_be(s, id, 2);
  s.push_back(char(name.size()));
  s += name;
  if ((name.size() + 1) % 2) s.push_back('\0');
  put_be(s, data.size(), 4);
  s += data;
  if (data.size() % 2) s.push_back('\0');
  return s;
}

// Thumbnail resource data: the 28-byte header, then the image bytes.
inline std::string thumbnail_resource(const std::string& image_bytes, int format = 1) {
  std::string s;
  put_be(s, uint32_t(format), 4);
  put_be(s, 160, 4);
  put_be(s, 120, 4);
  put_be(s, 480, 4);
  put_be(s, 480 * 120, 4);
  put_be(s, image_bytes.size(), 4);
  put_be(s, 24, 2);
  put_be(s, 1, 2);
  return s + image_bytes;
}

// Version info: whether the merged data is real.
inline std::string version_info_resource(bool has_composite) {
  std::string s;
  put_be(s, 1, 4);
  s.push_back(has_composite ? 1 : 0);
  put_be(s, 0, 4);  // writer name, empty
  put_be(s, 0, 4);  // reader name, empty
  put_be(s, 1, 4);
  return s;
}

inline std::string build_psd(const PsdSpec& p) {
  std::string s = "8BPS";
  put_be(s, uint64_t(p.version), 2);
  s.append(6, '\0');
  put_be(s, p.planes.size(), 2);
  put_be(s, uint64_t(p.height), 4);
  put_be(s, uint64_t(p.width), 4);
  put_be(s, uint64_t(p.depth), 2);
  put_be(s, uint64_t(p.mode), 2);
  put_be(s, p.mode_data.size(), 4);
  s += p.mode_data;
  std::string res;
  for (const auto& [id, data] : p.resources) res += resource_block(id, data);
  put_be(s, res.size(), 4);
  s += res;
  std::string layers = p.layer_section;
  if (layers.empty()) layers = std::string(p.version == 2 ? 12 : 8, '\0');  // no layer info, no global mask
  put_be(s, layers.size(), p.version == 2 ? 8 : 4);
  s += layers;
  put_be(s, uint64_t(p.compression), 2);
  const size_t row_bytes = (size_t(p.width) * size_t(p.depth) + 7) / 8;
  std::string all;
  for (const auto& plane : p.planes) all += plane;
  if (p.compression == 0) {
    s += all;
  } else if (p.compression == 1) {
    std::string counts, rows;
    for (size_t start = 0; start < all.size(); start += row_bytes) {
      std::string packed = packbits_row(all.substr(start, row_bytes));
      put_be(counts, packed.size(), p.version == 2 ? 4 : 2);
      rows += packed;
    }
    s += counts + rows;
  } else if (p.compression == 2) {
    s += zlib_compress(all);
  } else {
    s += zlib_compress(predict_rows(all, row_bytes, p.depth, p.width));
  }
  return s;
}

inline void write_bytes(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary).write(data.data(), std::streamsize(data.size()));
}

}  // namespace kelo::test
