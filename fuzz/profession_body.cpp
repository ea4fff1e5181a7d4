// The admin's profession body as the upsert reads it: the record with its
// booth, tags, free reward and dialog tree, from text and from a JSON value.
// Anything but the reader's two documented errors is a fault, and whatever
// reads must write in both forms.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "db/profession_json.hpp"
#include "domain/profession.hpp"

using kw::domain::profession::Profession;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    auto p = kw::json::read<Profession>(text);
    (void)kw::json::write(p);
    auto value = kw::json::to_value(p);
    (void)kw::json::dump(value);
  } catch (const kw::json::SyntaxError&) {
  } catch (const kw::json::DataError&) {
  }
  try {
    auto value = kw::json::parse_value(text);
    (void)kw::json::from_value<Profession>(value);
  } catch (const kw::json::SyntaxError&) {
  } catch (const kw::json::DataError&) {
  }
  return 0;
}
