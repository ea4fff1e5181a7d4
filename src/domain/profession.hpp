#pragma once
// The profession record that seeding, the catalogue, matching and the advisor
// all read, with its parts. Records only, so the store and the advisor can
// include it; their JSON form is in db/profession_json.hpp. The interest
// tags' names stay here: the advisor's prompt names the tags.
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
#include "json/base.hpp"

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
