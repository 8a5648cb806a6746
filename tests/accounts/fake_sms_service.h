// A stand-in for the outside text-message service on 127.0.0.1: it records every push it
// receives and answers as told (sent, refused, HTTP error, not JSON, or not at all until
// the caller has given up). `stop()` leaves the port closed, so connections are refused.
#pragma once
#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/json_util.h"

namespace kelo::accounts_test {

class FakeSmsService {
 public:
  enum class Mode { sent, refused, refused_without_msg, http_error, not_json, hang };

  struct Push {
    std::string path;
    std::string content_type;
    std::string body;
  };

  FakeSmsService() {
    server_.Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      Mode mode;
      {
        std::lock_guard lock(mutex_);
        pushes_.push_back(Push{req.path, req.get_header_value("Content-Type"), req.body});
        mode = mode_;
      }
      switch (mode) {
        case Mode::sent: res.set_content(R"({"code":200,"msg":"ok"})", "application/json"); break;
        case Mode::refused: res.set_content(R"({"code":4001,"msg":"余额不足"})", "application/json"); break;
        case Mode::refused_without_msg: res.set_content(R"({"code":"200"})", "application/json"); break;
        case Mode::http_error:
          res.status = 500;
          res.set_content(R"({"code":200})", "application/json");
          break;
        case Mode::not_json: res.set_content("<html>busy</html>", "text/html"); break;
        case Mode::hang: {
          std::unique_lock lock(mutex_);
          released_.wait_for(lock, std::chrono::seconds(30), [this] { return stopping_; });
          res.set_content(R"({"code":200})", "application/json");
          break;
        }
      }
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~FakeSmsService() { stop(); }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    released_.notify_all();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // The address to configure, with a path that stands for the account's access token.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/push/secret-token"; }
  void set_mode(Mode mode) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
  }
  std::vector<Push> pushes() const {
    std::lock_guard lock(mutex_);
    return pushes_;
  }
  // The code of the latest push ("" when none came).
  std::string last_code() const {
    std::lock_guard lock(mutex_);
    if (pushes_.empty()) return "";
    return parse_json(pushes_.back().body).value("code", "");
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;  // guards mode_, pushes_ and stopping_
  std::condition_variable released_;
  Mode mode_ = Mode::sent;
  std::vector<Push> pushes_;
  bool stopping_ = false;
};

}  // namespace kelo::accounts_test
