#pragma once
// YAML content files as JSON values.
//
// yaml-cpp parses; the conversion types plain scalars by the YAML 1.2 core
// schema: null (~, null, Null, NULL, empty), true/false (three spellings
// each), integers in decimal, 0o octal and 0x hex, floats including .inf
// and .nan. Everything else, and every quoted or block scalar, is text, so
// yes/no/on/off stay text. Integers beyond 64 bits become doubles. The tags
// !!str, !!int, !!float, !!bool, !!null, !!seq and !!map are honoured;
// other tags are refused.
//
// Mapping keys become text: a plain key keeps the text it was written with
// (1, 0x1F, true), a null key becomes "null"; keys that are collections are
// refused, and so are two keys with the same text. "<<" is an ordinary key.
// Anchors and aliases are resolved by copying. A nesting depth limit and a
// limit on the number of values (aliases can multiply a small file) turn
// hostile input into an error.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace kw::yaml {

// A document that cannot be read. The message is "<problem> at line L column C"
// (1-based, as yaml-cpp reports them); without a position just "<problem>".
class YamlError : public kw::util::Error {
 public:
  YamlError(std::string problem, int line, int column);
  const std::string& problem() const noexcept { return problem_; }
  int line() const noexcept { return line_; }      // 0 when unknown
  int column() const noexcept { return column_; }  // 0 when unknown

 private:
  std::string problem_;
  int line_;
  int column_;
};

struct Limits {
  std::size_t max_depth = 128;         // nesting of sequences and mappings
  std::size_t max_values = 1'000'000;  // values after resolving aliases
};

// Converts one YAML document (UTF-8 text) into a JSON value; an empty text
// gives null and more than one document is an error. Throws YamlError.
nlohmann::json to_json(std::string_view text, const Limits& limits = {});

}  // namespace kw::yaml
