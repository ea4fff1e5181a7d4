/*
 * Scores professions against a pupil and returns the best with a German sentence. The pupil's
 * RIASEC scores and a profession's code both become six-value vectors, and their cosine is the
 * interest part; Ratings supplies the competence part as a mean over the profession's interest
 * tags; closeness to middle difficulty is the third. recommend weighs the three by which profiles
 * were sent, clamps and rounds the sum, sorts, cuts to the limit and then calls build_reason for
 * the places kept. No state outlives a call.
 */
#include "domain/matching.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <numeric>

#include "domain/profession.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace kw::domain::matching {

namespace {

using profession::InterestTag;
using profession::Profession;

constexpr float kEpsilon = 1.1920929e-7f;  // 2^-23

// Every competence name any interest tag names, each once.
enum Name : std::uint8_t {
  // Each value indexes both kNames and Ratings::value, so this order must match kNames, and
  // kNameCount must stay last.
  Problemloesung,
  Digitalkompetenz,
  Mathematik,
  Kreativitaet,
  Kommunikation,
  Teamfaehigkeit,
  Konfliktloesung,
  Organisation,
  Zuverlaessigkeit,
  Selbststaendigkeit,
  kNameCount
};

constexpr std::array<std::string_view, kNameCount> kNames = {
    "probleml\u00f6sung", "digitalkompetenz", "mathematik",   "kreativit\u00e4t",  "kommunikation",
    "teamf\u00e4higkeit", "konfliktl\u00f6sung", "organisation", "zuverl\u00e4ssigkeit", "selbstst\u00e4ndigkeit"};

struct TagNames {
  std::array<Name, 3> names;
  std::uint8_t count;
};

TagNames names_of(InterestTag tag) {
  switch (tag) {
    case InterestTag::Technik:
    case InterestTag::Digital: return {{Problemloesung, Digitalkompetenz, Mathematik}, 3};
    // The third entry is padding: count is 2, so overlap stops before it.
    case InterestTag::Kreativ: return {{Kreativitaet, Kommunikation, Kommunikation}, 2};
    case InterestTag::Sozial: return {{Kommunikation, Teamfaehigkeit, Konfliktloesung}, 3};
    case InterestTag::Wirtschaft: return {{Organisation, Zuverlaessigkeit, Kommunikation}, 3};
    case InterestTag::Natur:
    case InterestTag::Sprache:
    case InterestTag::Handwerk: return {{Zuverlaessigkeit, Selbststaendigkeit, Organisation}, 3};
  }
  // Reached by a value outside the enumerators; a count of 0 makes overlap pass over the tag.
  return {{}, 0};
}

// Full Unicode lower case, independent of any locale.
std::string lowercase(std::string_view s) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

// The ratings of the ten names, looked up once per request: the exact key,
// else the first key (in key order) whose lower case matches.
struct Ratings {
  std::array<std::optional<float>, kNameCount> value;

  explicit Ratings(const CompetenceProfile& competence) {
    std::vector<std::pair<std::string, float>> lowered;
    for (std::size_t n = 0; n < kNameCount; ++n) {
      auto exact = competence.scores.find(std::string(kNames[n]));
      if (exact != competence.scores.end()) {
        value[n] = exact->second;
        continue;
      }
      // Lowered copies are built at the first name without an exact key, so a profile that spells
      // all ten names exactly skips the conversion.
      if (lowered.empty() && !competence.scores.empty()) {
        lowered.reserve(competence.scores.size());
        for (const auto& [key, v] : competence.scores) lowered.emplace_back(lowercase(key), v);
      }
      // The names are lower case already.
      for (const auto& [key, v] : lowered) {
        // Stopping at the first match settles duplicates: "MATHEMATIK" sorts before "Mathematik",
        // so its rating is the one used when both are sent.
        if (key == kNames[n]) {
          value[n] = v;
          break;
        }
      }
    }
  }

  // The mean clamped rating (0 to 1) of the competence names of the
  // profession's interest tags, or 0.5 when none of them is rated.
  float overlap(const Profession& p) const {
    // A competence named by two tags counts once: Kreativ and Sozial share Kommunikation, which
    // would otherwise weigh double in the mean.
    std::array<bool, kNameCount> taken{};
    float sum = 0;
    float count = 0;
    for (InterestTag tag : p.stats.interest) {
      const TagNames t = names_of(tag);
      for (std::uint8_t i = 0; i < t.count; ++i) {
        const Name n = t.names[i];
        if (taken[n]) continue;
        taken[n] = true;
        // Unrated names leave the count alone instead of pulling the mean down: for Sozial with
        // Kommunikation 80, Teamfaehigkeit 60 and no Konfliktloesung, the result is (0.8 + 0.6) /
        // 2 = 0.7.
        if (!value[n]) continue;
        const float v = *value[n] / 100.0f;
        // With 0.0f as the first argument, std::max returns 0 for a NaN rating, because the
        // comparison is false; swapping the arguments would let NaN into the sum.
        sum += std::min(1.0f, std::max(0.0f, v));
        count += 1.0f;
      }
    }
    return count == 0.0f ? 0.5f : sum / count;
  }
};

struct Weights {
  float riasec, competence, difficulty;
};

// The pupil's interests: the uppercase one-letter keys, 0 where missing.
LetterVector pupil_vector(const assessment::RiasecProfile& riasec) {
  LetterVector v{};
  for (std::size_t i = 0; i < 6; ++i) {
    auto it = riasec.scores.find(std::string(1, assessment::kLetters[i]));
    if (it != riasec.scores.end()) v[i] = it->second;
  }
  return v;
}

// 64-bit FNV-1a, where the unsigned multiplication is meant to wrap. It gives the same value for a
// slug on each run and platform, which std::hash does not promise, so tied places keep their
// order.
std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

struct Scored {
  // Points into the vector passed to recommend, which must stay unchanged until the answer is
  // built.
  const Profession* profession;
  float score;
  float similarity;
  float overlap;
  std::uint64_t hash;
};

// A total order even for scores that are not numbers: those rank last.
bool ranks_before(const Scored& a, const Scored& b) {
  const bool a_nan = std::isnan(a.score), b_nan = std::isnan(b.score);
  // When just one score is NaN, the other goes first. A plain comparison would make NaN equivalent
  // to each number and break the strict weak ordering that std::stable_sort requires.
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.score != b.score) return a.score > b.score;
  if (a.hash != b.hash) return a.hash < b.hash;
  return a.profession->slug < b.profession->slug;
}

}  // namespace

LetterVector code_to_vector(std::string_view code) {
  static constexpr float kWeights[3] = {100.0f, 67.0f, 33.0f};
  LetterVector v{};
  std::size_t i = 0;
  for (int position = 0; position < 3 && i < code.size(); ++position) {
    auto c = util::utf8::next(code, i);
    if (!c) continue;  // an invalid byte still uses up its position
    char32_t letter = *c;
    if (letter >= U'a' && letter <= U'z') letter -= U'a' - U'A';
    for (std::size_t l = 0; l < 6; ++l)
      if (letter == static_cast<char32_t>(assessment::kLetters[l])) v[l] = kWeights[position];
  }
  return v;
}

float cosine_similarity(const LetterVector& a, const LetterVector& b) {
  float dot = 0, norm_a = 0, norm_b = 0;
  for (std::size_t i = 0; i < 6; ++i) {
    dot += a[i] * b[i];
    norm_a += a[i] * a[i];
    norm_b += b[i] * b[i];
  }
  // The norms are still squared here, so a vector shorter than about 0.00035 counts as zero, which
  // also keeps the division below from dividing by zero.
  if (norm_a <= kEpsilon || norm_b <= kEpsilon) return 0.0f;
  // Taking the roots first keeps the product in range where norm_a * norm_b could overflow a
  // float. For R 100 alone against "RIA" this gives 10000 / (100 * 124.8), about 0.80.
  const float denominator = std::sqrt(norm_b) * std::sqrt(norm_a);
  const float result = dot / denominator;
  // Ratings are not range-checked: an overflow must not reach a score.
  if (!std::isfinite(result)) return 0.0f;
  return std::min(1.0f, std::max(0.0f, result));
}

std::string build_reason(const Profession& profession, const std::optional<assessment::RiasecProfile>& riasec,
                         float similarity, float overlap) {
  const float percent = std::min(100.0f, std::max(0.0f, similarity * 100.0f));
  // The default rounding mode: nearest, an exact half to the even neighbour.
  const auto whole = static_cast<int>(std::nearbyint(percent));
  std::string out = fmt::format("{} passt zu dir zu {} % (RIASEC {}).", profession.title, whole,
                                profession.riasec ? std::string_view(profession.riasec->code) : "\u2014");
  if (riasec && riasec->type_code) out += fmt::format(" Dein Interessenscode: {}.", *riasec->type_code);
  // The bound lies above the neutral 0.5 that overlap returns when no relevant name is rated, so
  // that fallback does not trigger the sentence.
  if (overlap > 0.55f) out += " Deine eingesch\u00e4tzten St\u00e4rken st\u00fctzen die Empfehlung.";
  return out;
}

std::vector<MatchRecommendation> recommend(const std::vector<Profession>& professions,
                                           const RecommendRequest& request) {
  const std::uint64_t limit = request.limit == 0 ? 1 : std::min<std::uint64_t>(request.limit, 50);
  const MatchProfile& profile = request.profile;
  // A profile sent with an empty score map counts as absent when the weights are chosen.
  const bool has_riasec = profile.riasec && !profile.riasec->scores.empty();
  const bool has_competence = profile.competence && !profile.competence->scores.empty();
  Weights w{};
  if (has_riasec && has_competence) {
    // The weights in each branch add up to 1, so the three parts, each at most 1, reach at most
    // 100 points.
    w = {0.5f, 0.35f, 0.15f};
  } else if (has_riasec) {
    w = {0.8f, 0.0f, 0.2f};
  } else if (has_competence) {
    w = {0.0f, 0.8f, 0.2f};
  } else {
    return {};
  }

  std::optional<LetterVector> pupil;
  if (profile.riasec) pupil = pupil_vector(*profile.riasec);
  std::optional<Ratings> ratings;
  // An empty competence map still yields an overlap of 0.5 here, but its weight is then 0 and the
  // score is unaffected.
  if (profile.competence) ratings.emplace(*profile.competence);

  std::vector<Scored> scored;
  scored.reserve(professions.size());
  for (const Profession& p : professions) {
    float g = 0;
    if (pupil && p.riasec) g = cosine_similarity(*pupil, code_to_vector(p.riasec->code));
    float l = 0;
    if (ratings) l = ratings->overlap(p);
    // Difficulty 3 gives 1, 2 and 4 give 0.75, 1 and 5 give 0.5.
    const float f = std::fabs(static_cast<float>(p.stats.difficulty) - 3.0f) * -0.25f + 1.0f;
    const float lc = l * w.competence;
    const float gr = g * w.riasec;
    // Float addition is not associative, so regrouping these sums can push a score over a rounding
    // step and change the ranking. With both profiles, g 0.8, l 0.7 and difficulty 3, the parts
    // are 0.4, 0.245 and 0.15, giving 79.5.
    const float halves = lc + gr;
    const float fd = w.difficulty * f;
    float s = (fd + halves) * 100.0f;
    if (s < 20.0f) s = 20.0f;
    if (s > 99.0f) s = 99.0f;
    // Rounding happens before sorting, so places that show the same decimal are true ties and fall
    // to the slug hash.
    const float score = std::round(s * 10.0f) / 10.0f;
    scored.push_back({&p, score, g, l, fnv1a(p.slug)});
  }
  std::stable_sort(scored.begin(), scored.end(), ranks_before);
  if (scored.size() > limit) scored.resize(limit);

  // Only the places kept need their sentences; the text does not depend on the rank.
  std::vector<MatchRecommendation> out;
  out.reserve(scored.size());
  for (const Scored& s : scored) {
    const Profession& p = *s.profession;
    // Aggregate initialization: the values must follow the member order of MatchRecommendation.
    out.push_back({p.slug, p.title, s.score, build_reason(p, profile.riasec, s.similarity, s.overlap),
                   p.booth.has_value(), p.riasec ? std::optional<std::string>(p.riasec->code) : std::nullopt});
  }
  return out;
}

}  // namespace kw::domain::matching
