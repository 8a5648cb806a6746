// Six-digit verification codes sent by text message: who has a pending code, until when,
// how often it has been checked, and when each number may ask again. Kept in memory only,
// so a restart forgets every code.
#pragma once
#include <string>
#include <string_view>

#include "core/errors.h"

namespace kelo::accounts {

inline constexpr double SMS_CODE_TTL_SECONDS = 300;
inline constexpr double SMS_SEND_INTERVAL_SECONDS = 60;
inline constexpr int SMS_MAX_VERIFY_ATTEMPTS = 5;

// A code that could not be sent; the message is for the user.
class SmsSendError : public Error {
 public:
  explicit SmsSendError(const std::string& message) : Error(message, "SmsSendError") {}
};

// Draws a code from the secure random source and sends it to `phone` (a normalised number)
// through the push service of the settings. A number may ask once per
// SMS_SEND_INTERVAL_SECONDS; a send that fails gives its slot back, so the user may try
// again at once. The new code replaces any pending one. Throws SmsSendError.
void send_sms_code(const std::string& phone);

// "" when `code` is the pending code of `phone` (which is then used up), else the message
// for the user. Each code survives SMS_MAX_VERIFY_ATTEMPTS checks: the next one fails
// even when right, and the code is gone.
std::string verify_sms_code(const std::string& phone, std::string_view code);

// A number from 0 to 999999 from the secure random source, as six digits.
std::string random_six_digit_code();

// Test helpers: forget every code and send time; replace the push time-out (<= 0 restores it).
void clear_sms_codes_for_tests();
void set_sms_push_timeout_for_tests(double seconds);

}  // namespace kelo::accounts
