// Validating a profession document of a few kilobytes against a schema of the
// shape the content directory uses; the goal is well under 50 microseconds.
#include <benchmark/benchmark.h>

#include "schema/schema.hpp"

namespace {

using kw::schema::Json;
using kw::schema::Validator;

// Builds the schema by parsing a raw string literal, which ends at the first closing parenthesis
// directly followed by a double quote; a pattern ending that way would cut it short. The top level
// sets additionalProperties to false, so a key added to the document must be listed here too. The
// dialog is reached through two references, first to dialog and then to node for each entry under
// nodes, while reward accepts any value.
Json profession_schema() {
  return Json::parse(R"({
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "type": "object",
    "required": ["slug", "title", "description", "stats"],
    "additionalProperties": false,
    "properties": {
      "slug": {"type": "string", "pattern": "^[a-z0-9]+(-[a-z0-9]+)*$"},
      "title": {"type": "string", "minLength": 1, "maxLength": 120},
      "description": {"type": "string"},
      "hall": {"type": "string", "pattern": "^[a-z0-9]+(-[a-z0-9]+)*$"},
      "riasec": {"type": "object", "required": ["code"],
                 "properties": {"code": {"type": "string", "pattern": "^[RIASEC]{1,3}$"}}},
      "stats": {"type": "object", "required": ["interest", "difficulty"],
                "properties": {"interest": {"type": "array", "items": {"type": "string"}, "uniqueItems": true},
                               "difficulty": {"type": "integer", "minimum": 0, "maximum": 255}}},
      "reward": true,
      "booth": {"$ref": "#/$defs/booth"},
      "dialog": {"$ref": "#/$defs/dialog"}
    },
    "$defs": {
      "booth": {"type": "object", "required": ["x", "y", "z"],
                "properties": {"x": {"type": "number"}, "y": {"type": "number"}, "z": {"type": "number"},
                               "rot_y": {"type": "number"}, "avatar_id": {"type": "string"}}},
      "dialog": {"type": "object", "required": ["start", "nodes"],
                 "properties": {"start": {"type": "string"},
                                "nodes": {"type": "object", "minProperties": 1,
                                          "additionalProperties": {"$ref": "#/$defs/node"}}}},
      "node": {"type": "object", "required": ["text"],
               "properties": {"speaker": {"enum": ["npc", "player"]},
                              "text": {"type": "string", "minLength": 1},
                              "choices": {"type": "array", "maxItems": 6,
                                          "items": {"type": "object", "required": ["label", "next"],
                                                    "properties": {"label": {"type": "string"},
                                                                   "next": {"type": "string"}}}}}}
    }
  })");
}

// Builds a document that satisfies every rule of profession_schema, so validation has to walk all
// of it; a mismatch could let the validator stop early and make the timing meaningless. Keep the
// two in step: the interests must stay distinct, for example, and difficulty within 0 to 255.
Json profession_document() {
  Json doc = {
      {"slug", "mechatroniker-in"},
      {"title", "Mechatroniker/in"},
      {"description", std::string(600, 'x')},
      {"hall", "technik-halle"},
      {"riasec", {{"code", "RIC"}}},
      {"stats", {{"interest", {"technik", "elektronik", "handwerk", "informatik"}}, {"difficulty", 3}}},
      {"reward", {{"xp", 50}, {"badge", "schrauber"}}},
      {"booth", {{"x", 12.5}, {"y", 0.0}, {"z", -4.25}, {"rot_y", 90.0}, {"avatar_id", "c"}}},
  };
  Json nodes = Json::object();
  for (int i = 0; i < 12; ++i) {
    Json choices = Json::array();
    // Three choices stay under the schema's maxItems of 6. The modulus equals the node count, so
    // targets wrap around to existing nodes: node 11 with c = 2 gives 14 % 12, hence "n2".
    for (int c = 0; c < 3; ++c)
      choices.push_back({{"label", "Antwort " + std::to_string(c) + " auf Frage " + std::to_string(i)},
                         {"next", "n" + std::to_string((i + c + 1) % 12)}});
    // Even nodes speak as npc and odd ones as player, the only two values the enum allows.
    nodes["n" + std::to_string(i)] = {{"speaker", i % 2 ? "player" : "npc"},
                                      {"text", "Was reizt dich an Technik? Erzähl mir mehr darüber, bitte."},
                                      {"choices", choices}};
  }
  doc["dialog"] = {{"start", "n0"}, {"nodes", nodes}};
  return doc;
}

void BM_ValidateProfession(benchmark::State& state) {
  // Compiling the schema and building the document happen before the loop, so only is_valid is
  // timed.
  auto validator = Validator::compile(profession_schema());
  auto doc = profession_document();
  // The label gives the size of the serialized document, to relate the time to the input.
  state.SetLabel(std::to_string(doc.dump().size()) + " bytes");
  // DoNotOptimize keeps the otherwise unused result alive, so the call cannot be dropped.
  for (auto _ : state) benchmark::DoNotOptimize(validator.is_valid(doc));
}
BENCHMARK(BM_ValidateProfession);

}  // namespace
