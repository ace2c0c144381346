// Scores the page analysis on the corpus of real pages (testdata/realpages): every page
// with a truth file beside it (PAGE.truth.json for PAGE.html) is served on 127.0.0.1,
// analysed in headless Chromium as the agent does it, and judged on four counts: the row
// choice, the key suggestion, the paging guess (where the truth gives one) and the
// columns. Prints one line per page and the rates; exits 1 when a rate is below its
// floor (--floor NAME=RATE, e.g. --floor rows=0.95), 2 on a usage or corpus error.
//
//   bench_analysis_quality [--corpus DIR] [--only SUBSTRING] [--floor NAME=RATE]...
//
// A truth file: {"rows": {"selector": S, "count": N} or null (no list on the page),
//   "key": {"mode": 0|1|2, "param": P, "regex": R}, "paging": "url"|"js"|"none"|null,
//   "columns": {"title": S, "link": S, "date": S or {"selector": S, "attr": A}}}
// with column selectors relative to a row ("" for the row itself).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "agent/analyze/analyze.hpp"
#include "agent/collect/browser.hpp"
#include "automation/browser.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "testkit/dev_loopback.hpp"
#include "testkit/fixture_server.hpp"
#include "testkit/run_sync.hpp"

namespace fs = std::filesystem;
using brimlet::Json;

namespace {

// A file that cannot be opened throws, so a missing truth file or script is not passed on as empty
// text. Binary mode hands the bytes over unchanged.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Tally {
  int hits = 0;
  int total = 0;
  void add(bool ok) {
    ++total;
    if (ok) ++hits;
  }
  // A tally with nothing in it rates 1.0, which avoids dividing by zero and lets a floor pass when
  // no page gave that count anything to judge.
  double rate() const { return total ? double(hits) / total : 1.0; }
};

// main takes the row and column results from `judged`, but compares the key suggestion and the
// paging guess itself, out of `analysis`.
struct Verdict {
  Json judged;  // the score script's answer
  Json analysis;
};

// The parameters are taken by value because the coroutine outlives the expression that builds
// them, such as the URL put together in main. The lambda may capture them and `verdict` by
// reference, since this frame stays suspended until browser_page has finished with the body.
boost::asio::awaitable<Verdict> judge(std::string url, Json truth, std::string score_js) {
  Verdict verdict;
  brimlet::collect::browser::PageBody body =
      [&](brimlet::automation::Page& page) -> boost::asio::awaitable<void> {
    const std::optional<int> status =
        co_await page.navigate(url, brimlet::automation::LoadState::load);
    verdict.analysis = co_await brimlet::analyze::_analyze_page(page, url, status);
    // Only the patterns and columns go to the score script, which judges them inside the page
    // while it is still open.
    Json given = Json::object();
    given["patterns"] = verdict.analysis["patterns"];
    given["columns"] = verdict.analysis["columns"];
    if (const char* probe = std::getenv("BRIMLET_QUALITY_PROBE")) {
      // A development aid: a script file whose value is printed for each page.
      std::cout << brimlet::base::dumps(co_await page.evaluate(slurp(probe), "probe")) << "\n";
    }
    // The script's text must be a function expression: the call is assembled as "(function)(truth,
    // given)", with both arguments written as JSON literals.
    verdict.judged = co_await page.evaluate("(" + score_js + ")(" + brimlet::base::dumps(truth) +
                                                ", " + brimlet::base::dumps(given) + ")",
                                            "score");
  };
  co_await brimlet::collect::browser::browser_page(std::nullopt, false, std::move(body));
  co_return verdict;
}

std::string base_text(const Json& v) {
  return brimlet::base::dumps(v);
}

// No suggestion at all counts as mode 0, so it matches a truth of mode 0 and no other. A
// suggestion lacking its mode reads as -1, which equals none of the truth's modes. param and regex
// are compared only where the truth names them: {"mode": 1, "param": "id"} accepts whatever regex
// came along.
bool key_matches(const Json& want, const Json& got) {
  if (!got.is_object()) return want.value("mode", 0) == 0;
  if (got.value("mode", -1) != want.value("mode", 0)) return false;
  if (want.contains("param") && got["param"] != want["param"]) return false;
  if (want.contains("regex") && got["regex"] != want["regex"]) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path corpus = BRIMLET_TESTDATA_DIR "/realpages";
  std::string only;
  std::map<std::string, double> floors;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option given last, without its value, fails this test and ends in the usage message with
    // exit code 2.
    if (arg == "--corpus" && i + 1 < argc) {
      corpus = argv[++i];
    } else if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (arg == "--floor" && i + 1 < argc) {
      const std::string f = argv[++i];
      const auto eq = f.find('=');
      if (eq == std::string::npos) {
        std::cerr << "--floor takes NAME=RATE\n";
        return 2;
      }
      // "rows=0.95" becomes floors["rows"] = 0.95, and a repeated name keeps the last rate. Names
      // are checked only after the pages have run.
      floors[f.substr(0, eq)] = std::stod(f.substr(eq + 1));
    } else {
      std::cerr << "usage: bench_analysis_quality [--corpus DIR] [--only SUBSTRING] "
                   "[--floor NAME=RATE]...\n";
      return 2;
    }
  }
  std::vector<fs::path> truths;
  for (const auto& entry : fs::recursive_directory_iterator(corpus)) {
    const std::string name = entry.path().filename().string();
    // 11 is the length of ".truth.json"; a name must be longer, so that a page name remains in
    // front of it.
    if (name.size() > 11 && name.ends_with(".truth.json")) truths.push_back(entry.path());
  }
  // Directory iteration has no fixed order; sorting keeps the output of two runs comparable line
  // by line.
  std::sort(truths.begin(), truths.end());
  if (truths.empty()) {
    std::cerr << "no truth files under " << corpus << "\n";
    return 2;
  }
  const std::string score_js =
      slurp(fs::path(BRIMLET_SOURCE_DIR) / "bench/analysis_quality/score.js");

  brimlet::testkit::DevLoopback loopback;
  brimlet::testkit::FixtureServer site(corpus.string());
  site.start();
  boost::asio::io_context io;
  Tally rows, keys, paging, columns;
  for (const fs::path& truth_path : truths) {
    std::string page = fs::relative(truth_path, corpus).string();
    // "news/a.truth.json" becomes "news/a.html", which serves as the path on the local server, the
    // text --only searches and the label printed.
    page = page.substr(0, page.size() - 11) + ".html";
    if (!only.empty() && page.find(only) == std::string::npos) continue;
    const Json truth = brimlet::base::parse_json(slurp(truth_path), truth_path.string());
    Verdict v;
    try {
      v = brimlet::testkit::run_sync(io, judge(site.url("/" + page), truth, score_js));
    } catch (const std::exception& e) {
      std::cout << page << ": analysis failed: " << brimlet::describe(e) << "\n";
      // A page whose analysis throws counts as a row miss only; the key, columns and paging totals
      // stay as they were.
      rows.add(false);
      continue;
    }
    const bool row_ok = v.judged.value("rows", false);
    rows.add(row_ok);
    std::string line = page + ": rows " + (row_ok ? "ok" : "WRONG");
    if (!row_ok) {
      line += " (chose " + brimlet::base::dumps(v.judged["chosen"]) + " " +
              std::to_string(v.judged.value("chosenCount", 0)) + "; want " +
              std::to_string(v.judged.value("truthCount", 0)) + "; others";
      for (const Json& p : v.analysis["patterns"]) {
        line += " " + p.value("rowSelector", "") + "=" + base_text(p["score"]);
      }
      line += ")";
    }
    if (truth["rows"].is_object()) {
      // A key or column set found for the wrong rows is worth nothing, so a row miss is also a
      // miss in both of these counts.
      const bool key_ok = row_ok && key_matches(truth["key"], v.analysis["key_suggestion"]);
      keys.add(key_ok);
      line += std::string(", key ") +
              (key_ok ? "ok" : "WRONG " + brimlet::base::dumps(v.analysis["key_suggestion"]));
      bool cols_ok = row_ok;
      std::string missing;
      if (row_ok) {
        // One wrong column makes the whole page a miss; the loop still goes on, to name each one
        // that failed.
        for (const auto& [name, ok] : v.judged["columns"].items()) {
          if (!ok.get<bool>()) {
            cols_ok = false;
            missing += " " + name;
          }
        }
      }
      columns.add(cols_ok);
      line += std::string(", columns ") + (cols_ok ? "ok" : "WRONG" + missing);
      if (row_ok && !cols_ok) {
        line += " (offered";
        for (const Json& f : v.analysis["columns"]) {
          line += " " + f.value("name", "") + "=" + f.value("selector", "") + "@" +
                  (f["attr"].is_string() ? f["attr"].get<std::string>() : "text");
        }
        line += ")";
      }
    }
    // "none" is a string and is judged like any other guess; null or an absent entry leaves the
    // page out of this count.
    if (truth.contains("paging") && truth["paging"].is_string()) {
      const std::string guess = v.analysis["pagination_hint"].value("guess", "");
      const bool ok = guess == truth["paging"].get<std::string>();
      paging.add(ok);
      line +=
          std::string(", paging ") +
          (ok ? "ok" : "WRONG " + guess + " " + base_text(v.analysis["pagination_hint"]["links"]));
    }
    std::cout << line << "\n";
  }
  // Each page judged adds to `rows` exactly once, so its total is the page count. The other totals
  // can be smaller.
  std::printf(
      "pages %d: rows %.1f %% (%d/%d), key %.1f %% (%d/%d), paging %.1f %% (%d/%d), "
      "columns %.1f %% (%d/%d)\n",
      rows.total, 100 * rows.rate(), rows.hits, rows.total, 100 * keys.rate(), keys.hits,
      keys.total, 100 * paging.rate(), paging.hits, paging.total, 100 * columns.rate(),
      columns.hits, columns.total);
  const std::map<std::string, double> rates = {{"rows", rows.rate()},
                                               {"key", keys.rate()},
                                               {"paging", paging.rate()},
                                               {"columns", columns.rate()}};
  int status = 0;
  for (const auto& [name, floor] : floors) {
    const auto it = rates.find(name);
    if (it == rates.end()) {
      std::cerr << "unknown rate " << name << "\n";
      return 2;
    }
    // Only a rate strictly below its floor fails: 19 of 20 passes rows=0.95. The loop continues
    // after a failure so that further ones are printed too, though an unknown name still ends the
    // run with 2.
    if (it->second < floor) {
      std::printf("%s rate %.3f is below its floor %.3f\n", name.c_str(), it->second, floor);
      status = 1;
    }
  }
  return status;
}
