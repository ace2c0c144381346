// The pages' `brimlet` object in real WebKitGTK windows on a private display.

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "desktop/gtk/browser_test_support.hpp"
#include "testkit/fixture_server.hpp"
#include "testkit/temp_dir.hpp"

namespace brimlet::desktop::gtk::test {
namespace {

shell::WindowOptions html_window(std::string title, std::string html,
                                 std::shared_ptr<shell::Bridge> bridge) {
  shell::WindowOptions setup;
  setup.title = std::move(title);
  setup.html = std::move(html);
  setup.width = 400;
  setup.height = 300;
  setup.bridge = std::move(bridge);
  return setup;
}

TEST(GtkBridge, PageGetsResultsAndFailuresOfTheMethods) {
  REQUIRE_DESKTOP_SESSION();
  testkit::TempDir storage;
  auto host = make_host(options(storage.path()));
  auto bridge = std::make_shared<TestBridge>();
  // Texts that would break a reply spliced into script: quotes, a closing tag, a line
  // separator, Korean.
  const std::string tricky = "한글 \"따옴표\" '작은' </script> \\ \u2028 끝";
  // In the page's own script "</" is written "<\/" so that the HTML parser does not end
  // the script early; the string is the same.
  std::string literal = base::dumps(Json(tricky));
  literal.replace(literal.find("</"), 2, "<\\/");
  host->create_window(html_window("bridge",
                                  R"(<!doctype html><meta charset="utf-8"><script>
const before = typeof window.brimlet;
window.addEventListener('brimletready', async () => {
  const out = {before, methods: Object.keys(brimlet).sort()};
  out.sum = await brimlet.add(2, 40);
  out.echo = await brimlet.echo({text: )" +
                                      literal + R"(, list: [1, [2, {"x": null}]]});
  out.errors = [];
  for (const kind of ['ValueError', 'RuntimeError', 'Other']) {
    try { await brimlet.fail(kind, '디스크가 가득 찼어요'); out.errors.push('resolved'); }
    catch (e) { out.errors.push(e instanceof Error ? e.message : 'not an Error'); }
  }
  try { await brimlet.add(1); } catch (e) { out.errors.push(e.message.split(':')[0]); }
  try { await brimlet.echo('x'.repeat(1100000)); out.errors.push('resolved'); }
  catch (e) { out.errors.push(e.message); }
  let deep = [];
  for (let i = 0; i < 40; ++i) deep = [deep];
  try { await brimlet.echo(deep); out.errors.push('resolved'); }
  catch (e) { out.errors.push(e.message); }
  await brimlet.report(out);
});
</script>)",
                                  bridge));
  drive(*host, [&] { bridge->reports(1); });

  const auto reports = bridge->reports(1, 0s);
  ASSERT_EQ(reports.size(), 1u);
  const Json& out = reports[0];
  EXPECT_EQ(out["before"], "object");
  EXPECT_EQ(out["methods"], Json::parse(R"(["add","echo","fail","hold","report"])"));
  EXPECT_EQ(out["sum"], 42);
  EXPECT_EQ(out["echo"]["text"], tricky);
  EXPECT_EQ(out["echo"]["list"], Json::parse(R"([1, [2, {"x": null}]])"));
  EXPECT_EQ(out["errors"], Json::parse(R"([
    "ValueError: 디스크가 가득 찼어요", "RuntimeError: 디스크가 가득 찼어요",
    "Error: 디스크가 가득 찼어요", "Error", "ValueError: the call is too large",
    "ValueError: a call nested deeper than 32 levels"])"));
}

// The page of the allowed origin gets the bridge, a frame of another origin inside it
// does not, nor does the other origin's page once the window goes there. Pages without
// the bridge tell their own server what they saw.
TEST(GtkBridge, OnlyTheAllowedOriginGetsTheBridge) {
  REQUIRE_DESKTOP_SESSION();
  testkit::FixtureServer other;
  other.get("/frame.html", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"(<script>
fetch('/seen?where=frame&brimlet=' + typeof window.brimlet + '&handler=' +
      typeof (window.webkit && window.webkit.messageHandlers.brimlet));
</script>)",
                    "text/html");
  });
  other.get("/page.html", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"(<script>
window.dispatchEvent(new CustomEvent('brimlet:call',
    {detail: JSON.stringify({id: 1, method: 'report', args: ['from the other origin']})}));
fetch('/seen?where=page&brimlet=' + typeof window.brimlet + '&handler=' +
      typeof (window.webkit && window.webkit.messageHandlers.brimlet));
</script>)",
                    "text/html");
  });
  other.get("/seen", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("", "text/plain");
  });
  other.start();
  testkit::FixtureServer console;
  const std::string frame = other.url("/frame.html");
  console.get("/console.html", [frame](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "<script>brimlet.report({brimlet: typeof window.brimlet});</script><iframe src='" + frame +
            "'></iframe>",
        "text/html");
  });
  console.start();

  testkit::TempDir storage;
  auto host = make_host(options(storage.path()));
  auto bridge = std::make_shared<TestBridge>();
  shell::WindowOptions setup;
  setup.title = "origins";
  setup.url = console.url("/console.html");
  setup.bridge = bridge;
  setup.bridge_origin = console.url("");
  auto window = host->create_window(setup);
  drive(*host, [&] {
    bridge->reports(1);
    wait_until([&] { return !other.requests_to("/seen").empty(); }, 30s);
    window->load_url(other.url("/page.html"));
    wait_until([&] { return other.requests_to("/seen").size() >= 2; }, 30s);
    std::this_thread::sleep_for(500ms);  // time for a stray call to arrive
  });

  const auto reports = bridge->reports(1, 0s);
  ASSERT_EQ(reports.size(), 1u) << "only the console page reports";
  EXPECT_EQ(reports[0]["brimlet"], "object");
  const auto seen = other.requests_to("/seen");
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& request : seen) {
    EXPECT_EQ(request.params.find("brimlet")->second, "undefined") << request.target;
    EXPECT_EQ(request.params.find("handler")->second, "undefined") << request.target;
  }
}

// A window without a bridge origin gives the bridge to its HTML text alone: an address
// it is sent to gets none.
TEST(GtkBridge, NoOriginMeansNoBridgeForAddresses) {
  REQUIRE_DESKTOP_SESSION();
  testkit::FixtureServer site;
  site.get("/page.html", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<script>fetch('/seen?brimlet=' + typeof window.brimlet);</script>",
                    "text/html");
  });
  site.get("/seen", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("", "text/plain");
  });
  site.start();
  testkit::TempDir storage;
  auto host = make_host(options(storage.path()));
  auto bridge = std::make_shared<TestBridge>();
  shell::WindowOptions setup;
  setup.title = "no origin";
  setup.url = site.url("/page.html");
  setup.bridge = bridge;
  host->create_window(setup);
  drive(*host, [&] { wait_until([&] { return !site.requests_to("/seen").empty(); }, 30s); });
  const auto seen = site.requests_to("/seen");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].params.find("brimlet")->second, "undefined");
}

// Windows made on two threads call at once; each call blocks until all six are running
// together, which only calls on threads of their own off the loop can do.
TEST(GtkBridge, CallsOfSeveralWindowsRunAtOnce) {
  REQUIRE_DESKTOP_SESSION();
  testkit::TempDir storage;
  auto host = make_host(options(storage.path()));
  auto bridge = std::make_shared<TestBridge>();
  bridge->hold_until(6);
  const std::string page = R"(<script>
window.addEventListener('brimletready', async () => {
  const together = await Promise.all([brimlet.hold(), brimlet.hold(), brimlet.hold()]);
  await brimlet.report({together});
});
</script>)";
  std::thread a([&] { host->create_window(html_window("calls a", page, bridge)); });
  std::thread b([&] { host->create_window(html_window("calls b", page, bridge)); });
  a.join();
  b.join();
  drive(*host, [&] { bridge->reports(2); });

  const auto reports = bridge->reports(2, 0s);
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& r : reports)
    EXPECT_EQ(r["together"], Json::parse("[true, true, true]"));
  EXPECT_EQ(bridge->most_held(), 6);
}

// Beyond the bound a call is refused at once with a clear error, while the others go on.
TEST(GtkBridge, CallsBeyondTheBoundAreRefused) {
  REQUIRE_DESKTOP_SESSION();
  testkit::TempDir storage;
  auto host = make_host(options(storage.path()));
  auto bridge = std::make_shared<TestBridge>();
  host->create_window(html_window("bound", R"(<script>
window.addEventListener('brimletready', async () => {
  const held = [];
  for (let i = 0; i < 8; ++i) held.push(brimlet.hold());
  let refused = 'not refused';
  try { await brimlet.add(1, 2); } catch (e) { refused = e.message; }
  const released = await Promise.all(held);
  await brimlet.report({refused, released, sum: await brimlet.add(1, 2)});
});
</script>)",
                                  bridge));
  drive(*host, [&] {
    wait_until([&] { return bridge->held() == 8; }, 30s);
    std::this_thread::sleep_for(500ms);  // the ninth call has arrived by now
    bridge->release();
    bridge->reports(1);
  });
  const auto reports = bridge->reports(1, 0s);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["refused"],
            "RuntimeError: too many calls are running (8); try again when one has finished");
  EXPECT_EQ(reports[0]["released"], Json(std::vector<bool>(8, true)));
  EXPECT_EQ(reports[0]["sum"], 3) << "slots come back when calls end";
}

}  // namespace
}  // namespace brimlet::desktop::gtk::test
