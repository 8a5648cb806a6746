/*
 * Builds the address a phone should open to sign in, and draws it as a QR code image.
 * login_url_for_host splits the request's Host header into host and port, falls back to the
 * listening port, and swaps loopback names for the LAN address; public_login_url feeds it from a
 * live request. qr_code_png encodes text with libqrencode and paints each dark module as a square
 * of pixels on a white RGB image before PNG encoding.
 */
#include "accounts/login_qr.h"

#include <httplib.h>
#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "analysis/encode.h"
#include "analysis/image.h"
#include "core/errors.h"
#include "service/handler.h"
#include "service/net.h"

namespace kelo::accounts {

namespace login_qr_detail {

// An empty host counts too, so a request without a Host header also gets the LAN address.
bool is_loopback_name(std::string_view host) {
  return host.empty() || host == "127.0.0.1" || host == "localhost" || host == "::1" || host == "0.0.0.0";
}

}  // namespace login_qr_detail

std::string login_url_for_host(std::string_view host_header, int listening_port, std::string_view lan_ip) {
  std::string_view host, port;
  if (!host_header.empty() && host_header.front() == '[') {
    // A bracketed IPv6 literal, "[addr]" or "[addr]:port": its own colons are not the port's.
    size_t close = host_header.find(']');
    // Without a closing bracket, everything after "[" is taken as the host and no port is read.
    host = host_header.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    if (close != std::string_view::npos && close + 1 < host_header.size() && host_header[close + 1] == ':')
      port = host_header.substr(close + 2);
  } else {
    // Otherwise the first colon separates the port: "pc:9000" gives host "pc" and port "9000".
    size_t colon = host_header.find(':');
    host = host_header.substr(0, colon);
    if (colon != std::string_view::npos) port = host_header.substr(colon + 1);
  }
  // The port text is used as written, unchecked. An empty one, as in "pc" or "pc:", is replaced by
  // listening_port.
  std::string port_text = port.empty() ? std::to_string(listening_port) : std::string(port);
  std::string host_text;
  if (login_qr_detail::is_loopback_name(host)) {
    host_text = lan_ip.empty() ? "127.0.0.1" : std::string(lan_ip);
  } else if (host.find(':') != std::string_view::npos) {
    host_text = "[" + std::string(host) + "]";
  } else {
    host_text = std::string(host);
  }
  return "http://" + host_text + ":" + port_text + "/?from=wechat-qr";
}

std::string public_login_url(service::Handler& h) {
  // local_port is the port this connection arrived on; it is used when Host names no port.
  return login_url_for_host(h.header("Host"), h.raw_request().local_port, service::get_lan_ip());
}

std::string qr_code_png(std::string_view text) {
  std::string input(text);
  // Version 0 lets the encoder pick the smallest version that holds the text; the mode hint
  // with case sensitivity lets it use the compact numeric and alphanumeric modes where it can.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString(input.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
  // libqrencode reports the cause of its failure through errno.
  if (!code) throw RuntimeError(std::string("二维码生成失败：") + std::strerror(errno));
  const int modules = code->width;
  // Example: a version 1 code is 21 modules wide, giving (21 + 2 * 2) * 8 = 200 pixels per side.
  const int side = (modules + 2 * LOGIN_QR_QUIET_MODULES) * LOGIN_QR_MODULE_PIXELS;
  analysis::Image image = analysis::Image::uninitialized(side, side, 3);
  // Setting every byte to 255 paints the whole image white, quiet zone included, before the dark
  // modules are drawn.
  std::memset(image.pixels.data(), 255, image.pixels.size());
  for (int my = 0; my < modules; ++my) {
    for (int mx = 0; mx < modules; ++mx) {
      if (!(code->data[my * modules + mx] & 1)) continue;  // bit 0 set: a dark module
      const int x0 = (mx + LOGIN_QR_QUIET_MODULES) * LOGIN_QR_MODULE_PIXELS;
      const int y0 = (my + LOGIN_QR_QUIET_MODULES) * LOGIN_QR_MODULE_PIXELS;
      // Each dark module fills an 8-by-8 block at 3 bytes per pixel, with one memset per pixel
      // row.
      for (int y = y0; y < y0 + LOGIN_QR_MODULE_PIXELS; ++y)
        std::memset(image.row(y) + size_t(x0) * 3, 0, size_t(LOGIN_QR_MODULE_PIXELS) * 3);
    }
  }
  return analysis::encode_png(image);
}

}  // namespace kelo::accounts
