// The AI render worker: a short-lived child process that renders the first page of one
// Illustrator document to PNG, so a damaged document can only take the child down.
#pragma once
#include <string>

namespace kelo::analysis {

// Renders the first page of `document` to the PNG file `png_out` at `width` pixels wide.
// Returns the worker's exit status: 0 success, 1 failure, 2 the document has no page,
// 3 no AI renderer is available.
int run_ai_render_worker(const std::string& document, const std::string& png_out, int width);

}  // namespace kelo::analysis
