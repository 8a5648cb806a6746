#include "app/cli.h"

namespace kelo {

int run_serve_command(const std::string&, const std::string&, int, const std::string&) {
  command_not_in_this_build("serve");
}

}  // namespace kelo
