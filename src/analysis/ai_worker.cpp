/*
 * Runs inside the child process: it reads the document into memory, makes a MuPDF context whose
 * warnings and errors are discarded, registers the document handlers, and renders page 0 to a PNG
 * file. Its return value is the process exit status that render_ai_png checks. The context is
 * dropped on every path once it exists.
 */
#include "analysis/ai_worker.h"

#include <mupdf/fitz.h>

#include <algorithm>

#include "core/fs_util.h"

namespace kelo::analysis {

namespace ai_worker_detail {

// The renderer's warnings would only reach the null device the parent gives us.
void ignore_message(void*, const char*) {}

// Everything MuPDF is done inside one fz_try block with plain C objects: its errors unwind
// by longjmp, which must not cross C++ destructors.
int render_first_page(fz_context* ctx, const unsigned char* data, size_t size, const char* png_out, int width) {
  fz_buffer* buffer = nullptr;
  fz_stream* stream = nullptr;
  fz_document* doc = nullptr;
  fz_page* page = nullptr;
  fz_pixmap* pixmap = nullptr;
  int status = 1;
  // fz_var keeps these locals valid after the longjmp into fz_always or fz_catch.
  fz_var(buffer);
  fz_var(stream);
  fz_var(doc);
  fz_var(page);
  fz_var(pixmap);
  fz_var(status);
  fz_try(ctx) {
    buffer = fz_new_buffer_from_shared_data(ctx, data, size);
    stream = fz_open_buffer(ctx, buffer);
    // The document is opened as PDF whatever its suffix.
    doc = fz_open_document_with_stream(ctx, "application/pdf", stream);
    if (fz_count_pages(ctx, doc) < 1) {
      status = 2;
    } else {
      page = fz_load_page(ctx, doc, 0);
      fz_rect bounds = fz_bound_page(ctx, page);
      // Example: width 800 and a page 400 units wide give zoom 2. The floor of 1.0 prevents
      // division by zero for a page with no width.
      float zoom = float(width / std::max(1.0, double(bounds.x1 - bounds.x0)));
      // The final 0 asks for a pixmap without alpha.
      pixmap = fz_new_pixmap_from_page(ctx, page, fz_scale(zoom, zoom), fz_device_rgb(ctx), 0);
      fz_save_pixmap_as_png(ctx, pixmap, png_out);
      status = 0;
    }
  }
  // This runs after success or error and drops objects in the reverse order of their creation.
  fz_always(ctx) {
    fz_drop_pixmap(ctx, pixmap);
    fz_drop_page(ctx, page);
    fz_drop_document(ctx, doc);
    fz_drop_stream(ctx, stream);
    fz_drop_buffer(ctx, buffer);
  }
  // Any MuPDF error, including a failed PNG write, becomes status 1.
  fz_catch(ctx) { status = 1; }
  return status;
}

}  // namespace ai_worker_detail

int run_ai_render_worker(const std::string& document, const std::string& png_out, int width) {
  std::string data;
  try {
    data = read_file(document);
  } catch (const std::exception&) {
    // An unreadable document gives status 1 before any MuPDF work starts.
    return 1;
  }
  fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
  if (!ctx) return 3;
  fz_set_warning_callback(ctx, ai_worker_detail::ignore_message, nullptr);
  fz_set_error_callback(ctx, ai_worker_detail::ignore_message, nullptr);
  int status = 1;
  fz_try(ctx) { fz_register_document_handlers(ctx); }
  fz_catch(ctx) { status = 3; }
  if (status != 3)
    status = ai_worker_detail::render_first_page(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                                 png_out.c_str(), std::max(1, width));
  fz_drop_context(ctx);
  return status;
}

}  // namespace kelo::analysis
