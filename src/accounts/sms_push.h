// The request that hands a verification code to the outside text-message service: a JSON
// POST to its address (which carries the account's access token, so it is never logged),
// answered by a JSON object whose `code` 200 means the message is on its way.
#pragma once
#include <string>

namespace kelo::accounts {

inline constexpr double SMS_PUSH_TIMEOUT_SECONDS = 10;

enum class SmsPushOutcome {
  sent,         // the service answered `code` 200
  unreachable,  // no connection, time-out, an HTTP error status or an answer that is not JSON
  refused,      // a JSON answer without `code` 200; `message` holds its `msg`
};

struct SmsPushResult {
  SmsPushOutcome outcome = SmsPushOutcome::unreachable;
  std::string message;  // refused: the service's `msg` ("" when it gave none); else a detail for logs
};

// POSTs {"code": code, "targets": phone} to `url` and classifies the answer. Never throws.
SmsPushResult push_sms_code(const std::string& url, const std::string& phone, const std::string& code,
                            double timeout_seconds = SMS_PUSH_TIMEOUT_SECONDS);

}  // namespace kelo::accounts
