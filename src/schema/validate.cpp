// Evaluating an instance against a compiled schema, stopping at the first
// violation. Keywords are taken in a fixed order: type, const, enum, the
// assertions of the instance's kind, the subschemas of its members or items,
// then the in-place applicators ($ref, $dynamicRef, allOf, anyOf, oneOf,
// not, if/then/else) and last the unevaluated* keywords.
#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "schema/detail.hpp"
#include "util/utf8.hpp"

namespace kw::schema::detail {

namespace {

// Schemas applied inside one another (mostly through "$ref") deeper than this
// fail the instance instead of exhausting the stack.
constexpr int kMaxEvaluationDepth = 1000;

// One step of the path from the instance's root to the value being evaluated. The key is borrowed,
// so the string it points to must outlive the segment's stay in path_.
struct Segment {
  const std::string* key;  // null for an array index
  std::size_t index;
};

// Members and items that the schemas applied so far at one instance
// location have evaluated, for unevaluatedProperties and unevaluatedItems.
struct Evaluated {
  bool all_properties = false;
  // Empty until the first mark, then one bit for each member of the object, in iteration order.
  std::vector<bool> properties;  // by member position
  bool all_items = false;
  // Items with an index below this were evaluated by "prefixItems".
  std::size_t prefix = 0;
  std::vector<bool> items;  // matched by "contains"

  // `n` is the size of the instance. The bits are allocated only on the first mark, so an instance
  // without matches costs no allocation.
  static void mark(std::vector<bool>& bits, std::size_t i, std::size_t n) {
    if (bits.empty()) bits.assign(n, false);
    bits[i] = true;
  }
  // Two non-empty vectors describe the same instance and so have the same length; the loop relies
  // on that when it indexes `from`.
  static void merge_bits(std::vector<bool>& into, const std::vector<bool>& from) {
    if (from.empty()) return;
    if (into.empty()) {
      into = from;
      return;
    }
    for (std::size_t i = 0; i < into.size(); ++i) into[i] = into[i] || from[i];
  }

  bool property(std::size_t i) const { return all_properties || (!properties.empty() && properties[i]); }
  bool item(std::size_t i) const { return all_items || i < prefix || (!items.empty() && items[i]); }

  // Forms the union of two results for the same instance location. Prefixes of 2 and 3 combine to
  // 3, because the longer one covers the shorter.
  void merge(const Evaluated& o) {
    all_properties = all_properties || o.all_properties;
    merge_bits(properties, o.properties);
    all_items = all_items || o.all_items;
    prefix = std::max(prefix, o.prefix);
    merge_bits(items, o.items);
  }
};

// An integer value satisfies both "number" and "integer", whereas a float satisfies "integer" only
// if is_integer accepts its value. The caller must skip this test when no type is given, since an
// empty mask matches nothing.
bool has_type(std::uint8_t types, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return types & kNull;
    case Json::value_t::boolean:
      return types & kBoolean;
    case Json::value_t::object:
      return types & kObject;
    case Json::value_t::array:
      return types & kArray;
    case Json::value_t::string:
      return types & kString;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return types & (kNumber | kInteger);
    case Json::value_t::number_float:
      return (types & kNumber) || ((types & kInteger) && is_integer(v));
    default:
      return false;
  }
}

std::string plural(std::uint64_t n, const char* one, const char* many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// Walks the schema nodes and the instance together. path_, scope_ and depth_ describe the current
// position and are restored before each step returns, on failure too, so a failed branch can be
// followed by another one. `out` may be null, which asks for the verdict only, and `ann` may be
// null when no enclosing schema needs to know what was evaluated.
class Evaluator {
 public:
  // Returns whether `v` is valid under `n`. After a failure `ann` can hold marks from keywords
  // that passed earlier, so callers that carry on after a failed branch must give it an Evaluated
  // of its own. Boolean schemas are settled before the depth check and leave no trace in the
  // state.
  bool eval(const Node& n, const Json& v, Evaluated* ann, Violation* out) {
    if (n.boolean) {
      if (*n.boolean) return true;
      return report(out, n, "", [&] { return "False schema does not allow " + describe(v); });
    }
    if (depth_ >= kMaxEvaluationDepth) {
      return report(out, n, "", [] {
        return fmt::format("schemas applied deeper than {} levels (a reference cycle?)", kMaxEvaluationDepth);
      });
    }
    ++depth_;
    // Only a change of resource is pushed, so consecutive nodes of one resource share an entry.
    // The flag is kept because the pop must match the push exactly, or later "$dynamicRef" lookups
    // would see a wrong scope.
    bool entered = scope_.empty() || scope_.back() != n.resource;
    if (entered) scope_.push_back(n.resource);
    bool ok = eval_keywords(n, v, ann, out);
    if (entered) scope_.pop_back();
    --depth_;
    return ok;
  }

 private:
  // Returns false in all cases, so that a failing check can end with "return report(...)". The
  // message is passed as a callable and built only when `out` is set, which spares trial
  // evaluations such as the branches of anyOf the cost of describing values.
  template <class F>
  bool report(Violation* out, const Node& n, std::string_view keyword, F&& message) {
    if (out != nullptr) {
      out->instance_location = instance_location();
      out->schema_location = keyword.empty() ? n.location : n.location + "/" + std::string(keyword);
      // The schema false is a keyword of its own, so to speak.
      out->keyword = keyword.empty() && n.boolean ? "false" : std::string(keyword);
      out->message = message();
    }
    return false;
  }

  // Joins the path into a JSON pointer: the members "booth" and "x" give "/booth/x", and an empty
  // path gives "", the instance itself. Must be called before the path is unwound, as report does.
  std::string instance_location() const {
    std::string s;
    for (const auto& seg : path_) {
      s += '/';
      s += seg.key ? pointer_token(*seg.key) : std::to_string(seg.index);
    }
    return s;
  }

  // Evaluates a subschema at a member or item of the current instance.
  bool eval_at(const Node& n, const Json& v, Segment seg, Violation* out) {
    path_.push_back(seg);
    // What a subschema evaluates inside a child says nothing about the members or items of the
    // current instance, hence the null annotations.
    bool ok = eval(n, v, nullptr, out);
    path_.pop_back();
    return ok;
  }

  // A node with an unevaluated* keyword collects into `local`, which starts empty, so it sees what
  // its own keywords and their subschemas evaluated but not what a sibling schema has already put
  // into `ann`. The result is passed up only once everything has held. The unevaluated* step must
  // stay last because it reads the marks that the other steps leave.
  bool eval_keywords(const Node& n, const Json& v, Evaluated* ann, Violation* out) {
    Evaluated local;
    bool own = n.unevaluated_properties || n.unevaluated_items;
    Evaluated* a = own ? &local : ann;

    if (!assertions(n, v, out)) return false;
    if (v.is_object() && !object_keywords(n, v, a, out)) return false;
    if (v.is_array() && !array_keywords(n, v, a, out)) return false;
    if (!in_place(n, v, a, out)) return false;
    if (own) {
      if (!unevaluated(n, v, local, out)) return false;
      if (ann != nullptr) ann->merge(local);
    }
    return true;
  }

  bool assertions(const Node& n, const Json& v, Violation* out) {
    // A mask of 0 means that the schema has no "type" keyword to check.
    if (n.types != 0 && !has_type(n.types, v)) {
      return report(out, n, "type", [&] {
        if (n.type_value->is_string()) return describe(v) + " is not of type " + describe(*n.type_value);
        std::string names;
        for (const auto& t : *n.type_value) names += (names.empty() ? "" : ", ") + describe(t);
        return describe(v) + " is not of types " + names;
      });
    }
    if (n.const_value && !json_equal(v, *n.const_value)) {
      return report(out, n, "const", [&] { return describe(*n.const_value) + " was expected, found " + describe(v); });
    }
    if (n.enum_values) {
      bool found = std::any_of(n.enum_values->begin(), n.enum_values->end(),
                               [&](const Json& e) { return json_equal(v, e); });
      if (!found) return report(out, n, "enum", [&] { return describe(v) + " is not one of " + describe(*n.enum_values); });
    }
    if (v.is_number()) return number_assertions(n, v, out);
    if (v.is_string()) return string_assertions(n, v.get_ref<const std::string&>(), v, out);
    return true;
  }

  // The plain limits include their bound and the exclusive ones do not: the value 5 passes a
  // minimum of 5 but fails an exclusiveMinimum of 5.
  bool number_assertions(const Node& n, const Json& v, Violation* out) {
    if (n.minimum && !(compare_numbers(v, *n.minimum) >= 0)) {
      return report(out, n, "minimum",
                    [&] { return describe(v) + " is less than the minimum of " + describe(*n.minimum); });
    }
    if (n.maximum && !(compare_numbers(v, *n.maximum) <= 0)) {
      return report(out, n, "maximum",
                    [&] { return describe(v) + " is greater than the maximum of " + describe(*n.maximum); });
    }
    if (n.exclusive_minimum && !(compare_numbers(v, *n.exclusive_minimum) > 0)) {
      return report(out, n, "exclusiveMinimum", [&] {
        return describe(v) + " is less than or equal to the minimum of " + describe(*n.exclusive_minimum);
      });
    }
    if (n.exclusive_maximum && !(compare_numbers(v, *n.exclusive_maximum) < 0)) {
      return report(out, n, "exclusiveMaximum", [&] {
        return describe(v) + " is greater than or equal to the maximum of " + describe(*n.exclusive_maximum);
      });
    }
    if (n.multiple_of_value) {
      // Divisibility is tested on decimals rather than on binary doubles. A value that to_decimal
      // cannot convert counts as a violation. multiple_of is the form used for calculating,
      // multiple_of_value the one shown in the message.
      auto d = to_decimal(v);
      if (!d || !is_multiple_of(*d, n.multiple_of)) {
        return report(out, n, "multipleOf",
                      [&] { return describe(v) + " is not a multiple of " + describe(*n.multiple_of_value); });
      }
    }
    return true;
  }

  bool string_assertions(const Node& n, const std::string& s, const Json& v, Violation* out) {
    // A text has at most as many code points as bytes and at least a quarter
    // as many; count them only when that does not decide.
    bool count = (n.min_length && s.size() / 4 < *n.min_length) || (n.max_length && s.size() > *n.max_length);
    // With a minLength of 3, a text of 12 bytes needs no count because 12 / 4 = 3, but one of 11
    // bytes does because 11 / 4 = 2. With a maxLength of 10, counting starts at 11 bytes.
    if (count) {
      std::size_t length = util::utf8::length(s);
      if (n.min_length && length < *n.min_length) {
        return report(out, n, "minLength", [&] {
          return describe(v) + " is shorter than " + plural(*n.min_length, "character", "characters");
        });
      }
      if (n.max_length && length > *n.max_length) {
        return report(out, n, "maxLength", [&] {
          return describe(v) + " is longer than " + plural(*n.max_length, "character", "characters");
        });
      }
    }
    if (n.pattern) {
      // A search that gives up fails the instance with a message of its own; it is not treated as
      // a match.
      switch (n.pattern->search(s)) {
        case Regex::Match::yes:
          break;
        case Regex::Match::no:
          return report(out, n, "pattern",
                        [&] { return describe(v) + " does not match " + quote(n.pattern->source()); });
        case Regex::Match::too_complex:
          return report(out, n, "pattern", [&] {
            return describe(v) + " could not be matched against " + quote(n.pattern->source()) +
                   ": the pattern is too complex for this value";
          });
      }
    }
    return true;
  }

  bool object_keywords(const Node& n, const Json& v, Evaluated* a, Violation* out) {
    for (const auto& name : n.required) {
      if (!v.contains(name)) return report(out, n, "required", [&] { return quote(name) + " is a required property"; });
    }
    for (const auto& dr : n.dependent_required) {
      if (!v.contains(dr.name)) continue;
      for (const auto& name : dr.required) {
        if (!v.contains(name)) {
          return report(out, n, "dependentRequired", [&] {
            return quote(name) + " is a required property because " + quote(dr.name) + " is present";
          });
        }
      }
    }
    if (n.min_properties && v.size() < *n.min_properties) {
      return report(out, n, "minProperties", [&] {
        return describe(v) + " has less than " + plural(*n.min_properties, "property", "properties");
      });
    }
    if (n.max_properties && v.size() > *n.max_properties) {
      return report(out, n, "maxProperties", [&] {
        return describe(v) + " has more than " + plural(*n.max_properties, "property", "properties");
      });
    }
    if (n.property_names) {
      for (auto it = v.begin(); it != v.end(); ++it) {
        // The name is wrapped as a JSON string so that ordinary string keywords apply to it. No
        // path segment is added, and no annotations are collected, since a name is not a member's
        // value.
        if (!eval(*n.property_names, Json(it.key()), nullptr, out)) {
          // The location is the object's; say that its member's name failed.
          if (out != nullptr) out->message = "invalid property name: " + out->message;
          return false;
        }
      }
    }
    if (!n.properties.empty() || !n.pattern_properties.empty() || n.additional_properties) {
      std::size_t i = 0;
      // `i` is the member's position in iteration order. The unevaluatedProperties step counts the
      // same way, so both must walk the object from its beginning.
      for (auto it = v.begin(); it != v.end(); ++it, ++i) {
        if (!member(n, it.key(), it.value(), i, v.size(), a, out)) return false;
      }
    }
    for (const auto& ds : n.dependent_schemas) {
      // Applies to the object itself, not to the member's value, so it shares the path and the
      // annotations of this node.
      if (v.contains(ds.name) && !eval(*ds.node, v, a, out)) return false;
    }
    return true;
  }

  // "properties", "patternProperties" and "additionalProperties" for one member.
  bool member(const Node& n, const std::string& key, const Json& value, std::size_t i, std::size_t size,
              Evaluated* a, Violation* out) {
    bool matched = false;
    // The binary search needs n.properties sorted by name with the same byte-wise comparison as
    // here; an unsorted list would make declared properties go unnoticed.
    auto it = std::lower_bound(n.properties.begin(), n.properties.end(), key,
                               [](const NamedNode& p, const std::string& k) { return p.name < k; });
    if (it != n.properties.end() && it->name == key) {
      matched = true;
      if (!eval_at(*it->node, value, {&key, 0}, out)) return false;
    }
    // A member must satisfy its "properties" entry and the schema of each pattern that matches its
    // name. In the switch, `continue` moves on to the next pattern, while `break` only leaves the
    // switch and goes on to apply the schema.
    for (const auto& pp : n.pattern_properties) {
      switch (pp.regex->search(key)) {
        case Regex::Match::no:
          continue;
        case Regex::Match::too_complex:
          return report(out, n, "patternProperties", [&] {
            return "the property name " + quote(key) + " could not be matched against " + quote(pp.regex->source()) +
                   ": the pattern is too complex for it";
          });
        case Regex::Match::yes:
          break;
      }
      matched = true;
      if (!eval_at(*pp.node, value, {&key, 0}, out)) return false;
    }
    if (!matched && n.additional_properties) {
      // `boolean` is empty for a schema that is an object, and an empty optional does not equal
      // false. The shortcut for the schema false reports at the object and names the unexpected
      // member, instead of giving the general message at the member's value.
      if (n.additional_properties->boolean == false) {
        return report(out, n, "additionalProperties",
                      [&] { return "Additional properties are not allowed (" + quote(key) + " was unexpected)"; });
      }
      matched = true;
      if (!eval_at(*n.additional_properties, value, {&key, 0}, out)) return false;
    }
    if (matched && a != nullptr) Evaluated::mark(a->properties, i, size);
    return true;
  }

  bool array_keywords(const Node& n, const Json& v, Evaluated* a, Violation* out) {
    std::size_t size = v.size();
    if (n.min_items && size < *n.min_items) {
      return report(out, n, "minItems",
                    [&] { return describe(v) + " has less than " + plural(*n.min_items, "item", "items"); });
    }
    if (n.max_items && size > *n.max_items) {
      return report(out, n, "maxItems",
                    [&] { return describe(v) + " has more than " + plural(*n.max_items, "item", "items"); });
    }
    if (n.unique_items && size > 1 && !unique(v)) {
      return report(out, n, "uniqueItems", [&] { return describe(v) + " has non-unique elements"; });
    }
    // An array may be shorter than "prefixItems": with three prefix schemas and two items only the
    // first two are applied, and nothing is missing.
    std::size_t prefix = std::min(size, n.prefix_items.size());
    for (std::size_t i = 0; i < prefix; ++i) {
      if (!eval_at(*n.prefix_items[i], v[i], {nullptr, i}, out)) return false;
    }
    // An earlier schema at this location may already have covered a longer prefix, which must not
    // shrink.
    if (a != nullptr) a->prefix = std::max(a->prefix, prefix);
    if (n.items) {
      for (std::size_t i = prefix; i < size; ++i) {
        if (!eval_at(*n.items, v[i], {nullptr, i}, out)) return false;
      }
      // With no items beyond the prefix, "items" was applied to nothing, and the prefix count
      // alone already covers the array.
      if (a != nullptr && size > prefix) a->all_items = true;
    }
    if (n.contains) {
      // A minContains of 0 makes this 0, so that an array without any match passes.
      std::uint64_t needed = n.min_contains.value_or(1);
      std::uint64_t found = 0;
      for (std::size_t i = 0; i < size; ++i) {
        if (!eval(*n.contains, v[i], nullptr, nullptr)) continue;
        ++found;
        // When annotations count, each matching item has to be marked, so the loop runs to the
        // end. Otherwise it may stop as soon as enough matches are found, unless maxContains needs
        // the full count.
        if (a != nullptr) {
          Evaluated::mark(a->items, i, size);
        } else if (!n.max_contains && found >= needed) {
          break;
        }
      }
      if (found < needed) {
        return report(out, n, n.min_contains ? "minContains" : "contains", [&] {
          if (!n.min_contains) return describe(v) + " does not contain an item valid under the \"contains\" schema";
          return describe(v) + " contains fewer than " + plural(needed, "item", "items") +
                 " valid under the \"contains\" schema";
        });
      }
      if (n.max_contains && found > *n.max_contains) {
        return report(out, n, "maxContains", [&] {
          return describe(v) + " contains more than " + plural(*n.max_contains, "item", "items") +
                 " valid under the \"contains\" schema";
        });
      }
    }
    return true;
  }

  // Compares each item only with earlier ones of the same hash, not with the whole array. This
  // relies on json_hash giving equal hashes for values that json_equal calls equal; otherwise
  // duplicates would slip through. In [1, 2, 1] the third item finds index 0 under its hash and
  // the result is false.
  static bool unique(const Json& v) {
    std::unordered_multimap<std::size_t, std::size_t> seen;
    seen.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      std::size_t h = json_hash(v[i]);
      auto [first, last] = seen.equal_range(h);
      for (auto it = first; it != last; ++it) {
        if (json_equal(v[it->second], v[i])) return false;
      }
      seen.emplace(h, i);
    }
    return true;
  }

  // These keywords apply further schemas to the same value, so they call eval directly without a
  // path segment and hand on `a`. Branches whose failure is allowed get a null `out`, which keeps
  // a failed attempt from leaving a violation behind.
  bool in_place(const Node& n, const Json& v, Evaluated* a, Violation* out) {
    if (n.ref && !eval(*n.ref, v, a, out)) return false;
    if (n.dynamic_ref) {
      // The statically resolved target serves as the fallback. Without a dynamic anchor it is used
      // directly, as for "$ref". scope_ runs from the outermost resource to the innermost, so the
      // first hit is the one wanted.
      const Node* target = n.dynamic_ref;
      if (!n.dynamic_anchor.empty()) {
        // The outermost resource in the dynamic scope that defines the anchor.
        for (const Resource* r : scope_) {
          auto it = r->dynamic_anchors.find(n.dynamic_anchor);
          if (it != r->dynamic_anchors.end()) {
            target = it->second;
            break;
          }
        }
      }
      if (!eval(*target, v, a, out)) return false;
    }
    for (const Node* s : n.all_of) {
      if (!eval(*s, v, a, out)) return false;
    }
    if (!n.any_of.empty()) {
      bool any = false;
      for (const Node* s : n.any_of) {
        // Every valid branch annotates, so all are tried when annotations count.
        Evaluated branch;
        // A failed branch is dropped together with its marks; merging it would let unevaluated*
        // keywords skip members that no valid schema covered.
        if (eval(*s, v, a ? &branch : nullptr, nullptr)) {
          any = true;
          if (a == nullptr) break;
          a->merge(branch);
        }
      }
      if (!any) {
        return report(out, n, "anyOf", [&] {
          return describe(v) + " is not valid under any of the schemas listed in the 'anyOf' keyword";
        });
      }
    }
    if (!n.one_of.empty()) {
      std::size_t valid = 0;
      Evaluated kept;
      for (const Node* s : n.one_of) {
        Evaluated branch;
        if (!eval(*s, v, a ? &branch : nullptr, nullptr)) continue;
        // A second valid branch settles the outcome, so the rest are not tried. For branches that
        // give false, true, true the count reaches 2 at the third one. `kept` is merged only when
        // exactly one branch was valid.
        if (++valid > 1) break;
        kept = std::move(branch);
      }
      if (valid == 0) {
        return report(out, n, "oneOf", [&] {
          return describe(v) + " is not valid under any of the schemas listed in the 'oneOf' keyword";
        });
      }
      if (valid > 1) {
        return report(out, n, "oneOf", [&] {
          return describe(v) + " is valid under more than one of the schemas listed in the 'oneOf' keyword";
        });
      }
      if (a != nullptr) a->merge(kept);
    }
    // The subschema holds only when the keyword fails, so it can contribute no annotations.
    if (n.not_schema && eval(*n.not_schema, v, nullptr, nullptr)) {
      return report(out, n, "not", [&] { return describe(*n.not_schema->json) + " is not allowed for " + describe(v); });
    }
    if (n.if_schema) {
      Evaluated condition;
      // A failing condition is no violation and only selects "else". A condition that holds
      // contributes its marks even when there is no "then".
      if (eval(*n.if_schema, v, a ? &condition : nullptr, nullptr)) {
        if (a != nullptr) a->merge(condition);
        if (n.then_schema && !eval(*n.then_schema, v, a, out)) return false;
      } else if (n.else_schema && !eval(*n.else_schema, v, a, out)) {
        return false;
      }
    }
    return true;
  }

  // Applies the unevaluated* schemas to whatever `local` does not yet cover. If "properties" names
  // only "a" and unevaluatedProperties is false, then in {"a": 1, "b": 2} position 0 is marked and
  // skipped, while position 1 is reported as "b".
  bool unevaluated(const Node& n, const Json& v, Evaluated& local, Violation* out) {
    if (n.unevaluated_properties && v.is_object()) {
      std::size_t i = 0;
      for (auto it = v.begin(); it != v.end(); ++it, ++i) {
        if (local.property(i)) continue;
        if (n.unevaluated_properties->boolean == false) {
          return report(out, n, "unevaluatedProperties", [&] {
            return "Unevaluated properties are not allowed (" + quote(it.key()) + " was unexpected)";
          });
        }
        if (!eval_at(*n.unevaluated_properties, it.value(), {&it.key(), 0}, out)) return false;
      }
      // Everything is now covered, and the merge in eval_keywords tells an enclosing schema so.
      local.all_properties = true;
    }
    if (n.unevaluated_items && v.is_array()) {
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (local.item(i)) continue;
        if (n.unevaluated_items->boolean == false) {
          return report(out, n, "unevaluatedItems", [&] {
            return "Unevaluated items are not allowed (" + describe(v[i]) + " was unexpected)";
          });
        }
        if (!eval_at(*n.unevaluated_items, v[i], {nullptr, i}, out)) return false;
      }
      // Set for an empty array too, where there is nothing left to cover.
      local.all_items = true;
    }
    return true;
  }

  std::vector<Segment> path_;
  // The dynamic scope: resources entered on the way to the current node, outermost first. eval
  // pushes before any keyword runs, so it is not empty during "$dynamicRef".
  std::vector<const Resource*> scope_;
  // Counts nested evaluations of non-boolean schemas, through references as well as through
  // members and items.
  int depth_ = 0;
};

}  // namespace

// Each call uses a fresh Evaluator, so the changing state belongs to that call while `compiled` is
// only read. With a null `out` just the verdict is produced; otherwise `out` is meaningful only
// when the result is false.
bool evaluate(const Compiled& compiled, const Json& instance, Violation* out) {
  return Evaluator().eval(*compiled.root, instance, nullptr, out);
}

}  // namespace kw::schema::detail
