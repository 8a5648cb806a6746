#include "analysis/ai_worker.h"

namespace kelo::analysis {

// This build carries no renderer for Illustrator documents yet.
int run_ai_render_worker(const std::string&, const std::string&, int) { return 3; }

}  // namespace kelo::analysis
