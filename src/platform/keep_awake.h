// Keeps the machine from idle sleep while an index job runs: `caffeinate` on macOS, the
// thread execution state on Windows, nothing elsewhere. One per process; failures are
// ignored, because staying awake is a courtesy, never a reason not to index.
#pragma once

namespace kelo::platform {

void keep_awake_start();
void keep_awake_stop();
// Whether a keep-awake child process is running (tests).
bool keep_awake_child_running();

}  // namespace kelo::platform
