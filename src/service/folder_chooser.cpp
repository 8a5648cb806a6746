/*
 * Picks a starting folder and shows the system's folder chooser from there, answering with
 * {"path": folder} or {"cancelled": true}. The start is the given path if it is a folder, else its
 * parent, else the home folder. On Windows the platform dialog is called directly. On macOS an
 * osascript process is run and its output read. Any other system throws RuntimeError.
 */
#include "service/folder_chooser.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "core/fs_util.h"
#include "core/text_util.h"
#include "platform/folder_dialog.h"
#include "platform/os.h"
#include "platform/process.h"

namespace kelo::service {

namespace folder_chooser_detail {

namespace fs = std::filesystem;

// An empty path is never a folder; the error_code overload turns a failed check into "not a
// folder" instead of an exception.
bool is_folder(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_directory(path, ec);
}

// The given folder, else its parent, else the home folder.
std::string start_folder(const std::string& start_path) {
  std::string home = home_dir();
  std::string trimmed(trim_whitespace(start_path));
  if (trimmed.empty()) return home;
  std::string path = expand_user(trimmed);
  if (is_folder(path)) return path;
  // For a start path such as "/photos/2019/a.jpg", which is a file, this gives "/photos/2019"; if
  // that is not a folder either, the home folder is used.
  std::string parent = fs::path(path).parent_path().string();
  if (is_folder(parent)) return parent;
  return home;
}

Json mac_choose_folder(const std::string& prompt, const std::string& start) {
  // Two script lines: the first sets the dialog's default location, the second shows it and prints
  // the chosen folder's POSIX path. Both texts go through applescript_string, so quotes in a
  // prompt or path cannot end the script string.
  platform::ProcessResult run = platform::run_process(
      {"osascript", "-e", "set startFolder to POSIX file " + applescript_string(start), "-e",
       "POSIX path of (choose folder with prompt " + applescript_string(prompt) + " default location startFolder)"});
  if (!run.started) throw RuntimeError(run.error.empty() ? "选择文件夹失败" : run.error);
  if (run.exit_code != 0) {
    std::string message(trim_whitespace(run.err));
    if (message.empty()) message = std::string(trim_whitespace(run.out));
    // A cancel exits non-zero like a failure, so it is told apart by the message text, in English
    // or Chinese. The error output is checked first, then standard output.
    if (message.find("User canceled") != std::string::npos || message.find("用户已取消") != std::string::npos)
      return Json{{"cancelled", true}};
    throw RuntimeError(message.empty() ? "选择文件夹失败" : message);
  }
  return Json{{"path", std::string(trim_whitespace(run.out))}};
}

}  // namespace folder_chooser_detail

std::string applescript_string(const std::string& text) {
  // Example: a"b\c becomes "a\"b\\c", with the outer quotes included.
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

Json choose_folder_dialog(const std::string& prompt, const std::string& start_path) {
  using namespace folder_chooser_detail;
  std::string start = start_folder(start_path);
  switch (platform::current_os()) {
    case platform::Os::Windows: {
      platform::FolderDialogResult r = platform::windows_choose_folder(prompt, start);
      if (r.cancelled) return Json{{"cancelled", true}};
      return Json{{"path", r.path}};
    }
    case platform::Os::MacOS:
      return mac_choose_folder(prompt, start);
    default:
      throw RuntimeError("当前系统不支持弹出文件夹选择窗口");
  }
}

}  // namespace kelo::service
