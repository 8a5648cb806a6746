// The command line: `index`, `serve`, `app`, `search` and the AI render worker mode.
#pragma once

namespace kelo {

// Runs the whole process for these arguments and returns its exit status.
int run_main(int argc, char** argv);

}  // namespace kelo
