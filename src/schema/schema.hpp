#pragma once
// JSON Schema 2020-12 validation of content files.
//
// A schema is compiled once into an immutable Validator, which may then be
// used from any number of threads at the same time. Compiling applies the
// 2020-12 core, applicator, unevaluated, validation, meta-data, format and
// content vocabularies whatever the schema's own "$schema" says ("format"
// and "content*" only annotate). It refuses a schema that breaks the rules
// of 2020-12, naming the offending location.
//
// Values are nlohmann::json: object members are kept sorted by key
// (byte-wise), so the order in which keywords and members are visited, and
// with it the first violation reported, does not depend on the member order
// of the source file. Numbers are 64-bit integers (signed or unsigned) or
// doubles; comparisons between them are exact.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace kw::schema {

using Json = nlohmann::json;

namespace detail {
struct Compiled;
}

// A schema that cannot be compiled. The message is "<location>: <problem>",
// the location being the JSON pointer of the offending value inside the
// schema ("/" for the schema itself), preceded by "<uri>#" inside a document
// taken from a Registry.
class CompileError : public kw::util::Error {
 public:
  CompileError(std::string location, std::string problem);
  const std::string& location() const noexcept { return location_; }
  const std::string& problem() const noexcept { return problem_; }

 private:
  std::string location_;
  std::string problem_;
};

// Documents that a schema may refer to by absolute URI ("$ref", and
// "$schema" for custom meta-schemas with a "$vocabulary"). Nothing is ever
// fetched: a reference to a document that is neither part of the schema nor
// registered here is a compile error. The server registers none.
class Registry {
 public:
  // Registers `document` under `uri`, which must be absolute and carry no
  // fragment (an empty "#" is dropped). A later add for the same URI
  // replaces the earlier one. Throws CompileError for an unusable URI.
  void add(std::string_view uri, Json document);

  // The document registered under the (normalized) URI, or null.
  std::shared_ptr<const Json> find(std::string_view uri) const;

 private:
  std::map<std::string, std::shared_ptr<const Json>, std::less<>> documents_;
};

// The first violation that validation met.
struct Violation {
  std::string instance_location;  // JSON pointer into the instance ("" = the instance itself)
  std::string schema_location;    // JSON pointer of the failing keyword in its schema document
  std::string keyword;            // the failing keyword, e.g. "type"
  std::string message;            // e.g. "\"a\" is not of type \"number\""

  // "<instance location>: <message>", e.g. `/booth/x: "a" is not of type "number"`;
  // the instance itself is shown as "/".
  std::string text() const;
};

class Validator {
 public:
  // Compiles `schema` (copied) under JSON Schema 2020-12. References are
  // resolved within the schema and, if given, against `registry`, whose
  // documents are copied into the validator as far as they are used.
  // Throws CompileError.
  static Validator compile(const Json& schema, const Registry* registry = nullptr);
  // The same without a copy; copying a deeply nested value recurses, moving does not.
  static Validator compile(Json&& schema, const Registry* registry = nullptr);

  // Validates `instance` and stops at the first violation, which it returns;
  // none when the instance is valid.
  std::optional<Violation> validate(const Json& instance) const;
  bool is_valid(const Json& instance) const;

 private:
  explicit Validator(std::shared_ptr<const detail::Compiled> compiled) : compiled_(std::move(compiled)) {}
  std::shared_ptr<const detail::Compiled> compiled_;
};

}  // namespace kw::schema
