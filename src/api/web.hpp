#pragma once
// The static front ends: the game client under /app (WEB_DIR) and, from
// SITE_DIR, the public site at / with /impressum, /presse and the staff
// shell at /verwaltung. They are mounted outside the request layers and carry
// their own security headers.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "http/router.hpp"

namespace kw::api::web {

// Mounts the client, then the site (which replaces the default 404), writing
// one log event per decision.
http::Router mount_web_fallback(http::Router router, std::optional<std::filesystem::path> web_dir,
                                std::optional<std::filesystem::path> site_dir);

// Middleware around the site: staff-shell paths get their own policy and
// "x-robots-tag: noindex, nofollow".
Task<http::Response> overlay_staff_shell_csp(http::Request req, http::Next next);

// The content security policies. The site's policy allows its one inline
// script by hash (Base64 of its SHA-256).
std::string site_policy(std::string_view script_sha256_base64);
std::string staff_shell_policy();

// The hash source of the first inline script of an HTML page (a <script>
// element without src); the hash of the empty text when there is none.
std::string inline_script_hash(std::string_view html);

}  // namespace kw::api::web
