#pragma once
// The start-up report of staff accounts: how many there are and whether any
// holds the admin role. It only writes log lines and never fails.
#include "app_state.hpp"
#include "runtime/task.hpp"

namespace kw::startup {

Task<void> report_staff_accounts(AppState state);

}  // namespace kw::startup
