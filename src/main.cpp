// Process entry: the AI render worker check first, then the command line.
#include "core/cli.h"

int main(int argc, char** argv) { return kelo::run_main(argc, argv); }
