#include "analysis/psd_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "analysis/psd_resize.h"

namespace kelo::analysis {

namespace psd_detail {

// Photoshop's own limit for large documents; anything beyond is a damaged header.
constexpr uint32_t kMaxSide = 300000;
constexpr uint16_t kResourceThumbnail = 1036;
constexpr uint16_t kResourceThumbnailOld = 1033;  // same layout; its raw form would be BGR
constexpr uint16_t kResourceVersionInfo = 1057;

struct Damaged : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct Unsupported : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Random-access bytes of a document: a file read with pread, or memory (fuzzing, tests).
class Source {
 public:
  virtual ~Source() = default;
  virtual uint64_t size() const = 0;
  // Reads up to n bytes at off; returns how many were read (short only at the end).
  virtual size_t read_at(uint64_t off, uint8_t* dst, size_t n) const = 0;
};

class FileSource final : public Source {
 public:
  explicit FileSource(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw Damaged("cannot open: " + std::string(std::strerror(errno)));
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
      ::close(fd_);
      throw Damaged("cannot stat");
    }
    size_ = static_cast<uint64_t>(st.st_size);
  }
  ~FileSource() override { ::close(fd_); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  uint64_t size() const override { return size_; }
  size_t read_at(uint64_t off, uint8_t* dst, size_t n) const override {
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pread(fd_, dst + done, n - done, static_cast<off_t>(off + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        throw Damaged("read error: " + std::string(std::strerror(errno)));
      }
      if (r == 0) break;
      done += static_cast<size_t>(r);
    }
    return done;
  }

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

class MemorySource final : public Source {
 public:
  explicit MemorySource(std::string_view data) : data_(data) {}
  uint64_t size() const override { return data_.size(); }
  size_t read_at(uint64_t off, uint8_t* dst, size_t n) const override {
    if (off >= data_.size()) return 0;
    size_t k = std::min<uint64_t>(n, data_.size() - off);
    std::memcpy(dst, data_.data() + off, k);
    return k;
  }

 private:
  std::string_view data_;
};

// Buffered sequential reader at its own position; several of them read the channel planes
// of one document side by side.
class Reader {
 public:
  Reader(const Source& src, uint64_t pos, size_t buffer = 64 << 10) : src_(src), pos_(pos), buf_(buffer) {}

  uint64_t tell() const { return pos_; }
  void seek(uint64_t pos) {
    if (pos >= buf_start_ && pos <= buf_start_ + buf_len_) {
      buf_pos_ = static_cast<size_t>(pos - buf_start_);
    } else {
      buf_start_ = pos;
      buf_len_ = buf_pos_ = 0;
    }
    pos_ = pos;
  }
  void skip(uint64_t n) {
    if (n > src_.size() || pos_ > src_.size() - n) throw Damaged("section runs past the end of the file");
    seek(pos_ + n);
  }
  void read(uint8_t* dst, size_t n) {
    while (n > 0) {
      if (buf_pos_ == buf_len_) fill();
      size_t k = std::min(n, buf_len_ - buf_pos_);
      std::memcpy(dst, buf_.data() + buf_pos_, k);
      buf_pos_ += k;
      pos_ += k;
      dst += k;
      n -= k;
    }
  }
  // Reads what is there, up to n bytes.
  size_t read_some(uint8_t* dst, size_t n) {
    if (buf_pos_ == buf_len_) {
      buf_start_ = pos_;
      buf_pos_ = 0;
      buf_len_ = src_.read_at(pos_, buf_.data(), buf_.size());
      if (buf_len_ == 0) return 0;
    }
    size_t k = std::min(n, buf_len_ - buf_pos_);
    std::memcpy(dst, buf_.data() + buf_pos_, k);
    buf_pos_ += k;
    pos_ += k;
    return k;
  }
  uint8_t u8() {
    uint8_t b;
    read(&b, 1);
    return b;
  }
  uint16_t u16() {
    uint8_t b[2];
    read(b, 2);
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
  }
  uint32_t u32() {
    uint8_t b[4];
    read(b, 4);
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
  }
  uint64_t u64() {
    uint64_t hi = u32();
    return (hi << 32) | u32();
  }

 private:
  void fill() {
    buf_start_ = pos_;
    buf_pos_ = 0;
    buf_len_ = src_.read_at(pos_, buf_.data(), buf_.size());
    if (buf_len_ == 0) throw Damaged("unexpected end of file");
  }

  const Source& src_;
  uint64_t pos_;
  std::vector<uint8_t> buf_;
  uint64_t buf_start_ = 0;
  size_t buf_len_ = 0;
  size_t buf_pos_ = 0;
};

bool starts_with_signature(Reader& r) {
  uint8_t sig[4];
  r.read(sig, 4);
  return std::memcmp(sig, "8BPS", 4) == 0;
}

std::optional<std::string> thumbnail_jpeg(const Source& src) {
  try {
    Reader r(src, 0, 16 << 10);
    if (!starts_with_signature(r)) return std::nullopt;
    r.skip(2 + 20);
    r.skip(r.u32());  // colour-mode data
    uint32_t section_length = r.u32();
    const uint64_t end = r.tell() + section_length;
    while (r.tell() < end) {
      uint8_t tag[4];
      r.read(tag, 4);
      if (std::memcmp(tag, "8BIM", 4) != 0) break;
      uint16_t id = r.u16();
      uint8_t name_length = r.u8();
      r.skip(name_length + ((name_length + 1) % 2));
      uint32_t size = r.u32();
      if (id == kResourceThumbnail || id == kResourceThumbnailOld) {
        // A 28-byte thumbnail header (format, sizes, ...) precedes the data. Resource 1033
        // stores raw pixels in BGR order, but only JPEG data is used, which is the same in both.
        r.skip(28);
        uint64_t n = size > 28 ? size - 28 : 0;
        if (n > src.size() - std::min(src.size(), r.tell())) return std::nullopt;
        std::string jpeg(n, '\0');
        r.read(reinterpret_cast<uint8_t*>(jpeg.data()), n);
        if (n < 2 || uint8_t(jpeg[0]) != 0xFF || uint8_t(jpeg[1]) != 0xD8) return std::nullopt;
        return jpeg;
      }
      r.skip(uint64_t(size) + (size % 2));
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

enum ColorMode : uint16_t {
  kBitmap = 0,
  kGrayscale = 1,
  kIndexed = 2,
  kRgb = 3,
  kCmyk = 4,
  kMultichannel = 7,
  kDuotone = 8,
  kLab = 9,
};

struct Header {
  int version = 1;  // 1 = PSD, 2 = PSB
  int channels = 0;
  uint32_t height = 0, width = 0;
  int depth = 0;
  int mode = 0;
  std::vector<uint8_t> palette;  // indexed: 256 reds, 256 greens, 256 blues
  bool blank_merged_data = false;
  int compression = 0;
  uint64_t data_start = 0;  // first byte after the compression field
};

Header read_header(const Source& src) {
  Reader r(src, 0, 16 << 10);
  if (!starts_with_signature(r)) throw Damaged("no Photoshop signature");
  Header h;
  h.version = r.u16();
  if (h.version != 1 && h.version != 2) throw Unsupported("version " + std::to_string(h.version));
  r.skip(6);
  h.channels = r.u16();
  h.height = r.u32();
  h.width = r.u32();
  h.depth = r.u16();
  h.mode = r.u16();
  if (h.channels < 1 || h.channels > 56) throw Damaged("channel count " + std::to_string(h.channels));
  if (h.width == 0 || h.height == 0 || h.width > kMaxSide || h.height > kMaxSide)
    throw Damaged("size " + std::to_string(h.width) + "x" + std::to_string(h.height));

  uint32_t mode_data_length = r.u32();
  if (h.mode == kIndexed && mode_data_length >= 768) {
    h.palette.resize(768);
    r.read(h.palette.data(), 768);
    r.skip(mode_data_length - 768);
  } else {
    r.skip(mode_data_length);
  }

  uint32_t resources_length = r.u32();
  const uint64_t resources_end = r.tell() + resources_length;
  if (resources_end > src.size()) throw Damaged("resource section runs past the end of the file");
  while (r.tell() + 12 <= resources_end) {
    uint8_t tag[4];
    r.read(tag, 4);
    if (std::memcmp(tag, "8BIM", 4) != 0) break;
    uint16_t id = r.u16();
    uint8_t name_length = r.u8();
    r.skip(name_length + ((name_length + 1) % 2));
    uint32_t size = r.u32();
    const uint64_t next = r.tell() + size + (size % 2);
    // Version info: 4-byte version, then a flag saying whether the merged data is real.
    if (id == kResourceVersionInfo && size >= 5) {
      r.skip(4);
      h.blank_merged_data = r.u8() == 0;
    }
    if (next > resources_end) break;
    r.seek(next);
  }
  r.seek(resources_end);

  uint64_t layers_length = h.version == 2 ? r.u64() : r.u32();
  r.skip(layers_length);
  h.compression = r.u16();
  h.data_start = r.tell();
  return h;
}

// One channel plane, delivered row after row.
class PlaneRows {
 public:
  virtual ~PlaneRows() = default;
  virtual void next_row(uint8_t* dst) = 0;  // row_bytes bytes
};

class RawRows final : public PlaneRows {
 public:
  RawRows(const Source& src, uint64_t start, size_t row_bytes) : r_(src, start, 256 << 10), row_bytes_(row_bytes) {}
  void next_row(uint8_t* dst) override { r_.read(dst, row_bytes_); }

 private:
  Reader r_;
  size_t row_bytes_;
};

// PackBits: a header byte n < 128 copies n + 1 literal bytes, n > 128 repeats the next byte
// 257 - n times, 128 does nothing. A row that decodes short is padded with zeros.
void unpack_bits(const uint8_t* in, size_t in_size, uint8_t* out, size_t out_size) {
  size_t i = 0, o = 0;
  while (i < in_size && o < out_size) {
    uint8_t n = in[i++];
    if (n < 128) {
      size_t k = std::min<size_t>({size_t(n) + 1, in_size - i, out_size - o});
      std::memcpy(out + o, in + i, k);
      i += size_t(n) + 1;
      o += k;
    } else if (n > 128) {
      if (i >= in_size) break;
      size_t k = std::min<size_t>(257 - n, out_size - o);
      std::memset(out + o, in[i++], k);
      o += k;
    }
  }
  if (o < out_size) std::memset(out + o, 0, out_size - o);
}

class RleRows final : public PlaneRows {
 public:
  RleRows(const Source& src, uint64_t start, const uint32_t* counts, size_t row_bytes)
      : r_(src, start, 256 << 10), counts_(counts), row_bytes_(row_bytes) {}
  void next_row(uint8_t* dst) override {
    // PackBits never needs more than two input bytes per output byte; a longer row only
    // pads, so the excess is skipped instead of held.
    uint32_t n = *counts_++;
    size_t used = std::min<size_t>(n, 2 * row_bytes_ + 16);
    packed_.resize(used);
    r_.read(packed_.data(), used);
    r_.skip(n - used);
    unpack_bits(packed_.data(), used, dst, row_bytes_);
  }

 private:
  Reader r_;
  const uint32_t* counts_;
  size_t row_bytes_;
  std::vector<uint8_t> packed_;
};

// The merged data is one zlib stream holding the planes one after the other. Each plane gets
// its own inflater that discards the planes before it, so rows of all channels can be read
// side by side without holding whole planes.
class ZipRows final : public PlaneRows {
 public:
  ZipRows(const Source& src, uint64_t start, size_t row_bytes, uint64_t skip_rows, bool prediction, int depth,
          uint32_t width)
      : r_(src, start, 256 << 10), row_bytes_(row_bytes), prediction_(prediction), depth_(depth), width_(width) {
    if (inflateInit(&zs_.z) != Z_OK) throw Damaged("zlib init");
    zs_.live = true;
    if (prediction_ && depth_ == 32) shuffled_.resize(row_bytes_);
    std::vector<uint8_t> sink(row_bytes_);
    for (uint64_t i = 0; i < skip_rows; ++i) inflate_exact(sink.data(), row_bytes_);
  }

  void next_row(uint8_t* dst) override {
    if (!prediction_) {
      inflate_exact(dst, row_bytes_);
      return;
    }
    if (depth_ == 8) {
      inflate_exact(dst, row_bytes_);
      for (size_t x = 1; x < row_bytes_; ++x) dst[x] = uint8_t(dst[x] + dst[x - 1]);
    } else if (depth_ == 16) {
      inflate_exact(dst, row_bytes_);
      uint16_t prev = 0;
      for (size_t x = 0; x < width_; ++x) {
        uint16_t v = uint16_t((dst[2 * x] << 8) | dst[2 * x + 1]);
        if (x > 0) v = uint16_t(v + prev);
        dst[2 * x] = uint8_t(v >> 8);
        dst[2 * x + 1] = uint8_t(v);
        prev = v;
      }
    } else {
      // 32-bit rows are stored as all first bytes of the row, then all second bytes, and so
      // on, with byte deltas over the whole row.
      inflate_exact(shuffled_.data(), row_bytes_);
      for (size_t x = 1; x < row_bytes_; ++x) shuffled_[x] = uint8_t(shuffled_[x] + shuffled_[x - 1]);
      for (size_t x = 0; x < width_; ++x)
        for (size_t b = 0; b < 4; ++b) dst[4 * x + b] = shuffled_[b * width_ + x];
    }
  }

 private:
  void inflate_exact(uint8_t* dst, size_t n) {
    z_.next_out = dst;
    z_.avail_out = static_cast<uInt>(n);
    while (z_.avail_out > 0) {
      if (z_.avail_in == 0) {
        size_t got = r_.read_some(in_, sizeof in_);
        if (got == 0) throw Damaged("compressed data ends early");
        z_.next_in = in_;
        z_.avail_in = static_cast<uInt>(got);
      }
      int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END && z_.avail_out > 0) throw Damaged("compressed data ends early");
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) throw Damaged("compressed data is damaged");
    }
  }

  // Ends the inflater also when the constructor throws while skipping planes.
  struct Stream {
    z_stream z{};
    bool live = false;
    Stream() = default;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream() {
      if (live) inflateEnd(&z);
    }
  };

  Reader r_;
  size_t row_bytes_;
  bool prediction_;
  int depth_;
  size_t width_;
  Stream zs_;
  z_stream& z_ = zs_.z;
  uint8_t in_[64 << 10];
  std::vector<uint8_t> shuffled_;
};

// How many stored channels a colour mode needs, and whether the result is grey.
int channels_needed(int mode) {
  switch (mode) {
    case kBitmap:
    case kGrayscale:
    case kDuotone:
    case kMultichannel:
    case kIndexed:
      return 1;
    case kRgb:
    case kLab:
      return 3;
    case kCmyk:
      return 4;
    default:
      throw Unsupported("colour mode " + std::to_string(mode));
  }
}

bool output_is_grey(int mode) {
  return mode == kBitmap || mode == kGrayscale || mode == kDuotone || mode == kMultichannel;
}

// One stored row of any depth to 8-bit samples: 16-bit keeps the high byte, 32-bit
// (real numbers, 1.0 = full) is scaled by 256 and cut to 0..255, and in bitmaps a set bit
// is black.
void row_to_8bit(const uint8_t* in, int depth, uint32_t width, uint8_t* out) {
  switch (depth) {
    case 8:
      std::memcpy(out, in, width);
      break;
    case 16:
      for (uint32_t x = 0; x < width; ++x) out[x] = in[2 * x];
      break;
    case 32:
      for (uint32_t x = 0; x < width; ++x) {
        uint32_t bits = (uint32_t(in[4 * x]) << 24) | (uint32_t(in[4 * x + 1]) << 16) |
                        (uint32_t(in[4 * x + 2]) << 8) | uint32_t(in[4 * x + 3]);
        float f;
        std::memcpy(&f, &bits, 4);
        float v = f * 256.0f;
        out[x] = v <= 0.0f ? 0 : (v < 255.0f ? uint8_t(v) : 255);  // NaN ends up 255
      }
      break;
    case 1:
      for (uint32_t x = 0; x < width; ++x) out[x] = (in[x >> 3] & (0x80 >> (x & 7))) ? 0 : 255;
      break;
  }
}

inline uint8_t clip8(int v) { return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// CIE L*a*b* (D50, as Photoshop stores it) to sRGB.
void lab_to_rgb(uint8_t L8, uint8_t a8, uint8_t b8, uint8_t* out) {
  double L = L8 * 100.0 / 255.0, a = double(a8) - 128.0, b = double(b8) - 128.0;
  double fy = (L + 16.0) / 116.0, fx = fy + a / 500.0, fz = fy - b / 200.0;
  auto finv = [](double t) { return t > 6.0 / 29.0 ? t * t * t : 3.0 * (6.0 / 29.0) * (6.0 / 29.0) * (t - 4.0 / 29.0); };
  double X = 0.9642 * finv(fx), Y = finv(fy), Z = 0.8249 * finv(fz);
  // XYZ (D50) to linear sRGB with Bradford adaptation to D65.
  double lin[3] = {3.1338561 * X - 1.6168667 * Y - 0.4906146 * Z, -0.9787684 * X + 1.9161415 * Y + 0.0334540 * Z,
                   0.0719453 * X - 0.2289914 * Y + 1.4052427 * Z};
  for (int i = 0; i < 3; ++i) {
    double c = std::clamp(lin[i], 0.0, 1.0);
    c = c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
    out[i] = clip8(int(std::lround(c * 255.0)));
  }
}

PsdCompositeResult read_composite(const Source& src, int max_width) {
  PsdCompositeResult result;
  Header h = read_header(src);
  if (h.blank_merged_data) {
    result.outcome = PsdCompositeOutcome::NoMergedData;
    result.detail = "the document was saved without a merged composite";
    return result;
  }
  const int needed = channels_needed(h.mode);
  if (h.depth != 1 && h.depth != 8 && h.depth != 16 && h.depth != 32)
    throw Unsupported("bit depth " + std::to_string(h.depth));
  if ((h.mode == kBitmap) != (h.depth == 1)) throw Unsupported("bit depth " + std::to_string(h.depth) + " in this mode");
  if (h.mode == kIndexed && h.depth != 8) throw Unsupported("indexed colour beyond 8 bits");
  if (h.mode == kIndexed && h.palette.empty()) throw Damaged("indexed document without a palette");
  if (h.channels < needed) throw Damaged("too few channels for the colour mode");

  const uint32_t W = h.width, H = h.height;
  const size_t row_bytes = (size_t(W) * size_t(h.depth) + 7) / 8;
  const uint64_t plane_bytes = uint64_t(row_bytes) * H;
  const uint64_t file_size = src.size();

  std::vector<std::unique_ptr<PlaneRows>> planes;
  std::vector<uint32_t> counts;
  switch (h.compression) {
    case 0:
      if (h.data_start + plane_bytes * uint64_t(needed) > file_size) throw Damaged("pixel data is truncated");
      for (int c = 0; c < needed; ++c)
        planes.push_back(std::make_unique<RawRows>(src, h.data_start + plane_bytes * uint64_t(c), row_bytes));
      break;
    case 1: {
      // Row byte counts of every row of every channel come first: 2 bytes each in PSD,
      // 4 in PSB.
      const uint64_t entry = h.version == 2 ? 4 : 2;
      const uint64_t table_bytes = entry * H * uint64_t(h.channels);
      if (h.data_start + table_bytes > file_size) throw Damaged("pixel data is truncated");
      counts.resize(size_t(H) * size_t(needed));
      Reader t(src, h.data_start);
      uint64_t offset = h.data_start + table_bytes;
      for (int c = 0; c < needed; ++c) {
        const uint64_t plane_start = offset;
        for (uint32_t y = 0; y < H; ++y) {
          uint32_t n = entry == 4 ? t.u32() : t.u16();
          counts[size_t(c) * H + y] = n;
          offset += n;
        }
        if (offset > file_size) throw Damaged("pixel data is truncated");
        // A PackBits row needs at least two bytes per 128 output bytes; fewer means a
        // damaged table, and refusing it keeps a small file from claiming endless work.
        if (offset - plane_start < uint64_t(H) * 2 * ((row_bytes + 127) / 128))
          throw Damaged("row byte counts are too small");
        planes.push_back(std::make_unique<RleRows>(src, plane_start, counts.data() + size_t(c) * H, row_bytes));
      }
      break;
    }
    case 2:
    case 3:
      if (h.depth == 1 && h.compression == 3) throw Unsupported("prediction on a bitmap");
      for (int c = 0; c < needed; ++c)
        planes.push_back(std::make_unique<ZipRows>(src, h.data_start, row_bytes, uint64_t(c) * H,
                                                    h.compression == 3, h.depth, W));
      break;
    default:
      throw Unsupported("compression " + std::to_string(h.compression));
  }

  const int out_channels = output_is_grey(h.mode) ? 1 : 3;
  const bool reduce = max_width > 0 && W > uint32_t(max_width);
  std::unique_ptr<LanczosRowReducer> reducer;
  Image full;
  if (reduce) {
    // Height in proportion, rounded half to even, computed exactly in integers.
    uint64_t num = uint64_t(H) * uint64_t(max_width), q = num / W, rem = num % W;
    if (2 * rem > W || (2 * rem == W && (q & 1))) ++q;
    int out_h = int(std::max<uint64_t>(1, q));
    reducer = std::make_unique<LanczosRowReducer>(int(W), int(H), max_width, out_h, out_channels);
  } else {
    full = Image(int(W), int(H), out_channels);
  }

  std::vector<uint8_t> stored(row_bytes);
  std::vector<std::vector<uint8_t>> ch(static_cast<size_t>(needed), std::vector<uint8_t>(W));
  std::vector<uint8_t> row_buffer(reduce ? size_t(W) * out_channels : 0);
  const uint8_t* pal = h.palette.data();
  for (uint32_t y = 0; y < H; ++y) {
    for (int c = 0; c < needed; ++c) {
      planes[size_t(c)]->next_row(stored.data());
      row_to_8bit(stored.data(), h.depth, W, ch[size_t(c)].data());
    }
    uint8_t* out = reduce ? row_buffer.data() : full.row(int(y));
    switch (h.mode) {
      case kIndexed:
        for (uint32_t x = 0; x < W; ++x) {
          uint8_t i = ch[0][x];
          out[3 * x] = pal[i];
          out[3 * x + 1] = pal[256 + i];
          out[3 * x + 2] = pal[512 + i];
        }
        break;
      case kRgb:
        for (uint32_t x = 0; x < W; ++x) {
          out[3 * x] = ch[0][x];
          out[3 * x + 1] = ch[1][x];
          out[3 * x + 2] = ch[2][x];
        }
        break;
      case kCmyk:
        // Stored inverted (0 = full ink). Ink to RGB as the common image libraries do:
        // each colour is (255 - K) less its ink share of it.
        for (uint32_t x = 0; x < W; ++x) {
          int nk = ch[3][x];  // 255 - K
          for (int c = 0; c < 3; ++c) {
            int ink = 255 - ch[size_t(c)][x];
            int t = ink * nk + 128;
            out[3 * x + size_t(c)] = clip8(nk - (((t >> 8) + t) >> 8));
          }
        }
        break;
      case kLab:
        for (uint32_t x = 0; x < W; ++x) lab_to_rgb(ch[0][x], ch[1][x], ch[2][x], out + 3 * x);
        break;
      default:  // grey-like modes: the first channel
        std::memcpy(out, ch[0].data(), W);
        break;
    }
    if (reduce) reducer->push_row(out);
  }
  result.outcome = PsdCompositeOutcome::Ok;
  result.image = reduce ? reducer->take() : std::move(full);
  return result;
}

PsdCompositeResult composite_or_reason(const Source* src, const std::string& open_error, int max_width) {
  PsdCompositeResult r;
  try {
    if (!src) throw Damaged(open_error);
    return read_composite(*src, max_width);
  } catch (const Unsupported& e) {
    r.outcome = PsdCompositeOutcome::Unsupported;
    r.detail = e.what();
  } catch (const std::bad_alloc&) {
    r.outcome = PsdCompositeOutcome::Unsupported;
    r.detail = "not enough memory";
  } catch (const std::exception& e) {
    r.outcome = PsdCompositeOutcome::Damaged;
    r.detail = e.what();
  }
  r.image = Image();
  return r;
}

}  // namespace psd_detail

bool has_photoshop_signature(const std::string& path) {
  try {
    psd_detail::FileSource src(path);
    uint8_t sig[4];
    return src.read_at(0, sig, 4) == 4 && std::memcmp(sig, "8BPS", 4) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<std::pair<int64_t, int64_t>> read_photoshop_dimensions(const std::string& path) {
  try {
    psd_detail::FileSource src(path);
    psd_detail::Reader r(src, 0, 64);
    if (!psd_detail::starts_with_signature(r)) return std::nullopt;
    r.skip(2 + 6 + 2);
    int64_t height = r.u32();
    int64_t width = r.u32();
    if (width == 0 || height == 0) return std::nullopt;
    return std::make_pair(width, height);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> read_photoshop_thumbnail_jpeg(const std::string& path) {
  try {
    psd_detail::FileSource src(path);
    return psd_detail::thumbnail_jpeg(src);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> read_photoshop_thumbnail_jpeg_from_memory(std::string_view data) {
  psd_detail::MemorySource src(data);
  return psd_detail::thumbnail_jpeg(src);
}

PsdCompositeResult read_psd_composite(const std::string& path, int max_width) {
  std::unique_ptr<psd_detail::FileSource> src;
  std::string open_error;
  try {
    src = std::make_unique<psd_detail::FileSource>(path);
  } catch (const std::exception& e) {
    open_error = e.what();
  }
  return psd_detail::composite_or_reason(src.get(), open_error, max_width);
}

PsdCompositeResult read_psd_composite_from_memory(std::string_view data, int max_width) {
  psd_detail::MemorySource src(data);
  return psd_detail::composite_or_reason(&src, "", max_width);
}

}  // namespace kelo::analysis
