#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace kw::util::env {

// The raw value when the variable is set and valid UTF-8.
std::optional<std::string> raw(const char* name);
// The value trimmed of Unicode white space; absent when unset, not UTF-8 or blank.
std::optional<std::string> trimmed(const char* name);

// Loads the first ".env" found in the working directory or a parent. Variables
// that are already set, even to an empty value, are left alone. Never fails.
void load_dotenv();
// Parses one .env text and applies it (exposed for tests).
void apply_dotenv_text(std::string_view text);

}  // namespace kw::util::env
