#include "app/cli.h"

namespace kelo {

int run_app_command(const std::string&, const std::string&, int, const std::string&) {
  command_not_in_this_build("app");
}

}  // namespace kelo
