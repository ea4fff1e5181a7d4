/*
 * Reads environment variables as checked UTF-8 text and fills in missing ones from a .env file.
 * load_dotenv climbs from the working directory and hands the first such file whole to
 * apply_dotenv_text, which sets each well-formed pair the environment lacks. The process
 * environment is the state they share, and setenv must not run while another thread reads it, so
 * loading belongs before other threads start.
 */
#include "util/env.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace kw::util::env {

std::optional<std::string> raw(const char* name) {
  const char* v = std::getenv(name);
  // To the caller, invalid UTF-8 looks the same as an unset variable.
  if (!v || !utf8::is_valid(v)) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> trimmed(const char* name) {
  auto v = raw(name);
  if (!v) return std::nullopt;
  auto t = trim_unicode(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

namespace {

bool valid_key(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.')) return false;
  // The empty key was refused above, so k[0] exists. "A1" passes, "1A" does not.
  return !std::isdigit(static_cast<unsigned char>(k[0]));
}

// One value after "KEY=": single quotes are literal, double quotes know the
// usual escapes, bare values end at a " #" comment.
std::optional<std::string> parse_value(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  // "KEY=" sets an empty value. nullopt is kept for a quote that never closes, which makes the
  // caller skip the line.
  if (v.empty()) return std::string();
  if (v.front() == '\'') {
    auto end = v.find('\'', 1);
    if (end == std::string_view::npos) return std::nullopt;
    // Text after the closing quote is dropped: 'a b' # note gives a b.
    return std::string(v.substr(1, end - 1));
  }
  if (v.front() == '"') {
    std::string out;
    for (std::size_t i = 1; i < v.size(); ++i) {
      char c = v[i];
      if (c == '"') return out;
      if (c == '\\' && i + 1 < v.size()) {
        char n = v[++i];
        switch (n) {
          case 'n': out += '\n'; break;
          case 't': out += '\t'; break;
          case 'r': out += '\r'; break;
          // Covers \" and \\, and strips the backslash from unknown escapes: \$ gives $.
          default: out += n;
        }
      } else {
        out += c;
      }
    }
    return std::nullopt;
  }
  // The space is part of the mark: a#b stays whole, while "a #b" gives a.
  auto hash = v.find(" #");
  if (hash != std::string_view::npos) v = v.substr(0, hash);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
  return std::string(v);
}

}  // namespace

void apply_dotenv_text(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    auto line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Moved on before the checks below, so that a skipped line cannot be read again.
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ")) line.remove_prefix(7);
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;  // a malformed line is skipped
    auto key = line.substr(0, eq);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    if (!valid_key(key)) continue;
    auto value = parse_value(line.substr(eq + 1));
    if (!value) continue;
    std::string k(key);
    // Earlier lines count as set too, so the first of two equal keys wins: A=1 then A=2 leaves 1.
    if (std::getenv(k.c_str()) != nullptr) continue;  // the caller's environment wins
    ::setenv(k.c_str(), value->c_str(), 0);
  }
}

void load_dotenv() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  if (ec) return;
  while (true) {
    auto candidate = dir / ".env";
    if (std::filesystem::is_regular_file(candidate, ec)) {
      std::ifstream in(candidate, std::ios::binary);
      // A file that is found but cannot be opened ends the search; parents are not tried.
      if (!in) return;
      std::ostringstream ss;
      ss << in.rdbuf();
      apply_dotenv_text(ss.str());
      return;
    }
    // The root is its own parent, which ends the climb.
    if (!dir.has_parent_path() || dir.parent_path() == dir) return;
    dir = dir.parent_path();
  }
}

}  // namespace kw::util::env
