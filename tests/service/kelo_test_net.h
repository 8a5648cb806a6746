// Test helpers for requests that must look as if they came from elsewhere, and for
// programs the service starts: a raw HTTP request sent from another loopback address, and
// a folder of fake programs put first on PATH for a test's lifetime.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "core/fs_util.h"

namespace kelo::service_test {

// Sends `method path` with a JSON body to 127.0.0.1:port from the source address
// `source` (any 127.x.y.z works on Linux), with the session cookie `session` when one is
// given; the raw answer, status line first.
inline std::string raw_request_from(const std::string& source, int port, const std::string& method,
                                    const std::string& path, const std::string& body = "",
                                    const std::string& session = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  std::string answer;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
    std::string request = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                          (session.empty() ? "" : "Cookie: kelo_session=" + session + "\r\n") +
                          "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    ::send(fd, request.data(), request.size(), 0);
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

inline int raw_status(const std::string& answer) {
  return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0;
}
inline std::string raw_body(const std::string& answer) {
  size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

// A folder of executable scripts placed first on PATH (or alone on it) while alive.
class FakePrograms {
 public:
  FakePrograms(const std::filesystem::path& dir, bool only_these = false) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    const char* old = ::getenv("PATH");
    previous_ = old ? old : "";
    std::string path = dir_.string();
    if (!only_these && !previous_.empty()) path += ":" + previous_;
    ::setenv("PATH", path.c_str(), 1);
  }
  ~FakePrograms() { ::setenv("PATH", previous_.c_str(), 1); }
  FakePrograms(const FakePrograms&) = delete;
  FakePrograms& operator=(const FakePrograms&) = delete;

  // A program `name` that writes its arguments, one per line, to "<name>.args".
  std::filesystem::path add_recorder(const std::string& name) {
    std::filesystem::path script = dir_ / name;
    write_file_atomic(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                                  (dir_ / (name + ".args.tmp")).string() + "\"\nmv \"" +
                                  (dir_ / (name + ".args.tmp")).string() + "\" \"" +
                                  (dir_ / (name + ".args")).string() + "\"\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return dir_ / (name + ".args");
  }

  // What a recorder got, waiting up to five seconds for it to run ("" when it did not).
  static std::string wait_for(const std::filesystem::path& args_file) {
    for (int i = 0; i < 500; ++i) {
      std::error_code ec;
      if (std::filesystem::exists(args_file, ec)) return read_file(args_file);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
  }

 private:
  std::filesystem::path dir_;
  std::string previous_;
};

}  // namespace kelo::service_test
