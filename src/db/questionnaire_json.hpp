#pragma once
// The one JSON form of the questionnaire records, used for the content file,
// the stored columns, the admin edit and every answer: members in
// declaration order, every key written (an absent description as null), and
// each record also read from an array of its values. Beside the store, the
// lowest of its readers, so that the assessment rules and API share it.
#include "domain/questionnaire.hpp"
#include "json/json.hpp"

template <>
struct kw::json::Record<kw::domain::assessment::AssessmentScale> {
  using T = kw::domain::assessment::AssessmentScale;
  static constexpr std::string_view name = "AssessmentScale";
  static constexpr auto fields = std::make_tuple(kw::json::field("min", &T::min), kw::json::field("max", &T::max),
                                                 kw::json::field("labels", &T::labels));
};

template <>
struct kw::json::Record<kw::domain::assessment::AssessmentItem> {
  using T = kw::domain::assessment::AssessmentItem;
  static constexpr std::string_view name = "AssessmentItem";
  static constexpr auto fields =
      std::make_tuple(kw::json::field("id", &T::id), kw::json::field("dimension", &T::dimension),
                      kw::json::field("text", &T::text));
};

template <>
struct kw::json::Record<kw::domain::assessment::AssessmentQuestionnaire> {
  using T = kw::domain::assessment::AssessmentQuestionnaire;
  static constexpr std::string_view name = "AssessmentQuestionnaire";
  static constexpr auto fields =
      std::make_tuple(kw::json::field("version", &T::version).stored(), kw::json::field("title", &T::title).stored(),
                      kw::json::field("description", &T::description).stored(),
                      kw::json::field("scale", &T::scale).stored(), kw::json::field("items", &T::items).stored());
};
