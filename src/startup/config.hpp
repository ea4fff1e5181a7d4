#pragma once
// Readers of the start-up variables: trimmed, blank counts as unset.
#include <filesystem>
#include <optional>
#include <string>

#include "util/socket_addr.hpp"

namespace kw::startup {

inline constexpr const char* kDefaultBindAddr = "0.0.0.0:8080";
inline constexpr const char* kDefaultDatabaseUrl = "sqlite:kompasswerft.db";
inline constexpr const char* kDefaultScenesDir = "./data/scenes";

// Throws util::Error "invalid BIND_ADDR: <value>" caused by "invalid socket address syntax".
util::SocketAddr bind_addr_from_env();
std::string database_url_from_env();
std::optional<std::string> progress_secret_from_env();
std::filesystem::path scenes_dir_from_env();

}  // namespace kw::startup
