/*
 * Answers small network questions with plain IPv4 sockets. A Socket object owns one descriptor and
 * closes it when it leaves scope, and ipv4_address builds each call's address from a dotted IPv4
 * literal. get_lan_ip reads the local address the routing table picks for an outside destination,
 * and is_local_client compares a client address with loopback and that address. The probes test
 * whether a port accepts connections, whether it answers like this service, or which port of a
 * range can be bound.
 */
#include "service/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "core/text_util.h"
#include "support/version.h"

namespace kelo::service {

namespace {

// Where the route probe points. Any routable address works; nothing is sent to it.
constexpr const char* LAN_PROBE_ADDRESS = "223.5.5.5";

class Socket {
 public:
  // A failed socket() leaves fd_ negative, so callers check fd() before using it.
  explicit Socket(int type) : fd_(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Copying is deleted so that each descriptor is closed exactly once.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

bool ipv4_address(const std::string& host, int port, sockaddr_in& out) {
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<uint16_t>(port));
  // Only literal IPv4 addresses parse. `localhost` is the one name mapped, and any other host name
  // makes this return false.
  std::string h = host == "localhost" ? "127.0.0.1" : host;
  return ::inet_pton(AF_INET, h.c_str(), &out.sin_addr) == 1;
}

}  // namespace

std::string get_lan_ip() {
  Socket s(SOCK_DGRAM);
  if (s.fd() < 0) return "";
  sockaddr_in remote;
  if (!ipv4_address(LAN_PROBE_ADDRESS, 80, remote)) return "";
  // connect on a datagram socket only fixes the route, and getsockname then reports the local
  // address chosen for it.
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) return "";
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return "";
  char text[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) return "";
  std::string ip = text;
  return ip == "0.0.0.0" ? "" : ip;
}

bool is_local_client(const std::string& address) {
  std::string a(trim_whitespace(address));
  if (a == "127.0.0.1" || a == "localhost" || a == "::1") return true;
  // The LAN address is looked up again on each call, so a changed address is seen at once.
  std::string lan = get_lan_ip();
  return !lan.empty() && a == lan;
}

std::string _probe_host(const std::string& host) {
  return host.empty() || host == "0.0.0.0" ? "127.0.0.1" : host;
}

bool _server_alive(const std::string& host, int port) {
  sockaddr_in addr;
  if (!ipv4_address(_probe_host(host), port, addr)) return false;
  Socket s(SOCK_STREAM);
  if (s.fd() < 0) return false;
  ::fcntl(s.fd(), F_SETFL, ::fcntl(s.fd(), F_GETFL) | O_NONBLOCK);
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{s.fd(), POLLOUT, 0};
  if (::poll(&p, 1, 400) != 1) return false;
  int err = 0;
  socklen_t len = sizeof err;
  // Once poll reports the socket writable, SO_ERROR tells whether the connection succeeded or
  // failed.
  return ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

bool _kelo_server_alive(const std::string& host, int port) {
  try {
    httplib::Client client(_probe_host(host), port);
    // Each timeout is 0 s plus 800000 µs, i.e. 0.8 s.
    client.set_connection_timeout(0, 800000);
    client.set_read_timeout(0, 800000);
    client.set_write_timeout(0, 800000);
    std::string body;
    httplib::Headers headers = {
        {"User-Agent", std::string(support::APP_PRODUCT_NAME) + "/" + support::APP_VERSION}};
    auto res = client.Get("/api/version", headers, [&](const char* data, size_t n) {
      // At most 8192 bytes of the body are kept, and returning false stops the download once that
      // much has arrived.
      body.append(data, std::min(n, 8192 - body.size()));
      return body.size() < 8192;
    });
    if (body.empty()) return false;
    // A body that is not JSON throws and ends as false in the catch below.
    Json value = parse_json(body);
    return value.is_object() && value.contains("product") && value["product"] == support::APP_PRODUCT_NAME;
  } catch (const std::exception&) {
    return false;
  }
}

int _find_available_port(const std::string& host, int preferred, int attempts) {
  const std::string bind_host = host.empty() ? "0.0.0.0" : host;
  for (int port = preferred; port < preferred + attempts; ++port) {
    sockaddr_in addr;
    if (!ipv4_address(bind_host, port, addr)) break;
    Socket s(SOCK_STREAM);
    // The Socket closes at the end of each round, so the returned port is only known to be free at
    // the moment of the probe. With preferred 8000 and attempts 40, ports 8000 to 8039 are tried.
    if (s.fd() >= 0 && ::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return port;
  }
  throw OSError("没有找到可用端口：" + std::to_string(preferred) + "-" + std::to_string(preferred + attempts - 1));
}

}  // namespace kelo::service
