#include "startup/config.hpp"

#include "util/env.hpp"
#include "util/error.hpp"

namespace kw::startup {

util::SocketAddr bind_addr_from_env() {
  auto value = util::env::trimmed("BIND_ADDR").value_or(kDefaultBindAddr);
  if (auto addr = util::SocketAddr::parse(value)) return *addr;
  throw util::Error("invalid BIND_ADDR: " + value, {"invalid socket address syntax"});
}

std::string database_url_from_env() { return util::env::trimmed("DATABASE_URL").value_or(kDefaultDatabaseUrl); }

std::optional<std::string> progress_secret_from_env() { return util::env::trimmed("PROGRESS_HMAC_SECRET"); }

std::filesystem::path scenes_dir_from_env() {
  return util::env::trimmed("SCENES_DIR").value_or(kDefaultScenesDir);
}

}  // namespace kw::startup
