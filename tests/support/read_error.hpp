#pragma once
// What the body reader says about a text: "data: ..." or "syntax: ..." with
// the message but not its position (the toolkit's own tests pin positions
// down), or "read" when the text reads.
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace kw::test {

inline std::string without_position(const std::string& m) { return m.substr(0, m.rfind(" at line ")); }

template <class T>
std::string read_error(std::string_view text) {
  try {
    json::read<T>(text);
  } catch (const json::DataError& e) {
    return "data: " + without_position(e.message());
  } catch (const json::SyntaxError& e) {
    return "syntax: " + without_position(e.message());
  }
  return "read";
}

}  // namespace kw::test
