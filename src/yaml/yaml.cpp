/*
 * Parses one YAML document into JSON, resolving plain scalars by the YAML 1.2 core schema. to_json
 * reads the text twice: an event pass finds where the documents start, and only when there is
 * exactly one does yaml-cpp build its node tree. Converter then walks that tree recursively,
 * applying the limits, checking tags and keys and choosing a type for each scalar. Problems found
 * on the way, yaml-cpp's own parse errors included, leave through fail as a YamlError with a
 * position.
 */
#include "yaml/yaml.hpp"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <locale.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <sstream>

#include "util/text.hpp"
#include "util/utf8.hpp"
#include "util/hex.hpp"

namespace kw::yaml {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// A line of 0 or less means the position is unknown, which is what fail passes for a null mark.
std::string with_position(const std::string& problem, int line, int column) {
  if (line <= 0) return problem;
  return fmt::format("{} at line {} column {}", problem, line, column);
}

[[noreturn]] void fail(std::string problem, const YAML::Mark& mark) {
  if (mark.is_null()) throw YamlError(std::move(problem), 0, 0);
  throw YamlError(std::move(problem), mark.line + 1, mark.column + 1);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_of(std::string_view s, bool (*pred)(char)) {
  // Empty text is no number, so a lone "-" or "+" stays a string once core_int has removed the
  // sign.
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

bool is_hex(char c) { return util::hex::digit(c) >= 0; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }

// Locale-independent strtod for the range errors that from_chars leaves open.
double c_strtod(const std::string& s) {
  // Created on first use and kept for the life of the process. The program's locale may write the
  // decimal point differently, which plain strtod would follow.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return strtod_l(s.c_str(), nullptr, c_locale);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_core_float(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
    // Digits on one side of the dot are enough: "1." and ".5" are floats, "." is not.
    if (int_digits == 0 && frac_digits == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    // An exponent mark needs digits, so "1e" and "1e+" stay strings.
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// s must have passed is_core_float, since syntax errors are not reported here.
double parse_float(std::string_view s) {
  std::string_view body = s;
  // from_chars does not accept a leading plus sign.
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);
  double d = 0;
  auto res = std::from_chars(body.data(), body.data() + body.size(), d);
  // from_chars leaves d untouched for a value out of range, whether too large or too small. strtod
  // tells them apart: 1e999 gives infinity, 1e-999 gives 0.
  if (res.ec == std::errc::result_out_of_range) return c_strtod(std::string(body));
  return d;
}

// An unsigned digit string in the given base; a double once it exceeds 64 bits.
Json parse_unsigned(std::string_view digits, int base, bool negative) {
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    int d = util::hex::digit(c);
    // Tested before multiplying, as the product could wrap. For 18446744073709551615 the limit at
    // the last digit equals the value so far and it fits; with a last digit of 6 the limit is one
    // lower and the number becomes a double.
    if (value > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) {
      overflow = true;
      break;
    }
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  if (overflow) {
    double big = 0;
    if (base == 10) {
      big = c_strtod(std::string(digits));
    } else {
      // The digits arrive without their prefix, and strtod has no octal form, so these bases are
      // summed up in a double.
      for (char c : digits) big = big * base + util::hex::digit(c);
    }
    return Json(negative ? -big : big);
  }
  if (negative) {
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    if (value > kMinMagnitude) return Json(-static_cast<double>(value));
    // 2^63 fits in int64 only as a negative number, so negating it after a cast would overflow;
    // the minimum is returned directly.
    if (value == kMinMagnitude) return Json(std::numeric_limits<std::int64_t>::min());
    return Json(-static_cast<std::int64_t>(value));
  }
  // Values that fit are stored signed; only those above the int64 maximum use the unsigned type.
  if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return Json(static_cast<std::int64_t>(value));
  }
  return Json(value);
}

// The core_ functions return nullopt for text that is not of their type. A null or false result is
// still an engaged optional, so callers must test the optional and not the value inside.
std::optional<Json> core_null(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Json(nullptr);
  return std::nullopt;
}

std::optional<Json> core_bool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return Json(true);
  if (s == "false" || s == "False" || s == "FALSE") return Json(false);
  return std::nullopt;
}

std::optional<Json> core_int(std::string_view s) {
  // The prefixed forms take no sign: "-0x1F" matches nothing here and stays a string. A plain
  // leading zero does not mean octal, so "010" is 10.
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o' && all_of(s.substr(2), is_octal)) return parse_unsigned(s.substr(2), 8, false);
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x' && all_of(s.substr(2), is_hex)) return parse_unsigned(s.substr(2), 16, false);
  bool negative = !s.empty() && s[0] == '-';
  std::string_view digits = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? s.substr(1) : s;
  if (all_of(digits, is_digit)) return parse_unsigned(digits, 10, negative);
  return std::nullopt;
}

std::optional<Json> core_float(std::string_view s) {
  // Only the unsigned spelling is a NaN; "-.nan" ends up as a string, whereas infinity takes
  // either sign.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return Json(std::numeric_limits<double>::quiet_NaN());
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    double inf = std::numeric_limits<double>::infinity();
    return Json(negative ? -inf : inf);
  }
  if (is_core_float(s)) return Json(parse_float(s));
  return std::nullopt;
}

// Turns a node tree into JSON. One instance serves one document, because values_ adds up over the
// whole walk. The limits are held by reference and must outlive the converter.
class Converter {
 public:
  explicit Converter(const Limits& limits) : limits_(limits) {}

  Json convert(const YAML::Node& node, std::size_t depth) {
    // Counted per visit, not per node: a collection that aliases refer to ten times is converted
    // and counted ten times, so the limit also bounds what aliases expand to.
    if (++values_ > limits_.max_values) {
      fail(fmt::format("the document holds more than {} values", limits_.max_values), node.Mark());
    }
    switch (node.Type()) {
      case YAML::NodeType::Null:
      case YAML::NodeType::Undefined:
        return Json(nullptr);
      case YAML::NodeType::Scalar:
        return scalar(node);
      case YAML::NodeType::Sequence: {
        // Checked before any child is visited, so the recursion stops at the depth limit.
        nested(node, depth, "seq");
        Json out = Json::array();
        for (const auto& item : node) out.push_back(convert(item, depth + 1));
        return out;
      }
      case YAML::NodeType::Map: {
        nested(node, depth, "map");
        Json out = Json::object();
        for (const auto& entry : node) {
          std::string key = key_text(entry.first);
          // Keys are compared as text: 1 and "1" collide, and so do an empty key and "null".
          // key_text has checked the UTF-8, which dump needs in order to quote the key without
          // throwing.
          if (out.contains(key)) fail("duplicate mapping key " + Json(key).dump(), entry.first.Mark());
          out[key] = convert(entry.second, depth + 1);
        }
        return out;
      }
    }
    return Json(nullptr);
  }

 private:
  void nested(const YAML::Node& node, std::size_t depth, std::string_view kind) const {
    // The root has depth 0, so a limit of 2 accepts [[1]] and rejects [[[1]]].
    if (depth >= limits_.max_depth) {
      fail(fmt::format("sequences and mappings nested deeper than {} levels", limits_.max_depth), node.Mark());
    }
    const std::string& tag = node.Tag();
    // "?" marks a node without a tag. Besides that and "!", only the standard tag of the same kind
    // passes, so a mapping tagged !!seq is an error.
    if (tag != "?" && tag != "!" && tag != std::string(kTagPrefix) + std::string(kind)) unsupported_tag(node);
  }

  [[noreturn]] static void unsupported_tag(const YAML::Node& node) { fail("unsupported tag " + node.Tag(), node.Mark()); }

  static const std::string& text_of(const YAML::Node& node) {
    const std::string& s = node.Scalar();
    if (!util::utf8::is_valid(s)) fail("invalid UTF-8 in a scalar", node.Mark());
    return s;
  }

  static Json scalar(const YAML::Node& node) {
    const std::string& tag = node.Tag();
    const std::string& s = text_of(node);
    if (tag == "?") {
      // The order matters: is_core_float also matches plain digits, so integers must be tried
      // before floats. What no type claims is a string.
      if (auto v = core_null(s)) return *v;
      if (auto v = core_bool(s)) return *v;
      if (auto v = core_int(s)) return *v;
      if (auto v = core_float(s)) return *v;
      return Json(s);
    }
    // Quoted and block scalars carry the non-specific tag "!".
    if (tag == "!") return Json(s);
    if (!tag.starts_with(kTagPrefix)) unsupported_tag(node);
    std::string_view kind = std::string_view(tag).substr(kTagPrefix.size());
    std::optional<Json> v;
    if (kind == "str") {
      v = Json(s);
    } else if (kind == "null") {
      v = core_null(s);
    } else if (kind == "bool") {
      v = core_bool(s);
    } else if (kind == "int") {
      v = core_int(s);
    } else if (kind == "float") {
      v = core_float(s);
      if (!v) {
        // core_float already reads decimal integers, so this serves the prefixed ones: !!float
        // 0x1F becomes 31.0.
        if (auto i = core_int(s)) v = Json(i->get<double>());
      }
    } else {
      unsupported_tag(node);
    }
    // An explicit tag is binding: text that does not fit it is an error and does not fall back to
    // a string.
    if (!v) fail(Json(s).dump() + " is not a valid !!" + std::string(kind), node.Mark());
    return *v;
  }

  // JSON keys are strings, so a scalar key keeps its source text without type resolution: the key
  // 0x10 stays "0x10".
  static std::string key_text(const YAML::Node& key) {
    switch (key.Type()) {
      case YAML::NodeType::Scalar:
        return text_of(key);
      case YAML::NodeType::Null:
      case YAML::NodeType::Undefined:
        return "null";
      default:
        fail("a mapping key must be a scalar", key.Mark());
    }
  }

  const Limits& limits_;
  std::size_t values_ = 0;
};

// Where each document's first node begins; nothing else is kept.
class DocumentStarts final : public YAML::EventHandler {
 public:
  std::vector<YAML::Mark> starts;

  void OnDocumentStart(const YAML::Mark&) override { fresh_ = true; }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& m, YAML::anchor_t) override { node(m); }
  void OnAlias(const YAML::Mark& m, YAML::anchor_t) override { node(m); }
  void OnScalar(const YAML::Mark& m, const std::string&, YAML::anchor_t, const std::string&) override { node(m); }
  void OnSequenceStart(const YAML::Mark& m, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    node(m);
  }
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark& m, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    node(m);
  }
  void OnMapEnd() override {}

 private:
  void node(const YAML::Mark& m) {
    // Only the first node after a document start is recorded, which gives one entry per document
    // however many nodes follow.
    if (fresh_) starts.push_back(m);
    fresh_ = false;
  }
  bool fresh_ = false;
};

// The start of every document. yaml-cpp's own LoadAll never ends on some
// malformed input (" ,a"): its parser keeps reporting an empty document at
// the token it cannot read without moving past it. A document that begins
// where the one before it began is that case, and an error.
std::vector<YAML::Mark> document_starts(const std::string& text) {
  std::istringstream in(text);
  YAML::Parser parser(in);
  DocumentStarts handler;
  while (parser.HandleNextDocument(handler)) {
    auto& s = handler.starts;
    // Checked after each document, so the repetition ends at its second round instead of filling
    // starts without end.
    if (s.size() >= 2 && s[s.size() - 1].pos == s[s.size() - 2].pos) fail("unexpected token", s.back());
  }
  // starts is a member of a local object, so without the move it would be copied.
  return std::move(handler.starts);
}

}  // namespace

// The base class is initialised before the members, so the message is built from problem before
// problem_ moves it away.
YamlError::YamlError(std::string problem, int line, int column)
    : Error(with_position(problem, line, column)), problem_(std::move(problem)), line_(line), column_(column) {}

nlohmann::json to_json(std::string_view text, const Limits& limits) {
  const std::string source(text);
  YAML::Node document;
  try {
    auto starts = document_starts(source);
    // Text without any document, such as an empty one, counts as null.
    if (starts.empty()) return Json(nullptr);
    // YAML::Load reads only the first document and would ignore the rest, so a second one is
    // rejected here, at its position.
    if (starts.size() > 1) fail(fmt::format("expected one YAML document, found {}", starts.size()), starts[1]);
    document = YAML::Load(source);
  } catch (const YAML::Exception& e) {
    fail(e.msg, e.mark);
  }
  return Converter(limits).convert(document, 0);
}

}  // namespace kw::yaml
