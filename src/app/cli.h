// The command line: `index`, `serve`, `app`, `search` and the AI render worker mode.
#pragma once
#include <functional>
#include <optional>
#include <string>

namespace kelo {

inline constexpr const char* AI_WORKER_FLAG = "--kelo-render-ai";
inline constexpr int AI_WORKER_DEFAULT_WIDTH = 800;

struct AiWorkerRequest {
  std::string document;  // the AI document to read
  std::string png_out;   // the PNG file to write
  int width = AI_WORKER_DEFAULT_WIDTH;
};

// The worker request when argv is "<prog> --kelo-render-ai DOCUMENT PNG [WIDTH]"; the width
// counts only when it is written in decimal digits alone. Checked before anything else.
std::optional<AiWorkerRequest> ai_worker_request(int argc, const char* const* argv);

// The commands that run the service and the window live on the floors above the command
// line; the entry hands them in. A missing one says that this build does not offer it.
using ServiceCommand =
    std::function<int(const std::string& root, const std::string& host, int port, const std::string& db)>;
struct ServiceCommands {
  ServiceCommand serve;
  ServiceCommand app;
};

// Runs the whole process (other than the AI worker) for these arguments and returns its
// exit status: 2 for a usage error, 1 for an error escaping the command.
int run_main(int argc, char** argv, const ServiceCommands& commands = {});

// The commands, each in a file of its own. They return the exit status; an exception
// escaping them is reported on standard error and ends the process with status 1.
int run_index_command(const std::string& root, const std::string& db);
int run_search_command(const std::string& image, int limit, const std::string& db, bool extended_match = false,
                       bool json_output = false);

// Raises the plain statement that this build does not offer `command` yet.
[[noreturn]] void command_not_in_this_build(const std::string& command);

}  // namespace kelo
