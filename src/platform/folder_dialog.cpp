/*
 * Shows a folder picker through a PowerShell child process and reads the chosen folder from its
 * standard output. dialog_script builds the command, embedding the prompt and the start folder as
 * standard base64 of their UTF-8 bytes. windows_choose_folder locates PowerShell, runs the script,
 * and turns the exit status and output into a result or a RuntimeError.
 */
#include "platform/folder_dialog.h"

#include "core/digest.h"
#include "core/errors.h"
#include "core/text_util.h"
#include "platform/process.h"

namespace kelo::platform {

namespace folder_dialog_detail {

// Standard base64 (what PowerShell decodes) from the URL-safe form of the digest helpers.
std::string base64_standard(std::string_view bytes) {
  std::string text = base64url(bytes);
  for (char& c : text) {
    // URL-safe base64 uses "-" and "_" where the standard alphabet uses "+" and "/". After the
    // swap the text is padded with "=" to a multiple of four, so a one-byte input ends as four
    // characters, the last two "=".
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (text.size() % 4 != 0) text.push_back('=');
  return text;
}

// The prompt and the start folder travel base64-encoded, so no character of theirs can
// change what the script does.
std::string dialog_script(const std::string& prompt, const std::string& start_folder) {
  // The owner form is shown, then hidden, so the dialog has a top-most owner. Output is forced to
  // UTF-8 so non-ASCII folder names come back intact. The path is written only when OK was pressed
  // and the folder exists.
  return "$ErrorActionPreference='Stop';"
         "[Console]::OutputEncoding=[Text.Encoding]::UTF8;"
         "Add-Type -AssemblyName System.Windows.Forms;"
         "$p=[Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('" + base64_standard(prompt) + "'));"
         "$s=[Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('" + base64_standard(start_folder) + "'));"
         "$o=New-Object System.Windows.Forms.Form;$o.TopMost=$true;$o.ShowInTaskbar=$false;"
         "$o.WindowState='Minimized';$o.Show();$o.Hide();"
         "$d=New-Object System.Windows.Forms.FolderBrowserDialog;$d.Description=$p;"
         "$d.ShowNewFolderButton=$true;$d.SelectedPath=$s;"
         "if($d.ShowDialog($o) -eq [System.Windows.Forms.DialogResult]::OK -and "
         "(Test-Path -LiteralPath $d.SelectedPath -PathType Container)){[Console]::Out.Write($d.SelectedPath)};"
         "$o.Dispose()";
}

}  // namespace folder_dialog_detail

FolderDialogResult windows_choose_folder(const std::string& prompt, const std::string& start_folder) {
  std::string program = find_on_path("powershell.exe");
  // When PATH has no powershell.exe, the bare name is passed on for the process runner to resolve.
  if (program.empty()) program = "powershell.exe";
  ProcessResult run = run_process({program, "-NoProfile", "-NonInteractive", "-STA", "-Command",
                                   folder_dialog_detail::dialog_script(prompt, start_folder)});
  if (!run.started) throw RuntimeError("选择文件夹失败：" + run.error);
  std::string out(trim_whitespace(run.out));
  // A nonzero exit, for example an exception under ErrorActionPreference Stop, reports standard
  // error first, then standard output, then a generic message.
  if (run.exit_code != 0) {
    std::string message(trim_whitespace(run.err));
    if (message.empty()) message = out;
    throw RuntimeError(message.empty() ? "选择文件夹失败" : message);
  }
  FolderDialogResult result;
  // Empty output means cancel, since the script writes nothing unless OK was pressed and the
  // folder exists.
  if (out.empty()) {
    result.cancelled = true;
  } else {
    result.path = out;
  }
  return result;
}

}  // namespace kelo::platform
