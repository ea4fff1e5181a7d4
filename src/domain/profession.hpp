#pragma once
// The profession record that seeding, the catalogue, matching and the advisor
// all read, with its parts and its two JSON writers:
//
//   auto p = kw::json::read<Profession>(body);        // a request body, with member paths
//   auto p = kw::json::from_text<Profession>(text);   // stored text, no path
//   auto p = kw::json::from_value<Profession>(value); // content value, PostgreSQL document
//   std::string direct = kw::json::write(p);           // keys in declaration order, 0.1f as 0.1
//   nlohmann::json v = kw::json::to_value(p);          // keys sorted, 0.1f as 0.10000000149011612
//
// Readers throw kw::json::DataError (and SyntaxError from text); the writers
// cannot fail. The stored columns' forms are the store's (db/professions.cpp).
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/dialog.hpp"
#include "json/json.hpp"

namespace kw::domain::profession {

enum class InterestTag : std::uint8_t { Technik, Kreativ, Sozial, Wirtschaft, Natur, Sprache, Handwerk, Digital };

struct ProfessionStats {
  std::vector<InterestTag> interest;  // as sent, repeats included
  std::uint8_t difficulty = 0;        // the reader takes 0 to 255; the catalogue admits 1 to 5

  bool operator==(const ProfessionStats&) const = default;
};

struct ProfessionRiasec {
  std::string code;  // letters unchecked here; matching reads them

  bool operator==(const ProfessionRiasec&) const = default;
};

inline std::string default_avatar_id() { return "a"; }

// The nearest 32-bit float, ties to even, as IEEE narrowing gives it; a
// magnitude beyond the float range becomes infinite. Spelled out because a
// cast of an out-of-range double is undefined behaviour.
inline float narrow_to_f32(double d) noexcept {
  if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
  // Halfway between the largest float and 2^128: from here on, rounding goes up.
  constexpr double kOverflow = 0x1.ffffffp127;
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kMax = std::numeric_limits<float>::max();
  const double m = std::fabs(d);
  if (m >= kOverflow) return d > 0 ? kInf : -kInf;
  if (m > static_cast<double>(kMax)) return d > 0 ? kMax : -kMax;
  return static_cast<float>(d);
}

struct BoothPlacement {
  float x = 0;
  float y = 0;
  float z = 0;
  float rot_y = 0;
  std::string avatar_id = default_avatar_id();
  // Filled from the stored image metadata; storing a profession never writes them.
  std::optional<std::string> logo_hash;
  std::optional<std::string> advertisement_hash;

  // The booth of a profession row: present when x, y and z are all stored or
  // the avatar text is non-empty (rot_y never decides); a NULL coordinate
  // gives 0, an empty avatar "a", an empty hash none.
  static std::optional<BoothPlacement> from_columns(std::optional<double> x, std::optional<double> y,
                                                    std::optional<double> z, std::optional<double> rot_y,
                                                    std::optional<std::string> avatar_id,
                                                    std::optional<std::string> logo_hash,
                                                    std::optional<std::string> advertisement_hash) {
    const bool has_avatar = avatar_id && !avatar_id->empty();
    if (!(x && y && z) && !has_avatar) return std::nullopt;
    BoothPlacement b;
    b.x = narrow_to_f32(x.value_or(0));
    b.y = narrow_to_f32(y.value_or(0));
    b.z = narrow_to_f32(z.value_or(0));
    b.rot_y = narrow_to_f32(rot_y.value_or(0));
    if (has_avatar) b.avatar_id = std::move(*avatar_id);
    if (logo_hash && !logo_hash->empty()) b.logo_hash = std::move(logo_hash);
    if (advertisement_hash && !advertisement_hash->empty()) b.advertisement_hash = std::move(advertisement_hash);
    return b;
  }

  bool operator==(const BoothPlacement&) const = default;
};

struct Profession {
  std::string slug;
  std::string title;
  std::string description;
  ProfessionStats stats;
  std::optional<nlohmann::json> reward;  // any value, stored and returned, never read
  std::optional<std::string> career_world_scene_slug;
  std::optional<ProfessionRiasec> riasec;
  std::optional<std::string> hall;
  std::optional<BoothPlacement> booth;
  std::optional<DialogTree> dialog;  // only the single-profession read fills it

  bool operator==(const Profession&) const = default;
};

// The two booth images; the kind picks the path word, the columns and the size limit.
enum class BoothMediaKind : std::uint8_t { Logo, Advertisement };

// The stored metadata of one booth image.
struct BoothMediaMeta {
  std::string content_hash;
  std::string content_type;
  std::string file_path;  // relative to the content store's root

  bool operator==(const BoothMediaMeta&) const = default;
};

// A coordinate: any JSON number, narrowed to the nearest 32-bit float.
struct F32Coordinate {
  static constexpr std::string_view expected = "f32";
  template <class Src>
  static void read(Src& src, float& out) {
    if (src.peek() != json::Kind::number) src.invalid_type(expected);
    const json::Number n = src.number();
    switch (n.type) {
      case json::Number::u64: out = static_cast<float>(n.u); return;
      case json::Number::i64: out = static_cast<float>(n.i); return;
      case json::Number::f64: out = narrow_to_f32(n.f); return;
    }
  }
  static void write(std::string& out, float v) { json::detail::write_f32(out, v); }
  static nlohmann::json to_value(float v) { return json::detail::float_value(static_cast<double>(v)); }
  static void write_sorted(std::string& out, float v) { json::detail::write_f64(out, static_cast<double>(v)); }
};

}  // namespace kw::domain::profession

template <>
struct kw::json::Enum<kw::domain::profession::InterestTag> {
  using E = kw::domain::profession::InterestTag;
  static constexpr std::string_view name = "InterestTag";
  static constexpr std::array<std::pair<E, std::string_view>, 8> values{{
      {E::Technik, "technik"},
      {E::Kreativ, "kreativ"},
      {E::Sozial, "sozial"},
      {E::Wirtschaft, "wirtschaft"},
      {E::Natur, "natur"},
      {E::Sprache, "sprache"},
      {E::Handwerk, "handwerk"},
      {E::Digital, "digital"},
  }};
};

template <>
struct kw::json::Record<kw::domain::profession::ProfessionStats> {
  using T = kw::domain::profession::ProfessionStats;
  static constexpr std::string_view name = "ProfessionStats";
  static constexpr auto fields = std::make_tuple(field("interest", &T::interest), field("difficulty", &T::difficulty));
};

template <>
struct kw::json::Record<kw::domain::profession::ProfessionRiasec> {
  using T = kw::domain::profession::ProfessionRiasec;
  static constexpr std::string_view name = "ProfessionRiasec";
  static constexpr auto fields = std::make_tuple(field("code", &T::code));
};

template <>
struct kw::json::Record<kw::domain::profession::BoothPlacement> {
  using T = kw::domain::profession::BoothPlacement;
  using F = kw::domain::profession::F32Coordinate;
  static constexpr std::string_view name = "BoothPlacement";
  // Every member has a default, so `{}` and `[]` are booths.
  static constexpr auto fields = std::make_tuple(
      field("x", &T::x).or_default().with<F>(), field("y", &T::y).or_default().with<F>(),
      field("z", &T::z).or_default().with<F>(), field("rot_y", &T::rot_y).or_default().with<F>(),
      field("avatar_id", &T::avatar_id).or_default(),
      field("logo_hash", &T::logo_hash).or_default().omit_if_absent(),
      field("advertisement_hash", &T::advertisement_hash).or_default().omit_if_absent());
};

template <>
struct kw::json::Record<kw::domain::profession::Profession> {
  using T = kw::domain::profession::Profession;
  static constexpr std::string_view name = "Profession";
  // Absent reward, scene and booth are written as null; riasec, hall and
  // dialog are left out. The optional members may also be left off the end of
  // the array form.
  static constexpr auto fields = std::make_tuple(
      field("slug", &T::slug), field("title", &T::title).stored(), field("description", &T::description).stored(),
      field("stats", &T::stats), field("reward", &T::reward).or_default().stored(),
      field("career_world_scene_slug", &T::career_world_scene_slug).or_default().stored(),
      field("riasec", &T::riasec).or_default().omit_if_absent().stored(),
      field("hall", &T::hall).or_default().omit_if_absent().stored(), field("booth", &T::booth).or_default().stored(),
      field("dialog", &T::dialog).or_default().omit_if_absent().stored());
};
