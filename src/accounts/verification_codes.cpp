#include "accounts/verification_codes.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>

#include "accounts/clock.h"
#include "accounts/sms_push.h"
#include "core/digest.h"
#include "core/settings.h"

namespace kelo::accounts {

namespace verification_codes_detail {

struct PendingCode {
  std::string code;
  double expires_at = 0;
  int attempts = 0;
};

// A send slot: when it was taken, and by which send, so that a failed send gives back only
// its own reservation and never that of a later send.
struct SendSlot {
  double at = 0;
  std::uint64_t serial = 0;
};

std::mutex SMS_CODES_LOCK;  // guards SMS_CODES, SMS_LAST_SENT and next_send_serial; never held across a push
std::map<std::string, PendingCode> SMS_CODES;
std::map<std::string, SendSlot> SMS_LAST_SENT;
std::uint64_t next_send_serial = 0;

std::atomic<double> push_timeout_override{0};

double sms_push_timeout() {
  double t = push_timeout_override.load();
  return t > 0 ? t : SMS_PUSH_TIMEOUT_SECONDS;
}

}  // namespace verification_codes_detail

using namespace verification_codes_detail;

std::string random_six_digit_code() {
  // Rejection sampling: 2^32 is not a multiple of a million, and the plain remainder would
  // favour the low codes.
  constexpr std::uint64_t RANGE = 1000000;
  constexpr std::uint64_t LIMIT = (std::uint64_t(1) << 32) / RANGE * RANGE;
  for (;;) {
    std::string bytes = random_bytes(4);
    std::uint64_t value = 0;
    for (char c : bytes) value = (value << 8) | static_cast<unsigned char>(c);
    if (value >= LIMIT) continue;
    char text[8];
    std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(value % RANGE));
    return text;
  }
}

void send_sms_code(const std::string& phone) {
  const double now = accounts_now();
  std::uint64_t serial;
  {
    std::lock_guard lock(SMS_CODES_LOCK);
    auto it = SMS_LAST_SENT.find(phone);
    if (it != SMS_LAST_SENT.end()) {
      double elapsed = now - it->second.at;
      if (elapsed < SMS_SEND_INTERVAL_SECONDS) {
        long wait = std::max(1L, static_cast<long>(SMS_SEND_INTERVAL_SECONDS - elapsed));
        throw SmsSendError("发送太频繁，请 " + std::to_string(wait) + " 秒后再试");
      }
    }
    serial = ++next_send_serial;
    SMS_LAST_SENT[phone] = SendSlot{now, serial};  // reserves the slot while the push is out
  }
  auto give_back = [&] {
    std::lock_guard lock(SMS_CODES_LOCK);
    auto it = SMS_LAST_SENT.find(phone);
    if (it != SMS_LAST_SENT.end() && it->second.serial == serial) SMS_LAST_SENT.erase(it);
  };

  std::string code;
  SmsPushResult result;
  try {
    code = random_six_digit_code();
    result = push_sms_code(settings().sms_push_url, phone, code, sms_push_timeout());
  } catch (...) {
    give_back();
    throw;
  }
  if (result.outcome == SmsPushOutcome::unreachable) {
    give_back();
    throw SmsSendError("短信服务连接失败，请稍后再试");
  }
  if (result.outcome == SmsPushOutcome::refused) {
    give_back();
    throw SmsSendError("短信发送失败：" + (result.message.empty() ? std::string("未知错误") : result.message));
  }

  std::lock_guard lock(SMS_CODES_LOCK);
  SMS_CODES[phone] = PendingCode{code, now + SMS_CODE_TTL_SECONDS, 0};
  SMS_LAST_SENT[phone] = SendSlot{now, serial};
}

std::string verify_sms_code(const std::string& phone, std::string_view code) {
  std::lock_guard lock(SMS_CODES_LOCK);
  auto it = SMS_CODES.find(phone);
  if (it == SMS_CODES.end()) return "请先获取验证码";
  if (accounts_now() > it->second.expires_at) {
    SMS_CODES.erase(it);
    return "验证码已过期，请重新获取";
  }
  if (++it->second.attempts > SMS_MAX_VERIFY_ATTEMPTS) {
    SMS_CODES.erase(it);
    return "尝试次数过多，请重新获取验证码";
  }
  if (code.empty() || !constant_time_equal(code, it->second.code)) return "验证码不正确";
  SMS_CODES.erase(it);  // good for one success only
  return "";
}

void clear_sms_codes_for_tests() {
  std::lock_guard lock(SMS_CODES_LOCK);
  SMS_CODES.clear();
  SMS_LAST_SENT.clear();
}

void set_sms_push_timeout_for_tests(double seconds) { push_timeout_override.store(seconds); }

}  // namespace kelo::accounts
