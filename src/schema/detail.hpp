#pragma once
// Internals of the JSON Schema validator: the compiled schema graph and the
// value helpers that compiling and validating share.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "schema/schema.hpp"
#include "schema/regex.hpp"

namespace kw::schema::detail {

// ---- numbers and equality -------------------------------------------------

bool is_number(const Json& v) noexcept;
// 1.0 counts as an integer; infinities and NaN do not.
bool is_integer(const Json& v) noexcept;
// Exact comparison of two numbers of any representation; unordered when one is NaN.
std::partial_ordering compare_numbers(const Json& a, const Json& b) noexcept;

// A finite number as the decimal mantissa * 10^exponent. Doubles are taken by
// their shortest round-trip text, i.e. by the value written in the document.
struct Decimal {
  std::uint64_t mantissa = 0;  // without trailing zeros, 0 only for zero
  std::int32_t exponent = 0;
  bool negative = false;
};
std::optional<Decimal> to_decimal(const Json& number) noexcept;
bool is_multiple_of(const Decimal& value, const Decimal& divisor) noexcept;  // divisor > 0

// JSON equality: numbers by value (1 == 1.0), objects regardless of order.
bool json_equal(const Json& a, const Json& b);
// A hash consistent with json_equal.
std::size_t json_hash(const Json& v);

// ---- text -------------------------------------------------------------------

// A value as JSON text for messages, shortened when long.
std::string describe(const Json& v);
// A JSON string literal for messages.
std::string quote(std::string_view s);
// One reference token of a JSON pointer, escaped.
std::string pointer_token(std::string_view key);

// ---- compiled schemas ---------------------------------------------------------

enum TypeBit : std::uint8_t {
  kNull = 1,
  kBoolean = 2,
  kObject = 4,
  kArray = 8,
  kNumber = 16,
  kString = 32,
  kInteger = 64,
};

struct Node;

// A schema resource: the dynamic scope is a stack of these.
struct Resource {
  std::string uri;
  std::map<std::string, const Node*, std::less<>> dynamic_anchors;
};

struct NamedNode {
  std::string name;
  const Node* node;
};

struct PatternNode {
  std::shared_ptr<const Regex> regex;
  const Node* node;
};

struct DependentRequired {
  std::string name;
  std::vector<std::string> required;
};

struct Node {
  std::string location;  // of the schema itself, see CompileError
  const Json* json = nullptr;
  const Resource* resource = nullptr;
  std::optional<bool> boolean;  // set for the schemas true and false

  std::uint8_t types = 0;  // 0: no "type"
  const Json* type_value = nullptr;
  const Json* enum_values = nullptr;
  const Json* const_value = nullptr;
  const Json* minimum = nullptr;
  const Json* maximum = nullptr;
  const Json* exclusive_minimum = nullptr;
  const Json* exclusive_maximum = nullptr;
  const Json* multiple_of_value = nullptr;
  Decimal multiple_of;
  std::optional<std::uint64_t> min_length, max_length;
  std::optional<std::uint64_t> min_items, max_items;
  std::optional<std::uint64_t> min_contains, max_contains;
  std::optional<std::uint64_t> min_properties, max_properties;
  std::shared_ptr<const Regex> pattern;
  bool unique_items = false;
  std::vector<std::string> required;
  std::vector<DependentRequired> dependent_required;

  std::vector<NamedNode> properties;  // sorted by name
  std::vector<PatternNode> pattern_properties;
  const Node* additional_properties = nullptr;
  std::vector<NamedNode> dependent_schemas;
  const Node* property_names = nullptr;
  std::vector<const Node*> prefix_items;
  const Node* items = nullptr;
  const Node* contains = nullptr;
  std::vector<const Node*> all_of, any_of, one_of;
  const Node* not_schema = nullptr;
  const Node* if_schema = nullptr;
  const Node* then_schema = nullptr;
  const Node* else_schema = nullptr;
  const Node* ref = nullptr;
  const Node* dynamic_ref = nullptr;  // the initial target
  std::string dynamic_anchor;         // set: look the anchor up in the dynamic scope
  const Node* unevaluated_properties = nullptr;
  const Node* unevaluated_items = nullptr;
};

struct Compiled {
  std::vector<std::shared_ptr<const Json>> documents;  // every Json* of the nodes points in here
  std::deque<Resource> resources;
  std::deque<Node> nodes;
  const Node* root = nullptr;
};

std::shared_ptr<const Compiled> compile_schema(std::shared_ptr<const Json> schema, const Registry* registry);
bool evaluate(const Compiled& compiled, const Json& instance, Violation* out);

// ---- URIs -------------------------------------------------------------------

// `ref` resolved against the absolute `base` and normalized; none when `ref`
// is not a URI reference.
std::optional<std::string> resolve_uri(std::string_view base, std::string_view ref);
// An absolute URI normalized, without an empty fragment; none when not absolute
// or when it has a non-empty fragment.
std::optional<std::string> normalize_absolute_uri(std::string_view uri);
// Splits at '#': the URI without fragment and the percent-decoded fragment.
std::pair<std::string, std::string> split_fragment(std::string_view uri);

}  // namespace kw::schema::detail
