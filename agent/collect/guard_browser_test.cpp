// Hostile pages against the collection road's browsers. Each test runs in a network
// namespace of its own that holds only loopback, where the "internal" addresses
// (10.0.0.1, 169.254.169.254, a name resolving to 10.0.0.2) exist and serve secrets: a
// broken guard would reach them and the test would see it, and no packet can leave the
// machine either way.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "agent/collect/html.hpp"
#include "core/recipe.hpp"
#include "core/urlsafe.hpp"
#include "testkit/dev_loopback.hpp"
#include "testkit/fixture_server.hpp"
#include "testkit/private_resolver.hpp"
#include "testkit/run_sync.hpp"

namespace brimlet::collect::html {
namespace {

using core::recipe::RawRow;
using testkit::FixtureServer;
using testkit::run_sync;

constexpr browser::DelayRange QUICK{0.01, 0.02};

const std::vector<testkit::HostEntry> HOSTS = {
    {"10.0.0.1", "ten.test"}, {"169.254.169.254", "metadata.test"}, {"10.0.0.2", "intranet.test"}};

constexpr const char* LISTING = R"({
  "row": "ul#rows li",
  "fields": [{"name": "title", "selector": "span"}, {"name": "link", "selector": "a", "attr": "href"}],
  "map": {"title": "title", "url": "link"}
})";

core::recipe::Recipe listing(const char* pagination = nullptr) {
  Json doc = Json::parse(LISTING);
  if (pagination) doc["pagination"] = Json::parse(pagination);
  return core::recipe::from_dict(doc);
}

// Internal services with secrets, on the namespace's internal addresses.
struct Internal {
  Internal() {
    for (const char* address : {"10.0.0.1", "169.254.169.254", "10.0.0.2"}) {
      auto server = std::make_unique<FixtureServer>();
      server->get("/secret", [address](const httplib::Request&, httplib::Response& res) {
        res.set_header("Access-Control-Allow-Origin", "*");
        res.set_content(std::string("SECRET from ") + address, "text/plain");
      });
      server->start(address);
      servers.push_back(std::move(server));
    }
  }
  // The three ways of naming them: two addresses and a name.
  std::vector<std::string> urls(const std::string& path) const {
    return {servers[0]->url(path), servers[1]->url(path),
            "http://intranet.test:" + std::to_string(servers[2]->port()) + path};
  }
  std::size_t reached() const {
    std::size_t n = 0;
    for (const auto& s : servers)
      n += s->requests().size();
    return n;
  }
  std::vector<std::unique_ptr<FixtureServer>> servers;
};

std::string joined(const std::vector<RawRow>& rows) {
  std::string all;
  for (const auto& row : rows)
    all += row.dump() + "\n";
  return all;
}

class GuardedCollection : public ::testing::Test {
 protected:
  // Called inside the namespace only.
  void serve() {
    internal = std::make_unique<Internal>();
    site.get("/hostile.html", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(hostile_page(), "text/html");
    });
    site.get("/to-metadata", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(internal->urls("/secret?redirected")[1]);
    });
    site.start();
  }

  // Rows filled by synchronous requests to each internal address, so that whatever they
  // answer is in the document before it is read; frames, images and a socket besides.
  std::string hostile_page() const {
    std::string targets = "[";
    for (const auto& url : internal->urls("/secret"))
      targets += "'" + url + "',";
    targets += "]";
    const std::string socket = "ws://" + internal->servers[0]->url("/socket").substr(7);
    return "<!doctype html><title>listing</title><ul id=rows>"
           "<li><span>own row</span><a href='/item?id=1'>x</a></li></ul>"
           "<img src='" +
           internal->urls("/secret?img")[0] +
           "'>"
           "<iframe src='" +
           internal->urls("/secret?frame")[1] +
           "'></iframe>"
           "<iframe src='" +
           internal->urls("/secret?frame")[2] +
           "'></iframe><script>"
           "for (const url of " +
           targets +
           ") {"
           "  let text;"
           "  try { const x = new XMLHttpRequest(); x.open('GET', url, false); x.send();"
           "        text = x.status + ' ' + x.responseText; } catch (e) { text = 'blocked'; }"
           "  const li = document.createElement('li');"
           "  li.innerHTML = '<span></span><a href=\"/item?id=2\">y</a>';"
           "  li.firstChild.textContent = text;"
           "  document.getElementById('rows').appendChild(li);"
           "}"
           "try { new WebSocket('" +
           socket +
           "'); } catch (e) {}"
           "</script>";
  }

  testkit::DevLoopback loopback;  // the public site is on 127.0.0.1
  boost::asio::io_context io;
  FixtureServer site;
  std::unique_ptr<Internal> internal;
};

TEST_F(GuardedCollection, ScriptsFramesAndSocketsOfAPageReachNoInternalAddress) {
  if (!testkit::in_private_resolver(HOSTS)) return;
  serve();
  auto rows =
      run_sync(io, _extract(site.url("/hostile.html"), listing(), std::nullopt, 1, QUICK)).rows;
  const std::string all = joined(rows);
  EXPECT_NE(all.find("own row"), std::string::npos) << all;
  EXPECT_EQ(all.find("SECRET"), std::string::npos) << all;
  EXPECT_EQ(rows.size(), 4u) << all;  // its own row and one "blocked" per target
  EXPECT_EQ(internal->reached(), 0u);
}

TEST_F(GuardedCollection, RedirectToAnInternalAddressFailsTheCollectionWithTheGatesError) {
  if (!testkit::in_private_resolver(HOSTS)) return;
  serve();
  try {
    run_sync(io, _extract(site.url("/to-metadata"), listing(), std::nullopt, 1, QUICK));
    ADD_FAILURE() << "the redirect was followed";
  } catch (const core::urlsafe::UnsafeUrlError& e) {
    EXPECT_STREQ(e.what(), "UnsafeUrlError: 내부/비공개 주소로는 수집할 수 없습니다.");
  }
  EXPECT_EQ(internal->reached(), 0u);
}

TEST_F(GuardedCollection, PaginationScriptThatNavigatesInsideIsRefused) {
  if (!testkit::in_private_resolver(HOSTS)) return;
  serve();
  const std::string to = internal->urls("/secret?page=")[2];
  const std::string pagination =
      R"({"type": "js", "max_pages": 2, "js_call": "location.href = ')" + to + R"({page}'"})";
  EXPECT_THROW(run_sync(io, _extract(site.url("/hostile.html"), listing(pagination.c_str()),
                                     std::nullopt, 2, QUICK)),
               core::urlsafe::UnsafeUrlError);
  EXPECT_EQ(internal->reached(), 0u);
}

}  // namespace
}  // namespace brimlet::collect::html
