#pragma once
#include <chrono>
#include <memory>
#include <string>

#include "app_state.hpp"
#include "runtime/task.hpp"
#include "startup/config.hpp"

namespace kw::db { class Db; }

namespace kw::startup {

inline constexpr const char* kTarget = "kompasswerft::startup";

// The whole life of the server; throws util::Error with its context chain.
Task<void> run(Config config);
// Everything from the database connection to the prepared state. Throws
// util::Error for an invalid DB_TIMEOUT_SECS before anything starts.
Task<AppState> build_state(const Config& config);
// Connects and migrates; adds the start-up context texts.
Task<std::shared_ptr<db::Db>> connect_database(std::string url, std::chrono::milliseconds wait_limit);

}  // namespace kw::startup
