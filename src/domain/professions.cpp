// The profession catalogue's rules.
#include "domain/professions.hpp"

#include <fmt/format.h>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace kw::domain::professions {

namespace {

// Characters of the trimmed text, as the limits count them.
bool length_within(std::string_view text, std::size_t most) {
  const std::size_t n = util::utf8::length(util::trim_unicode(text));
  return n >= 1 && n <= most;
}

}  // namespace

void validate_dialog_tree(const profession::DialogTree& tree, std::string_view slug) {
  if (util::trim_unicode(tree.slug) != slug)
    throw ProfessionError::bad_request("dialog.slug must match profession slug");
  if (tree.nodes.empty()) throw ProfessionError::bad_request("dialog must contain at least one node");
  if (!tree.nodes.contains(tree.start))
    throw ProfessionError::bad_request(fmt::format("dialog start node `{}` missing from nodes", tree.start));
  for (const auto& [id, node] : tree.nodes) {
    if (!length_within(node.text, 2000))
      throw ProfessionError::bad_request(fmt::format("dialog node `{}` text must be 1\u20132000 characters", id));
    if (node.choices.empty() || node.choices.size() > 8)
      throw ProfessionError::bad_request(fmt::format("dialog node `{}` must have 1\u20138 choices", id));
    for (const auto& choice : node.choices) {
      if (!length_within(choice.text, 200))
        throw ProfessionError::bad_request(
            fmt::format("dialog node `{}` choice text must be 1\u2013200 characters", id));
      if (choice.go_to && !tree.nodes.contains(*choice.go_to))
        throw ProfessionError::bad_request(
            fmt::format("dialog node `{}` choice goto `{}` not found", id, *choice.go_to));
    }
  }
}

}  // namespace kw::domain::professions
