// Converting extracted rows into prepared items: post-processing, role lookup, date
// reading and item keys for a realistic public-board listing.

#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agent/collect/html.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "core/recipe.hpp"

namespace {

using brimlet::Json;

constexpr double TARGET_ROWS_PER_S = 200'000;

Json read_json(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return brimlet::base::parse_json(text.str(), path);
}

// 10,000 distinct rows: the fixture rows repeated with fresh article numbers.
std::vector<Json> make_rows(std::size_t count) {
  const Json fixture = read_json(BRIMLET_TESTDATA_DIR "/bench/board_rows.json");
  std::vector<Json> rows;
  rows.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    Json row = fixture[i % fixture.size()];
    std::string link = row["link"].get<std::string>();
    const auto at = link.find("nttId=") + 6;
    link.replace(at, link.find('&', at) - at, std::to_string(900000 + i));
    row["link"] = link;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Arg 1: the recipe's expressions charged to one collection's budget, as collections do.
void BM_ToItem(benchmark::State& state) {
  const auto recipe =
      brimlet::core::recipe::from_dict(read_json(BRIMLET_TESTDATA_DIR "/bench/board_recipe.json"));
  const auto rows = make_rows(static_cast<std::size_t>(state.range(0)));
  const auto now = brimlet::base::now_utc();
  const bool budgeted = state.range(1) != 0;
  for (auto _ : state) {
    brimlet::base::RegexBudget budget(brimlet::collect::html::EXPRESSION_BUDGET);
    for (const auto& row : rows) {
      auto item = brimlet::collect::html::_to_item(row, recipe, now, budgeted ? &budget : nullptr);
      benchmark::DoNotOptimize(item);
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  const auto rows_done = static_cast<double>(state.iterations() * state.range(0));
  state.counters["rows_per_s"] = benchmark::Counter(rows_done, benchmark::Counter::kIsRate);
  // Above 1 means collection CPU stays negligible next to a page load.
  state.counters["x_target"] =
      benchmark::Counter(rows_done / TARGET_ROWS_PER_S, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ToItem)->Args({10000, 0})->Args({10000, 1})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
