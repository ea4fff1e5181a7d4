#pragma once
// The RIASEC questionnaire and its scoring: where the content file lives and
// how it is loaded and checked, the stored copy (seeded at start-up and
// whenever it is missing), the admin's replacement, and answers turned into
// an interest profile.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "db/rows.hpp"
#include "domain/questionnaire.hpp"
#include "util/error.hpp"
#include "runtime/task.hpp"

namespace kw::db {
class Db;
class DbError;
}  // namespace kw::db

namespace kw::domain::assessment {

// The six interest dimensions in their fixed order, which is also the tie order.
inline constexpr char kLetters[6] = {'R', 'I', 'A', 'S', 'E', 'C'};

// The error of every questionnaire and scoring operation. Its text is the
// message for BadRequest, "Diesen Fragebogen gibt es nicht: <version>" for
// NotFound, "Der Fragebogen konnte nicht geladen werden: <message>" for Load,
// and the wrapped error's own text and causes for Db.
class AssessmentError : public util::Error {
 public:
  enum class Kind { BadRequest, NotFound, Load, Db };

  static AssessmentError bad_request(std::string message);
  static AssessmentError not_found(std::string version);
  static AssessmentError load(std::string message);
  static AssessmentError db(const db::DbError& error);

  Kind kind() const noexcept { return kind_; }
  // The payload: the message, the version asked for, or the database error's text.
  const std::string& payload() const noexcept { return payload_; }
  // "BadRequest(\"...\")", "NotFound(\"...\")", "Load(\"...\")", "Db(<the DbError's debug form>)".
  const std::string& debug() const noexcept { return debug_; }

 private:
  AssessmentError(Kind kind, std::string text, std::string payload, std::string debug,
                  std::vector<std::string> causes = {});
  Kind kind_;
  std::string payload_;
  std::string debug_;
};

// Item id to the chosen answer value.
using Answers = std::unordered_map<std::string, std::int32_t>;

// POST /api/assessment/score
struct ScoreRequest {
  Answers answers;
  std::optional<std::string> version;  // the questionnaire answered; absent means no check
};

// The scoring result, sent back by clients inside matching and advisor requests.
struct RiasecProfile {
  std::string version;
  // Sums per letter. Kept in 64 bits, so a scale near the 32-bit limits cannot
  // wrap a sum; a profile read back has its values clamped to 32 bits.
  std::map<std::string, std::int64_t> raw;
  std::map<std::string, float> scores;  // percentage per letter
  std::optional<std::string> type_code;
  bool undifferentiated = false;
  std::optional<std::string> message;
};

// The note of an evenly spread profile.
inline constexpr const char* kUndifferentiatedMessage =
    "Deine Interessen sind breit gestreut \u2014 wir zeigen dir deshalb eine breitere Auswahl.";

// CONTENT_DIR exactly as set (untrimmed; empty means the working directory),
// else the built-in content directory. Read afresh on every call.
std::filesystem::path content_dir();

// Reads "assessment/riasec_v1.yaml" of the content directory, checks it
// against "assessment_schema.json" there when that is a usable schema,
// decodes and validates it. Blocking file work. Throws AssessmentError (Load).
AssessmentQuestionnaire load_bundled_questionnaire();

// 60 items, each dimension a RIASEC letter, 10 per letter. Throws AssessmentError (Load).
void validate_questionnaire(const AssessmentQuestionnaire& questionnaire);

// The stored questionnaire; when there is none, the content file's, which is
// then stored. Throws AssessmentError (Load, also for a refused store; Db for
// a failed read or a store past its deadline).
Task<AssessmentQuestionnaire> get_questionnaire(db::Db& db);
// The same with the content revision, the questionnaire left out while it is
// `known`; without a revision when it had to be loaded and stored first.
Task<db::Revised<AssessmentQuestionnaire>> get_questionnaire_since(db::Db& db,
                                                                   std::optional<db::ContentRevision> known);

// Start-up: stores the content file's questionnaire when no row exists.
// Throws AssessmentError (Load, Db) as get_questionnaire.
Task<void> ensure_seeded(db::Db& db);

// The admin's replacement: validated, then stored whole. Returns it as given.
// Throws AssessmentError (Load for a broken rule or a refused store, Db for a
// store past its deadline).
Task<AssessmentQuestionnaire> put_questionnaire(db::Db& db, AssessmentQuestionnaire questionnaire);

// Scores the answers against the questionnaire. Pure. Throws AssessmentError (BadRequest).
RiasecProfile score_with(const AssessmentQuestionnaire& questionnaire, const Answers& answers);

// Scores against the current questionnaire, refusing another version with
// NotFound. Throws AssessmentError.
Task<RiasecProfile> score(db::Db& db, ScoreRequest request);

}  // namespace kw::domain::assessment
