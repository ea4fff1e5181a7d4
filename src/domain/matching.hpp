#pragma once
// Ranking the whole profession catalogue against a pupil's profile: the
// RIASEC profile that scoring returned and self-rated competences, with one
// to three German sentences per place. Pure functions, callable from any
// thread (the advisor uses them too).
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/assessment.hpp"

namespace kw::domain::profession {
struct Profession;
}

namespace kw::domain::matching {

// Competence name to self-rating, meant as 0 to 100 (clamped when used).
struct CompetenceProfile {
  std::map<std::string, float> scores;
};

struct MatchProfile {
  std::optional<assessment::RiasecProfile> riasec;
  std::optional<CompetenceProfile> competence;
  std::optional<std::string> school_track;  // carried along, not ranked on
};

// POST /api/matching/recommend, and the advisor's call.
struct RecommendRequest {
  MatchProfile profile;
  std::uint64_t limit = 10;  // 0 counts as 1, anything above 50 as 50
};

struct MatchRecommendation {
  std::string slug;
  std::string title;
  float score = 0;  // 20.0 to 99.0 in steps of one decimal
  std::string reason;
  bool has_booth = false;
  std::optional<std::string> riasec_code;
};

// One value per RIASEC letter, in the order R, I, A, S, E, C.
using LetterVector = std::array<float, 6>;

// The first three characters of a code weigh 100, 67 and 33 (a later one
// replacing an earlier of the same letter); lowercase ASCII counts as upper.
LetterVector code_to_vector(std::string_view code);

// Cosine of the two vectors, clamped to 0 to 1; 0 for a (near) zero vector
// and for anything not finite.
float cosine_similarity(const LetterVector& a, const LetterVector& b);

// "<title> passt zu dir zu <g %> % (RIASEC <code>)." and, when they apply,
// the type-code sentence and the strengths sentence.
std::string build_reason(const profession::Profession& profession,
                         const std::optional<assessment::RiasecProfile>& riasec, float similarity, float overlap);

// The catalogue ranked for the request, best first, cut to the limit.
std::vector<MatchRecommendation> recommend(const std::vector<profession::Profession>& professions,
                                           const RecommendRequest& request);

}  // namespace kw::domain::matching
