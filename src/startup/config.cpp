/*
 * Turns the process environment into one Config and supplies the checkers that later interpret
 * parts of it. Config::from_env() mostly copies text and fills defaults; it does not parse the
 * listen address, proxy list or numeric limits. Those stay as strings until bind_addr(),
 * trusted_proxies() or whole_number() reads them, and a malformed value then throws util::Error
 * naming the variable and the offending text. The log filter is the exception: it is parsed at
 * once and falls back to its default.
 */
#include "startup/config.hpp"

#include <charconv>
#include <cstdlib>

#include "auth/rate_limit.hpp"
#include "util/env.hpp"
#include "util/error.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace kw::startup {

namespace {

namespace ai_settings = domain::ai_settings;

// The provider is lower-cased first because the later choices compare it: "Ollama" becomes
// "ollama" and selects kOllamaBaseUrl, while any other provider, "noop" included, gets
// kOpenAiBaseUrl unless AI_BASE_URL is set.
ai_settings::AiSettings ai_settings_from_env() {
  ai_settings::AiSettings s;
  auto provider = util::env::raw("AI_PROVIDER");
  s.provider = provider ? util::ascii_lower(*provider) : "noop";
  auto base = util::env::raw("AI_BASE_URL");
  s.base_url = base ? *base : (s.provider == "ollama" ? ai_settings::kOllamaBaseUrl : ai_settings::kOpenAiBaseUrl);
  auto model = util::env::raw("AI_MODEL");
  s.model = model ? *model : ai_settings::kDefaultModel;
  s.api_key = util::env::raw("AI_API_KEY").value_or("");
  // Trimming serves this test only: a key of blanks leaves the advisor disabled, yet s.api_key
  // keeps the text as read.
  s.enabled = s.provider != "noop" && !util::trim_unicode(s.api_key).empty();
  return s;
}

// The lower-case name wins, as in other clients; empty counts as unset.
std::optional<std::string> proxy_variable(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    auto v = util::env::raw(name);
    if (v && !v->empty()) return v;
  }
  return std::nullopt;
}

ai_settings::ProxySettings ai_proxies_from_env() {
  ai_settings::ProxySettings p;
  p.http = proxy_variable("http_proxy", "HTTP_PROXY");
  p.https = proxy_variable("https_proxy", "HTTPS_PROXY");
  p.all = proxy_variable("all_proxy", "ALL_PROXY");
  p.no_proxy = proxy_variable("no_proxy", "NO_PROXY");
  return p;
}

log::Filter log_filter_from_env() {
  log::Filter filter;
  if (const char* v = std::getenv(log::kFilterVariable); v && util::utf8::is_valid(v)) {
    // The parser writes into `filter` directly, so a failed parse is followed by a fresh default
    // rather than whatever it left there.
    if (!log::Filter::parse(v, filter)) filter = log::Filter{};
  }
  return filter;
}

}  // namespace

Config Config::from_env() {
  Config c;
  c.bind_addr = util::env::trimmed("BIND_ADDR").value_or(kDefaultBindAddr);
  c.database_url = util::env::trimmed("DATABASE_URL").value_or(kDefaultDatabaseUrl);
  c.progress_secret = util::env::trimmed("PROGRESS_HMAC_SECRET");
  c.scenes_dir = util::env::trimmed("SCENES_DIR").value_or(kDefaultScenesDir);
  c.web_origin = util::env::trimmed("WEB_ORIGIN");
  c.public_base_url = util::env::trimmed("PUBLIC_BASE_URL");
  c.web_dir = dir_from_env("WEB_DIR");
  c.site_dir = dir_from_env("SITE_DIR");
  c.bootstrap_admin.username = util::env::trimmed("BOOTSTRAP_ADMIN_USERNAME");
  // Read raw, unlike the username, so that spaces at either end stay part of the password.
  c.bootstrap_admin.password = util::env::raw("BOOTSTRAP_ADMIN_PASSWORD");
  c.ai = ai_settings_from_env();
  // Records names only; prepare.cpp compares these settings with the stored ones and logs the
  // names that differ.
  for (const char* name : {"AI_PROVIDER", "AI_BASE_URL", "AI_MODEL", "AI_API_KEY"})
    if (util::env::raw(name)) c.ai_variables_set.emplace_back(name);
  c.ai_proxies = ai_proxies_from_env();
  c.log_filter = log_filter_from_env();
  const char* nc = std::getenv("NO_COLOR");
  // An empty NO_COLOR leaves colour on; one character is enough to turn it off.
  c.log_color = !(nc && *nc);
  c.serve_limits.max_connections = util::env::trimmed("MAX_CONNECTIONS");
  c.serve_limits.max_connections_per_address = util::env::trimmed("MAX_CONNECTIONS_PER_ADDRESS");
  c.serve_limits.body_min_rate = util::env::trimmed("BODY_MIN_RATE");
  c.serve_limits.body_grace = util::env::trimmed("BODY_GRACE_SECS");
  c.serve_limits.io_timeout = util::env::trimmed("IO_TIMEOUT_SECS");
  c.serve_limits.header_timeout = util::env::trimmed("HEADER_TIMEOUT_SECS");
  c.serve_limits.stop_drain = util::env::trimmed("SHUTDOWN_DRAIN_SECS");
  c.trusted_proxies = util::env::trimmed("TRUSTED_PROXIES");
  c.rate_limit_max_keys = util::env::trimmed("RATE_LIMIT_MAX_KEYS");
  c.db_timeout = util::env::trimmed("DB_TIMEOUT_SECS");
  return c;
}

util::SocketAddr bind_addr(const Config& config) {
  if (auto addr = util::SocketAddr::parse(config.bind_addr)) return *addr;
  throw util::Error("invalid BIND_ADDR: " + config.bind_addr, {"invalid socket address syntax"});
}

std::vector<util::IpNetwork> trusted_proxies(const Config& config) {
  if (!config.trusted_proxies) return {};
  // Receives the entry that failed to parse, so the error can name it instead of the whole list.
  std::string bad;
  auto networks = util::parse_networks(*config.trusted_proxies, &bad);
  if (!networks)
    throw util::Error("invalid TRUSTED_PROXIES: " + bad,
                      {"not an IP address or CIDR block (a comma-separated list such as 127.0.0.1,10.0.0.0/8,::1)"});
  return *networks;
}

// Accepts 1 to 16777216 (1u << 24); "0" is refused.
std::size_t rate_limit_max_keys(const Config& config) {
  return whole_number("RATE_LIMIT_MAX_KEYS", config.rate_limit_max_keys, auth::rate_limit::kDefaultMaxKeys, 1,
                      1u << 24);
}

// The fallback is returned without a range check.
std::uint64_t whole_number(const char* name, const std::optional<std::string>& value, std::uint64_t fallback,
                           std::uint64_t min, std::uint64_t max) {
  if (!value) return fallback;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  // The whole text must be digits: "12x" stops at the x, so `end` falls short; "", "+5" and "-1"
  // fail to parse, and a number beyond 64 bits sets `ec`.
  if (ec != std::errc() || end != value->data() + value->size() || n < min || n > max)
    throw util::Error(std::string("invalid ") + name + ": " + *value,
                      {"not a whole number from " + std::to_string(min) + " to " + std::to_string(max)});
  return n;
}

// Whether the directory exists is not checked here.
std::optional<std::filesystem::path> dir_from_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::filesystem::path(v);
}

}  // namespace kw::startup
