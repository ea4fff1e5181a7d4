#pragma once
// The interest questionnaire as a record: the stores read and write it, the
// assessment rules check and score it. Records only, so the stores can
// include it without the rules.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kw::domain::assessment {

// The answer scale shared by all items. Nothing ties the labels to min and max.
struct AssessmentScale {
  std::int32_t min = 0;
  std::int32_t max = 0;
  std::vector<std::string> labels;
  bool operator==(const AssessmentScale&) const = default;
};

struct AssessmentItem {
  std::string id;          // the key a client answers this item under
  char32_t dimension = 0;  // the RIASEC letter it counts for
  std::string text;
  bool operator==(const AssessmentItem&) const = default;
};

struct AssessmentQuestionnaire {
  std::string version;
  std::string title;
  std::optional<std::string> description;
  AssessmentScale scale;
  std::vector<AssessmentItem> items;  // in questionnaire order; scoring walks them so
  bool operator==(const AssessmentQuestionnaire&) const = default;
};

}  // namespace kw::domain::assessment
