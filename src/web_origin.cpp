/*
 * Reduces a URL to its origin and compares the origin of a request with the configured one.
 * resolve picks the setting and yields the lock in canonical form; header_allowed brings the
 * header into the same form and tests for equality. Without a lock, or without a header value,
 * nothing is compared and the answer is yes.
 */
#include "web_origin.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <charconv>

#include "util/text.hpp"

namespace kw::web_origin {

std::optional<std::string> canonical_origin(std::string_view text) {
  auto trimmed = util::trim_unicode(text);
  auto parsed = boost::urls::parse_absolute_uri(trimmed);
  if (!parsed) return std::nullopt;
  const auto& url = *parsed;
  auto scheme = util::ascii_lower(url.scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  if (!url.has_authority()) return std::nullopt;
  // Cuts the port and its colon off the end. A URL may have a colon with an empty port; then the
  // one colon is removed and the port counts as absent.
  std::string host(url.encoded_host_and_port().substr(0, url.encoded_host_and_port().size() -
                                                             (url.has_port() ? url.port().size() + 1 : 0)));
  if (host.empty()) return std::nullopt;
  std::optional<unsigned> port;
  if (url.has_port() && !url.port().empty()) {
    auto p = url.port();
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
    if (ec != std::errc() || ptr != p.data() + p.size() || value > 65535) return std::nullopt;
    port = value;
  }
  unsigned default_port = scheme == "http" ? 80 : 443;
  // The port is compared as a number, so 0443 on https is dropped just like 443.
  if (!port || *port == default_port) return scheme + "://" + host;
  return scheme + "://" + host + ":" + std::to_string(*port);
}

std::optional<std::string> resolve(const std::optional<std::string>& web, const std::optional<std::string>& pub) {
  const char* name = nullptr;
  std::string value;
  // A value that is present wins even when it is empty or invalid: it then throws, and
  // PUBLIC_BASE_URL is not tried.
  if (web) {
    name = "WEB_ORIGIN";
    value = *web;
  } else if (pub) {
    name = "PUBLIC_BASE_URL";
    value = *pub;
  } else {
    return std::nullopt;
  }
  if (auto origin = canonical_origin(value)) return origin;
  throw util::Error(std::string("invalid ") + name + ": " + value +
                    " (need an http(s) origin like https://schule.example.org)");
}

// lock must already be in the form canonical_origin returns, because it is compared as it stands.
bool header_allowed(const std::optional<std::string>& lock, const std::optional<std::string>& origin) {
  if (!lock || !origin) return true;
  auto trimmed = util::trim_unicode(*origin);
  if (trimmed.empty()) return true;
  // Browsers send "null" for an opaque origin; it names no host that could match the lock.
  if (util::iequals_ascii(trimmed, "null")) return false;
  auto canonical = canonical_origin(trimmed);
  return canonical && *canonical == *lock;
}

}  // namespace kw::web_origin
