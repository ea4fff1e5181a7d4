// Compiling a schema: the checks of 2020-12's rules and the schema graph.
#include <unordered_map>

#include <fmt/format.h>

#include "schema/detail.hpp"

namespace kw::schema::detail {

namespace {

// The base URI of a schema without "$id"; relative references that leave the
// schema resolve against it and then name nothing known.
constexpr std::string_view kDefaultBase = "json-schema:///";
// What follows this prefix in a vocabulary's name selects the flag of Dialect that it turns on.
constexpr std::string_view kVocabularyPrefix = "https://json-schema.org/draft/2020-12/vocab/";
// Deeper nesting of subschemas than this is refused rather than recursed into.
constexpr int kMaxSchemaDepth = 512;

// The keyword groups that act within a resource, all on unless its meta-schema narrows them. The
// core keywords have no flag, because they are built whatever the dialect.
struct Dialect {
  bool applicator = true;
  bool unevaluated = true;
  bool validation = true;
  bool meta_data = true;
  bool format = true;
  bool content = true;
};

// What the compiler knows of a resource while it resolves references. `runtime` points to the part
// that stays in the compiled result; the root and the anchors serve only the compilation.
struct ResourceInfo {
  Resource* runtime = nullptr;
  const Json* root = nullptr;
  std::map<std::string, const Json*, std::less<>> anchors;  // "$anchor" and "$dynamicAnchor"
};

// The scope a subschema is built in. It is passed by value, so a "$id" or "$schema" inside one
// branch changes the base or the dialect for that branch alone, and `depth` counts nesting rather
// than the total of subschemas.
struct Context {
  std::string base;
  ResourceInfo* resource = nullptr;
  Dialect dialect;
  std::string location;
  int depth = 0;
};

// A reference noted during the build and linked after it. The base is copied because the reference
// resolves against the one in force where it stood.
struct PendingRef {
  Node* node;
  std::string ref;
  std::string base;
  std::string location;
  bool dynamic;
};

// Null means that the key is absent; a key holding JSON null gives a pointer to that value. The
// pointer leads into the document, which has to stay alive and unchanged.
const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string at(const std::string& location, std::string_view key) { return location + "/" + pointer_token(key); }

bool is_anchor_name(const std::string& s) {
  // ^[A-Za-z_][-A-Za-z0-9._]*$
  if (s.empty()) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  // Digits, '-' and '.' may follow but not lead: "a1" passes, "1a" does not.
  if (!letter(s[0])) return false;
  for (char c : s) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.') return false;
  }
  return true;
}

// Gives 0 for an unknown name, which the callers report as an error.
std::uint8_t type_bit(const std::string& name) {
  if (name == "null") return kNull;
  if (name == "boolean") return kBoolean;
  if (name == "object") return kObject;
  if (name == "array") return kArray;
  if (name == "number") return kNumber;
  if (name == "string") return kString;
  if (name == "integer") return kInteger;
  return 0;
}

// Works in two steps: build() walks the JSON, makes a node per subschema and queues the
// references, then resolve_pending() links them. Links wait until the whole document is built
// because a reference may point forward or back to a schema that contains it, so the finished
// graph can have cycles. Nodes are found again by the address of their JSON value, so a document
// must not be copied or altered in between.
class Compiler {
 public:
  Compiler(const Registry* registry, Compiled& out) : registry_(registry), out_(out) {}

  void compile(std::shared_ptr<const Json> document) {
    // Kept in the result because the nodes hold pointers into its JSON.
    out_.documents.push_back(document);
    Context ctx;
    ctx.base = std::string(kDefaultBase);
    out_.root = build(*document, ctx, true);
    resolve_pending();
  }

 private:
  [[noreturn]] static void fail(const std::string& location, std::string problem) {
    throw CompileError(location, std::move(problem));
  }

  // ---- value checks ----

  static void expect_string(const Json& v, const std::string& location) {
    if (!v.is_string()) fail(location, "must be a string, found " + describe(v));
  }
  static void expect_boolean(const Json& v, const std::string& location) {
    if (!v.is_boolean()) fail(location, "must be a boolean, found " + describe(v));
  }
  static void expect_object(const Json& v, const std::string& location) {
    if (!v.is_object()) fail(location, "must be an object, found " + describe(v));
  }
  static void expect_array(const Json& v, const std::string& location) {
    if (!v.is_array()) fail(location, "must be an array, found " + describe(v));
  }
  // Returns the JSON value itself, not a conversion. Callers may dereference to_decimal() of it,
  // since a number without a decimal form is refused here.
  static const Json* finite_number(const Json& v, const std::string& location) {
    if (!v.is_number() || !to_decimal(v)) fail(location, "must be a number, found " + describe(v));
    return &v;
  }
  static std::uint64_t count(const Json& v, const std::string& location) {
    if (!is_integer(v) || compare_numbers(v, Json(0)) == std::partial_ordering::less) {
      fail(location, "must be a non-negative integer, found " + describe(v));
    }
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    // A whole number written as 3.0 is stored as a double and gives 3.
    double d = v.get<double>();
    // Casting a double of 2^64 or more would be undefined, so such a limit is capped at the
    // largest count.
    return d >= 0x1p64 ? UINT64_MAX : static_cast<std::uint64_t>(d);
  }
  // An array of unique strings ("required", "dependentRequired").
  static std::vector<std::string> string_set(const Json& v, const std::string& location) {
    expect_array(v, location);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      expect_string(v[i], location + "/" + std::to_string(i));
      const auto& s = v[i].get_ref<const std::string&>();
      for (const auto& earlier : out) {
        if (earlier == s) fail(location, "must not list " + quote(s) + " twice");
      }
      out.push_back(s);
    }
    return out;
  }
  // Turns the engine's complaint into a compile error that carries the place in the schema.
  static std::shared_ptr<const Regex> regex(const std::string& pattern, const std::string& location) {
    try {
      return Regex::compile(pattern);
    } catch (const std::invalid_argument& e) {
      fail(location, quote(pattern) + " is not a valid regular expression: " + e.what());
    }
  }

  // ---- resources ----

  ResourceInfo* add_resource(const std::string& uri, const Json* root, const std::string& location) {
    // The entry goes in empty and is filled below once the resource exists; when the URI is
    // already taken, `it` leads to its present owner.
    auto [it, inserted] = resources_.emplace(uri, nullptr);
    if (!inserted) {
      // Registering the same JSON value again is harmless and gives the first entry back.
      if (it->second->root == root) return it->second;
      fail(location, "the URI " + quote(uri) + " identifies two different schemas");
    }
    Resource& runtime = out_.resources.emplace_back();
    runtime.uri = uri;
    ResourceInfo& info = infos_.emplace_back();
    info.runtime = &runtime;
    info.root = root;
    it->second = &info;
    return &info;
  }

  // The vocabularies that a registered meta-schema names in "$vocabulary";
  // any other meta-schema means the whole of 2020-12.
  Dialect dialect_for(const std::string& meta_uri, const std::string& location) const {
    // Returned whenever the meta-schema cannot be consulted: no registry, an unusable URI, an
    // unregistered document, or one without a "$vocabulary" object. None of these is an error.
    Dialect all;
    if (registry_ == nullptr) return all;
    auto uri = normalize_absolute_uri(meta_uri);
    if (!uri) return all;
    auto meta = registry_->find(*uri);
    if (!meta || !meta->is_object()) return all;
    const Json* vocabularies = member(*meta, "$vocabulary");
    if (vocabularies == nullptr || !vocabularies->is_object()) return all;
    // Once a vocabulary list exists, only what it names is on; a list with nothing but
    // "validation" leaves the applicators off, and their keywords are then not built.
    Dialect d{false, false, false, false, false, false};
    for (auto it = vocabularies->begin(); it != vocabularies->end(); ++it) {
      std::string_view name = it.key();
      bool known = true;
      if (name.starts_with(kVocabularyPrefix)) {
        std::string_view v = name.substr(kVocabularyPrefix.size());
        // Known, so that requiring it does not fail, but there is no flag to set.
        if (v == "core") {
        } else if (v == "applicator") {
          d.applicator = true;
        } else if (v == "unevaluated") {
          d.unevaluated = true;
        } else if (v == "validation") {
          d.validation = true;
        } else if (v == "meta-data") {
          d.meta_data = true;
        } else if (v == "format-annotation") {
          d.format = true;
        } else if (v == "content") {
          d.content = true;
        } else {
          known = false;
        }
      } else {
        known = false;
      }
      // The value says whether the vocabulary is required. An unknown one marked false is passed
      // over; a known one is turned on with either value.
      if (!known && it.value() == true) {
        fail(location, "the meta-schema " + quote(*uri) + " requires the vocabulary " + quote(it.key()) +
                           ", which is not supported");
      }
    }
    return d;
  }

  // ---- building ----

  Context child_context(const Context& ctx, const std::string& location) const {
    Context c = ctx;
    c.location = location;
    return c;
  }

  const Node* subschema(const Json& v, const Context& ctx, const std::string& location) {
    return build(v, child_context(ctx, location), false);
  }

  // Builds the elements in order, each located by its index. An empty array is refused, unlike an
  // empty object in schema_map.
  std::vector<const Node*> schema_array(const Json& v, const Context& ctx, const std::string& location) {
    expect_array(v, location);
    if (v.empty()) fail(location, "must not be empty");
    std::vector<const Node*> out;
    for (std::size_t i = 0; i < v.size(); ++i) out.push_back(subschema(v[i], ctx, location + "/" + std::to_string(i)));
    return out;
  }

  std::vector<NamedNode> schema_map(const Json& v, const Context& ctx, const std::string& location) {
    expect_object(v, location);
    std::vector<NamedNode> out;
    for (auto it = v.begin(); it != v.end(); ++it) out.push_back({it.key(), subschema(it.value(), ctx, at(location, it.key()))});
    return out;
  }

  Node* build(const Json& j, Context ctx, bool document_root) {
    // Met again when a pointer reference has built an inner value before its surroundings:
    // "#/x/not" first, then "#/x", whose walk reaches the same "not". The existing node is
    // returned and keeps the scope it was first built in.
    if (auto it = by_json_.find(&j); it != by_json_.end()) return it->second;
    // The document root counts as 1, so 512 levels pass and the next one fails.
    if (++ctx.depth > kMaxSchemaDepth) fail(ctx.location, "subschemas nested too deeply");
    if (!j.is_object() && !j.is_boolean()) {
      fail(ctx.location, "a schema must be an object or a boolean, found " + describe(j));
    }
    // This reference, and the pointers stored in other nodes, are used while recursion adds more
    // nodes. The container must therefore not move its elements as it grows.
    Node& n = out_.nodes.emplace_back();
    n.location = ctx.location;
    n.json = &j;
    // Entered before the children are built, so the node can be found by address from here on.
    by_json_[&j] = &n;
    if (j.is_boolean()) {
      n.boolean = j.get<bool>();
      // The resource is null only when the whole document is a boolean; a nested boolean belongs
      // to the resource around it.
      if (ctx.resource == nullptr) ctx.resource = add_resource(ctx.base, &j, ctx.location);
      n.resource = ctx.resource->runtime;
      contexts_[&n] = ctx;
      return &n;
    }

    const std::string& loc = ctx.location;
    bool resource_root = document_root;
    // The URI the document was asked for under, kept because "$id" may replace the base.
    std::string retrieval = ctx.base;
    if (const Json* id = member(j, "$id")) {
      expect_string(*id, at(loc, "$id"));
      const auto& s = id->get_ref<const std::string&>();
      auto hash = s.find('#');
      // An empty fragment is allowed and dropped below: "a#" passes as "a", while "a#b" fails.
      if (hash != std::string::npos && hash + 1 != s.size()) fail(at(loc, "$id"), quote(s) + " must not have a fragment");
      auto resolved = resolve_uri(ctx.base, s);
      if (!resolved) fail(at(loc, "$id"), quote(s) + " is not a URI reference");
      std::string uri = split_fragment(*resolved).first;
      // An "$id" that repeats the enclosing base ("" or "#") starts no new resource.
      if (uri != ctx.base || document_root) {
        ctx.base = std::move(uri);
        resource_root = true;
      }
    }
    if (resource_root) {
      ctx.resource = add_resource(ctx.base, &j, at(loc, "$id"));
      // A document that names itself otherwise stays reachable under both URIs: one asked for as
      // "u:a" with the "$id" "u:b" answers to either. A URI already in use keeps its owner.
      if (document_root && retrieval != ctx.base && !resources_.contains(retrieval)) resources_[retrieval] = ctx.resource;
    }
    if (const Json* meta = member(j, "$schema")) {
      expect_string(*meta, at(loc, "$schema"));
      // The form of "$schema" is checked wherever it stands, but it changes the dialect only at
      // the root of a resource.
      if (resource_root) ctx.dialect = dialect_for(meta->get<std::string>(), at(loc, "$schema"));
    }
    n.resource = ctx.resource->runtime;
    // Saved once base, resource and dialect are settled; node_at_pointer() continues from this
    // scope when a reference leads below the node.
    contexts_[&n] = ctx;

    build_core(n, j, ctx);
    if (ctx.dialect.applicator) build_applicators(n, j, ctx);
    if (ctx.dialect.unevaluated) {
      if (const Json* v = member(j, "unevaluatedItems")) n.unevaluated_items = subschema(*v, ctx, at(loc, "unevaluatedItems"));
      if (const Json* v = member(j, "unevaluatedProperties")) {
        n.unevaluated_properties = subschema(*v, ctx, at(loc, "unevaluatedProperties"));
      }
    }
    if (ctx.dialect.validation) build_validation(n, j, ctx);
    check_annotations(j, ctx);
    return &n;
  }

  void add_anchor(const Json& j, const Context& ctx, const std::string& keyword, Node& n) {
    const Json* v = member(j, keyword);
    if (v == nullptr) return;
    std::string location = at(ctx.location, keyword);
    expect_string(*v, location);
    const auto& name = v->get_ref<const std::string&>();
    if (!is_anchor_name(name)) fail(location, quote(name) + " is not a valid anchor name");
    // Both anchor keywords share one table of names per resource. The same name in both is
    // accepted on one schema, as the entry already leads to it, and refused on two.
    auto [it, inserted] = ctx.resource->anchors.emplace(name, &j);
    if (!inserted && it->second != &j) fail(location, "the anchor " + quote(name) + " is defined twice");
    // Only dynamic anchors go into the compiled result, which has them by node.
    if (keyword == "$dynamicAnchor") ctx.resource->runtime->dynamic_anchors[name] = &n;
  }

  void add_reference(Node& n, const Json& j, const Context& ctx, const std::string& keyword) {
    const Json* v = member(j, keyword);
    if (v == nullptr) return;
    std::string location = at(ctx.location, keyword);
    expect_string(*v, location);
    // Only the form is checked here; whether the target exists shows in resolve_pending().
    pending_.push_back({&n, v->get<std::string>(), ctx.base, location, keyword == "$dynamicRef"});
  }

  void build_core(Node& n, const Json& j, const Context& ctx) {
    const std::string& loc = ctx.location;
    add_anchor(j, ctx, "$anchor", n);
    add_anchor(j, ctx, "$dynamicAnchor", n);
    add_reference(n, j, ctx, "$ref");
    add_reference(n, j, ctx, "$dynamicRef");
    if (const Json* v = member(j, "$comment")) expect_string(*v, at(loc, "$comment"));
    if (const Json* v = member(j, "$vocabulary")) {
      expect_object(*v, at(loc, "$vocabulary"));
      for (auto it = v->begin(); it != v->end(); ++it) expect_boolean(it.value(), at(at(loc, "$vocabulary"), it.key()));
    }
    // The returned nodes are not linked to this one. Building them registers each definition for
    // references to find, and makes an error in an unused definition fail the compilation as well.
    if (const Json* v = member(j, "$defs")) schema_map(*v, ctx, at(loc, "$defs"));
    // Keywords of earlier drafts that the 2020-12 meta-schema still checks.
    if (const Json* v = member(j, "definitions")) schema_map(*v, ctx, at(loc, "definitions"));
    if (const Json* v = member(j, "dependencies")) {
      expect_object(*v, at(loc, "dependencies"));
      for (auto it = v->begin(); it != v->end(); ++it) {
        std::string location = at(at(loc, "dependencies"), it.key());
        // An array lists property names, anything else must be a schema. Both are checked, but
        // nothing is stored in the node.
        if (it.value().is_array()) {
          string_set(it.value(), location);
        } else {
          subschema(it.value(), ctx, location);
        }
      }
    }
    if (const Json* v = member(j, "$recursiveAnchor")) {
      expect_string(*v, at(loc, "$recursiveAnchor"));
      if (!is_anchor_name(v->get<std::string>())) {
        fail(at(loc, "$recursiveAnchor"), describe(*v) + " is not a valid anchor name");
      }
    }
    if (const Json* v = member(j, "$recursiveRef")) expect_string(*v, at(loc, "$recursiveRef"));
  }

  void build_applicators(Node& n, const Json& j, const Context& ctx) {
    const std::string& loc = ctx.location;
    if (const Json* v = member(j, "prefixItems")) n.prefix_items = schema_array(*v, ctx, at(loc, "prefixItems"));
    if (const Json* v = member(j, "items")) n.items = subschema(*v, ctx, at(loc, "items"));
    if (const Json* v = member(j, "contains")) n.contains = subschema(*v, ctx, at(loc, "contains"));
    if (const Json* v = member(j, "properties")) n.properties = schema_map(*v, ctx, at(loc, "properties"));
    // Each key is a pattern, compiled once here. A bad one is reported at its own entry rather
    // than at the keyword.
    if (const Json* v = member(j, "patternProperties")) {
      std::string location = at(loc, "patternProperties");
      expect_object(*v, location);
      for (auto it = v->begin(); it != v->end(); ++it) {
        std::string entry = at(location, it.key());
        n.pattern_properties.push_back({regex(it.key(), entry), subschema(it.value(), ctx, entry)});
      }
    }
    if (const Json* v = member(j, "additionalProperties")) {
      n.additional_properties = subschema(*v, ctx, at(loc, "additionalProperties"));
    }
    if (const Json* v = member(j, "dependentSchemas")) n.dependent_schemas = schema_map(*v, ctx, at(loc, "dependentSchemas"));
    if (const Json* v = member(j, "propertyNames")) n.property_names = subschema(*v, ctx, at(loc, "propertyNames"));
    if (const Json* v = member(j, "if")) n.if_schema = subschema(*v, ctx, at(loc, "if"));
    // Built and stored whether or not "if" is present, so errors in it are found in either case.
    if (const Json* v = member(j, "then")) n.then_schema = subschema(*v, ctx, at(loc, "then"));
    if (const Json* v = member(j, "else")) n.else_schema = subschema(*v, ctx, at(loc, "else"));
    if (const Json* v = member(j, "allOf")) n.all_of = schema_array(*v, ctx, at(loc, "allOf"));
    if (const Json* v = member(j, "anyOf")) n.any_of = schema_array(*v, ctx, at(loc, "anyOf"));
    if (const Json* v = member(j, "oneOf")) n.one_of = schema_array(*v, ctx, at(loc, "oneOf"));
    if (const Json* v = member(j, "not")) n.not_schema = subschema(*v, ctx, at(loc, "not"));
  }

  void build_validation(Node& n, const Json& j, const Context& ctx) {
    const std::string& loc = ctx.location;
    if (const Json* v = member(j, "type")) {
      std::string location = at(loc, "type");
      // The JSON as written is kept beside the bit set built from it below.
      n.type_value = v;
      if (v->is_string()) {
        n.types = type_bit(v->get<std::string>());
        if (n.types == 0) fail(location, describe(*v) + " is not a type");
      } else if (v->is_array()) {
        if (v->empty()) fail(location, "must not be empty");
        for (std::size_t i = 0; i < v->size(); ++i) {
          const Json& t = (*v)[i];
          std::uint8_t bit = t.is_string() ? type_bit(t.get<std::string>()) : 0;
          if (bit == 0) fail(location + "/" + std::to_string(i), describe(t) + " is not a type");
          // The bits gathered so far reveal a repeat: in ["string", "null", "string"] the third
          // finds its bit set. The error names the array, whereas an unknown name is reported at
          // its index.
          if (n.types & bit) fail(location, "must not list " + describe(t) + " twice");
          n.types |= bit;
        }
      } else {
        fail(location, "must be a type name or an array of type names, found " + describe(*v));
      }
    }
    if (const Json* v = member(j, "enum")) {
      expect_array(*v, at(loc, "enum"));
      // Only the array form is required: an empty list or repeated values are accepted.
      n.enum_values = v;
    }
    // A constant of JSON null is a pointer to that value, distinct from the null pointer that
    // means no "const".
    if (const Json* v = member(j, "const")) n.const_value = v;
    if (const Json* v = member(j, "multipleOf")) {
      std::string location = at(loc, "multipleOf");
      finite_number(*v, location);
      // Asking for "greater" and negating it refuses zero and negative numbers, and also any pair
      // that does not compare.
      if (compare_numbers(*v, Json(0)) != std::partial_ordering::greater) {
        fail(location, "must be greater than 0, found " + describe(*v));
      }
      n.multiple_of_value = v;
      // Converted once here; the dereference relies on finite_number() having accepted the value
      // above.
      n.multiple_of = *to_decimal(*v);
    }
    // This and the other three bounds point at the JSON numbers, so no precision is lost to a
    // conversion.
    if (const Json* v = member(j, "maximum")) n.maximum = finite_number(*v, at(loc, "maximum"));
    if (const Json* v = member(j, "exclusiveMaximum")) n.exclusive_maximum = finite_number(*v, at(loc, "exclusiveMaximum"));
    if (const Json* v = member(j, "minimum")) n.minimum = finite_number(*v, at(loc, "minimum"));
    if (const Json* v = member(j, "exclusiveMinimum")) n.exclusive_minimum = finite_number(*v, at(loc, "exclusiveMinimum"));
    // An absent keyword leaves the target empty, which keeps "no limit" apart from a limit of 0.
    auto counted = [&](const char* keyword, std::optional<std::uint64_t>& target) {
      if (const Json* v = member(j, keyword)) target = count(*v, at(loc, keyword));
    };
    counted("maxLength", n.max_length);
    counted("minLength", n.min_length);
    counted("maxItems", n.max_items);
    counted("minItems", n.min_items);
    counted("maxContains", n.max_contains);
    counted("minContains", n.min_contains);
    counted("maxProperties", n.max_properties);
    counted("minProperties", n.min_properties);
    if (const Json* v = member(j, "pattern")) {
      expect_string(*v, at(loc, "pattern"));
      n.pattern = regex(v->get<std::string>(), at(loc, "pattern"));
    }
    if (const Json* v = member(j, "uniqueItems")) {
      expect_boolean(*v, at(loc, "uniqueItems"));
      n.unique_items = v->get<bool>();
    }
    if (const Json* v = member(j, "required")) n.required = string_set(*v, at(loc, "required"));
    if (const Json* v = member(j, "dependentRequired")) {
      std::string location = at(loc, "dependentRequired");
      expect_object(*v, location);
      for (auto it = v->begin(); it != v->end(); ++it) {
        // A property with an empty list is stored too.
        n.dependent_required.push_back({it.key(), string_set(it.value(), at(location, it.key()))});
      }
    }
  }

  // Annotation keywords do not act, but must still have their proper form.
  void check_annotations(const Json& j, const Context& ctx) {
    const std::string& loc = ctx.location;
    if (ctx.dialect.meta_data) {
      for (const char* k : {"title", "description"}) {
        if (const Json* v = member(j, k)) expect_string(*v, at(loc, k));
      }
      for (const char* k : {"deprecated", "readOnly", "writeOnly"}) {
        if (const Json* v = member(j, k)) expect_boolean(*v, at(loc, k));
      }
      if (const Json* v = member(j, "examples")) expect_array(*v, at(loc, "examples"));
    }
    if (ctx.dialect.format) {
      if (const Json* v = member(j, "format")) expect_string(*v, at(loc, "format"));
    }
    if (ctx.dialect.content) {
      for (const char* k : {"contentEncoding", "contentMediaType"}) {
        if (const Json* v = member(j, k)) expect_string(*v, at(loc, k));
      }
      // The node is built but not linked: this checks the schema, lets references point into it,
      // and queues its own references, which then have to resolve.
      if (const Json* v = member(j, "contentSchema")) subschema(*v, ctx, at(loc, "contentSchema"));
    }
  }

  // ---- references ----

  ResourceInfo* find_resource(const std::string& uri) {
    // Resources met during the build come first, including those embedded by "$id", so the
    // registry is not asked for a URI the schema itself defines.
    if (auto it = resources_.find(uri); it != resources_.end()) return it->second;
    if (registry_ == nullptr) return nullptr;
    auto document = registry_->find(uri);
    if (!document) return nullptr;
    // Held before the build for the same reason as the main document: nodes will point into it.
    out_.documents.push_back(document);
    // A fresh scope: depth restarts at 0, and the referring schema's dialect does not carry over
    // to the loaded document.
    Context ctx;
    ctx.base = uri;
    ctx.location = uri + "#";
    // Adds the document's references to the queue that resolve_pending() is walking, so they are
    // linked in the same pass.
    build(*document, ctx, true);
    auto it = resources_.find(uri);
    return it == resources_.end() ? nullptr : it->second;
  }

  const Node* node_at_pointer(ResourceInfo& resource, const std::string& pointer, const PendingRef& ref) {
    auto missing = [&]() -> const Node* {
      fail(ref.location, "cannot resolve " + quote(ref.ref) + ": nothing at " + quote(pointer));
    };
    const Json* current = resource.root;
    // A resource's root has been built by the time it can be found, so both lookups succeed.
    Context ctx = contexts_.at(by_json_.at(current));
    std::string location = ctx.location;
    // Skips the leading slash. "/a/b" gives the tokens "a" and "b", and "/" gives one empty token,
    // which names the member with the empty key.
    std::size_t pos = 1;
    while (pos <= pointer.size()) {
      std::size_t end = pointer.find('/', pos);
      if (end == std::string::npos) end = pointer.size();
      std::string token;
      for (std::size_t k = pos; k < end; ++k) {
        // Escapes are decoded in a single pass, so that "~01" becomes "~1" and is not decoded
        // again into a slash.
        if (pointer[k] == '~') {
          if (k + 1 < end && pointer[k + 1] == '0') {
            token += '~';
          } else if (k + 1 < end && pointer[k + 1] == '1') {
            token += '/';
          } else {
            fail(ref.location, quote(ref.ref) + " holds an invalid JSON pointer");
          }
          ++k;
        } else {
          token += pointer[k];
        }
      }
      pos = end + 1;
      if (current->is_object()) {
        auto it = current->find(token);
        if (it == current->end()) return missing();
        current = &*it;
      } else if (current->is_array()) {
        // An index is "0" or digits without a leading zero, so "01" names nothing. The limit of 18
        // digits keeps std::stoull from overflowing.
        bool digits = !token.empty() && token.find_first_not_of("0123456789") == std::string::npos &&
                      (token.size() == 1 || token[0] != '0');
        if (!digits || token.size() > 18 || std::stoull(token) >= current->size()) return missing();
        current = &(*current)[std::stoull(token)];
      } else {
        return missing();
      }
      location = at(location, token);
      // On passing through a built subschema the walk takes over its scope, so a "$id" on the way
      // changes the base for what lies below. Between subschemas, as inside "$defs", the last
      // scope stays in force.
      if (auto it = by_json_.find(current); it != by_json_.end()) {
        ctx = contexts_.at(it->second);
        location = ctx.location;
      }
    }
    if (auto it = by_json_.find(current); it != by_json_.end()) return it->second;
    // A location that is no subschema (an unknown keyword, say) is taken as a
    // schema in the scope of the nearest subschema above it.
    ctx.location = location;
    // A first reference to such a place makes its node; later ones find it by address. The new
    // schema may queue references too.
    return build(*current, ctx, false);
  }

  void resolve_pending() {
    // Resolving may load registered documents, which add references of their own.
    for (std::size_t k = 0; k < pending_.size(); ++k) {
      // A copy, because building a target can append to the vector and move its elements.
      PendingRef ref = pending_[k];
      auto target = resolve_uri(ref.base, ref.ref);
      if (!target) fail(ref.location, quote(ref.ref) + " is not a URI reference");
      auto [uri, fragment] = split_fragment(*target);
      ResourceInfo* resource = find_resource(uri);
      if (resource == nullptr) {
        fail(ref.location, "cannot resolve " + quote(ref.ref) + ": " + quote(uri) +
                               " is not part of this schema (other documents are never fetched)");
      }
      const Node* node;
      // No fragment, or a bare "#", means the root of the resource. A fragment starting with a
      // slash is a JSON pointer, and anything else an anchor name.
      if (fragment.empty()) {
        node = by_json_.at(resource->root);
      } else if (fragment[0] == '/') {
        node = node_at_pointer(*resource, fragment, ref);
      } else {
        auto it = resource->anchors.find(fragment);
        if (it == resource->anchors.end()) {
          fail(ref.location, "cannot resolve " + quote(ref.ref) + ": " + quote(uri) + " has no anchor " + quote(fragment));
        }
        node = by_json_.at(it->second);
        // The name is stored only if the target was declared by "$dynamicAnchor" in that resource.
        // A "$dynamicRef" to "#node" that finds a plain "$anchor" leaves it unset and has just its
        // fixed target.
        if (ref.dynamic && resource->runtime->dynamic_anchors.contains(fragment)) ref.node->dynamic_anchor = fragment;
      }
      (ref.dynamic ? ref.node->dynamic_ref : ref.node->ref) = node;
    }
  }

  // May be null; then only resources inside the schema itself can be referred to.
  const Registry* registry_;
  Compiled& out_;
  // A deque, since resources_ and the saved scopes point at its elements while it grows.
  std::deque<ResourceInfo> infos_;
  // Two URIs may lead to one entry, when a document's "$id" differs from the URI it was asked for
  // under.
  std::map<std::string, ResourceInfo*, std::less<>> resources_;
  // Keyed by address, not content: equal schemas in two places are two nodes with their own
  // locations.
  std::unordered_map<const Json*, Node*> by_json_;
  std::unordered_map<const Node*, Context> contexts_;
  std::vector<PendingRef> pending_;
};

}  // namespace

// Either the whole graph is returned or a CompileError leaves and the partial result is dropped.
// The compiler and its tables end with the call; the result keeps every document its nodes point
// into.
std::shared_ptr<const Compiled> compile_schema(std::shared_ptr<const Json> schema, const Registry* registry) {
  auto compiled = std::make_shared<Compiled>();
  Compiler(registry, *compiled).compile(std::move(schema));
  return compiled;
}

}  // namespace kw::schema::detail
