// The administrator's activity feed: registrations and latest sign-ins from the user store,
// failed sign-ins, failed registrations and self-deletions from the runtime log.
#pragma once
#include <cstddef>

#include "core/json_util.h"

namespace kelo::accounts {

// Events {ts, type, phone, text}, newest first (equal times keep the order of collection),
// at most `limit`. Administrators' own registrations and sign-ins are not listed.
Json build_admin_activity(std::size_t limit = 500);

}  // namespace kelo::accounts
