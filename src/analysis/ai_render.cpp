/*
 * Renders the first page of an ".ai" file outside this process by running the worker program with
 * "--kelo-render-ai", the document path, a fresh temporary PNG path and the width, then reads back
 * the PNG it wrote. render_ai_image passes those bytes to the shared image decoder. Two test
 * overrides, guarded by one mutex, pick the worker program and the availability answer. Any failed
 * step ends in an empty optional rather than an exception.
 */
#include "analysis/ai_render.h"

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <system_error>

#include "analysis/decode.h"
#include "core/fs_util.h"
#include "core/settings.h"
#include "platform/process.h"
#include "analysis/design_render.h"

namespace kelo::analysis {

namespace ai_render_detail {

// Guards the two test overrides below; production code never sets them.
std::mutex override_mutex;
std::string worker_program_override;
std::optional<bool> available_override;

std::string worker_program() {
  std::lock_guard lock(override_mutex);
  return worker_program_override.empty() ? platform::current_executable() : worker_program_override;
}

bool has_ai_suffix(const std::string& path) {
  return lower_suffix(path) == ".ai";
}

// Removes the worker's output file however the render ends.
struct TempPng {
  std::string path;
  ~TempPng() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace ai_render_detail

bool ai_renderer_available() {
  std::lock_guard lock(ai_render_detail::override_mutex);
  // Without a test override the answer is always true.
  return ai_render_detail::available_override.value_or(true);  // MuPDF is linked into this build
}

std::optional<std::string> render_ai_png(const std::string& path, int max_width) {
  using namespace ai_render_detail;
  if (!ai_renderer_available() || !has_ai_suffix(path)) return std::nullopt;
  try {
    TempPng tmp;
    std::string pattern = (fs::temp_directory_path() / "kelo-ai-XXXXXX.png").string();
    // The suffix length of 4 keeps ".png" and fills in the six X's; creating the file reserves the
    // name before the worker writes to it.
    int fd = ::mkstemps(pattern.data(), 4);
    if (fd < 0) return std::nullopt;
    ::close(fd);
    // Set only once the file exists, so the destructor unlinks only a file made here.
    tmp.path = pattern;

    platform::ProcessOptions options;
    options.timeout_sec = settings().ai_render_timeout_sec;
    options.capture_output = false;
    platform::ProcessResult r = platform::run_process(
        {worker_program(), "--kelo-render-ai", path, tmp.path, std::to_string(max_width)}, options);
    // Worker statuses 1 to 3 are not told apart; any non-zero exit counts as failure.
    if (!r.started || r.timed_out || r.exit_code != 0) return std::nullopt;
    std::error_code ec;
    // On error file_size returns the largest value rather than 0, so `ec` must be checked as well.
    if (fs::file_size(tmp.path, ec) == 0 || ec) return std::nullopt;
    // The returned bytes are built before `tmp` is destroyed, so the file is read before it is
    // deleted.
    return read_file(tmp.path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Image> render_ai_image(const std::string& path, int max_width) {
  std::optional<std::string> png = render_ai_png(path, max_width);
  if (!png) return std::nullopt;
  try {
    return decode_image_bytes(*png, path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void set_ai_worker_program_for_test(const std::string& program) {
  std::lock_guard lock(ai_render_detail::override_mutex);
  ai_render_detail::worker_program_override = program;
}

void set_ai_renderer_available_for_test(std::optional<bool> available) {
  std::lock_guard lock(ai_render_detail::override_mutex);
  ai_render_detail::available_override = available;
}

}  // namespace kelo::analysis
