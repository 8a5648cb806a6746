#include <gtest/gtest.h>

#include <vips/vips8>

#include "accounts/login_qr.h"
#include "core/core_test_util.h"
#include "core/fs_util.h"
#include "platform/process.h"

namespace kelo::accounts_test::login_qr {

// What zbarimg reads from a PNG, or "" when it finds no code.
std::string decode_qr(const std::string& png, const std::filesystem::path& folder) {
  const auto file = folder / "code.png";
  write_file_atomic(file, png);
  platform::ProcessOptions options;
  options.timeout_sec = 30;
  platform::ProcessResult r = platform::run_process({"zbarimg", "--raw", "-q", file.string()}, options);
  EXPECT_TRUE(r.started) << "zbarimg (zbar-tools) is needed: " << r.error;
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(LoginUrl, FollowsTheHostHeader) {
  struct Case {
    const char* host;
    int port;
    const char* lan;
    const char* url;
  };
  const Case cases[] = {
      {"192.168.1.23:8770", 8770, "10.0.0.5", "http://192.168.1.23:8770/?from=wechat-qr"},
      {"kelo.studio.lan:9000", 8770, "10.0.0.5", "http://kelo.studio.lan:9000/?from=wechat-qr"},
      {"kelo.studio.lan", 8770, "10.0.0.5", "http://kelo.studio.lan:8770/?from=wechat-qr"},
      {"localhost:8770", 8770, "10.0.0.5", "http://10.0.0.5:8770/?from=wechat-qr"},
      {"127.0.0.1:8768", 8768, "10.0.0.5", "http://10.0.0.5:8768/?from=wechat-qr"},
      {"0.0.0.0:8768", 8768, "10.0.0.5", "http://10.0.0.5:8768/?from=wechat-qr"},
      {"localhost", 8770, "10.0.0.5", "http://10.0.0.5:8770/?from=wechat-qr"},
      {"", 8770, "10.0.0.5", "http://10.0.0.5:8770/?from=wechat-qr"},
      {"localhost:8770", 8770, "", "http://127.0.0.1:8770/?from=wechat-qr"},
      // Bracketed IPv6 literals keep their own colons out of the port.
      {"[::1]:8770", 8770, "10.0.0.5", "http://10.0.0.5:8770/?from=wechat-qr"},
      {"[::1]", 8770, "10.0.0.5", "http://10.0.0.5:8770/?from=wechat-qr"},
      {"[fd00::7]:8770", 8768, "10.0.0.5", "http://[fd00::7]:8770/?from=wechat-qr"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(accounts::login_url_for_host(c.host, c.port, c.lan), c.url) << c.host;
  }
}

TEST(LoginQr, ThePngDecodesToItsTextAtEightPixelsPerModule) {
  TempDir temp;
  for (const std::string text : {"http://192.168.1.23:8770/?from=wechat-qr", "http://127.0.0.1:8768/?from=wechat-qr"}) {
    SCOPED_TRACE(text);
    const std::string png = accounts::qr_code_png(text);
    ASSERT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(decode_qr(png, temp.path()), text);
    vips::VImage image = vips::VImage::new_from_buffer(png.data(), png.size(), "");
    EXPECT_EQ(image.bands(), 3);
    EXPECT_EQ(image.width(), image.height());
    // A version-v code has 17 + 4v modules; with the 2-module quiet zone on each side and
    // 8 pixels a module, the side is (21 + 4(v - 1) + 4) * 8.
    const int modules = image.width() / 8 - 4;
    EXPECT_EQ(image.width() % 8, 0);
    EXPECT_EQ((modules - 17) % 4, 0);
    // Level M holds these 40 characters in version 3 (29 modules); a larger version would
    // mean the smallest was not chosen.
    EXPECT_EQ(modules, 29);
    // Quiet zone white, the finder pattern's corner black.
    EXPECT_EQ(image.getpoint(15, 15)[0], 255);
    EXPECT_EQ(image.getpoint(16, 16)[0], 0);
    EXPECT_EQ(image.getpoint(16, 16)[2], 0);
  }
}

}  // namespace kelo::accounts_test::login_qr
