/*
 * Runs the program from its command line. Start-up loads settings and locations first; otherwise
 * the process stops with status 1. Next the arguments are rebuilt (a packaged build started with
 * none gets an `app` command) and parsed with CLI11. Help goes to standard output with status 0,
 * and a usage error goes to standard error with status 2. Only after parsing does the image
 * library start, and then exactly one of index, search, serve or app runs. `ai_worker_request` is
 * a separate check that looks only at the raw argv and never goes through the parser.
 */
#include "app/cli.h"
#include "app/library_config.h"

#include <vips/vips.h>

#include <CLI/CLI.hpp>
#include <climits>
#include <cstdio>
#include <iostream>
#include <vector>

#include "analysis/fingerprint.h"
#include "analysis/opener.h"
#include "analysis/regions.h"
#include "core/data_dir.h"
#include "core/errors.h"
#include "core/settings.h"

namespace kelo {

namespace {

constexpr const char* DEFAULT_ROOT = "";
constexpr const char* DEFAULT_HOST = "0.0.0.0";
constexpr int SERVE_DEFAULT_PORT = 8768;
constexpr int APP_DEFAULT_PORT = 8770;
constexpr int SEARCH_DEFAULT_LIMIT = 10;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_FAILED = 1;

// Decimal digits only, saturating rather than wrapping: an absurd width reaches the
// renderer as an absurd width, which refuses it.
std::optional<int> cli_parse_width(const char* text) {
  // A null or empty text yields no width, so the caller's default applies.
  if (text == nullptr || *text == '\0') return std::nullopt;
  long long value = 0;
  for (const char* p = text; *p; ++p) {
    // Any character other than a digit rejects the whole text, so "-5", "+5" and "800px" all give
    // no width.
    if (*p < '0' || *p > '9') return std::nullopt;
    // The running value is clamped at INT_MAX after each digit, so value*10 stays within long
    // long; "99999999999" yields 2147483647 instead of wrapping.
    value = std::min<long long>(value * 10 + (*p - '0'), INT_MAX);
  }
  return static_cast<int>(value);
}

// Settings and locations, fixed before the command line is read (its defaults use them).
bool cli_start_up() {
  try {
    // A settings error is printed and the start-up fails, which makes run_main return 1 before any
    // argument is parsed.
    set_settings(load_settings_from_environment());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return false;
  }
  init_app_paths();
  install_configured_cache_root_reader();
  return true;
}

// The image library, started only once a command is going to run, so that help and
// usage errors answer without loading its modules.
bool cli_start_image_library(const char* argv0) {
  // VIPS_INIT returns 0 on success; on failure the library's own error text is printed after the
  // Chinese heading.
  if (VIPS_INIT(argv0) == 0) {
    // Library files and queries open through the one opener that also renders Photoshop
    // and Illustrator documents.
    analysis::install_image_opener(analysis::open_searchable_image);
    analysis::install_region_source_opener(analysis::open_region_source);
    return true;
  }
  std::fprintf(stderr, "图像库初始化失败：%s\n", vips_error_buffer());
  return false;
}

// serve and app each keep their own host and port, so their defaults (8768 and 8770) stay apart
// even though both subcommands use --host and --port.
struct CommandLine {
  std::string root = DEFAULT_ROOT;
  std::string db;
  std::string host_serve = DEFAULT_HOST;
  int port_serve = SERVE_DEFAULT_PORT;
  std::string host_app = DEFAULT_HOST;
  int port_app = APP_DEFAULT_PORT;
  std::string image;
  int limit = SEARCH_DEFAULT_LIMIT;
};

void cli_add_help_flag(CLI::App& app) { app.set_help_flag("-h,--help", "显示帮助并退出"); }

}  // namespace

std::optional<AiWorkerRequest> ai_worker_request(int argc, const char* const* argv) {
  // At least four entries are needed: program, flag, document and PNG, with the flag exactly at
  // argv[1]. For "kelo --kelo-render-ai a.ai out.png 1200" the width is 1200, while "12a" or a
  // missing fourth argument gives 800.
  if (argc < 4 || std::string_view(argv[1]) != AI_WORKER_FLAG) return std::nullopt;
  AiWorkerRequest request{argv[2], argv[3], AI_WORKER_DEFAULT_WIDTH};
  if (argc >= 5) request.width = cli_parse_width(argv[4]).value_or(AI_WORKER_DEFAULT_WIDTH);
  return request;
}

void command_not_in_this_build(const std::string& command) {
  throw RuntimeError("当前版本尚未提供“" + command + "”命令。");
}

int run_main(int argc, char** argv, const ServiceCommands& commands) {
  // argc may be 0, and then the fixed name "kelo" is what the image library receives.
  const char* argv0 = argc > 0 ? argv[0] : "kelo";
  if (!cli_start_up()) return EXIT_FAILED;

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // The installed application started bare (from the desktop) opens its window.
  if (args.empty() && is_packaged()) args = {"app", "--host", DEFAULT_HOST, "--port", std::to_string(APP_DEFAULT_PORT)};

  CommandLine cl;
  // The --db default is read here, after cli_start_up has set up the locations.
  cl.db = db_path().string();
  CLI::App app{"凯洛系统", "kelo"};
  cli_add_help_flag(app);
  // Exactly one subcommand is required; giving none raises CLI::RequiredError, which the usage
  // handler below rewords.
  app.require_subcommand(1);
  app.add_option("--root", cl.root, "素材库根目录");
  app.add_option("--db", cl.db, "索引数据库路径");

  CLI::App* index = app.add_subcommand("index", "创建或增量更新索引");
  CLI::App* serve = app.add_subcommand("serve", "启动内网网页服务（仅后台服务，用浏览器访问）");
  serve->add_option("--host", cl.host_serve, "监听地址");
  serve->add_option("--port", cl.port_serve, "监听端口");
  CLI::App* desktop = app.add_subcommand("app", "启动桌面应用（原生窗口，打包默认）");
  desktop->add_option("--host", cl.host_app, "监听地址");
  desktop->add_option("--port", cl.port_app, "监听端口");
  CLI::App* search = app.add_subcommand("search", "命令行搜索");
  search->add_option("image", cl.image, "查询图片路径")->required();
  search->add_option("--limit", cl.limit, "返回数量");
  for (CLI::App* sub : {index, serve, desktop, search}) cli_add_help_flag(*sub);

  try {
    // A fresh argv is built because args may be the synthesised app command. The c_str pointers
    // stay valid because args outlives the parse.
    std::vector<const char*> cli_argv{"kelo"};
    for (const std::string& a : args) cli_argv.push_back(a.c_str());
    app.parse(static_cast<int>(cli_argv.size()), cli_argv.data());
  } catch (const CLI::CallForHelp&) {
    // The loop keeps the last parsed subcommand, so "kelo search -h" prints the search help rather
    // than the top-level help.
    CLI::App* shown = &app;
    for (CLI::App* sub : app.get_subcommands()) shown = sub;
    std::cout << shown->help();
    return 0;
  } catch (const CLI::ParseError& e) {
    CLI::App* shown = &app;
    for (CLI::App* sub : app.get_subcommands()) shown = sub;
    std::string message = e.what();
    std::string unexpected;
    // Arguments left unrecognised by the shown command are joined with single spaces into one
    // message.
    for (const std::string& extra : shown->remaining()) unexpected += (unexpected.empty() ? "" : " ") + extra;
    // CLI11 lists unexpected arguments last to first; name them as they were typed.
    if (!unexpected.empty()) message = "无法识别的参数：" + unexpected;
    else if (shown == &app && dynamic_cast<const CLI::RequiredError*>(&e)) message = "缺少命令：index、serve、app 或 search";
    std::cerr << shown->help() << "\n错误：" << message << "\n";
    return EXIT_USAGE;
  }

  // A failure here returns 1 before any command runs.
  if (!cli_start_image_library(argv0)) return EXIT_FAILED;
  try {
    // The app command is the fallback because require_subcommand(1) guarantees that one of the
    // four subcommands was parsed.
    if (index->parsed()) return run_index_command(cl.root, cl.db);
    if (search->parsed()) return run_search_command(cl.image, cl.limit, cl.db);
    if (serve->parsed()) {
      // This throws RuntimeError, which the catch below reports as status 1.
      if (!commands.serve) command_not_in_this_build("serve");
      return commands.serve(cl.root, cl.host_serve, cl.port_serve, cl.db);
    }
    if (!commands.app) command_not_in_this_build("app");
    return commands.app(cl.root, cl.host_app, cl.port_app, cl.db);
  } catch (const std::exception& e) {
    // Standard output is flushed first, so partial command output appears before the error text.
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", e.what());
    return EXIT_FAILED;
  }
}

}  // namespace kelo
