/*
 * Builds multipart/form-data bodies as plain strings: named, meta and scene wrap their content
 * through part, and form joins finished parts and adds the closing boundary.
 */
#pragma once
// Upload forms of career-world packages, part by part, and deterministic
// scene bytes.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kw::test::scene_form {

inline constexpr const char* kBoundary = "grenze42";

// The disposition is appended straight after "form-data", so it starts with "; ". Each header line
// in extra must bring its own CRLF, because the next CRLF is the blank line that ends the headers.
inline std::string part(std::string_view disposition, std::string_view body, std::string_view extra = "") {
  return "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data" + std::string(disposition) + "\r\n" +
         std::string(extra) + "\r\n" + std::string(body) + "\r\n";
}
inline std::string named(std::string_view name, std::string_view body, std::string_view extra = "") {
  return part("; name=\"" + std::string(name) + "\"", body, extra);
}
inline std::string meta(std::string_view slug, std::string_view version) {
  return named("metadata", nlohmann::json{{"slug", slug}, {"version", version}}.dump());
}
inline std::string scene(std::string_view bytes) {
  return named("scene", bytes, "Content-Type: application/octet-stream\r\n");
}
inline std::string form(std::initializer_list<std::string> parts) {
  std::string out;
  for (auto& p : parts) out += p;
  return out + "--" + kBoundary + "--\r\n";
}

// Deterministic bytes that are not all alike.
inline std::string pattern(std::size_t n, unsigned seed = 1) {
  std::string out(n, '\0');
  // Unsigned 32-bit arithmetic wraps, so a seed gives the same bytes everywhere, and a shorter
  // pattern is a prefix of a longer one.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

}  // namespace kw::test::scene_form
