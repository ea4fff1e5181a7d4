#pragma once
// A booth attendant's dialog: nodes of text with the replies offered, each
// reply naming the node it leads to. Plain values with their JSON form; the
// records check nothing (domain/professions.hpp holds the rule check).
//
//   auto tree = kw::json::read<DialogTree>(body);        // a request body, with member paths
//   auto tree = kw::json::from_text<DialogTree>(column);  // SQLite column
//   auto tree = kw::json::from_value<DialogTree>(value);  // content value, PostgreSQL document
//   std::string text = kw::json::write(tree);             // members in declaration order
//   nlohmann::json v = kw::json::to_value(tree);          // members sorted by name
//
// Readers throw kw::json::DataError (and SyntaxError from text).
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace kw::domain::profession {

struct DialogChoice {
  std::string text;
  std::optional<std::string> go_to;  // "goto" in JSON; absent: the reply names no next node

  bool operator==(const DialogChoice&) const = default;
};

struct DialogNode {
  std::string text;
  std::vector<DialogChoice> choices;

  bool operator==(const DialogNode&) const = default;
};

struct DialogTree {
  std::string slug;
  std::string start;
  // Sorted by the ids' bytes, so every walk and both writers see one order;
  // a node id read twice keeps the later node.
  std::map<std::string, DialogNode> nodes;

  bool operator==(const DialogTree&) const = default;
};

}  // namespace kw::domain::profession

template <>
struct kw::json::Record<kw::domain::profession::DialogChoice> {
  using T = kw::domain::profession::DialogChoice;
  static constexpr std::string_view name = "DialogChoice";
  // `goto` may be null but not left off in the array form.
  static constexpr auto fields = std::make_tuple(field("text", &T::text), field("goto", &T::go_to));
};

template <>
struct kw::json::Record<kw::domain::profession::DialogNode> {
  using T = kw::domain::profession::DialogNode;
  static constexpr std::string_view name = "DialogNode";
  static constexpr auto fields = std::make_tuple(field("text", &T::text), field("choices", &T::choices));
};

template <>
struct kw::json::Record<kw::domain::profession::DialogTree> {
  using T = kw::domain::profession::DialogTree;
  static constexpr std::string_view name = "DialogTree";
  static constexpr auto fields =
      std::make_tuple(field("slug", &T::slug), field("start", &T::start), field("nodes", &T::nodes));
};
