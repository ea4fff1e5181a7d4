// The JSON Schema compiler: schemas from the fuzzer, validated against one
// fixed instance that touches every type.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/json.hpp"
#include "schema/schema.hpp"

namespace {

const nlohmann::json& instance() {
  static const nlohmann::json value = nlohmann::json::parse(R"({
    "name": "Tischlerin", "code": "R-I", "score": 3.5, "count": 7, "big": 18446744073709551615,
    "tags": ["holz", "werk", "holz"], "nested": {"a": [1, {"b": null}], "c": true},
    "empty": {}, "none": [], "text": "äöü \u00df \ud83d\ude00", "neg": -12
  })");
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::json schema;
  try {
    // Text the strict reader refuses ends the run here, so the compiler sees only well-formed
    // JSON.
    schema = nlohmann::json(kw::json::parse_value(text));
  } catch (const kw::json::SyntaxError&) {
    return 0;
  } catch (const kw::json::DataError&) {
    return 0;
  }
  // Only CompileError is expected from here on; another exception leaves the function and counts
  // as a crash.
  try {
    auto validator = kw::schema::Validator::compile(std::move(schema));
    auto violation = validator.validate(instance());
    if (violation) (void)violation->text();
  } catch (const kw::schema::CompileError&) {
  }
  return 0;
}
