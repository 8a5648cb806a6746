// The desktop application (`kelo app`): the web service on a background thread and a
// native window over it that opens on a splash page and switches to the front end as soon
// as the service answers. A second start on a port where this system already serves opens
// a window on that instance instead; without a display it runs as the plain service.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "desktop/window_api.h"

namespace kelo::desktop {

inline constexpr double LOAD_MAIN_TIMEOUT_SECONDS = 15.0;
inline constexpr double LOAD_MAIN_PROBE_SECONDS = 0.1;

// Runs until the window closes; returns the exit status.
int run_desktop_app(const std::string& root, const std::string& host, int port, const std::string& db_path);
// The `app` command as the command line calls it.
int run_app_command(const std::string& root, const std::string& host, int port, const std::string& db);

// Probes the local service every 0.1 s for at most 15 s, stopping at the first answer,
// then loads its address into the window either way.
void _load_main_when_ready(const std::shared_ptr<NativeWindow>& window, const std::string& probe_host, int port);

// The address the window shows for a service listening on (host, port).
std::string main_page_url(const std::string& host, int port);

}  // namespace kelo::desktop
