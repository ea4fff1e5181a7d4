// Reading and writing a mebibyte of JSON: the request-body limit.
#include <benchmark/benchmark.h>

#include "json/json.hpp"

namespace bench {

// Times a syntax check, a typed read, two document parses and a typed write over one shared text,
// and separately the rejection of deeply nested input. The Record specialization ties Item's
// members to their JSON names for the typed read and write. Input benchmarks report throughput
// over the text's size, the write benchmark over its own output.
struct Item {
  std::string id;
  std::string text;
  std::int32_t weight = 0;
  float score = 0;
  std::optional<std::string> note;
  std::vector<std::string> tags;
};

}  // namespace bench

// Has to stand before the first read or write of Item, because a specialization may not follow a
// use that instantiates the primary template.
template <>
struct kw::json::Record<bench::Item> {
  static constexpr std::string_view name = "Item";
  static constexpr auto fields = std::make_tuple(
      field("id", &bench::Item::id), field("text", &bench::Item::text), field("weight", &bench::Item::weight),
      field("score", &bench::Item::score), field("note", &bench::Item::note).omit_if_absent(),
      field("tags", &bench::Item::tags));
};

namespace {

// About 1 MiB of items with umlauts, escapes and numbers.
std::string mebibyte_of_items() {
  std::string text = "[";
  // An item takes under 200 bytes, so one begun just below this bound still ends within 1 MiB,
  // closing bracket included.
  for (int i = 0; text.size() < (1u << 20) - 200; ++i) {
    if (i > 0) text += ',';
    text += R"({"id":"item-)" + std::to_string(i) +
            R"(","text":"Ich arbeite gern mit Menschen \u00fcber \"Gr\u00f6\u00dfe\" und M\u00fc\u00dfe.",)"
            R"("weight":)" + std::to_string(i % 1000 - 500) + R"(,"score":)" + std::to_string(i % 97) +
            R"(.25,"tags":["a","b\n"],"extra":{"skip":[1,2,{"x":null}]}})";
  }
  return text + "]";
}

const std::string& body() {
  static const std::string text = mebibyte_of_items();
  return text;
}

void BM_CheckSyntax(benchmark::State& state) {
  for (auto _ : state) kw::json::detail::check_syntax(body());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body().size()));
}
BENCHMARK(BM_CheckSyntax);

void BM_ReadRecords(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kw::json::read<std::vector<bench::Item>>(body()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body().size()));
}
BENCHMARK(BM_ReadRecords);

void BM_ParseValue(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kw::json::parse_value(body()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body().size()));
}
BENCHMARK(BM_ParseValue);

void BM_NlohmannParseForComparison(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(body()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body().size()));
}
BENCHMARK(BM_NlohmannParseForComparison);

void BM_WriteRecords(benchmark::State& state) {
  const auto items = kw::json::read<std::vector<bench::Item>>(body());
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string out = kw::json::write(items);
    // The output carries no extra member, so body().size() would give the wrong byte rate.
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteRecords);

void BM_NestedBrackets(benchmark::State& state) {
  // These brackets never close, so the SyntaxError is the expected outcome and is swallowed to let
  // the iterations go on.
  const std::string text(1u << 20, '[');
  for (auto _ : state) {
    try {
      kw::json::detail::check_syntax(text);
    } catch (const kw::json::SyntaxError&) {
    }
  }
}
BENCHMARK(BM_NestedBrackets);

}  // namespace
