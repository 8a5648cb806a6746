/*
 * The index command ignores its arguments and delegates to command_not_in_this_build with its
 * name.
 */
#include "core/cli.h"

namespace kelo {

int run_index_command(const std::string&, const std::string&) { command_not_in_this_build("index"); }

}  // namespace kelo
