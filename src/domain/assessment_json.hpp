#pragma once
// JSON forms of the scoring records: the score request, and the interest
// profile that scoring answers and that matching and the advisor read back.
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "domain/assessment.hpp"
#include "db/questionnaire_json.hpp"
#include "json/json.hpp"

namespace kw::domain::assessment {

// Reads a map whose values must be whole numbers (the answers, a profile's
// raw sums): a key given twice keeps its later value; a value that is not a
// number fails with "'<key>' must be a number", one that is not finite or
// not whole (beyond the 64-bit epsilon) with "'<key>' must be a whole
// number"; the rest is clamped to 32 bits and truncated toward zero.
template <class Map>
struct WholeNumberMapCodec {
  static constexpr std::string_view expected = "a map";

  template <class Src>
  static void read(Src& src, Map& out) {
    if (src.peek() != json::Kind::object) src.invalid_type("a map");
    struct Entry {
      std::string key;
      bool is_number = false;
      json::Number number;
    };
    std::vector<Entry> entries;
    std::unordered_map<std::string, std::size_t> index;
    src.begin_object();
    std::string_view key;
    while (src.next_key(key)) {
      auto [it, fresh] = index.try_emplace(std::string(key), entries.size());
      if (fresh) entries.push_back(Entry{std::string(key), false, {}});
      Entry& e = entries[it->second];
      e.is_number = src.peek() == json::Kind::number;
      if (e.is_number) {
        e.number = src.number();
      } else {
        src.skip();
      }
    }
    Map result;
    for (const Entry& e : entries) {
      if (!e.is_number) src.fail("'" + e.key + "' must be a number");
      const double v = as_double(e.number);
      if (!std::isfinite(v) || std::fabs(v - std::trunc(v)) > std::numeric_limits<double>::epsilon())
        src.fail("'" + e.key + "' must be a whole number");
      result.insert_or_assign(e.key, clamp_i32(v));
    }
    out = std::move(result);
  }

  static void write(std::string& out, const Map& m) {
    json::detail::write_joined(out, '{', m, '}', [&](const auto& entry) {
      json::detail::write_string(out, entry.first);
      out.push_back(':');
      json::detail::write_i64(out, entry.second);
    });
  }

  static nlohmann::json to_value(const Map& m) {
    nlohmann::json obj = nlohmann::json::object();
    for (const auto& [k, v] : m) obj[k] = static_cast<std::int64_t>(v);
    return obj;
  }

 private:
  static double as_double(const json::Number& n) {
    switch (n.type) {
      case json::Number::u64: return static_cast<double>(n.u);
      case json::Number::i64: return static_cast<double>(n.i);
      case json::Number::f64: return n.f;
    }
    return 0;
  }
  static std::int32_t clamp_i32(double v) {
    if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v);
  }
};

}  // namespace kw::domain::assessment

template <>
struct kw::json::Record<kw::domain::assessment::ScoreRequest> {
  using T = kw::domain::assessment::ScoreRequest;
  static constexpr std::string_view name = "ScoreRequest";
  static constexpr auto fields = std::make_tuple(
      kw::json::field("answers", &T::answers)
          .with<kw::domain::assessment::WholeNumberMapCodec<kw::domain::assessment::Answers>>(),
      kw::json::field("version", &T::version).or_default());
};

template <>
struct kw::json::Record<kw::domain::assessment::RiasecProfile> {
  using T = kw::domain::assessment::RiasecProfile;
  static constexpr std::string_view name = "RiasecProfile";
  static constexpr auto fields = std::make_tuple(
      kw::json::field("version", &T::version),
      kw::json::field("raw", &T::raw)
          .with<kw::domain::assessment::WholeNumberMapCodec<std::map<std::string, std::int64_t>>>(),
      kw::json::field("scores", &T::scores), kw::json::field("type_code", &T::type_code),
      kw::json::field("undifferentiated", &T::undifferentiated), kw::json::field("message", &T::message));
};
