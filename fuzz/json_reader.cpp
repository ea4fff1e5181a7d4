// The strict JSON reader: free values and a typed record, as request bodies
// are read. Anything but the two documented errors is a fault.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace {

struct Inner {
  std::optional<std::string> label;
  std::vector<std::int32_t> values;
};

struct Outer {
  std::string name;
  bool flag = false;
  float ratio = 0;
  std::uint64_t count = 0;
  std::map<std::string, Inner> items;
  nlohmann::json extra;
};

}  // namespace

template <>
struct kw::json::Record<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields = std::make_tuple(kw::json::field("label", &Inner::label),
                                                 kw::json::field("values", &Inner::values).or_default());
};

template <>
struct kw::json::Record<Outer> {
  static constexpr std::string_view name = "Outer";
  static constexpr auto fields = std::make_tuple(
      kw::json::field("name", &Outer::name), kw::json::field("flag", &Outer::flag).or_default(),
      kw::json::field("ratio", &Outer::ratio).or_default(), kw::json::field("count", &Outer::count).or_default(),
      kw::json::field("items", &Outer::items).or_default(), kw::json::field("extra", &Outer::extra).or_default());
};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    auto value = kw::json::parse_value(text);
    // What was read writes back and reads again to the same value.
    auto again = kw::json::parse_value(kw::json::dump(value));
    if (again != value) __builtin_trap();
  } catch (const kw::json::SyntaxError&) {
  } catch (const kw::json::DataError&) {  // a key given twice
  }
  try {
    auto record = kw::json::read<Outer>(text);
    (void)kw::json::write(record);
  } catch (const kw::json::SyntaxError&) {
  } catch (const kw::json::DataError&) {
  }
  return 0;
}
