// The YAML reader of content files: any text gives a JSON value or a
// YamlError, within the depth and value limits.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "yaml/yaml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kw::yaml::Limits limits;
  limits.max_values = 100000;  // keeps one input's work small; the limit itself is what is tested
  try {
    (void)kw::yaml::to_json(text, limits);
  } catch (const kw::yaml::YamlError&) {
  }
  return 0;
}
