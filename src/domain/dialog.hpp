#pragma once
// A booth attendant's dialog: nodes of text with the replies offered, each
// reply naming the node it leads to. Plain values; their JSON form is in
// db/profession_json.hpp, the rule check in domain/professions.hpp.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
