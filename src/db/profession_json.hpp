#pragma once
// The one JSON form of the profession records, read from request bodies,
// content values and the stored columns, written in answers and columns:
//
//   auto p = kw::json::read<Profession>(body);        // a request body, with member paths
//   auto p = kw::json::from_text<Profession>(text);   // stored text, no path
//   auto p = kw::json::from_value<Profession>(value); // content value, PostgreSQL document
//   std::string direct = kw::json::write(p);           // keys in declaration order, 0.1f as 0.1
//   nlohmann::json v = kw::json::to_value(p);          // keys sorted, 0.1f as 0.10000000149011612
//
// The dialog records read and write the same ways. Readers throw
// kw::json::DataError (and SyntaxError from text); the writers cannot fail.
// Beside the store, the lowest of its readers, so that the content loader
// and the catalogue API share this one description.
#include <string>

#include "domain/profession.hpp"
#include "json/json.hpp"

namespace kw::domain::profession {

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
struct kw::json::Record<kw::domain::profession::DialogChoice> {
  using T = kw::domain::profession::DialogChoice;
  static constexpr std::string_view name = "DialogChoice";
  // `goto` may be null but not left off in the array form.
  static constexpr auto fields = std::make_tuple(field("text", &T::text), field("goto", &T::go_to));
};

template <>
struct kw::json::Record<kw::domain::profession::DialogNode> {
  using T = kw::domain::profession::DialogNode;
  static constexpr std::string_view name = "DialogNode";
  static constexpr auto fields = std::make_tuple(field("text", &T::text), field("choices", &T::choices));
};

template <>
struct kw::json::Record<kw::domain::profession::DialogTree> {
  using T = kw::domain::profession::DialogTree;
  static constexpr std::string_view name = "DialogTree";
  static constexpr auto fields =
      std::make_tuple(field("slug", &T::slug), field("start", &T::start), field("nodes", &T::nodes));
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
