/*
 * Writes 8-bit pictures as JPEG through libjpeg into a memory buffer, and as PNG through libvips.
 * Both writers first check that the pixel buffer holds exactly width × height × channels bytes.
 * JPEG errors are caught with setjmp/longjmp inside jpeg_write, which reports failure as false.
 * encode_jpeg then frees the buffer and turns the captured message into an OSError. Grey + alpha
 * and RGBA pictures are passed through normalize_image before they reach the JPEG writer.
 */
#include "analysis/encode.h"

#include <jpeglib.h>
#include <vips/vips.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include "analysis/decode.h"
#include "analysis/normalize.h"
#include "core/errors.h"

namespace kelo::analysis {

namespace encode_detail {

// `pub` must stay the first member: libjpeg only holds a pointer to it, and the error handler
// casts that pointer back to the whole struct.
struct JpegWriteError {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's default error_exit, which would end the process. The message is saved into
// the job, then control jumps back to the setjmp in jpeg_write.
void jpeg_write_error_exit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegWriteError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Lives in the caller's frame, so the output buffer and error text survive the longjmp.
struct JpegWriteJob {
  jpeg_compress_struct cinfo{};
  JpegWriteError err{};
  // Allocated by libjpeg's memory destination. encode_jpeg frees it with free on both success and
  // failure.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
};

// No C++ object with a destructor may live in this frame: error_exit jumps back into it.
bool jpeg_write(JpegWriteJob& job, const Image& image, int quality, bool optimize) {
  j_compress_ptr cinfo = &job.cinfo;
  cinfo->err = jpeg_std_error(&job.err.pub);
  job.err.pub.error_exit = jpeg_write_error_exit;
  // setjmp returns non-zero only after a longjmp from the error handler. The compressor is then
  // destroyed; a partial buffer is left for the caller to free.
  if (setjmp(job.err.jump)) {
    jpeg_destroy_compress(cinfo);
    return false;
  }
  jpeg_create_compress(cinfo);
  jpeg_mem_dest(cinfo, &job.buffer, &job.size);
  cinfo->image_width = JDIMENSION(image.width);
  cinfo->image_height = JDIMENSION(image.height);
  cinfo->input_components = image.channels;
  cinfo->in_color_space = image.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(cinfo);
  // TRUE forces baseline-compatible quantisation tables.
  jpeg_set_quality(cinfo, quality, TRUE);
  cinfo->optimize_coding = optimize ? TRUE : FALSE;
  jpeg_start_compress(cinfo, TRUE);
  while (cinfo->next_scanline < cinfo->image_height) {
    // libjpeg's row type is non-const; the rows are only read.
    JSAMPROW row = const_cast<JSAMPROW>(image.row(int(cinfo->next_scanline)));
    jpeg_write_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_compress(cinfo);
  jpeg_destroy_compress(cinfo);
  return true;
}

}  // namespace encode_detail

std::string encode_jpeg(const Image& image, int quality, bool optimize) {
  if (image.empty() || image.pixels.size() != size_t(image.width) * size_t(image.height) * size_t(image.channels))
    throw ValueError("cannot write an empty picture as JPEG");
  // Alpha pictures are flattened by normalize_image, and the result goes through encode_jpeg
  // again. Orientation 1 marks the copy as already upright.
  if (image.channels == 2 || image.channels == 4) {
    Image flat = image;
    flat.orientation = 1;
    return encode_jpeg(normalize_image(std::move(flat)), quality, optimize);
  }
  encode_detail::JpegWriteJob job;
  // Quality is clamped, so 0 becomes 1 and 150 becomes 100.
  bool ok = encode_detail::jpeg_write(job, image, std::clamp(quality, 1, 100), optimize);
  std::string out;
  if (job.buffer) {
    if (ok) out.assign(reinterpret_cast<const char*>(job.buffer), job.size);
    std::free(job.buffer);
  }
  if (!ok) throw OSError(std::string("cannot write JPEG: ") + job.err.message);
  return out;
}

std::string encode_png(const Image& image) {
  if (image.empty() || image.channels < 1 || image.channels > 4 ||
      image.pixels.size() != size_t(image.width) * size_t(image.height) * size_t(image.channels))
    throw ValueError("cannot write an empty picture as PNG");
  init_image_library();
  // libvips wraps `image.pixels` here rather than copying them, so the picture must outlive `in`.
  // It does, because `in` is released before returning.
  VipsImage* in = vips_image_new_from_memory(image.pixels.data(), image.pixels.size(), image.width, image.height,
                                             image.channels, VIPS_FORMAT_UCHAR);
  if (!in) throw OSError("cannot write PNG: out of memory");
  // One or two bands are tagged as grey so the PNG stays grey or grey + alpha.
  in->Type = image.channels <= 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
  void* buf = nullptr;
  size_t len = 0;
  int rc = vips_pngsave_buffer(in, &buf, &len, nullptr);
  g_object_unref(in);
  if (rc != 0) {
    // libvips collects error text in one shared buffer; clearing it keeps this message out of
    // later errors.
    std::string text = vips_error_buffer();
    vips_error_clear();
    throw OSError("cannot write PNG: " + text);
  }
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

}  // namespace kelo::analysis
