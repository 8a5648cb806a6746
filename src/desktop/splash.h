// The page the desktop window shows the moment it opens, while the local service starts:
// built in, so it needs neither the service nor the web folder.
#pragma once

namespace kelo::desktop {

extern const char* const SPLASH_HTML;

}  // namespace kelo::desktop
