// Ranking a catalogue of 1,000 professions against a profile with both
// halves, as every recommendation request does; the goal is well under a
// millisecond of compute per request.
#include <benchmark/benchmark.h>

#include <random>

#include "domain/matching.hpp"
#include "domain/profession.hpp"

namespace {

namespace matching = kw::domain::matching;
namespace profession = kw::domain::profession;

// Builds a reproducible catalogue and one fixed profile, then times matching::recommend over them
// at two result limits. The seed and the order of the rng() calls decide the data, so adding or
// moving a draw changes what is drawn after it and makes timings hard to compare with earlier
// runs.
std::vector<profession::Profession> catalogue(std::size_t n) {
  std::mt19937 rng(7);
  const char* letters = "RIASEC";
  std::vector<profession::Profession> out;
  for (std::size_t i = 0; i < n; ++i) {
    profession::Profession prof;
    prof.slug = "beruf-" + std::to_string(i);
    prof.title = "Fachkraft f\u00fcr Beispiel " + std::to_string(i);
    prof.stats.difficulty = static_cast<std::uint8_t>(1 + rng() % 5);
    for (int t = 0; t < 2; ++t) prof.stats.interest.push_back(static_cast<profession::InterestTag>(rng() % 8));
    // Every tenth profession goes without a code, 100 of 1,000. Letters are drawn independently,
    // so a code may repeat one.
    if (i % 10 != 0) {
      std::string code;
      for (int c = 0; c < 3; ++c) code.push_back(letters[rng() % 6]);
      prof.riasec = profession::ProfessionRiasec{code};
    }
    if (i % 3 == 0) prof.booth = profession::BoothPlacement{};
    out.push_back(std::move(prof));
  }
  return out;
}

matching::RecommendRequest request() {
  matching::RecommendRequest r;
  kw::domain::assessment::RiasecProfile riasec;
  riasec.scores = {{"R", 58.0f}, {"I", 74.0f}, {"A", 66.0f}, {"S", 82.0f}, {"E", 26.0f}, {"C", 66.0f}};
  // Follows from the scores above, highest first: S 82, I 74, then A, which ties with C at 66.
  riasec.type_code = "SIA";
  r.profile.riasec = riasec;
  r.profile.competence = matching::CompetenceProfile{
      {{"Teamf\u00e4higkeit", 80.0f}, {"kommunikation", 90.0f}, {"Mathematik", 40.0f}, {"organisation", 65.0f}}};
  return r;
}

void BM_Recommend(benchmark::State& state) {
  const auto professions = catalogue(static_cast<std::size_t>(state.range(0)));
  auto req = request();
  req.limit = static_cast<std::uint64_t>(state.range(1));
  for (auto _ : state) benchmark::DoNotOptimize(matching::recommend(professions, req));
  // Counts professions rather than requests: with 1,000 professions an iteration adds 1,000 items,
  // whatever the limit.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Recommend)->Args({1000, 10})->Args({1000, 50})->Unit(benchmark::kMicrosecond);

}  // namespace
