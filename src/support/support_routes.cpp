// The support routes: the diagnostics report, feedback tickets and the tutorial. The
// router applies the sign-in gate; the administrator's routes check again here.
#include "support/support_routes.h"

#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>

#include "app/library_config.h"
#include "core/runtime_log.h"
#include "core/text_util.h"
#include "service/handler.h"
#include "support/diagnostics.h"
#include "support/feedback.h"
#include "support/tutorial.h"

namespace kelo::support {

namespace support_routes_detail {

// The body as an object, or none after answering 400 "参数错误".
std::optional<Json> body_or_refuse(Handler& h) {
  // Any exception from reading the body is answered with 400 here, so callers that get none only
  // return and must not send a second response.
  try {
    return h.read_json_body();
  } catch (const std::exception&) {
    h.send_error(400, "参数错误");
    return std::nullopt;
  }
}

// A missing key reads as empty; a present value goes through json_text_form first, so non-string
// values are trimmed and length-checked as text as well.
std::string trimmed_field(const Json& body, const char* key) {
  auto it = body.find(key);
  return std::string(trim_whitespace(it == body.end() ? std::string() : json_text_form(*it)));
}

// Empty when the user has no string phone; that empty value then becomes the ticket owner and the
// logged phone.
std::string user_phone(const Json& user) {
  auto it = user.find("phone");
  return it != user.end() && it->is_string() ? it->get<std::string>() : std::string();
}

long long now_epoch() { return static_cast<long long>(std::time(nullptr)); }

}  // namespace support_routes_detail

using namespace support_routes_detail;

void handle_diagnostics(Handler& h) {
  Json report = diagnostics_report(h.state());
  // Admins receive the full report; everyone else gets it passed through
  // diagnostics_report_for_user.
  h.send_json(h.is_admin_user() ? report : diagnostics_report_for_user(std::move(report)));
}

void handle_get_tutorial(Handler& h) { h.send_json(Json{{"steps", read_tutorial_steps()}}); }

void handle_post_tutorial(Handler& h) {
  // require_admin sends the refusal itself, so this only returns.
  if (!h.require_admin()) return;
  std::optional<Json> body = body_or_refuse(h);
  if (!body) return;
  auto raw = body->find("steps");
  // A missing "steps" key is refused with the same message as invalid steps.
  std::optional<Json> steps = raw == body->end() ? std::nullopt : sanitize_tutorial_steps(*raw);
  if (!steps) return h.send_error(400, "教程内容不合法：每步都要有标题，正文别超过 4000 字");
  write_tutorial_steps(*steps);
  Json fields = Json::object();
  fields["steps"] = steps->size();
  // A missing current user logs an empty operator rather than failing after the write.
  fields["operator"] = user_phone(h.current_user().value_or(Json::object()));
  fields["client"] = h.client_address();
  write_runtime_log("info", "tutorial_updated", "教程内容已更新", fields);
  Json out = Json::object();
  out["ok"] = true;
  out["steps"] = *steps;
  h.send_json(out);
}

// Admins get every ticket; others get only tickets whose phone is a string equal to their own.
void handle_get_feedback(Handler& h) {
  std::optional<Json> user = h.current_user();
  if (!user) return h.send_error(401, "请先登录");
  const bool admin = h.is_admin_user();
  const std::string phone = user_phone(*user);
  Json all = read_feedback_items();
  std::vector<Json> mine;
  for (const Json& item : all) {
    const Json& owner = item.contains("phone") ? item["phone"] : Json();
    if (admin || (owner.is_string() && owner.get<std::string>() == phone)) mine.push_back(item);
  }
  auto created = [](const Json& item) {
    auto it = item.find("created_at");
    return it != item.end() && it->is_number() ? it->get<double>() : 0.0;
  };
  // Newest first by created_at, e.g. times 100, 300, 200 come out 300, 200, 100; stable sorting
  // keeps the file's oldest-first order among equal times, and tickets without a numeric
  // created_at count as 0 and go last.
  std::stable_sort(mine.begin(), mine.end(), [&](const Json& a, const Json& b) { return created(a) > created(b); });
  Json items = Json::array();
  for (Json& item : mine) items.push_back(std::move(item));
  h.send_json(Json{{"items", items}});
}

void handle_post_feedback(Handler& h) {
  std::optional<Json> user = h.current_user();
  if (!user) return h.send_error(401, "请先登录");
  std::optional<Json> body = body_or_refuse(h);
  if (!body) return;
  const std::string content = trimmed_field(*body, "content");
  const std::string contact = trimmed_field(*body, "contact");
  // Counted in UTF-8 characters, not bytes: five CJK characters pass although they take 15 bytes.
  if (utf8_length(content) < FEEDBACK_CONTENT_MIN_CHARS)
    return h.send_error(400, "请把问题描述写清楚一点（至少 5 个字）");
  if (utf8_length(content) > FEEDBACK_CONTENT_MAX_CHARS || utf8_length(contact) > FEEDBACK_CONTACT_MAX_CHARS)
    return h.send_error(400, "内容太长了：描述最多 1000 字，联系方式最多 100 字");
  const std::string phone = user_phone(*user);
  Json ticket = make_feedback_ticket(phone, content, contact, now_epoch());
  // The push may take its whole time-out, so it runs before the file's lock is taken.
  ticket["pushed"] = push_feedback_to_wechat(ticket);
  // The push result is stored on the ticket whether true or false, so a failed push still saves
  // the ticket and shows in the answer.
  append_feedback_item(ticket);
  Json fields = Json::object();
  fields["phone"] = phone;
  fields["pushed"] = ticket["pushed"];
  fields["client"] = h.client_address();
  write_runtime_log("info", "feedback_submitted", "收到工单反馈", fields);
  Json out = Json::object();
  out["ok"] = true;
  out["item"] = ticket;
  h.send_json(out);
}

void handle_feedback_reply(Handler& h) {
  if (!h.require_admin()) return;
  std::optional<Json> body = body_or_refuse(h);
  if (!body) return;
  const std::string id = trimmed_field(*body, "id");
  const std::string reply = trimmed_field(*body, "reply");
  // Every failure of the id or reply check shares one 400 message.
  if (id.empty() || reply.empty() || utf8_length(reply) > FEEDBACK_REPLY_MAX_CHARS)
    return h.send_error(400, "回复内容不能为空，最多 500 字");
  std::optional<Json> ticket = reply_feedback_item(id, reply, now_epoch());
  // Answers 404 when reply_feedback_item finds no ticket with this id.
  if (!ticket) return h.send_error(404, "工单不存在");
  Json fields = Json::object();
  // A ticket without a phone logs an empty string.
  fields["phone"] = ticket->value("phone", Json(""));
  fields["operator"] = user_phone(h.current_user().value_or(Json::object()));
  fields["client"] = h.client_address();
  write_runtime_log("info", "feedback_replied", "工单已回复", fields);
  Json out = Json::object();
  out["ok"] = true;
  out["item"] = *ticket;
  h.send_json(out);
}

}  // namespace kelo::support
