#include "analysis/decode.h"

#include <jpeglib.h>
#include <png.h>
#include <vips/vips.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <new>
#include <vector>

#include "core/errors.h"
#include "core/fs_util.h"

namespace kelo::analysis {

namespace decode_detail {

enum class Format { Unknown, Jpeg, Png, Gif, Bmp, Tiff, Webp, Heif };

bool starts_with(std::string_view data, std::string_view prefix) {
  return data.size() >= prefix.size() && data.compare(0, prefix.size(), prefix) == 0;
}

Format sniff_format(std::string_view d) {
  using namespace std::string_view_literals;
  if (starts_with(d, "\xFF\xD8\xFF"sv)) return Format::Jpeg;
  if (starts_with(d, "\x89PNG\r\n\x1A\n"sv)) return Format::Png;
  if (starts_with(d, "GIF87a"sv) || starts_with(d, "GIF89a"sv)) return Format::Gif;
  if (starts_with(d, "BM"sv)) return Format::Bmp;
  if (starts_with(d, "II*\0"sv) || starts_with(d, "MM\0*"sv) || starts_with(d, "II+\0"sv) ||
      starts_with(d, "MM\0+"sv))
    return Format::Tiff;
  if (d.size() >= 12 && starts_with(d, "RIFF"sv) && d.compare(8, 4, "WEBP") == 0) return Format::Webp;
  if (d.size() >= 12 && d.compare(4, 4, "ftyp") == 0) {
    static constexpr std::string_view brands[] = {"heic", "heix", "hevc", "hevx", "heim",
                                                  "heis", "hevm", "hevs", "mif1", "msf1"};
    std::string_view brand = d.substr(8, 4);
    for (auto b : brands)
      if (brand == b) return Format::Heif;
  }
  return Format::Unknown;
}

[[noreturn]] void throw_unidentified(const std::string& name) {
  throw UnidentifiedImageError("cannot identify image file '" + name + "'");
}

uint32_t read_u32be(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Orientation tag (0x0112) of IFD0 of an EXIF block; 0 when absent or unreadable. The block
// may carry the "Exif\0\0" prefix of JPEG segments.
int exif_orientation(std::string_view exif) {
  if (starts_with(exif, std::string_view("Exif\0\0", 6))) exif.remove_prefix(6);
  const auto* p = reinterpret_cast<const uint8_t*>(exif.data());
  size_t n = exif.size();
  if (n < 8) return 0;
  bool little;
  if (p[0] == 'I' && p[1] == 'I') little = true;
  else if (p[0] == 'M' && p[1] == 'M') little = false;
  else return 0;
  auto u16 = [&](size_t at) -> uint32_t {
    return little ? uint32_t(p[at]) | uint32_t(p[at + 1]) << 8 : uint32_t(p[at]) << 8 | p[at + 1];
  };
  auto u32 = [&](size_t at) -> uint32_t {
    return little ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
  };
  size_t ifd = u32(4);
  if (ifd > n || n - ifd < 2) return 0;
  size_t count = u16(ifd);
  for (size_t i = 0; i < count; ++i) {
    size_t e = ifd + 2 + 12 * i;
    if (e + 12 > n) return 0;
    if (u16(e) != 0x0112 || u32(e + 4) != 1) continue;
    switch (u16(e + 2)) {
      case 1: case 6: return p[e + 8];                 // BYTE, SBYTE
      case 3: case 8: return int(u16(e + 8));          // SHORT, SSHORT
      case 4: case 9: return int(u32(e + 8) & 0xFFFF); // LONG, SLONG
      default: return 0;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------- PNG metadata

struct PngFacts {
  int orientation = 0;
};

std::string inflate_text(std::string_view compressed) {
  std::string out;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());
  char buf[16384];
  int rc = Z_OK;
  // Metadata is small; a bound keeps a hostile chunk from inflating without end.
  while (rc == Z_OK && out.size() < (64u << 20)) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ImageMagick stores EXIF in PNG text as "\nexif\n   <length>\n<hex lines>".
std::string raw_profile_bytes(const std::string& text) {
  size_t pos = 0;
  for (int line = 0; line < 3 && pos != std::string::npos; ++line) {
    pos = text.find('\n', pos);
    if (pos != std::string::npos) ++pos;
  }
  std::string out;
  if (pos == std::string::npos) return out;
  int high = -1;
  for (size_t i = pos; i < text.size(); ++i) {
    int v = hex_value(text[i]);
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(char(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

int xmp_orientation(const std::string& xmp) {
  static constexpr std::string_view key = "tiff:Orientation";
  for (size_t at = xmp.find(key); at != std::string::npos; at = xmp.find(key, at + 1)) {
    size_t v = at + key.size();
    if (xmp.compare(v, 2, "=\"") == 0) v += 2;
    else if (xmp.compare(v, 1, ">") == 0) v += 1;
    else continue;
    if (v < xmp.size() && xmp[v] >= '0' && xmp[v] <= '9') return xmp[v] - '0';
  }
  return 0;
}

// Orientation from the chunks (each chunk is also shown to `visit`): an eXIf chunk first, then EXIF kept by
// ImageMagick in a text chunk, then an XMP packet's tiff:Orientation.
template <typename ChunkVisitor>
PngFacts png_facts(std::string_view d, ChunkVisitor&& visit) {
  PngFacts facts;
  std::string exif, raw_profile, xmp;
  size_t at = 8;
  while (at + 8 <= d.size()) {
    const auto* p = reinterpret_cast<const uint8_t*>(d.data() + at);
    uint32_t len = read_u32be(p);
    std::string_view type = d.substr(at + 4, 4);
    if (len > d.size() - at - 8) break;
    std::string_view body = d.substr(at + 8, len);
    visit(type, body);
    if (type == "eXIf") {
      if (exif.empty()) exif.assign(body);
    } else if (type == "tEXt" || type == "zTXt" || type == "iTXt") {
      size_t nul = body.find('\0');
      if (nul != std::string_view::npos) {
        std::string_view keyword = body.substr(0, nul), rest = body.substr(nul + 1);
        std::string text;
        if (type == "tEXt") {
          text.assign(rest);
        } else if (type == "zTXt") {
          if (!rest.empty()) text = inflate_text(rest.substr(1));
        } else if (rest.size() >= 2) {
          bool compressed = rest[0] != 0;
          rest.remove_prefix(2);
          size_t lang = rest.find('\0');
          size_t tkw = lang == std::string_view::npos ? lang : rest.find('\0', lang + 1);
          if (tkw != std::string_view::npos) {
            rest.remove_prefix(tkw + 1);
            text = compressed ? inflate_text(rest) : std::string(rest);
          }
        }
        if (keyword == "Raw profile type exif") raw_profile = text;
        else if (keyword == "XML:com.adobe.xmp") xmp = text;
      }
    } else if (type == "IEND") {
      break;
    }
    at += 12 + size_t(len);
  }
  if (!exif.empty()) facts.orientation = exif_orientation(exif);
  else if (!raw_profile.empty()) facts.orientation = exif_orientation(raw_profile_bytes(raw_profile));
  if (facts.orientation == 0 && !xmp.empty()) facts.orientation = xmp_orientation(xmp);
  return facts;
}

// The EXIF chunk of a WebP container, if any.
int webp_orientation(std::string_view d) {
  size_t at = 12;
  while (at + 8 <= d.size()) {
    const auto* p = reinterpret_cast<const uint8_t*>(d.data() + at + 4);
    uint32_t len = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    if (len > d.size() - at - 8) break;
    if (d.compare(at, 4, "EXIF") == 0) return exif_orientation(d.substr(at + 8, len));
    at += 8 + size_t(len) + (len & 1);
  }
  return 0;
}

// ---------------------------------------------------------------------------- colour helpers

// Ink to light the way the reference converts CMYK: each channel is (255 - k) less its
// share of the ink, in the integer arithmetic of an exact division by 255.
inline uint8_t cmyk_channel(int ink, int not_k) {
  int t = ink * not_k + 128;
  int v = not_k - (((t >> 8) + t) >> 8);
  return static_cast<uint8_t>(std::clamp(v, 0, 255));
}

void cmyk_row_to_rgb(const uint8_t* cmyk, uint8_t* rgb, int width, bool inverted) {
  for (int x = 0; x < width; ++x, cmyk += 4, rgb += 3) {
    int c = cmyk[0], m = cmyk[1], y = cmyk[2], k = cmyk[3];
    if (inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    int not_k = 255 - k;
    rgb[0] = cmyk_channel(c, not_k);
    rgb[1] = cmyk_channel(m, not_k);
    rgb[2] = cmyk_channel(y, not_k);
  }
}

// Memory the system can still hand out (MemAvailable), or the largest size when unknown.
double available_memory_bytes() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  double kib = 0;
  while (meminfo >> key >> kib) {
    if (key == "MemAvailable:") return kib * 1024.0;
    meminfo.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::numeric_limits<double>::max();
}

// There is no pixel limit, but a header may claim billions of pixels in a few bytes: a
// picture whose decoding and fingerprinting (about three copies of it) cannot fit in the
// memory still available is refused with an error instead of taking the process down.
void check_memory_for(double width, double height, double bytes_per_pixel, const std::string& name) {
  const double need = width * height * bytes_per_pixel * 3.0;
  if (need > 64.0 * 1024 * 1024 && need > available_memory_bytes())
    throw OSError("not enough memory to decode image file '" + name + "' (" + std::to_string(int64_t(width)) +
                  " x " + std::to_string(int64_t(height)) + " pixels)");
}

// Every decoder writes all of its picture's bytes, so the buffer is not cleared first.
Image allocate_image(int width, int height, int channels, const std::string& name) {
  check_memory_for(width, height, channels, name);
  try {
    return Image::uninitialized(width, height, channels);
  } catch (const std::bad_alloc&) {
    throw OSError("not enough memory to decode image file '" + name + "' (" + std::to_string(width) + "x" +
                  std::to_string(height) + ")");
  } catch (const std::length_error&) {
    throw OSError("image file '" + name + "' is too large to decode");
  }
}

// ---------------------------------------------------------------------------- JPEG

// libjpeg reports hard errors through error_exit, which must not return: we jump back to
// the decode call and keep whatever rows were finished, as for a truncated file.
struct JpegErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void jpeg_error_exit_jump(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void jpeg_output_message_silent(j_common_ptr) {}

// The whole file is in memory. When it ends early, an EOI marker is supplied so that
// libjpeg finishes the picture from the data it has (the rest of a baseline picture
// decodes as flat grey, the missing scans of a progressive one as lost detail), exactly
// as the reference decoder does with a truncated file.
struct JpegMemorySource {
  jpeg_source_mgr pub;
  bool ran_out = false;
};

const JOCTET kJpegEoi[2] = {0xFF, JPEG_EOI};

void jpeg_source_init(j_decompress_ptr) {}
void jpeg_source_term(j_decompress_ptr) {}

boolean jpeg_source_fill(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<JpegMemorySource*>(cinfo->src);
  src->ran_out = true;
  src->pub.next_input_byte = kJpegEoi;
  src->pub.bytes_in_buffer = 2;
  return TRUE;
}

void jpeg_source_skip(j_decompress_ptr cinfo, long count) {
  auto* src = reinterpret_cast<JpegMemorySource*>(cinfo->src);
  if (count <= 0) return;
  if (size_t(count) <= src->pub.bytes_in_buffer) {
    src->pub.next_input_byte += count;
    src->pub.bytes_in_buffer -= size_t(count);
    return;
  }
  src->pub.next_input_byte += src->pub.bytes_in_buffer;
  src->pub.bytes_in_buffer = 0;
  jpeg_source_fill(cinfo);
}

enum class JpegOutcome { Done, HeaderFailed, NoPicture, TooLarge };

struct JpegJob {
  jpeg_decompress_struct cinfo{};
  JpegErrorManager err{};
  JpegMemorySource src{};
  std::string_view data;
  std::string name;
  Image image;
  std::vector<uint8_t> cmyk_row;
  bool cmyk = false;
  int orientation = 0;
  int rows_done = 0;
  bool allocation_failed = false;
};

int jpeg_exif_orientation(j_decompress_ptr cinfo) {
  for (jpeg_saved_marker_ptr m = cinfo->marker_list; m; m = m->next) {
    if (m->marker != JPEG_APP0 + 1 || m->data_length < 5) continue;
    std::string_view body(reinterpret_cast<const char*>(m->data), m->data_length);
    if (body.compare(0, 5, std::string_view("Exif\0", 5)) == 0) return exif_orientation(body);
  }
  return 0;
}

bool jpeg_fits_in_memory(JpegJob& job) {
  try {
    check_memory_for(job.cinfo.image_width, job.cinfo.image_height, job.cinfo.num_components, job.name);
    return true;
  } catch (...) {
    return false;
  }
}

bool jpeg_prepare_image(JpegJob& job) {
  try {
    job.image = allocate_image(int(job.cinfo.output_width), int(job.cinfo.output_height),
                               job.cmyk ? 3 : job.cinfo.output_components, job.name);
    if (job.cmyk) job.cmyk_row.resize(size_t(job.cinfo.output_width) * 4);
    return true;
  } catch (...) {
    return false;
  }
}

// No C++ object with a destructor may live in this frame: error_exit jumps back into it.
JpegOutcome jpeg_run(JpegJob& job) {
  j_decompress_ptr cinfo = &job.cinfo;
  cinfo->err = jpeg_std_error(&job.err.pub);
  job.err.pub.error_exit = jpeg_error_exit_jump;
  job.err.pub.output_message = jpeg_output_message_silent;
  jpeg_create_decompress(cinfo);
  job.src.pub.init_source = jpeg_source_init;
  job.src.pub.fill_input_buffer = jpeg_source_fill;
  job.src.pub.skip_input_data = jpeg_source_skip;
  job.src.pub.resync_to_restart = jpeg_resync_to_restart;
  job.src.pub.term_source = jpeg_source_term;
  job.src.pub.next_input_byte = reinterpret_cast<const JOCTET*>(job.data.data());
  job.src.pub.bytes_in_buffer = job.data.size();
  cinfo->src = &job.src.pub;

  volatile bool header_read = false;
  volatile bool started = false;
  if (setjmp(job.err.jump)) {
    jpeg_destroy_decompress(cinfo);
    if (!header_read) return JpegOutcome::HeaderFailed;
    return started ? JpegOutcome::Done : JpegOutcome::NoPicture;
  }
  jpeg_save_markers(cinfo, JPEG_APP0 + 1, 0xFFFF);
  if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK || cinfo->data_precision != 8) {
    jpeg_destroy_decompress(cinfo);
    return JpegOutcome::HeaderFailed;
  }
  switch (cinfo->num_components) {
    case 1: cinfo->out_color_space = JCS_GRAYSCALE; break;
    case 3: cinfo->out_color_space = JCS_RGB; break;
    case 4: cinfo->out_color_space = JCS_CMYK; job.cmyk = true; break;
    default: jpeg_destroy_decompress(cinfo); return JpegOutcome::HeaderFailed;
  }
  header_read = true;
  job.orientation = jpeg_exif_orientation(cinfo);
  if (!jpeg_fits_in_memory(job)) {
    jpeg_destroy_decompress(cinfo);
    return JpegOutcome::TooLarge;
  }
  // The reference decoder's settings: accurate integer IDCT and smooth chroma upsampling.
  cinfo->dct_method = JDCT_ISLOW;
  cinfo->do_fancy_upsampling = TRUE;
  if (!jpeg_start_decompress(cinfo)) {  // cannot happen with this source: it never suspends
    jpeg_destroy_decompress(cinfo);
    return JpegOutcome::NoPicture;
  }
  started = true;
  if (!jpeg_prepare_image(job)) {
    job.allocation_failed = true;
    jpeg_destroy_decompress(cinfo);
    return JpegOutcome::Done;
  }
  const int height = int(cinfo->output_height);
  // In a single-scan file every block after the end of the data decodes empty, so once the
  // output is a few block rows (and the smoothing context) past that point, each further
  // row equals the last one: a header claiming a huge picture on a tiny file costs a copy.
  const bool one_scan = !jpeg_has_multiple_scans(cinfo);
  const int flat_margin = 3 * cinfo->max_v_samp_factor * DCTSIZE;
  int ran_out_at = -1;
  while (job.rows_done < height) {
    if (one_scan && job.src.ran_out) {
      if (ran_out_at < 0) ran_out_at = job.rows_done;
      if (job.rows_done > 0 && job.rows_done >= ran_out_at + flat_margin) {
        const uint8_t* last = job.image.row(job.rows_done - 1);
        for (int y = job.rows_done; y < height; ++y) std::memcpy(job.image.row(y), last, job.image.stride());
        job.rows_done = height;
        break;
      }
    }
    JSAMPROW row = job.cmyk ? job.cmyk_row.data() : job.image.row(job.rows_done);
    if (jpeg_read_scanlines(cinfo, &row, 1) != 1) break;
    if (job.cmyk) cmyk_row_to_rgb(job.cmyk_row.data(), job.image.row(job.rows_done), job.image.width, true);
    job.rows_done = job.rows_done + 1;
  }
  if (job.rows_done == height && !job.src.ran_out) jpeg_finish_decompress(cinfo);
  jpeg_destroy_decompress(cinfo);
  return JpegOutcome::Done;
}

Image decode_jpeg(std::string_view data, const std::string& name) {
  JpegJob job;
  job.data = data;
  job.name = name;
  JpegOutcome outcome = jpeg_run(job);
  if (outcome == JpegOutcome::HeaderFailed) throw_unidentified(name);
  if (outcome == JpegOutcome::TooLarge)
    check_memory_for(job.cinfo.image_width, job.cinfo.image_height, job.cinfo.num_components, name);
  if (outcome == JpegOutcome::NoPicture) throw OSError("broken data stream when reading image file '" + name + "'");
  if (job.allocation_failed) allocate_image(int(job.cinfo.output_width), int(job.cinfo.output_height), 3, name);
  // Rows a decoding error left unreached become black, or for CMYK (no ink) white.
  if (job.rows_done < job.image.height)
    std::fill(job.image.pixels.begin() + std::ptrdiff_t(job.image.stride() * size_t(job.rows_done)),
              job.image.pixels.end(), uint8_t(job.cmyk ? 255 : 0));
  job.image.orientation = job.orientation;
  return std::move(job.image);
}

// ---------------------------------------------------------------------------- PNG

// libpng's push reader is fed the whole file at once: every row whose data is complete
// arrives through the row callback, so a truncated file keeps exactly the rows it holds.
// Samples are kept as stored (palette indices, 16-bit values) and converted at the end, so
// that rows never reached read as zero samples, as in a fresh picture of that kind.
struct PngJob {
  png_structp png = nullptr;
  png_infop info = nullptr;
  int width = 0, height = 0, bit_depth = 0, color_type = -1;
  size_t rowbytes = 0;
  PixelBuffer raw;
  bool allocation_failed = false;
  bool have_header = false;
  std::string name;
};

void png_warning_silent(png_structp, png_const_charp) {}

void png_error_jump(png_structp png, png_const_charp) { png_longjmp(png, 1); }

void png_on_info(png_structp png, png_infop info) {
  auto* job = static_cast<PngJob*>(png_get_progressive_ptr(png));
  png_uint_32 w = 0, h = 0;
  int interlace = 0;
  png_get_IHDR(png, info, &w, &h, &job->bit_depth, &job->color_type, &interlace, nullptr, nullptr);
  if (job->bit_depth < 8) png_set_packing(png);
  if (interlace != PNG_INTERLACE_NONE) png_set_interlace_handling(png);
  png_read_update_info(png, info);
  job->width = int(w);
  job->height = int(h);
  job->rowbytes = png_get_rowbytes(png, info);
  try {
    check_memory_for(double(job->rowbytes), h, 1.0, job->name);
    job->raw.assign(job->rowbytes * size_t(h), 0);
  } catch (...) {
    job->allocation_failed = true;
  }
  if (job->allocation_failed) png_error(png, "out of memory");
  job->have_header = true;
}

void png_on_row(png_structp png, png_bytep new_row, png_uint_32 row, int) {
  auto* job = static_cast<PngJob*>(png_get_progressive_ptr(png));
  if (!new_row || row >= png_uint_32(job->height)) return;
  png_progressive_combine_row(png, job->raw.data() + size_t(row) * job->rowbytes, new_row);
}

void png_on_end(png_structp, png_infop) {}

// No C++ object with a destructor may live in this frame: libpng errors jump back into it.
bool png_run(PngJob& job, std::string_view data) {
  job.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &job, png_error_jump, png_warning_silent);
  if (!job.png) return false;
  job.info = png_create_info_struct(job.png);
  if (!job.info || setjmp(png_jmpbuf(job.png))) {
    png_destroy_read_struct(&job.png, &job.info, nullptr);
    return job.have_header || job.allocation_failed;
  }
  png_set_user_limits(job.png, 0x7fffffff, 0x7fffffff);  // no pixel limit
  png_set_crc_action(job.png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
  png_set_benign_errors(job.png, 1);
  png_set_progressive_read_fn(job.png, &job, png_on_info, png_on_row, png_on_end);
  png_process_data(job.png, job.info, reinterpret_cast<png_bytep>(const_cast<char*>(data.data())), data.size());
  png_destroy_read_struct(&job.png, &job.info, nullptr);
  return job.have_header;
}

Image decode_png(std::string_view data, const std::string& name) {
  // Palette and transparency are read from the chunks ourselves: the push reader only
  // knows them once it has passed them, and a damaged file may stop before.
  std::vector<uint8_t> palette(256 * 4);
  for (int i = 0; i < 256; ++i)  // entries a file does not define read as a grey ramp
    palette[size_t(i) * 4] = palette[size_t(i) * 4 + 1] = palette[size_t(i) * 4 + 2] = uint8_t(i),
    palette[size_t(i) * 4 + 3] = 255;
  bool palette_alpha = false;
  PngFacts facts = png_facts(data, [&](std::string_view type, std::string_view body) {
    if (type == "PLTE") {
      for (size_t i = 0; i < std::min<size_t>(256, body.size() / 3); ++i)
        for (size_t k = 0; k < 3; ++k) palette[i * 4 + k] = uint8_t(body[i * 3 + k]);
    } else if (type == "tRNS") {
      palette_alpha = true;
      for (size_t i = 0; i < std::min<size_t>(256, body.size()); ++i) palette[i * 4 + 3] = uint8_t(body[i]);
    }
  });
  PngJob job;
  job.name = name;
  if (!png_run(job, data)) throw_unidentified(name);
  if (job.allocation_failed) {
    check_memory_for(double(job.rowbytes), job.height, 1.0, name);
    allocate_image(job.width, job.height, 4, name);
  }
  const int w = job.width, h = job.height;
  const bool wide = job.bit_depth == 16;
  auto high = [&](const uint8_t* row, size_t i) { return row[wide ? 2 * i : i]; };
  Image image;
  switch (job.color_type) {
    case PNG_COLOR_TYPE_GRAY: {
      image = allocate_image(w, h, 1, name);
      const int scale = job.bit_depth == 1 ? 255 : job.bit_depth == 2 ? 85 : job.bit_depth == 4 ? 17 : 1;
      for (int y = 0; y < h; ++y) {
        const uint8_t* in = job.raw.data() + size_t(y) * job.rowbytes;
        uint8_t* out = image.row(y);
        for (int x = 0; x < w; ++x) {
          // 16-bit grey is clipped to 255 like the reference's conversion, not scaled.
          out[x] = wide ? uint8_t(std::min(255, in[2 * x] << 8 | in[2 * x + 1])) : uint8_t(in[x] * scale);
        }
      }
      break;
    }
    case PNG_COLOR_TYPE_PALETTE: {
      const int c = palette_alpha ? 4 : 3;
      image = allocate_image(w, h, c, name);
      for (int y = 0; y < h; ++y) {
        const uint8_t* in = job.raw.data() + size_t(y) * job.rowbytes;
        uint8_t* out = image.row(y);
        for (int x = 0; x < w; ++x, out += c) std::memcpy(out, &palette[size_t(in[x]) * 4], size_t(c));
      }
      break;
    }
    case PNG_COLOR_TYPE_GRAY_ALPHA:
    case PNG_COLOR_TYPE_RGB:
    case PNG_COLOR_TYPE_RGB_ALPHA: {
      const int c = job.color_type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2 : job.color_type == PNG_COLOR_TYPE_RGB ? 3 : 4;
      if (!wide) {
        image.width = w, image.height = h, image.channels = c;
        image.pixels = std::move(job.raw);
        break;
      }
      image = allocate_image(w, h, c, name);
      for (int y = 0; y < h; ++y) {
        const uint8_t* in = job.raw.data() + size_t(y) * job.rowbytes;
        uint8_t* out = image.row(y);
        for (size_t i = 0; i < size_t(w) * size_t(c); ++i) out[i] = high(in, i);
      }
      break;
    }
    default:
      throw_unidentified(name);
  }
  image.orientation = facts.orientation;
  return image;
}

// ---------------------------------------------------------------------------- libvips

struct VipsRef {
  VipsImage* image = nullptr;
  VipsRef() = default;
  explicit VipsRef(VipsImage* i) : image(i) {}
  VipsRef(const VipsRef&) = delete;
  VipsRef& operator=(const VipsRef&) = delete;
  ~VipsRef() {
    if (image) g_object_unref(image);
  }
  void reset(VipsImage* i) {
    if (image) g_object_unref(image);
    image = i;
  }
};

std::string vips_failure_text() {
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Converts a loaded image to 8 bits per sample the way the reference's conversions to RGB
// treat each kind: 16-bit grey is clipped to 255, other 16-bit pictures keep the high byte,
// CMYK is turned into light with the reference's integer formula.
Image vips_to_image(VipsImage* loaded, const std::string& name) {
  VipsRef current;
  g_object_ref(loaded);
  current.reset(loaded);
  // Runs one libvips operation on the current image and makes its output current.
  auto apply = [&](auto&& operation) {
    VipsImage* out = nullptr;
    if (operation(current.image, &out) != 0)
      throw OSError("cannot decode image file '" + name + "': " + vips_failure_text());
    current.reset(out);
  };
  VipsInterpretation interp = vips_image_get_interpretation(current.image);
  bool cmyk = interp == VIPS_INTERPRETATION_CMYK && current.image->Bands >= 4;
  if (!cmyk && interp != VIPS_INTERPRETATION_B_W && interp != VIPS_INTERPRETATION_GREY16 &&
      interp != VIPS_INTERPRETATION_sRGB && interp != VIPS_INTERPRETATION_RGB16 &&
      interp != VIPS_INTERPRETATION_MULTIBAND) {
    apply([](VipsImage* in, VipsImage** out) { return vips_colourspace(in, out, VIPS_INTERPRETATION_sRGB, nullptr); });
  }
  VipsBandFormat band_format = current.image->BandFmt;
  bool grey16_clip = band_format == VIPS_FORMAT_USHORT && current.image->Bands == 1;
  if (band_format == VIPS_FORMAT_USHORT && !grey16_clip) {
    apply([](VipsImage* in, VipsImage** out) { return vips_rshift_const1(in, out, 8, nullptr); });
    apply([](VipsImage* in, VipsImage** out) { return vips_cast_uchar(in, out, nullptr); });
  } else if (band_format != VIPS_FORMAT_UCHAR) {
    // vips_cast clips to 0..255, which is what the reference does for grey 16-bit and others.
    apply([](VipsImage* in, VipsImage** out) { return vips_cast_uchar(in, out, nullptr); });
  }
  int bands = current.image->Bands;
  if (!cmyk && bands > 4) {
    apply([](VipsImage* in, VipsImage** out) { return vips_extract_band(in, out, 0, "n", 3, nullptr); });
    bands = 3;
  }
  size_t size = 0;
  void* memory = vips_image_write_to_memory(current.image, &size);
  if (!memory) {
    throw OSError("cannot decode image file '" + name + "': " + vips_failure_text());
  }
  std::unique_ptr<void, decltype(&g_free)> owned(memory, &g_free);
  const int width = current.image->Xsize, height = current.image->Ysize;
  const auto* px = static_cast<const uint8_t*>(memory);
  if (cmyk) {
    Image image = allocate_image(width, height, 3, name);
    std::vector<uint8_t> row(size_t(width) * 4);
    for (int y = 0; y < height; ++y) {
      const uint8_t* in = px + size_t(y) * size_t(width) * size_t(bands);
      for (int x = 0; x < width; ++x) std::memcpy(&row[size_t(x) * 4], in + size_t(x) * size_t(bands), 4);
      cmyk_row_to_rgb(row.data(), image.row(y), width, false);
    }
    return image;
  }
  Image image = allocate_image(width, height, bands, name);
  if (size != image.pixels.size()) throw OSError("cannot decode image file '" + name + "'");
  std::memcpy(image.pixels.data(), px, size);
  return image;
}

// A 32-bit BMP without bit-field masks (compression 0) stores each pixel as B, G, R and an
// unused byte. ImageMagick's loader takes that byte for alpha, which would flatten the
// picture onto white wherever a writer left it 0; the format says to ignore it.
bool bmp_fourth_byte_is_padding(std::string_view data) {
  if (data.size() < 34) return false;
  auto le = [&](size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | uint8_t(data[at + size_t(i)]);
    return v;
  };
  return le(14, 4) >= 40 && le(28, 2) == 32 && le(30, 4) == 0;
}

Image drop_alpha(const Image& rgba) {
  Image rgb = Image::uninitialized(rgba.width, rgba.height, 3);
  const uint8_t* in = rgba.pixels.data();
  uint8_t* out = rgb.pixels.data();
  for (size_t i = 0, n = size_t(rgba.width) * size_t(rgba.height); i < n; ++i, in += 4, out += 3) {
    out[0] = in[0];
    out[1] = in[1];
    out[2] = in[2];
  }
  return rgb;
}

Image decode_with_vips(std::string_view data, Format format, const std::string& name) {
  init_image_library();
  // The loaders read straight from our buffer, which outlives every pixel access here.
  void* buf = const_cast<char*>(data.data());
  size_t len = data.size();
  VipsImage* loaded = nullptr;
  int rc = -1;
  switch (format) {
    case Format::Gif: rc = vips_gifload_buffer(buf, len, &loaded, nullptr); break;
    case Format::Tiff: rc = vips_tiffload_buffer(buf, len, &loaded, nullptr); break;
    case Format::Webp: rc = vips_webpload_buffer(buf, len, &loaded, nullptr); break;
    case Format::Heif: rc = vips_heifload_buffer(buf, len, &loaded, nullptr); break;
    case Format::Bmp: rc = vips_magickload_buffer(buf, len, &loaded, nullptr); break;
    default: break;
  }
  if (rc != 0 || !loaded) {
    vips_error_clear();
    throw_unidentified(name);
  }
  VipsRef holder(loaded);
  check_memory_for(loaded->Xsize, loaded->Ysize, double(loaded->Bands) * double(vips_format_sizeof(loaded->BandFmt)), name);
  int orientation = 0;
  if (format == Format::Webp) {
    orientation = webp_orientation(data);
  } else if (format == Format::Tiff) {
    int value = 0;
    if (vips_image_get_typeof(loaded, VIPS_META_ORIENTATION) &&
        vips_image_get_int(loaded, VIPS_META_ORIENTATION, &value) == 0)
      orientation = value;
  }
  // HEIF pictures come out of libheif already turned by their own transformations.
  Image image = vips_to_image(loaded, name);
  if (format == Format::Bmp && image.channels == 4 && bmp_fourth_byte_is_padding(data)) image = drop_alpha(image);
  image.orientation = orientation;
  return image;
}

}  // namespace decode_detail

void init_image_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("kelo") != 0) throw RuntimeError("cannot start libvips: " + decode_detail::vips_failure_text());
    // Pictures are decoded once and the service runs for weeks: an operation cache would
    // only hold memory (and could hand back a result for a reused buffer address).
    vips_cache_set_max(0);
    // Damaged files are expected in a library; their warnings would only flood the console.
    g_log_set_handler("VIPS", G_LOG_LEVEL_WARNING, [](const char*, GLogLevelFlags, const char*, void*) {}, nullptr);
  });
}

Image decode_image_bytes(std::string_view data, const std::string& name) {
  using namespace decode_detail;
  Format format = sniff_format(data);
  if (format == Format::Unknown) throw_unidentified(name);
  if (format == Format::Jpeg) return decode_jpeg(data, name);
  if (format == Format::Png) return decode_png(data, name);
  return decode_with_vips(data, format, name);
}

Image decode_image_file(const std::string& path) {
  std::string data = read_file(path);
  return decode_image_bytes(data, path);
}

}  // namespace kelo::analysis
