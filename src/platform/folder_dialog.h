// The Windows folder chooser: a desktop toolkit's folder dialog on a hidden top-most owner
// window, so it comes up in front of the browser that asked for it. It runs as a PowerShell
// child so the service needs no GUI toolkit of its own, and tests can stand a fake in.
#pragma once
#include <optional>
#include <string>

namespace kelo::platform {

struct FolderDialogResult {
  bool cancelled = false;
  std::string path;
};

// Shows the dialog titled `prompt`, opening at `start_folder`, accepting only existing
// folders, and blocks until the user answers. Throws RuntimeError with a message when the
// dialog cannot be shown.
FolderDialogResult windows_choose_folder(const std::string& prompt, const std::string& start_folder);

}  // namespace kelo::platform
