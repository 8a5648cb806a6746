/*
 * Sends a verification code to the text-message service as one JSON POST and sorts the answer into
 * sent, refused or unreachable. The configured address is split into an origin for the HTTP client
 * and a path-plus-query target for the request. The same timeout applies to connecting, reading
 * and writing. Any exception ends as unreachable with its text as the message.
 */
#include "accounts/sms_push.h"

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/json_util.h"

namespace kelo::accounts {

namespace sms_push_detail {

// Debian's bundle of trusted authorities, used when the service is reached over HTTPS.
constexpr const char* CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";

}  // namespace sms_push_detail

SmsPushResult push_sms_code(const std::string& url, const std::string& phone, const std::string& code,
                            double timeout_seconds) {
  SmsPushResult result;
  try {
    // "scheme://host[:port]/path?query": the client takes the origin, the request the rest.
    size_t scheme_end = url.find("://");
    if (url.empty() || scheme_end == std::string::npos) {
      result.message = "no push address configured";
      return result;
    }
    size_t path_start = url.find('/', scheme_end + 3);
    std::string origin = path_start == std::string::npos ? url : url.substr(0, path_start);
    // An address with no slash after the host keeps the whole address as the origin and is posted
    // to "/".
    std::string target = path_start == std::string::npos ? "/" : url.substr(path_start);

    httplib::Client client(origin);
    if (!client.is_valid()) {
      result.message = "unsupported push address";
      return result;
    }
    // The seconds are converted to microseconds and passed with zero whole seconds, so 2.5 seconds
    // becomes 2500000 microseconds.
    auto timeout = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::duration<double>(timeout_seconds));
    client.set_connection_timeout(0, timeout.count());
    client.set_read_timeout(0, timeout.count());
    client.set_write_timeout(0, timeout.count());
    std::error_code ec;
    if (std::filesystem::exists(sms_push_detail::CA_BUNDLE, ec)) client.set_ca_cert_path(sms_push_detail::CA_BUNDLE);

    Json body = Json::object();
    body["code"] = code;
    body["targets"] = phone;
    httplib::Result answer = client.Post(target, dump_json_compact(body), "application/json");
    if (!answer) {
      result.message = httplib::to_string(answer.error());
      return result;
    }
    // Statuses of 400 and above keep the default outcome, unreachable.
    if (answer->status >= 400) {
      result.message = "HTTP " + std::to_string(answer->status);
      return result;
    }
    Json reply;
    try {
      reply = parse_json(answer->body);
    } catch (const std::exception& e) {
      result.message = e.what();
      return result;
    }
    // Only a numeric code equal to 200 counts as sent. The text "200", or an answer with no code,
    // falls through to refused.
    const Json* status = reply.is_object() && reply.contains("code") ? &reply["code"] : nullptr;
    if (status && status->is_number() && status->get<double>() == 200) {
      result.outcome = SmsPushOutcome::sent;
      return result;
    }
    result.outcome = SmsPushOutcome::refused;
    if (reply.is_object() && reply.contains("msg") && !reply["msg"].is_null())
      result.message = reply["msg"].is_string() ? reply["msg"].get<std::string>() : dump_json_compact(reply["msg"]);
    return result;
  } catch (const std::exception& e) {
    result.outcome = SmsPushOutcome::unreachable;
    result.message = e.what();
    return result;
  }
}

}  // namespace kelo::accounts
