// Small network facts the service and the desktop shell need: this machine's LAN address,
// whether a client is this machine, whether a port already serves (this system or
// anything), and the first free port of a range.
#pragma once
#include <string>

namespace kelo::service {

// This machine's LAN IPv4 address, or "" when none is found. Sends nothing: a datagram
// socket connected towards an outside address reports the local address of that route.
std::string get_lan_ip();
// True for "127.0.0.1", "localhost", "::1" and this machine's current LAN address.
bool is_local_client(const std::string& address);
// The address to probe for a listening host ("0.0.0.0" and "" become "127.0.0.1").
std::string _probe_host(const std::string& host);
// Whether something accepts TCP connections at (host, port) within 0.4 seconds.
bool _server_alive(const std::string& host, int port);
// Whether that port answers "/api/version" like this system's own service (0.8 seconds).
bool _kelo_server_alive(const std::string& host, int port);
// The first port from `preferred` on that can be bound; throws OSError
// "没有找到可用端口：{first}-{last}" when none of `attempts` ports can.
int _find_available_port(const std::string& host, int preferred, int attempts = 40);

}  // namespace kelo::service
