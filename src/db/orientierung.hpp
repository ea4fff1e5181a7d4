#pragma once
// The single-row documents: the questionnaire row decoded into its record,
// once from the JSON text that SQLite keeps and once from the JSON values
// that PostgreSQL returns.
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "domain/questionnaire.hpp"

namespace kw::db::orientierung {

// An empty description reads as none. Throws DbError::Json with the reader's message.
domain::assessment::AssessmentQuestionnaire decode_questionnaire(std::string version, std::string title,
                                                                 std::string description, std::string_view scale,
                                                                 std::string_view items);
domain::assessment::AssessmentQuestionnaire decode_questionnaire_json(std::string version, std::string title,
                                                                      std::string description,
                                                                      const nlohmann::ordered_json& scale,
                                                                      const nlohmann::ordered_json& items);

}  // namespace kw::db::orientierung
