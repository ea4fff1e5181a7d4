#pragma once
// The configuration: every environment variable the server reads, read once
// at start-up (trimmed, blank counts as unset) and passed down from here.
#include <filesystem>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/ai_settings.hpp"
#include "domain/users.hpp"
#include "log/log.hpp"
#include "util/ip_address.hpp"
#include "util/socket_addr.hpp"

namespace kw::startup {

inline constexpr const char* kDefaultBindAddr = "0.0.0.0:8080";
inline constexpr const char* kDefaultDatabaseUrl = "sqlite:kompasswerft.db";
inline constexpr const char* kDefaultScenesDir = "./data/scenes";

// The connection limits as given (trimmed); checked by serve_options() before
// anything else starts.
struct ServeLimits {
  std::optional<std::string> max_connections;  // MAX_CONNECTIONS
  std::optional<std::string> max_connections_per_address;  // MAX_CONNECTIONS_PER_ADDRESS
  std::optional<std::string> body_min_rate;    // BODY_MIN_RATE
  std::optional<std::string> body_grace;       // BODY_GRACE_SECS
  std::optional<std::string> io_timeout;       // IO_TIMEOUT_SECS
  std::optional<std::string> header_timeout;   // HEADER_TIMEOUT_SECS
  std::optional<std::string> stop_drain;       // SHUTDOWN_DRAIN_SECS
};

struct Config {
  std::string bind_addr;  // as given; checked by bind_addr() when serving starts
  std::string database_url;
  std::optional<std::string> progress_secret;
  std::filesystem::path scenes_dir;
  std::optional<std::string> web_origin;       // WEB_ORIGIN
  std::optional<std::string> public_base_url;  // PUBLIC_BASE_URL
  std::optional<std::filesystem::path> web_dir;
  std::optional<std::filesystem::path> site_dir;
  domain::users::BootstrapAdmin bootstrap_admin;
  domain::ai_settings::AiSettings ai;
  // Which of AI_PROVIDER, AI_BASE_URL, AI_MODEL and AI_API_KEY were set; the
  // others gave their defaults to `ai`.
  std::vector<std::string> ai_variables_set;
  domain::ai_settings::ProxySettings ai_proxies;  // http_proxy or HTTP_PROXY and the rest, untrimmed
  log::Filter log_filter;  // KOMPASSWERFT_LOG; the default when it does not parse
  bool log_color = true;   // false when NO_COLOR is set to anything
  ServeLimits serve_limits;
  std::optional<std::string> trusted_proxies;      // TRUSTED_PROXIES
  std::optional<std::string> rate_limit_max_keys;  // RATE_LIMIT_MAX_KEYS
  std::optional<std::string> db_timeout;  // DB_TIMEOUT_SECS as given; checked by db_timeout()

  static Config from_env();
};

// Throws util::Error "invalid BIND_ADDR: <value>" caused by "invalid socket address syntax".
util::SocketAddr bind_addr(const Config& config);

// The proxies whose forwarding headers name the client: TRUSTED_PROXIES,
// addresses and CIDR blocks separated by commas; unset: none. Throws
// util::Error "invalid TRUSTED_PROXIES: <entry>" caused by "not an IP
// address or CIDR block".
std::vector<util::IpNetwork> trusted_proxies(const Config& config);

// The bound of each rate-limit family's table: RATE_LIMIT_MAX_KEYS, default
// 20000. Throws util::Error "invalid RATE_LIMIT_MAX_KEYS: <value>".
std::size_t rate_limit_max_keys(const Config& config);

// A setting that must be a whole number from `min` to `max`, or the default
// when unset. Throws util::Error "invalid <name>: <value>".
std::uint64_t whole_number(const char* name, const std::optional<std::string>& value, std::uint64_t fallback,
                           std::uint64_t min, std::uint64_t max);

// The variable's value exactly as set (not trimmed); unset or empty: none.
std::optional<std::filesystem::path> dir_from_env(const char* name);

}  // namespace kw::startup
