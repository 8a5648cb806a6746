// A stand-in for the central account service on loopback: it records every request it
// receives and answers with what the test put in place (per path), over plain HTTP or,
// with a certificate and key, over HTTPS.
#pragma once
#include <httplib.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/net.h"

namespace kelo::service_test {

struct SeenRequest {
  std::string method, target, body;
  httplib::Headers headers;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

struct CannedReply {
  int status = 200;
  std::string body = "{}";
  std::string content_type = "application/json; charset=utf-8";  // "" sends none
  httplib::Headers headers;
};

class FakeCentral {
 public:
  FakeCentral() : server_(std::make_unique<httplib::Server>()) { route(); }
  FakeCentral(const std::string& cert_file, const std::string& key_file)
      : server_(std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str())) {
    route();
  }
  ~FakeCentral() { stop(); }

  // Returns once the accept loop runs. A bound socket already accepts connections before
  // that, but the library's stop() does nothing until the loop has started: a stop right
  // after a start that only waited for a connection would leave the loop running and the
  // join in stop() waiting for ever.
  void start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] {
      server_->listen_after_bind();
      loop_ended_ = true;
    });
    while (!server_->is_running() && !loop_ended_) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  void stop() {
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }
  int port() const { return port_; }

  void set_reply(const std::string& path, CannedReply reply) {
    set_handler(path, [reply](const SeenRequest&) { return reply; });
  }
  // An answer that depends on the request (on its cookie, say).
  void set_handler(const std::string& path, std::function<CannedReply(const SeenRequest&)> handler) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(handler);
  }
  bool valid() const { return server_->is_valid(); }
  std::vector<SeenRequest> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  size_t count(const std::string& path) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const SeenRequest& r : seen_)
      if (r.target.substr(0, r.target.find('?')) == path) ++n;
    return n;
  }

 private:
  void route() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      CannedReply reply{404, R"({"error":"Not found"})"};
      SeenRequest seen{req.method, req.target, req.body, req.headers};
      std::function<CannedReply(const SeenRequest&)> handler;
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(seen);
        auto it = replies_.find(req.path);
        if (it != replies_.end()) handler = it->second;
      }
      if (handler) reply = handler(seen);
      res.status = reply.status;
      for (const auto& [k, v] : reply.headers) res.headers.emplace(k, v);
      if (reply.content_type.empty()) res.body = reply.body;
      else res.set_content(reply.body, reply.content_type.c_str());
    };
    server_->Get(".*", handle);
    server_->Post(".*", handle);
  }

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<bool> loop_ended_{false};  // listen_after_bind returned (or never started its loop)
  int port_ = 0;
  mutable std::mutex mutex_;  // guards replies_ and seen_
  std::map<std::string, std::function<CannedReply(const SeenRequest&)>> replies_;
  std::vector<SeenRequest> seen_;
};

}  // namespace kelo::service_test
