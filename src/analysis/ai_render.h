// Illustrator documents are rendered by MuPDF in a short-lived child process (our own
// executable started with the worker flag), never in this process: a damaged document can
// crash or hang the renderer, and then only the child dies or is killed at the time-out.
#pragma once
#include <optional>
#include <string>

#include "analysis/image.h"

namespace kelo::analysis {

inline constexpr int AI_RENDER_DEFAULT_WIDTH = 800;

// Whether this build can render Illustrator documents at all.
bool ai_renderer_available();

// PNG bytes of the first page of an ".ai" file rendered `max_width` pixels wide by the
// worker, or none (not ".ai", no renderer, worker failed, crashed or timed out). The
// worker's temporary PNG is deleted in every case.
std::optional<std::string> render_ai_png(const std::string& path, int max_width = AI_RENDER_DEFAULT_WIDTH);

// The same page decoded; none on any failure.
std::optional<Image> render_ai_image(const std::string& path, int max_width = AI_RENDER_DEFAULT_WIDTH);


// Tests: run `program` as the worker instead of our own executable ("" restores it), and
// pretend the renderer is missing.
void set_ai_worker_program_for_test(const std::string& program);
void set_ai_renderer_available_for_test(std::optional<bool> available);

}  // namespace kelo::analysis
