// The web service: its start-up sequence (data directory, sessions, configuration, state,
// the one-time purge, counts, the listening socket, background work, the console summary)
// and the HTTP server that runs every request on its own thread.
#pragma once
#include <memory>
#include <string>
#include <utility>

namespace kelo::service {

class Server {
 public:
  virtual ~Server() = default;
  // Serves on the calling thread until stop() is called or the process ends.
  virtual void serve() = 0;
  // Stops serving; serve() returns soon after. Safe from any thread.
  virtual void stop() = 0;
  virtual int port() const = 0;
  virtual const std::string& host() const = 0;
};

struct ServerOptions {
  std::string root;  // the --root option: fallback library root
  std::string host = "0.0.0.0";
  int port = 8768;
  std::string db_path;
  bool start_background_work = true;  // auto-indexer, resume, cache warm-up (tests turn it off)
  bool quiet = false;                 // no console summary
};

// Runs the start-up sequence and binds the socket; the server is not serving yet. A busy
// port fails here with the system's error.
std::unique_ptr<Server> create_server(const ServerOptions& options);
// create_server, then serves in the foreground; in the installed program the browser is
// opened on the service a second later.
int run_server(const ServerOptions& options);

// The `serve` command.
int run_serve_command(const std::string& root, const std::string& host, int port, const std::string& db);

// The host and port the most recently created server is bound to (launch at login starts
// the program there). Set by create_server.
std::pair<std::string, int> bound_address();
void set_bound_address(const std::string& host, int port);

// Minutes as the start-up summary prints them: one decimal place (600 s → "10.0").
std::string format_interval_minutes(long seconds);

}  // namespace kelo::service
