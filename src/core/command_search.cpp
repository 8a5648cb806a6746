/*
 * The search command ignores its arguments and delegates to command_not_in_this_build with its
 * name.
 */
#include "core/cli.h"

namespace kelo {

int run_search_command(const std::string&, int, const std::string&) { command_not_in_this_build("search"); }

}  // namespace kelo
