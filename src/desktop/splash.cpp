#include "desktop/splash.h"

namespace kelo::desktop {

// The drag strip stops 48 px short of the right edge so the close button stays clickable;
// the close button ignores a failing bridge, since the page may be shown without one.
const char* const SPLASH_HTML = R"HTML(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>凯洛系统</title>
<style>
  html, body { margin: 0; height: 100%; }
  body {
    display: flex; align-items: center; justify-content: center;
    background: #f7f9fc; color: #1f2937;
    font-family: "PingFang SC", "Microsoft YaHei", system-ui, sans-serif;
    user-select: none; -webkit-user-select: none; cursor: default; overflow: hidden;
  }
  .drag { position: fixed; top: 0; left: 0; right: 48px; height: 40px; background: transparent; }
  .close {
    position: fixed; top: 4px; right: 6px; width: 38px; height: 32px;
    border: none; border-radius: 6px; background: transparent; padding: 0;
    color: #9aa3ad; font-size: 16px; line-height: 32px; cursor: pointer;
  }
  .close:hover { background: #e81123; color: #fff; }
  .center { display: flex; flex-direction: column; align-items: center; }
  .logo {
    width: 72px; height: 72px; border-radius: 18px; background: #2563eb;
    box-shadow: 0 10px 28px rgba(37, 99, 235, 0.28);
    display: flex; align-items: center; justify-content: center;
  }
  .logo svg { width: 40px; height: 40px; }
  h1 { margin: 20px 0 0; font-size: 22px; font-weight: bold; letter-spacing: 2px; }
  .hint { margin: 10px 0 0; font-size: 13px; color: #6b7280; }
  .spinner {
    margin-top: 22px; width: 26px; height: 26px; box-sizing: border-box;
    border: 3px solid #dbe4f5; border-top-color: #2563eb; border-radius: 50%;
    animation: spin 0.9s linear infinite;
  }
  @keyframes spin { to { transform: rotate(360deg); } }
</style>
</head>
<body>
<div class="drag kelo-drag-region"></div>
<button class="close" title="关闭" onclick="try { Promise.resolve(window.keloWindow.window_close()).catch(function () {}); } catch (e) {}">&#10005;</button>
<div class="center">
  <div class="logo">
    <svg viewBox="0 0 24 24" fill="none" stroke="#fff" stroke-width="2.4" stroke-linecap="round">
      <circle cx="11" cy="11" r="7"/>
      <line x1="16.5" y1="16.5" x2="21" y2="21"/>
    </svg>
  </div>
  <h1>凯洛系统</h1>
  <p class="hint">正在启动本地服务…</p>
  <div class="spinner"></div>
</div>
</body>
</html>
)HTML";

}  // namespace kelo::desktop
