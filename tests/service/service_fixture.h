// A real service on 127.0.0.1 over a temporary data directory and web folder, with a
// small client that speaks to it and signs in as the kinds of account the gates tell apart.
#pragma once
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "accounts/login_throttle.h"
#include "accounts/sessions.h"
#include "accounts/user_store.h"
#include "core/core_test_util.h"
#include "core/data_dir.h"
#include "core/errors.h"
#include "core/fs_util.h"
#include "core/json_util.h"
#include "core/settings.h"
#include "service/handler.h"
#include "service/net.h"
#include "service/server.h"

namespace kelo::service_test {

namespace fs = std::filesystem;
using namespace kelo::service;

struct Reply {
  int status = 0;  // 0: no answer
  std::string body;
  httplib::Headers headers;
  Json json() const { return body.empty() ? Json() : parse_json(body); }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(temp_.path() / "res" / "web");
    web_ = temp_.path() / "res" / "web";
    write_file_atomic(web_ / "index.html", "<!doctype html><title>首页</title>");
    write_file_atomic(web_ / "admin.html", "<!doctype html><title>管理</title>");
    write_file_atomic(web_ / "app.css", "body{}");
    write_file_atomic(web_ / "icon.png", "\x89PNG");
    AppLocations locations;
    locations.program_dir = temp_.path();
    locations.resource_dir = temp_.path() / "res";
    locations_ = std::make_unique<ScopedAppLocations>(locations);
    data_ = std::make_unique<ScopedDataDir>(temp_.path() / "data");
    Settings s;
    s.auto_index_interval_seconds = 0;
    settings_ = std::make_unique<ScopedSettings>(s);
    accounts::clear_sessions_for_tests();
    accounts::clear_login_failures_for_tests();
  }
  void TearDown() override {
    stop();
    accounts::clear_sessions_for_tests();
    accounts::clear_login_failures_for_tests();
  }

  // `host` is where the server listens; the client always talks to 127.0.0.1.
  void start(bool quiet = true, const std::string& host = "127.0.0.1") {
    ServerOptions options;
    options.host = host;
    options.port = service::_find_available_port("127.0.0.1", 20000 + (::getpid() % 20000));
    options.db_path = (temp_.path() / "data" / "image_index.sqlite3").string();
    options.start_background_work = false;
    options.quiet = quiet;
    server_ = create_server(options);
    port_ = server_->port();
    thread_ = std::thread([s = server_.get()] { s->serve(); });
    for (int i = 0; i < 200 && !service::_server_alive("127.0.0.1", port_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  void stop() {
    if (!server_) return;
    server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }

  Reply request(const std::string& method, const std::string& path, const std::string& cookie = "",
                const std::string& body = "", const std::string& type = "application/json") {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(10, 0);
    httplib::Headers headers;
    if (!cookie.empty()) headers.emplace("Cookie", "kelo_session=" + cookie);
    httplib::Result res = method == "GET"    ? client.Get(path, headers)
                          : method == "POST" ? client.Post(path, headers, body, type)
                          : method == "PUT"  ? client.Put(path, headers, body, type)
                                             : client.Delete(path, headers);
    Reply r;
    if (!res) return r;
    r.status = res->status;
    r.body = res->body;
    r.headers = res->headers;
    return r;
  }
  Reply get(const std::string& path, const std::string& cookie = "") { return request("GET", path, cookie); }
  Reply post(const std::string& path, const std::string& cookie = "", const std::string& body = "{}",
             const std::string& type = "application/json") {
    return request("POST", path, cookie, body, type);
  }

  // Signs in an account of the given role; `default_password` leaves an administrator on
  // the initial password.
  std::string sign_in(const std::string& phone, const std::string& role, bool default_password = false) {
    accounts::update_users([&](Json& store) {
      Json record = Json::object();
      record["phone"] = phone;
      record["role"] = role;
      record["created_at"] = 1;
      record["password_hash"] = accounts::password_hash(default_password ? settings().admin_password : "s3cret-pw");
      store["users"][phone] = record;
      return true;
    });
    Json record = accounts::read_users()["users"][phone];
    return accounts::create_session(record);
  }

  TempDir temp_;
  fs::path web_;
  std::unique_ptr<ScopedAppLocations> locations_;
  std::unique_ptr<ScopedDataDir> data_;
  std::unique_ptr<ScopedSettings> settings_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace kelo::service_test
