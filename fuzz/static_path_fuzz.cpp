// libFuzzer entry for "/static/" paths: the bytes after "/static/" are percent-decoded the
// way the server decodes a request path, then resolved in a web folder that holds a link to
// a file outside it and a link to its parent. Nothing outside the folder may come back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <httplib.h>
#include <string>

#include "service/static_files.h"

namespace {

namespace fs = std::filesystem;

fs::path g_web_root;

void write_text(const fs::path& path, const char* text) { std::ofstream(path) << text; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/kelo-static-fuzz-XXXXXX";
  fs::path base = mkdtemp(pattern);
  g_web_root = fs::canonical(base) / "web";
  fs::create_directories(g_web_root / "js");
  write_text(base / "secret.txt", "outside");
  write_text(g_web_root / "index.html", "<!doctype html>");
  write_text(g_web_root / "js" / "app.js", "export {};");
  fs::create_symlink(base / "secret.txt", g_web_root / "secret-link");
  fs::create_directory_symlink(base, g_web_root / "up");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string raw = "/static/" + std::string(reinterpret_cast<const char*>(data), size);
  std::string path = httplib::detail::decode_url(raw, false);
  if (!path.starts_with("/static/")) return 0;  // the router would not take it as static
  auto target = kelo::service::resolve_static_file(g_web_root, path.substr(8));
  if (!target) return 0;
  std::string found = target->string();
  if (!found.starts_with(g_web_root.string() + "/")) __builtin_trap();
  if (found.find("secret") != std::string::npos) __builtin_trap();
  return 0;
}
