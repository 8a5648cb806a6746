// The sign-in QR code: the address a colleague's phone opens to reach this service on the
// local network, and that address drawn as a PNG QR code.
#pragma once
#include <string>
#include <string_view>

namespace kelo::service {
class Handler;
}

namespace kelo::accounts {

inline constexpr int LOGIN_QR_MODULE_PIXELS = 8;
inline constexpr int LOGIN_QR_QUIET_MODULES = 2;

// "http://<host>:<port>/?from=wechat-qr" for a request whose Host header is `host_header`,
// served on `listening_port`. A Host naming this machine by loopback ("127.0.0.1",
// "localhost", "::1", "0.0.0.0") or naming nothing is replaced by `lan_ip`, or "127.0.0.1"
// when that is empty, since a phone cannot reach the computer by those names.
std::string login_url_for_host(std::string_view host_header, int listening_port, std::string_view lan_ip);

// The address the sign-in QR code of this request encodes.
std::string public_login_url(service::Handler& h);

// PNG bytes (RGB, black on white) of a QR code of `text`: error correction level M, the
// smallest version that fits, LOGIN_QR_MODULE_PIXELS pixels per module and a quiet zone of
// LOGIN_QR_QUIET_MODULES modules. Throws RuntimeError when the text cannot be encoded.
std::string qr_code_png(std::string_view text);

}  // namespace kelo::accounts
