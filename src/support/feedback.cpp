/*
 * Stores feedback tickets as a JSON array in the data directory and sends a short notice of each
 * ticket to a configured push URL. Every change goes through FEEDBACK_LOCK as one read, modify and
 * write. Each write replaces the file atomically and keeps only the newest entries. The push only
 * reads a ticket and has no part in the file.
 */
#include "support/feedback.h"

#include <httplib.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/data_dir.h"
#include "core/digest.h"
#include "core/fs_util.h"
#include "core/settings.h"
#include "core/text_util.h"

namespace kelo::support {

namespace feedback_detail {

// Guards every read-modify-write of "feedback.json", so that concurrent submissions and
// replies never lose one another. Never held across the push request.
std::mutex FEEDBACK_LOCK;

// Drops any entry that is not an object; a value that is not an array gives an empty array.
Json only_objects(const Json& list) {
  Json out = Json::array();
  if (!list.is_array()) return out;
  for (const Json& item : list)
    if (item.is_object()) out.push_back(item);
  return out;
}

}  // namespace feedback_detail

using namespace feedback_detail;

std::filesystem::path feedback_path() { return data_dir() / FEEDBACK_FILE_NAME; }

// A missing file, unreadable JSON or any other failure reads as no tickets, so the next write
// starts a fresh list.
Json read_feedback_items() {
  try {
    return only_objects(parse_json(read_file(feedback_path())));
  } catch (const std::exception&) {
    return Json::array();
  }
}

void write_feedback_items(const Json& items) {
  Json kept = Json::array();
  if (items.is_array()) {
    // Keeps the newest FEEDBACK_KEEP_MAX entries at the end: with three more items than that, the
    // first three are dropped.
    const size_t skip = items.size() > FEEDBACK_KEEP_MAX ? items.size() - FEEDBACK_KEEP_MAX : 0;
    for (size_t i = skip; i < items.size(); ++i) kept.push_back(items[i]);
  }
  write_file_atomic(feedback_path(), dump_json_pretty(kept));
}

void append_feedback_item(const Json& ticket) {
  std::lock_guard lock(FEEDBACK_LOCK);
  Json items = read_feedback_items();
  items.push_back(ticket);
  write_feedback_items(items);
}

// Updates the first ticket whose id matches, writes the whole list and returns the updated ticket.
// When nothing matches, nothing is written.
std::optional<Json> reply_feedback_item(const std::string& id, const std::string& reply, long long now) {
  std::lock_guard lock(FEEDBACK_LOCK);
  Json items = read_feedback_items();
  for (Json& item : items) {
    const Json& item_id = item["id"];
    if (!item_id.is_string() || item_id.get<std::string>() != id) continue;
    item["reply"] = reply;
    item["status"] = "done";
    item["replied_at"] = now;
    write_feedback_items(items);
    return item;
  }
  return std::nullopt;
}

Json make_feedback_ticket(const std::string& phone, const std::string& content, const std::string& contact,
                          long long created_at) {
  Json ticket = Json::object();
  // Eight random bytes give a 16-character hex id.
  ticket["id"] = hex_lower(random_bytes(8));
  ticket["phone"] = phone;
  ticket["content"] = content;
  ticket["contact"] = contact;
  ticket["created_at"] = created_at;
  ticket["status"] = "open";
  ticket["pushed"] = false;
  return ticket;
}

std::string feedback_push_key1(const std::string& phone) { return utf8_prefix("凯洛工单·" + phone, 20); }

// Formats the creation time in local time as "MM-DD HH:MM".
std::string feedback_push_key3(long long created_at) {
  std::time_t t = static_cast<std::time_t>(created_at);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%m-%d %H:%M", &tm);
  return buf;
}

bool push_feedback_to_wechat(const Json& ticket) {
  // Uses the configured push URL; an empty one makes the call return false without sending
  // anything.
  return push_feedback_to_wechat(ticket, settings().feedback_push_url, FEEDBACK_PUSH_TIMEOUT_SECONDS);
}

bool push_feedback_to_wechat(const Json& ticket, const std::string& push_url, double timeout_seconds) {
  const std::string url(trim_whitespace(push_url));
  if (url.empty()) return false;
  try {
    const size_t scheme_end = url.find("://");
    if (scheme_end == std::string::npos) return false;
    const size_t path_start = url.find('/', scheme_end + 3);
    const std::string base = path_start == std::string::npos ? url : url.substr(0, path_start);
    const std::string target = path_start == std::string::npos ? "/" : url.substr(path_start);
    httplib::Client client(base);
    if (!client.is_valid()) return false;
    // Fractional seconds become microseconds, so 2.5 s is passed as 0 s and 2500000 µs.
    const auto timeout = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::duration<double>(timeout_seconds));
    client.set_connection_timeout(0, timeout.count());
    client.set_read_timeout(0, timeout.count());
    client.set_write_timeout(0, timeout.count());
    // The parameters go out in this order, form-encoded as UTF-8.
    httplib::Params params;
    params.emplace("key1", feedback_push_key1(ticket.value("phone", "")));
    params.emplace("key2", utf8_prefix(ticket.value("content", ""), 20));
    // Missing ticket fields fall back to empty strings and 0.
    params.emplace("key3", feedback_push_key3(ticket.value("created_at", 0LL)));
    httplib::Result result = client.Get(target, params, httplib::Headers{});
    // Success needs a 2xx status and a JSON object body whose integer code is 200. Anything else,
    // including a thrown parse error, gives false.
    if (!result || result->status < 200 || result->status >= 300) return false;
    Json answer = parse_json(result->body);
    if (!answer.is_object()) return false;
    auto code = answer.find("code");
    return code != answer.end() && code->is_number_integer() && code->get<long long>() == 200;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace kelo::support
