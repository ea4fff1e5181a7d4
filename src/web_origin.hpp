#pragma once
// The one browser origin that may open presence rooms, when configured.
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace kw::web_origin {

// The origin of WEB_ORIGIN, else of PUBLIC_BASE_URL (values as configured);
// throws util::Error for an invalid value.
std::optional<std::string> resolve(const std::optional<std::string>& web_origin,
                                   const std::optional<std::string>& public_base_url);
// "scheme://host[:port]" without default ports; absent for anything but an
// http(s) URL with a host.
std::optional<std::string> canonical_origin(std::string_view text);
bool header_allowed(const std::optional<std::string>& lock, const std::optional<std::string>& origin);

}  // namespace kw::web_origin
