// The advisor's keyword split and ranking of a pupil's question, and the
// closer-look cut of a description, on any bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ai/prompt.hpp"

namespace ai = kw::ai;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string lowered = ai::lower_query(text);
  for (auto word : ai::keywords_of(lowered)) {
    // Slices of the lowered text, never empty or short.
    if (word.size() < 3 || word.data() < lowered.data() || word.data() + word.size() > lowered.data() + lowered.size())
      __builtin_trap();
  }

  std::vector<ai::Profession> catalogue(3);
  catalogue[0].slug = "mechatroniker";
  catalogue[0].title = "Mechatroniker/in";
  catalogue[1].slug = "pflege";
  catalogue[1].title = "Pflegefachkraft";
  catalogue[2].slug = "frei";
  catalogue[2].title = std::string(text);
  catalogue[2].description = std::string(text);
  auto ranking = ai::rank_by_keywords(catalogue, text);
  if (ranking.size() != catalogue.size()) __builtin_trap();
  for (std::size_t i = 1; i < ranking.size(); ++i)
    if (ranking[i - 1].score < ranking[i].score) __builtin_trap();

  // The cut keeps a prefix of the description.
  std::string line = ai::blurb_line(catalogue[2]);
  std::string head = "- [frei] " + catalogue[2].title + ": ";
  std::string_view cut = std::string_view(line).substr(head.size(), line.size() - head.size() - 1);
  if (!catalogue[2].description.starts_with(cut)) __builtin_trap();

  auto context = ai::profession_context(catalogue, text, {std::string(text)}, 8);
  auto system = ai::build_advisor_system(std::string(text), std::nullopt, std::string(text), context);
  if (system.empty() || system.back() != '\n') __builtin_trap();
  return 0;
}
