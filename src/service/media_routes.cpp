// What a search hit offers: its thumbnail, a large preview, and showing its file in Finder
// or Explorer on the server machine. Images are always found by index row id, never by a
// path the client sends; the open request takes a path but only inside the library.
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "analysis/ai_render.h"
#include "analysis/decode.h"
#include "analysis/design_render.h"
#include "analysis/encode.h"
#include "analysis/normalize.h"
#include "analysis/opener.h"
#include "analysis/resample.h"
#include "app/app_state.h"
#include "app/library_config.h"
#include "cache/cache_files.h"
#include "core/errors.h"
#include "core/fs_util.h"
#include "core/rounding.h"
#include "core/runtime_log.h"
#include "core/text_util.h"
#include "index_store/db.h"
#include "index_store/schema.h"
#include "paths/path_forms.h"
#include "platform/mount_table.h"
#include "platform/os.h"
#include "platform/process.h"
#include "service/handler.h"
#include "service/media.h"
#include "service/route_areas.h"

namespace kelo::service {

namespace media_routes_detail {

namespace fs = std::filesystem;

// The index columns needed to serve one image; NULL size or time reads as 0.
struct ImageRow {
  std::string path;
  std::int64_t file_size = 0;
  std::int64_t mtime_ns = 0;
};

// The `id` parameter when it is made of decimal digits only.
std::optional<std::int64_t> image_id(Handler& h) {
  std::optional<std::string> id = h.query("id");
  // Empty, non-digit or longer than 18 characters is refused, sign characters included, so
  // std::stoll cannot overflow: 18 digits stay below the int64 maximum of about 9.2e18.
  if (!id || id->empty() || id->size() > 18) return std::nullopt;
  for (char c : *id)
    if (c < '0' || c > '9') return std::nullopt;
  return std::stoll(*id);
}

std::optional<ImageRow> image_row(const std::string& db_path, std::int64_t id) {
  // Opens a connection for each lookup; the row is found by id only, so the path that is served
  // always comes from the index.
  index_store::Connection con = index_store::connect_db(db_path);
  index_store::Statement st = con.prepare("SELECT path, file_size, mtime_ns FROM images WHERE id = ?");
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  // A missing row gives none, which the callers answer with 404.
  return ImageRow{st.text(0), st.is_null(1) ? 0 : st.int64(1), st.is_null(2) ? 0 : st.int64(2)};
}

// Takes the picture by value and moves it into normalize_image before encoding at the given
// quality.
std::string jpeg_preview_of(analysis::Image picture, int quality) {
  return analysis::encode_jpeg(analysis::normalize_image(std::move(picture)), quality);
}

// Photoshop: the sips rendering when the system has it, else the composite (or the design
// preview), brought up to a readable width.
void send_photoshop_preview(Handler& h, const std::string& path) {
  // A sips PNG is sent as is, without the minimum-width step below.
  if (auto png = analysis::design_preview_via_sips(path, analysis::DESIGN_PREVIEW_WIDTH))
    return h.send_bytes(read_file(*png), "image/png", 200, "no-store");
  std::optional<analysis::Image> picture = analysis::render_psd_composite(path);
  // When no composite can be built, the design preview file is rendered and decoded instead.
  if (!picture) picture = analysis::decode_image_file(analysis::render_design_preview(path));
  analysis::Image normalized = analysis::normalize_image(std::move(*picture));
  // Narrow designs are enlarged to PREVIEW_MIN_DESIGN_WIDTH with the height scaled to match:
  // 450×300 becomes 900×600; wider pictures keep their size.
  if (normalized.width < PREVIEW_MIN_DESIGN_WIDTH) {
    int height = std::max(1, static_cast<int>(round_half_even(static_cast<double>(normalized.height) *
                                                              PREVIEW_MIN_DESIGN_WIDTH / normalized.width)));
    normalized = analysis::resize_lanczos(normalized, PREVIEW_MIN_DESIGN_WIDTH, height);
  }
  h.send_bytes(analysis::encode_jpeg(normalized, 90), "image/jpeg", 200, "no-store");
}

void send_illustrator_preview(Handler& h, const std::string& path) {
  // A rendered picture goes out as JPEG at quality 90; otherwise the design preview file is sent
  // as PNG.
  if (auto picture = analysis::render_ai_image(path, analysis::DESIGN_PREVIEW_WIDTH))
    return h.send_bytes(jpeg_preview_of(std::move(*picture), 90), "image/jpeg", 200, "no-store");
  h.send_bytes(read_file(analysis::render_design_preview(path)), "image/png", 200, "no-store");
}

void send_raster_preview(Handler& h, const std::string& path) {
  analysis::Image normalized = analysis::normalize_image(analysis::open_searchable_image(path));
  // Raster pictures are only shrunk: 3200×2400 becomes 1600×1200, and one already within 1600 on
  // both sides is sent without resampling.
  auto [width, height] = preview_fit_size(normalized.width, normalized.height, PREVIEW_MAX_SIDE);
  if (width != normalized.width || height != normalized.height)
    normalized = analysis::resize_lanczos(normalized, width, height);
  h.send_bytes(analysis::encode_jpeg(normalized, 88), "image/jpeg", 200, "no-store");
}

// ---- open path ----

// Starts the program without a shell and without waiting; false after answering 500.
bool launch(Handler& h, const std::vector<std::string>& argv, const std::string& sent, const std::string& target) {
  // An empty error string means success; any other text is logged with the sent path and the
  // target and returned in a 500, so each caller stops when this returns false.
  std::string error = platform::launch_detached(argv);
  if (error.empty()) return true;
  write_runtime_log("error", "open_path_failed", "打开失败：" + error, Json{{"path", sent}, {"target", target}});
  h.send_error(500, "打开失败：" + error);
  return false;
}

void log_opened(const std::string& message, const std::string& sent, const std::string& opened) {
  write_runtime_log("info", "open_path", message, Json{{"path", sent}, {"opened", opened}});
}

// The error_code overloads make an unreachable path count as not a file, so Explorer then opens it
// instead of selecting it.
bool is_file_not_folder(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !fs::is_directory(path, ec);
}

std::vector<std::string> explorer_argv(const std::string& target) {
  // For a file, "/select," makes Explorer open the containing folder with the file highlighted.
  if (is_file_not_folder(target)) return {"explorer.exe", "/select," + target};
  return {"explorer.exe", target};
}

void open_windows_path(Handler& h, const std::string& sent, const paths::ShareMappings& mappings,
                       const std::vector<std::string>& roots) {
  std::optional<std::string> resolved = resolve_windows_dot_segments(sent);
  // Dot segments are resolved before the containment test, so "..\" cannot step from a library
  // folder to a sibling; the result must lie under a mapping's Windows root or an enabled root
  // given in Windows form.
  if (!resolved || !(paths::path_matches_windows_root(*resolved, mappings) ||
                     paths::path_matches_windows_roots(*resolved, roots)))
    return h.send_error(400, "只能打开已勾选素材库里的 Win 路径");
  const platform::Os os = platform::current_os();
  if (os == platform::Os::Windows) {
    if (!launch(h, explorer_argv(*resolved), sent, *resolved)) return;
    log_opened("已打开 Win 文件位置", sent, *resolved);
    return h.send_json(Json{{"ok", true}, {"opened", *resolved}, {"mode", "windows"}});
  }
  // On macOS a Windows path is opened as an SMB URL when a mapping converts it; other systems, or
  // a path no mapping converts, get 400.
  if (os == platform::Os::MacOS) {
    if (auto url = paths::windows_path_to_smb_url(*resolved, mappings)) {
      if (!launch(h, {"open", *url}, sent, *url)) return;
      log_opened("已通过 SMB 打开 Win 路径", sent, *url);
      return h.send_json(Json{{"ok", true}, {"opened", *url}, {"mode", "smb"}});
    }
  }
  h.send_error(400, "Win 路径需要在 Windows 软件版里打开");
}

void open_smb_url(Handler& h, const std::string& sent, const paths::ShareMappings& mappings) {
  std::optional<std::string> resolved = resolve_url_dot_segments(sent);
  // The URL must fall under a mapping's SMB root after dot resolution.
  if (!resolved || !paths::path_matches_smb_root(*resolved, mappings))
    return h.send_error(400, "只能打开已勾选素材库里的 SMB 路径");
  const platform::Os os = platform::current_os();
  if (os == platform::Os::MacOS) {
    if (!launch(h, {"open", *resolved}, sent, *resolved)) return;
  } else if (os == platform::Os::Windows) {
    // On Windows the first mapping whose SMB root matches is used for the conversion.
    const paths::ShareMapping* mapping = nullptr;
    for (const auto& m : mappings) {
      if (paths::path_matches_smb_root(*resolved, {m})) {
        mapping = &m;
        break;
      }
    }
    if (!mapping) return h.send_error(400, "无法把 SMB 路径转换成 Win 路径");
    std::optional<std::string> target = smb_url_to_unc(*resolved, *mapping);
    // Percent-escapes decode only now, so check again that they did not climb out.
    if (!target || !paths::path_matches_windows_root(*target, {*mapping}))
      return h.send_error(400, "只能打开已勾选素材库里的 SMB 路径");
    if (!launch(h, {"explorer.exe", *target}, sent, *target)) return;
  } else {
    return h.send_error(400, "当前系统不支持直接打开 SMB 路径");
  }
  // The log and the answer report the URL as sent, not the resolved or converted target.
  log_opened("已打开 SMB 路径", sent, sent);
  h.send_json(Json{{"ok", true}, {"opened", sent}, {"mode", "smb"}});
}

void open_local_path(Handler& h, const std::string& sent, const paths::ShareMappings& mappings,
                     const std::vector<std::string>& roots) {
  // Containment is checked against the enabled roots that are not in Windows form.
  const std::string path = expand_user(sent);
  bool inside = false;
  for (const std::string& root : roots)
    if (!paths::is_windows_path(root) && paths::is_relative_to_path(path, root)) inside = true;
  const platform::Os os = platform::current_os();
  if (!inside) {
    // A path outside those roots is still accepted on Windows when mac_path_to_windows_path
    // converts it and the dot-resolved result lies under a mapping's Windows root.
    if (os == platform::Os::Windows) {
      if (auto unc = paths::mac_path_to_windows_path(path, mappings)) {
        std::optional<std::string> resolved = resolve_windows_dot_segments(*unc);
        if (resolved && paths::path_matches_windows_root(*resolved, mappings)) {
          if (!launch(h, {"explorer.exe", *resolved}, sent, *resolved)) return;
          log_opened("已转换并打开 Win 路径", sent, *resolved);
          return h.send_json(Json{{"ok", true}, {"opened", *resolved}, {"mode", "windows"}});
        }
      }
    }
    return h.send_error(400, "只能打开已勾选素材库里的路径");
  }
  // Open what the checked path resolves to, so the program sees exactly what was checked.
  std::error_code ec;
  // weakly_canonical resolves links and dot segments of the existing part of the path; if it
  // fails, lexical normalization is used instead.
  fs::path resolved = fs::weakly_canonical(path, ec);
  if (ec) resolved = fs::path(path).lexically_normal();
  std::string target = resolved.string();
  // A missing target falls back to its parent folder, so a file gone since indexing still opens
  // its folder; a missing parent gives 404.
  if (!fs::exists(resolved, ec)) target = resolved.parent_path().string();
  if (!fs::exists(target, ec)) {
    write_runtime_log("warning", "open_path_failed", "打开路径失败：路径不存在", Json{{"path", sent}, {"target", target}});
    return h.send_error(404, "路径不存在：" + target);
  }
  std::vector<std::string> argv;
  // Folders are opened directly and files revealed ("open -R" on macOS, "/select," on Windows);
  // other systems pass the target to xdg-open either way.
  if (os == platform::Os::MacOS) {
    argv = fs::is_directory(target, ec) ? std::vector<std::string>{"open", target}
                                        : std::vector<std::string>{"open", "-R", target};
  } else if (os == platform::Os::Windows) {
    // On Windows a path a mapping converts is handed to Explorer in its Windows form, otherwise as
    // is.
    std::string form = paths::mac_path_to_windows_path(target, mappings).value_or(target);
    argv = fs::is_directory(target, ec) ? std::vector<std::string>{"explorer.exe", form}
                                        : std::vector<std::string>{"explorer.exe", "/select," + form};
  } else {
    argv = {"xdg-open", target};
  }
  if (!launch(h, argv, sent, target)) return;
  log_opened("已打开文件位置", sent, target);
  h.send_json(Json{{"ok", true}, {"opened", target}});
}

}  // namespace media_routes_detail

using namespace media_routes_detail;

// Row lookup by id, then the thumbnail for that path, size and mtime; any exception while
// producing or reading it yields a 420×360 SVG placeholder instead of an error.
void handle_thumb(Handler& h) {
  std::optional<std::int64_t> id = image_id(h);
  if (!id) return h.send_error(400, "Missing thumbnail id");
  std::optional<ImageRow> row = image_row(h.state()->db_path(), *id);
  if (!row) return h.send_error(404, "Thumbnail not found");
  std::string bytes;
  try {
    bytes = read_file(cache::generate_thumbnail(row->path, row->file_size, row->mtime_ns));
  } catch (const std::exception&) {
    return h.send_bytes(placeholder_svg(420, 360, "无法预览", 18), "image/svg+xml");
  }
  h.send_bytes(std::move(bytes), "image/jpeg");
}

void handle_preview(Handler& h) {
  std::optional<std::int64_t> id = image_id(h);
  if (!id) return h.send_error(400, "Missing preview id");
  std::optional<ImageRow> row = image_row(h.state()->db_path(), *id);
  if (!row) return h.send_error(404, "Preview not found");
  // Any exception from the format branches becomes a 600×400 SVG placeholder.
  try {
    // A Photoshop document is recognized by its .psd or .psb suffix or by is_photoshop_document,
    // so one with another suffix still takes the design path; other non-.ai files go the raster
    // way.
    const std::string extension = analysis::lower_suffix(row->path);
    if (extension == ".psd" || extension == ".psb" || analysis::is_photoshop_document(row->path)) {
      send_photoshop_preview(h, row->path);
    } else if (extension == ".ai") {
      send_illustrator_preview(h, row->path);
    } else {
      send_raster_preview(h, row->path);
    }
  } catch (const std::exception&) {
    h.send_bytes(placeholder_svg(600, 400, "大图生成失败", 20), "image/svg+xml");
  }
}

void handle_open_path(Handler& h) {
  Json body;
  try {
    body = h.read_json_body();
  } catch (const std::exception& e) {
    return h.send_error(400, std::string("打开路径参数错误：") + e.what());
  }
  std::string sent;
  // An absent key, or text that is blank after trimming, gives a 400 before any state is read.
  if (auto it = body.find("path"); it != body.end()) sent = std::string(trim_whitespace(json_text_form(*it)));
  if (sent.empty()) return h.send_error(400, "没有收到要打开的路径");
  auto state = h.state();
  const paths::ShareMappings mappings = state->get_share_mappings();
  const std::vector<std::string> roots = state->get_enabled_root_paths();
  if (paths::is_windows_path(sent)) return open_windows_path(h, sent, mappings, roots);
  if (paths::is_smb_url(sent)) return open_smb_url(h, sent, mappings);
  open_local_path(h, sent, mappings, roots);
}

}  // namespace kelo::service
