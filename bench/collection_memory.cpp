// Memory one collection holds per item, from which the collection budgets in
// agent/collect/prepared.hpp follow. For N rows of the realistic board listing
// (testdata/bench) and N items of a realistic JSON API, it measures the heap in use (glibc's
// mallinfo2) at each stage a collection passes while its items are all held: the raw rows
// or API items, the prepared items beside them (as _to_items and the API road hold both),
// and the column arrays the storing statement sends, with libpq's copy of their text. It
// prints bytes per item at the peak and per byte the budget counts (_text_bytes).
//
//   bench_collection_memory [N]     (default 20000)

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/collect/api.hpp"
#include "agent/collect/html.hpp"
#include "agent/collect/prepared.hpp"
#include "agent/store/db.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "core/apirecipe.hpp"
#include "core/recipe.hpp"

namespace {

using namespace brimlet;

std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

Json read_json(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return base::parse_json(text.str(), path);
}

// The fixture rows repeated with fresh article numbers, as extract.js hands them over.
std::vector<Json> board_rows(std::size_t count) {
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

// An item of a news or forum API as such APIs answer: about 1 KB of JSON text, nested
// author, stats and thumbnail, a tag list and a summary.
Json api_item(std::size_t i) {
  const std::string id = std::to_string(5000000 + i);
  return {
      {"id", 5000000 + i},
      {"title", fmt::format("[속보] 2026년 지역 교통 개편안 {}차 공청회 일정 공개", i % 97)},
      {"url", "https://news.example.com/articles/" + id + "?utm_source=api"},
      {"summary",
       "시는 대중교통 노선 개편과 환승 체계 개선을 골자로 한 교통 개편안을 발표하고, "
       "시민 의견을 듣기 위한 공청회를 구별로 연다고 밝혔다. 개편안에는 심야버스 확대와 "
       "마을버스 배차 간격 단축이 포함됐다."},
      {"author",
       {{"id", 300 + i % 50},
        {"name", "김기자"},
        {"avatar", "https://cdn.example.com/a/" + std::to_string(i % 50) + ".png"}}},
      {"tags", {"교통", "시정", "공청회"}},
      {"created_at", "2026-12-01T03:00:00+09:00"},
      {"updated_at", "2026-12-01T04:12:33+09:00"},
      {"stats", {{"views", 1000 + i}, {"likes", i % 300}, {"comments", i % 40}}},
      {"thumbnail",
       {{"url", "https://cdn.example.com/t/" + id + "_640.jpg"}, {"width", 640}, {"height", 360}}},
      {"is_premium", false}};
}

const char* API_RECIPE = R"({"source": "api", "url": "https://news.example.com/api/articles",
    "list_path": "data.items",
    "fields": [{"name": "title", "path": "title"}, {"name": "link", "path": "url"},
               {"name": "summary", "path": "summary"}, {"name": "author", "path": "author.name"},
               {"name": "date", "path": "created_at"}, {"name": "thumb", "path": "thumbnail.url"},
               {"name": "views", "path": "stats.views"}],
    "map": {"title": "title", "url": "link", "published": "date", "thumbnail": "thumb"},
    "key": {"paths": ["id"]}})";

// The column arrays of the storing statement (store/persist), finished, and their texts'
// length (libpq copies them once more into its output buffer).
struct Columns {
  std::vector<store::db::Param> params;
  std::size_t text = 0;
};

Columns columns(const std::vector<collect::PreparedItem>& items) {
  store::db::ArrayParam keys, titles, urls, published, thumbs, data;
  for (const auto& item : items) {
    keys.add(item.item_key);
    titles.add(item.title);
    urls.add(item.source_url);
    published.add(item.published_at);
    thumbs.add(item.thumbnail_url);
    data.add(store::db::json_param(item.data));
  }
  Columns out;
  for (auto* column : {&keys, &titles, &urls, &published, &thumbs, &data}) {
    out.params.push_back(std::move(*column).finish());
    out.text += out.params.back().value()->size();
  }
  return out;
}

void print(const char* road, std::size_t n, std::size_t counted, std::size_t raw, std::size_t both,
           std::size_t stored) {
  const std::size_t peak = std::max(both, stored);
  std::printf(
      "%s: %zu items, budget-counted text %.1f B/item; heap per item: raw %.0f B, raw + "
      "prepared %.0f B, prepared + columns + libpq copy %.0f B; peak %.0f B/item = %.2f x the "
      "counted bytes; %zu items = %.1f MiB\n",
      road, n, static_cast<double>(counted) / n, static_cast<double>(raw) / n,
      static_cast<double>(both) / n, static_cast<double>(stored) / n, static_cast<double>(peak) / n,
      static_cast<double>(peak) / counted, n, static_cast<double>(peak) / (1 << 20));
}

template <class MakeRaw, class Prepare>
void measure(const char* road, std::size_t n, MakeRaw make_raw, Prepare prepare) {
  malloc_trim(0);
  const std::size_t base = heap_in_use();
  std::size_t counted = 0, raw = 0, both = 0, stored = 0;
  {
    std::vector<collect::PreparedItem> items;
    {
      std::vector<Json> raws = make_raw(n);
      for (const Json& value : raws)
        counted += collect::_text_bytes(value);
      raw = heap_in_use() - base;
      items.reserve(raws.size());
      for (const Json& value : raws)
        items.push_back(prepare(value));
      both = heap_in_use() - base;
    }
    const Columns sent = columns(items);
    stored = heap_in_use() - base + sent.text;
  }
  print(road, n, counted, raw, both, stored);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
  const Timestamp now = base::now_utc();
  const auto board =
      core::recipe::from_dict(read_json(BRIMLET_TESTDATA_DIR "/bench/board_recipe.json"));
  measure("html board rows", n, board_rows,
          [&](const Json& row) { return collect::html::_to_item(row, board, now); });
  const auto api = core::apirecipe::from_dict(Json::parse(API_RECIPE));
  auto api_items = [](std::size_t count) {
    std::vector<Json> items;
    items.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
      items.push_back(api_item(i));
    return items;
  };
  measure("api news items", n, api_items,
          [&](const Json& raw) { return collect::api::_to_item(raw, api, now); });
  // Text-heavy items: the article's body (4 KB) along, once mapped and once left in the raw
  // item only, where the counted bytes rather than the items are what fills memory.
  const std::string body(4000, 'x');
  auto heavy_items = [&](std::size_t count) {
    std::vector<Json> items = api_items(count);
    for (Json& item : items)
      item["body"] = body;
    return items;
  };
  Json mapped_doc = Json::parse(API_RECIPE);
  mapped_doc["fields"].push_back({{"name", "body"}, {"path", "body"}});
  const auto mapped = core::apirecipe::from_dict(mapped_doc);
  measure("api items with a mapped 4 KB body", n, heavy_items,
          [&](const Json& raw) { return collect::api::_to_item(raw, mapped, now); });
  measure("api items with an unmapped 4 KB body", n, heavy_items,
          [&](const Json& raw) { return collect::api::_to_item(raw, api, now); });
  return 0;
}
