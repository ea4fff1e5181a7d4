#include "domain/advisor.hpp"

#include <algorithm>

#include "ai/hub.hpp"
#include "ai/messages.hpp"
#include "ai/prompt.hpp"
#include "app_state.hpp"
#include "auth/service.hpp"
#include "domain/career_worlds.hpp"
#include "domain/profession.hpp"
#include "domain/professions.hpp"

namespace kw::domain::advisor {

namespace {

constexpr std::size_t kPicks = 8;
constexpr std::uint64_t kRecommendations = 8;
constexpr std::size_t kProfileSlugs = 5;

// The pupil's texts reach the system text only in the form they claim to
// have, so they cannot carry instructions of their own: up to three RIASEC
// letters, and a lowercase kebab-case slug (or nothing at all).
bool is_type_code(std::string_view code) {
  return code.size() <= 3 && std::all_of(code.begin(), code.end(), [](char c) {
           return std::string_view("RIASEC").find(c) != std::string_view::npos;
         });
}
bool is_booth_slug(std::string_view slug) { return slug.empty() || career_worlds::is_valid_slug(slug); }

// The last user message: what the picks by keyword are made for.
std::string query_of(const std::vector<ai::ChatMessage>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (it->role == "user") return it->content;
  return {};
}

std::optional<std::string> profile_block(const AdviseRequest& body, const std::vector<std::string>& recommended) {
  if (!body.share_profile || !body.profile || !body.profile->riasec) return std::nullopt;
  const auto& riasec = *body.profile->riasec;
  auto type_code = riasec.type_code && is_type_code(*riasec.type_code) ? riasec.type_code : std::nullopt;
  std::vector<std::string> top(recommended.begin(), recommended.begin() + std::min(recommended.size(), kProfileSlugs));
  return ai::format_profile_block(type_code, riasec.scores, top);
}

}  // namespace

AdvisorError AdvisorError::too_many_questions() {
  return AdvisorError("Zu viele Fragen an ZORVA. Bitte in ein paar Minuten erneut versuchen.");
}

Task<std::string> answer(AppState state, std::optional<std::string> client_address, std::string token,
                         AdviseRequest body) {
  ai::validate_advise_messages(body.messages);
  if (!state.auth->rate_limiter().allow_advise(client_address, token)) throw AdvisorError::too_many_questions();
  if (!state.ai->enabled()) throw ai::AiError::not_configured();
  auto professions = co_await professions::list(state.db);
  // The query is the last message whose role is exactly "user" as it came;
  // only what the service is sent has its roles trimmed.
  const std::string query = query_of(body.messages);
  ai::trim_roles(body.messages);
  std::vector<std::string> recommended;
  if (body.share_profile && body.profile) {
    for (auto& r : matching::recommend(professions, {*body.profile, kRecommendations}))
      recommended.push_back(std::move(r.slug));
  }
  auto context = ai::profession_context(professions, query, recommended, kPicks);
  auto block = profile_block(body, recommended);
  auto booth = body.booth_slug && is_booth_slug(*body.booth_slug) ? body.booth_slug : std::nullopt;
  auto settings = state.ai->settings();
  auto system = ai::build_advisor_system(settings.system_prompt, block, booth, context);
  ai::ChatRequest request{std::move(system), std::move(body.messages)};
  auto completion = co_await state.ai->complete(std::move(request));
  co_return std::move(completion.content);
}

}  // namespace kw::domain::advisor
