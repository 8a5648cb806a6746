// The support routes: diagnostics, feedback and the tutorial.
#pragma once

namespace kelo::service {
class Handler;
}

namespace kelo::support {

using service::Handler;

void handle_get_tutorial(Handler& h);
void handle_post_tutorial(Handler& h);
void handle_get_feedback(Handler& h);
void handle_post_feedback(Handler& h);
void handle_feedback_reply(Handler& h);
void handle_diagnostics(Handler& h);

}  // namespace kelo::support
