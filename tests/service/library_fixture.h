// A running service over a real library: pictures made with ImageMagick, config.json naming
// the roots and a chosen local cache folder, an index built by the real indexer, a signed-in
// user, multipart uploads, and fake outside programs on PATH that record their arguments.
// Library files open as in the program: through the opener that also renders Photoshop and
// Illustrator documents.
#pragma once
#include <stdlib.h>

#include <chrono>
#include <fstream>

#include "analysis/opener.h"
#include "analysis/regions.h"
#include "app/app_state.h"
#include "indexing/run.h"
#include "platform/process.h"
#include "service/service_fixture.h"

namespace kelo::service_test {

using namespace std::chrono_literals;

template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = 20000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

class LibraryServiceTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    lib_ = temp_.path() / "lib";
    fs::create_directories(lib_);
    saved_path_ = getenv("PATH") ? getenv("PATH") : "";
    analysis::install_image_opener(analysis::open_searchable_image);
    analysis::install_region_source_opener(analysis::open_region_source);
  }
  void TearDown() override {
    if (server_) {
      if (auto state = installed_app_state()) wait_until([&] { return !state->index_active(); }, 60000ms);
    }
    ServiceTest::TearDown();
    setenv("PATH", saved_path_.c_str(), 1);
    unsetenv("WINDOWS_SHARE_ROOT");
    unsetenv("LOCAL_SHARE_MOUNT");
    analysis::install_image_opener(nullptr);
    analysis::install_region_source_opener(nullptr);
  }

  // A picture made by ImageMagick, e.g. make_picture("a.png", "64x48", "plasma:", 3).
  fs::path make_picture(const std::string& rel, const std::string& size, const std::string& source = "plasma:",
                        int seed = 1, const fs::path& base = {}) {
    fs::path p = (base.empty() ? lib_ : base) / rel;
    fs::create_directories(p.parent_path());
    auto r = platform::run_process(
        {"convert", "-seed", std::to_string(seed), "-size", size, source, p.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return p;
  }

  // config.json with these roots and a chosen local cache folder.
  void write_config(const Json& roots) {
    Json config{{"roots", roots}, {"local_cache_root", (temp_.path() / "cache").string()}};
    fs::create_directories(temp_.path() / "data");
    write_file_atomic(temp_.path() / "data" / "config.json", dump_json_pretty(config));
  }

  std::string db_path() const { return (temp_.path() / "data" / "image_index.sqlite3").string(); }

  // Indexes the library before the server starts, with the configuration in place.
  void index_now(const std::vector<LibraryRoot>& roots) { indexing::index_library(roots, db_path()); }

  // Library of `lib_` configured and indexed, service started, a user signed in.
  void start_indexed() {
    write_config(Json::array({Json{{"path", lib_.string()}, {"enabled", true}}}));
    index_now({{lib_.string(), true}});
    start();
    cookie_ = sign_in("13900000001", "user");
  }

  Reply search(const std::string& image, const std::string& filename = "q.png",
               const std::vector<std::pair<std::string, std::string>>& fields = {}, bool with_image = true) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(60, 0);
    httplib::MultipartFormDataItems items;
    if (with_image) items.push_back({"image", image, filename, "application/octet-stream"});
    for (const auto& [k, v] : fields) items.push_back({k, v, "", ""});
    httplib::Headers headers{{"Cookie", "kelo_session=" + cookie_}};
    auto res = client.Post("/api/search", headers, items);
    Reply r;
    if (!res) return r;
    r.status = res->status;
    r.body = res->body;
    r.headers = res->headers;
    return r;
  }

  // A program `name` in a folder put first on PATH: it appends its arguments, one per line,
  // to `name`.args beside it, prints `out` and exits with `code`.
  fs::path fake_program(const std::string& name, const std::string& out = "", int code = 0,
                        const std::string& err = "") {
    fs::path bin = temp_.path() / "bin";
    fs::create_directories(bin);
    fs::path script = bin / name;
    fs::path args = bin / (name + ".args");
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" << args.string()
                          << "'\nprintf '%s' '" << out << "'\nprintf '%s' '" << err << "' >&2\nexit " << code
                          << "\n";
    fs::permissions(script, fs::perms::owner_all);
    setenv("PATH", (bin.string() + ":" + saved_path_).c_str(), 1);
    return args;
  }
  // The recorded arguments of a fake program, once it has run.
  std::string recorded(const fs::path& args) {
    wait_until([&] { return fs::exists(args) && fs::file_size(args) > 0; }, 5000ms);
    std::this_thread::sleep_for(50ms);
    return fs::exists(args) ? read_file(args) : "";
  }

  fs::path lib_;
  std::string cookie_;
  std::string saved_path_;
};

}  // namespace kelo::service_test
