#pragma once
// The single-row documents: the questionnaire row decoded into its record,
// once from the JSON text that SQLite keeps and once from the jsonb
// documents that PostgreSQL returns, read from their texts.
#include <string>
#include <string_view>

#include "domain/questionnaire.hpp"

namespace kw::db::orientierung {

// An empty description reads as none. Throws DbError::Json with the reader's message.
domain::assessment::AssessmentQuestionnaire decode_questionnaire(std::string version, std::string title,
                                                                 std::string description, std::string_view scale,
                                                                 std::string_view items);
// The same from the texts of PostgreSQL's jsonb documents, read as their values are.
domain::assessment::AssessmentQuestionnaire decode_questionnaire_documents(std::string version, std::string title,
                                                                           std::string description,
                                                                           std::string_view scale,
                                                                           std::string_view items);

}  // namespace kw::db::orientierung
