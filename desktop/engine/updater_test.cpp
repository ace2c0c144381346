/*
 * Drives the updater's checks, downloads, pending record, installer start and background thread
 * against local test servers and real files, from reading a manifest to running a stand-alone
 * script as the installer. The fixture gives each test its own home folder and service; a test
 * publishes a manifest and an installer, calls check_once or a lower-level function, then looks at
 * the state, the updates folder and the requests the service saw. The updater's state belongs to
 * the process and not to the fixture, so tests judge it only after a call that sets it. The
 * application version is 1.2.3 throughout, so 1.2.4 counts as an update and 1.2.3 does not.
 */
#include "desktop/engine/updater.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/digest.hpp"
#include "base/error.hpp"
#include "base/http.hpp"
#include "core/urlsafe.hpp"
#include "testkit/fake_service.hpp"
#include "testkit/fixture_server.hpp"
#include "testkit/private_resolver.hpp"
#include "testkit/scoped_env.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/tls_server.hpp"

namespace brimlet::desktop::engine::updater {
namespace {
namespace fs = std::filesystem;
using testkit::FakeService;
using testkit::ScopedEnv;

// A file that cannot be opened reads as the empty string, not as an error. The tests that poll for
// a file lean on this: when it never appears, their expectations fail on empty content instead of
// the test throwing.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, std::string_view bytes) {
  // The updates folder does not exist in a fresh home until something makes it, so tests that
  // plant files before the first check need the parents created here.
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string upper(std::string text) {
  // toupper is undefined for negative values other than EOF, which a plain char above 0x7F may be,
  // hence the detour through unsigned char.
  for (char& c : text)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Bytes that differ from piece to piece, more than two reading pieces long.
std::string installer_bytes(std::size_t size, char seed) {
  // The same size and seed give the same bytes each time, so a test can publish a version twice
  // and still expect one digest.
  std::string bytes(size, '\0');
  unsigned value = static_cast<unsigned char>(seed);
  for (char& c : bytes) {
    value = value * 1103515245u + 12345u;
    // Takes the top byte of the generator's value. Its low byte would repeat every 256 steps, and
    // as 256 divides PIECE_BYTES, every reading piece would then be identical and a piece read
    // twice or out of order would leave the digest unchanged.
    c = static_cast<char>(value >> 24);
  }
  return bytes;
}

// A home folder of its own (with a non-ASCII name) for each test, so that the updates
// folder is fresh.
class UpdaterTest : public ::testing::Test {
 protected:
  // HOME has to point at the new folder before a test asks for dl_dir(). The service is started
  // here too, because manifests carry absolute addresses and so need its port.
  UpdaterTest() {
    root_ = temp_.path();
    home_ = root_ / fs::path(u8"사용자 home");
    fs::create_directories(home_);
    home_env_.emplace("HOME", home_.string());
    service_.start();
  }

  // Serves an installer and a manifest naming it; returns the installer's bytes.
  std::string publish(const std::string& version, std::size_t size = 2 * PIECE_BYTES + 123) {
    // The seed is the version's last character, so 1.2.4 and 1.2.5 get different bytes while
    // publishing 1.2.4 again gives the same ones. The version must not be empty. The default size
    // is two full pieces and 123 bytes, which makes the reader go through whole pieces and a short
    // last one.
    std::string bytes = installer_bytes(size, version.back());
    // The installer goes up before the manifest that names it: with the updater thread running, a
    // check that reads the new manifest must already find the file. The digest is written in
    // capitals, so a successful check also shows that letter case does not matter when digests are
    // compared.
    service_.serve("/dl/Brimlet-Setup-" + version + ".exe", bytes);
    serve_manifest(Json{{"version", version},
                        {"url", service_.base_url() + "/dl/Brimlet-Setup-" + version + ".exe"},
                        {"sha256", upper(base::sha256_hex(bytes))},
                        {"notes", "빠른 수집"}});
    return bytes;
  }

  void serve_manifest(const Json& manifest) { serve_manifest_text(base::dumps(manifest)); }
  void serve_manifest_text(std::string text) {
    service_.serve("/dl/latest.json", std::move(text), "application/json");
  }

  // Counts requests, not completed downloads; tests use it to tell a reused installer from one
  // fetched again.
  std::size_t installer_fetches(const std::string& version) const {
    return service_.requests_to("/dl/Brimlet-Setup-" + version + ".exe").size();
  }

  // Names in the updates folder, sorted.
  std::vector<std::string> update_files() const {
    std::vector<std::string> names;
    std::error_code code;
    // With the error code, a folder that does not exist gives an empty list instead of an
    // exception. Tests for failed checks compare with an empty list and so hold whether or not the
    // folder was made.
    for (const auto& entry : fs::directory_iterator(dl_dir(), code)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Members are destroyed in reverse order, so the service goes first, then the environment
  // overrides, and the temporary folder last, after nothing refers to it any more. Keep temp_
  // first when adding members.
  testkit::TempDir temp_{"brimlet-updater"};
  fs::path root_;
  fs::path home_;
  ScopedEnv local_env_{"LOCALAPPDATA", std::nullopt};
  // Optional because its value, the home path, is only known in the constructor's body.
  std::optional<ScopedEnv> home_env_;
  FakeService service_;
};

// Digits are collected across the whole piece, not just up to the first other character: "3rc1"
// has the digits 3 and 1 and reads as 31. Pieces without a digit, such as the empty one and "x" in
// "v1..x", still hold their place as 0. The ideographic space U+3000 is trimmed like an ASCII one.
TEST(UpdaterVersion, ParseVerReadsTheDigitsOfEachPiece) {
  const struct {
    std::optional<std::string_view> text;
    std::vector<std::uint64_t> expected;
  } cases[] = {
      {"1.2.3", {1, 2, 3}},
      {" \u3000 1.2.3\n", {1, 2, 3}},
      {"1.2.3rc1", {1, 2, 31}},
      {"1.2.3-beta", {1, 2, 3}},
      {"v1..x", {1, 0, 0}},
      {"", {0}},
      {std::nullopt, {0}},
      {"\xEF\xBC\x91.2", {0, 2}},  // a full-width digit is not one of 0-9
      {"99999999999999999999999.1", {UINT64_MAX, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_ver(c.text), c.expected) << c.text.value_or("(null)");
  }
}

TEST(UpdaterVersion, IsNewerComparesAgainstThisApplication) {
  const struct {
    std::optional<std::string_view> text;
    bool newer;
  } cases[] = {
      {"1.2.3", false},   {"1.2.4", true},       {"1.2.10", true},      {"1.3", true},
      {"1.2.3.0", true},  {"1.2.3-beta", false}, {"1.2.3rc1", true},    {"1.2", false},
      {"0.99.99", false}, {"2", true},           {std::nullopt, false}, {" 1.2.3 ", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_newer(c.text), c.newer) << c.text.value_or("(null)");
  }
  // Guards against comparing as text, where "1.2.10" would sort before "1.2.9".
  EXPECT_GT(parse_ver("1.2.10"), parse_ver("1.2.9"));
}

// An empty port after the colon counts as the default, and user information is left out of the
// comparison. The same host on http and https differs because the defaults are 80 and 443. Port
// 99999 is above 65535, so that address is not a usable URL and does not even match itself; the
// same goes for ftp and for an address without a scheme.
TEST(UpdaterLocation, HostAndPortWithDefaultPortsWrittenOut) {
  const struct {
    std::string_view a, b;
    bool same;
  } cases[] = {
      {"http://example.org/a", "http://EXAMPLE.org:80/b", true},
      {"https://example.org/", "https://example.org:443/x.exe", true},
      {"http://example.org:/", "http://example.org/", true},
      {"http://user@example.org/", "http://example.org/", true},
      {"http://[::1]:8080/", "http://[::1]:8080/dl/a.exe", true},
      {"HTTP://example.org/", "http://example.org/", true},
      {"http://example.org/", "https://example.org/", false},
      {"http://example.org:8080/", "http://example.org:8081/", false},
      {"http://example.org/", "http://example.org.evil/", false},
      {"http://example.org/", "http://www.example.org/", false},
      {"http://example.org:99999/", "http://example.org:99999/", false},
      {"ftp://example.org/", "ftp://example.org/", false},
      {"//example.org/", "//example.org/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_same_network_location(c.a, c.b), c.same) << c.a << " " << c.b;
  }
}

TEST(UpdaterState, CopiesOutAndMerges) {
  Json copy = state();
  EXPECT_EQ(copy["current"], "1.2.3");
  // Changing the returned object must not reach the shared state, which the next line reads
  // afresh.
  copy["current"] = "9.9.9";
  EXPECT_EQ(state()["current"], "1.2.3");
  // Only the named members change; the check on "current" below shows that a merge does not
  // replace the whole object.
  _set({{"notes", "a"}, {"error", "b"}});
  EXPECT_EQ(state()["notes"], "a");
  EXPECT_EQ(state()["error"], "b");
  EXPECT_EQ(state()["current"], "1.2.3");
}

TEST_F(UpdaterTest, DigestStreamsAndMatchesTheWholeFileDigest) {
  // The sizes sit at the edges of the reading loop: no piece at all, exactly one full piece with
  // nothing after it, and two full pieces followed by 7 bytes.
  for (const std::size_t size : {std::size_t{0}, PIECE_BYTES, 2 * PIECE_BYTES + 7}) {
    const std::string bytes = installer_bytes(size, 'x');
    write_file(home_ / "f.bin", bytes);
    EXPECT_EQ(_sha256(home_ / "f.bin"), base::sha256_hex(bytes)) << size;
  }
  try {
    _sha256(home_ / "missing.bin");
    FAIL() << "no error for a missing file";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "OSError");
  }
}

TEST_F(UpdaterTest, ManifestIsReadWithTheApplicationsHeaders) {
  // The body starts with a UTF-8 byte order mark, which must be skipped before parsing. It has no
  // notes, which read as empty, and its capital digest must come back as written, since lower case
  // is only used from the download on.
  serve_manifest_text("\xEF\xBB\xBF" + base::dumps(Json{
                                           {"version", "1.2.4"},
                                           {"url", service_.base_url() + "/dl/a.exe"},
                                           {"sha256", std::string(64, 'A')},
                                       }));
  const auto manifest = fetch_latest(service_.base_url());
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->version, "1.2.4");
  EXPECT_EQ(manifest->url, service_.base_url() + "/dl/a.exe");
  EXPECT_EQ(manifest->sha256, std::string(64, 'A'));
  EXPECT_EQ(manifest->notes, "");
  const auto sent = service_.requests_to("/dl/latest.json");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].header("User-Agent"), "BrimletDesktop/1.2.3");
  // Asks caches on the way for a fresh copy, so that a newly published manifest is seen at the
  // next check.
  EXPECT_EQ(sent[0].header("Cache-Control"), "no-cache");
}

TEST_F(UpdaterTest, ManifestsThatNameNoUsableUpdate) {
  const std::string here = service_.base_url();
  const std::string port = std::to_string(service_.port());
  const std::string digest(64, 'a');
  const Json good = {{"version", "1.2.4"}, {"url", here + "/dl/a.exe"}, {"sha256", digest}};
  // Both helpers change one member of a copy of a usable manifest, so a refusal can only come from
  // that member.
  auto with = [&](const char* key, Json value) {
    Json manifest = good;
    manifest[key] = std::move(value);
    return manifest;
  };
  auto without = [&](const char* key) {
    Json manifest = good;
    manifest.erase(key);
    return manifest;
  };
  // The version becomes part of the installer's file name, which is why separators, colons, quotes
  // and control characters rule it out. The service listens on a port of its own, so an address
  // without a port means port 80 and is another location. Notes of the wrong type cost only the
  // notes, not the update.
  const struct {
    const char* what;
    Json manifest;
    bool usable;
  } cases[] = {
      {"as published", good, true},
      {"host in capitals", with("url", "HTTP://127.0.0.1:" + port + "/dl/a.exe"), true},
      {"notes of another type", with("notes", Json{{"a", 1}}), true},
      {"another host", with("url", "http://localhost:" + port + "/dl/a.exe"), false},
      {"another port",
       with("url", "http://127.0.0.1:" + std::to_string(testkit::unused_port()) + "/dl/a.exe"),
       false},
      {"the default port", with("url", "http://127.0.0.1/dl/a.exe"), false},
      {"another protocol", with("url", "ftp://127.0.0.1:" + port + "/a.exe"), false},
      {"a relative address", with("url", "/dl/a.exe"), false},
      {"a path in the version", with("version", "../x"), false},
      {"a colon in the version", with("version", "a:b"), false},
      {"a quote in the version", with("version", "1.2.4\""), false},
      {"a line break in the version", with("version", "1.2.4\n"), false},
      {"a C1 control in the version", with("version", "1.2.4\u0085"), false},
      {"a version of another type", with("version", 124), false},
      {"an empty version", with("version", ""), false},
      {"no version", without("version"), false},
      {"no url", without("url"), false},
      {"no sha256", without("sha256"), false},
      // Read as published; the download fails on it.
      {"a digest too short", with("sha256", "abc"), true},
      {"a digest with a non-hex letter", with("sha256", std::string(63, 'a') + "g"), true},
      {"a list", Json::array({good}), false},
  };
  for (const auto& c : cases) {
    serve_manifest(c.manifest);
    // An unusable manifest gives nullopt. Were it to throw instead, the exception would leave the
    // loop and fail the test, so this also keeps "nothing to install" apart from "could not read".
    EXPECT_EQ(fetch_latest(here).has_value(), c.usable) << c.what;
  }
}

TEST_F(UpdaterTest, HostsCompareWithoutLetterCase) {
  const std::string port = std::to_string(service_.port());
  serve_manifest(Json{{"version", "1.2.4"},
                      {"url", "http://localhost:" + port + "/dl/a.exe"},
                      {"sha256", std::string(64, 'a')}});
  // The base URL and the manifest differ only in the letter case of the host. The base also ends
  // in a slash, and the manifest must still be found under it.
  EXPECT_TRUE(fetch_latest("http://LocalHost:" + port + "/"));
}

TEST_F(UpdaterTest, UnreadableManifestsAreErrorsNotUpdates) {
  const struct {
    const char* what;
    std::string body;
    const char* kind;
  } cases[] = {
      {"not JSON", "<html>", "ValueError"},
      {"not UTF-8", "{\"version\": \"1.2.\xFF\"}", "ValueError"},
  };
  for (const auto& c : cases) {
    serve_manifest_text(c.body);
    // check_once turns the exception into the state: it returns false, and the state's error holds
    // the exception's kind, not its message.
    EXPECT_FALSE(check_once(service_.base_url())) << c.what;
    EXPECT_EQ(state()["status"], "error") << c.what;
    EXPECT_EQ(state()["error"], c.kind) << c.what;
  }
  // Holds for one request only; the manifest served before stays in place behind it.
  service_.answer_once("/dl/latest.json", 404, "gone");
  EXPECT_FALSE(check_once(service_.base_url()));
  EXPECT_EQ(state()["error"], "HTTPError");
}

TEST_F(UpdaterTest, ManifestSizeIsBounded) {
  // Valid JSON of 65549 bytes, 13 more than the limit of 65536. Since it would parse, a
  // ConnectionError can only come from the size limit; a parsing failure would show as ValueError.
  serve_manifest_text("{\"notes\": \"" + std::string(MAX_MANIFEST_BYTES, 'n') + "\"}");
  EXPECT_FALSE(check_once(service_.base_url()));
  EXPECT_EQ(state()["error"], "ConnectionError");
}

// Redirects of a service on http: the manifest may move within the service; the
// installer's download is not redirected off https.
TEST_F(UpdaterTest, RedirectsStayWithTheService) {
  testkit::FixtureServer service;
  testkit::FixtureServer elsewhere;
  const std::string bytes = installer_bytes(1000, 'r');
  const auto serve = [](std::string body) {
    return [body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/octet-stream");
    };
  };
  // Takes a function instead of an address because the servers have no port until they are
  // started, after these routes are set up.
  const auto moved = [](std::function<std::string()> to) {
    return [to](const httplib::Request&, httplib::Response& res) { res.set_redirect(to(), 302); };
  };
  // Written when asked for, once the service knows its port.
  const auto manifest = [&](std::string path) {
    // The path is copied because it is a parameter that is gone by the time a request arrives; the
    // servers and the bytes are locals that live until the end of the test and are held by
    // reference.
    return [&, path](const httplib::Request&, httplib::Response& res) {
      res.set_content(base::dumps(Json{{"version", "1.2.4"},
                                       {"url", service.url(path)},
                                       {"sha256", base::sha256_hex(bytes)}}),
                      "application/json");
    };
  };
  service.get("/dl/latest.json", moved([&] { return service.url("/dl/moved.json"); }));
  service.get("/away/dl/latest.json", moved([&] { return elsewhere.url("/dl/latest.json"); }));
  service.get("/dl/moved.json", manifest("/dl/a.exe"));
  service.get("/dl/a.exe", serve(bytes));
  service.get("/hop/dl/latest.json", manifest("/dl/b.exe"));
  service.get("/dl/b.exe", moved([&] { return service.url("/dl/a.exe"); }));
  service.get("/far/dl/latest.json", manifest("/dl/c.exe"));
  // The other server would hand out the right bytes with the right digest, so the "/far" case can
  // only fail because the redirect was refused, not because of what lay behind it.
  service.get("/dl/c.exe", moved([&] { return elsewhere.url("/dl/a.exe"); }));
  elsewhere.get("/dl/latest.json", manifest("/dl/a.exe"));
  elsewhere.get("/dl/a.exe", serve(bytes));
  service.start();
  elsewhere.start();

  EXPECT_TRUE(check_once(service.url("/")))  // the manifest moved within the service
      << state().dump();
  const struct {
    const char* what;
    const char* base;
  } refused[] = {
      {"manifest moved to another port", "/away"},
      {"installer moved within the service", "/hop"},
      {"installer moved to another port", "/far"},
  };
  for (const auto& c : refused) {
    // The check above left a verified 1.2.4 in the folder. Without clearing it, the next check
    // would find a file with the right digest, skip the download and succeed without meeting the
    // redirect.
    for (const auto& name : update_files())
      fs::remove(dl_dir() / name);
    EXPECT_FALSE(check_once(service.url(c.base))) << c.what;
    EXPECT_EQ(state()["status"], "error") << c.what;
    EXPECT_EQ(state()["error"], "ConnectionError") << c.what;
    EXPECT_EQ(update_files(), std::vector<std::string>{}) << c.what;
  }
  // A refused redirect must be stopped before a connection is made; an error after asking the
  // other server would not be enough.
  EXPECT_TRUE(elsewhere.requests().empty());
}

// Services hand downloads to a storage host: https hops are followed, up to five, to
// any public host; the digest makes the file trustworthy. The way never turns to http nor
// to an internal address. In a network namespace of its own: a broken refusal reaches
// nothing.
TEST_F(UpdaterTest, InstallerRedirectsFollowHttpsToPublicHostsWithinALimit) {
  if (!testkit::in_private_resolver({{"127.0.0.1", "storage.test"}, {"10.0.0.1", "inside.test"}}))
    return;
  testkit::TestCertificate certificate(root_, {"storage.test"});
  // Both overrides hold for the whole process, so the values returned here are handed back at the
  // end of the test. Between the two points only EXPECT checks are used, as a failing ASSERT would
  // return before the restore.
  const auto trusted = base::http::_override_ca_file(certificate.certificate.string());
  // The storage host is this machine's loopback, which the URL gate lets through only so.
  const auto loopback = core::urlsafe::_override_dev_allow_loopback(true);
  testkit::TlsServer service(certificate);
  testkit::TlsServer storage(certificate);
  testkit::FixtureServer plain;
  const std::string bytes = installer_bytes(PIECE_BYTES + 77, 's');

  // Path → where it is redirected to (with a body of its own), or the bytes it serves.
  std::mutex mutex;
  std::map<std::string, std::pair<std::string, std::string>> routes;  // guarded by mutex
  // All three servers share this handler and table, so a path alone decides the answer.
  // /blob/a.exe therefore gives the right bytes from the plain http server too, and the case that
  // steps down to http can only fail on the scheme. The lock is needed because servers answer on
  // threads of their own while the test changes the routes.
  const auto answer = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    const auto it = routes.find(req.path);
    if (it == routes.end()) {
      res.status = 404;
    } else if (!it->second.first.empty()) {
      res.set_redirect(it->second.first, 302);
      res.set_content("moved: not the installer", "text/plain");
    } else {
      res.set_content(it->second.second, "application/octet-stream");
    }
  };
  service.server().Get(".*", answer);
  storage.server().Get(".*", answer);
  plain.get(".*", answer);
  service.start();
  storage.start();
  plain.start();
  const auto redirect = [&](const std::string& from, const std::string& to) {
    std::lock_guard lock(mutex);
    routes[from] = {to, ""};
  };
  const auto serve = [&](const std::string& path, const std::string& body) {
    std::lock_guard lock(mutex);
    routes[path] = {"", body};
  };
  serve("/blob/a.exe", bytes);
  // As long as the real installer but made from another seed, so only the digest can tell them
  // apart.
  serve("/blob/other.exe", installer_bytes(PIECE_BYTES + 77, 'o'));
  // A chain of `hops` redirects within the service, then one to `last`.
  const auto chain = [&](const std::string& name, int hops, const std::string& last) {
    // `hops` counts every redirect, the one to `last` included. For ("b", 5, last) the loop adds
    // b1 to b2, b2 to b3, b3 to b4 and b4 to b5, and the line after it adds b5 to last: five in
    // all, starting at /dl/b1. With one hop the loop does not run.
    for (int i = 1; i < hops; ++i)
      redirect("/dl/" + name + std::to_string(i),
               service.url("/dl/" + name + std::to_string(i + 1)));
    redirect("/dl/" + name + std::to_string(hops), last);
    return "/dl/" + name + "1";
  };

  // Building this table also registers the routes, since each chain call writes its redirects;
  // each case has its own letter so that they do not overwrite one another. Five and six hops lie
  // on either side of MAX_INSTALLER_REDIRECTS. A hop to http or one too many ends as
  // ConnectionError, while an https hop to a private or link-local address is turned down by the
  // URL gate as UnsafeUrlError.
  const struct {
    const char* what;
    std::string first;  // the path the manifest names on the service
    const char* kind;   // empty: the update is ready
  } cases[] = {
      {"through the service to the storage host",
       chain("a", 2, storage.url_on("storage.test", "/blob/a.exe")), ""},
      {"five hops", chain("b", 5, storage.url_on("storage.test", "/blob/a.exe")), ""},
      {"six hops", chain("c", 6, storage.url_on("storage.test", "/blob/a.exe")), "ConnectionError"},
      {"down to http", chain("d", 1, plain.url_on("storage.test", "/blob/a.exe")),
       "ConnectionError"},
      {"to an internal host", chain("e", 1, "https://inside.test/blob/a.exe"), "UnsafeUrlError"},
      {"to the metadata address", chain("f", 2, "https://169.254.169.254/latest/a.exe"),
       "UnsafeUrlError"},
      {"to other bytes", chain("g", 1, storage.url_on("storage.test", "/blob/other.exe")),
       "ValueError"},
  };
  for (const auto& c : cases) {
    // All cases name the same version and digest, so an installer left by an earlier success would
    // be reused and the redirects not followed.
    for (const auto& name : update_files())
      fs::remove(dl_dir() / name);
    serve("/dl/latest.json", base::dumps(Json{{"version", "1.2.4"},
                                              {"url", service.url(c.first)},
                                              {"sha256", base::sha256_hex(bytes)}}));
    const bool ready = check_once(service.url("/"));
    const Json now = state();
    if (std::string_view(c.kind).empty()) {
      EXPECT_TRUE(ready) << c.what << ": " << now.dump();
      EXPECT_EQ(now["status"], "ready") << c.what;
      // Compared by digest: the redirect responses' own bodies must not be in the file.
      EXPECT_EQ(base::sha256_hex(read_file(dl_dir() / "Brimlet-Setup-1.2.4.exe")),
                base::sha256_hex(bytes))
          << c.what;
    } else {
      EXPECT_FALSE(ready) << c.what;
      EXPECT_EQ(now["status"], "error") << c.what;
      EXPECT_EQ(now["error"], c.kind) << c.what;
      EXPECT_EQ(update_files(), std::vector<std::string>{}) << c.what;
    }
  }
  EXPECT_TRUE(plain.requests().empty());
  const auto fetched = storage.paths();
  // One fetch for each of the two cases that succeed. The chain of six has the same target and
  // must be given up before it gets there, which a third request would disprove.
  EXPECT_EQ(std::count(fetched.begin(), fetched.end(), "/blob/a.exe"), 2);
  base::http::_override_ca_file(trusted);
  core::urlsafe::_override_dev_allow_loopback(loopback);
}

TEST_F(UpdaterTest, SameVersionIsUpToDate) {
  publish("1.2.3");
  // A leftover from an earlier check: finding nothing new must reset the version to null, not
  // leave the old one standing.
  _set({{"version", "x"}});
  EXPECT_FALSE(check_once(service_.base_url()));
  const Json now = state();
  EXPECT_EQ(now["status"], "uptodate");
  EXPECT_EQ(now["version"], nullptr);
  EXPECT_EQ(now["error"], "");
  // The version is compared before anything is downloaded, so an installer for the running version
  // is not even asked for.
  EXPECT_EQ(installer_fetches("1.2.3"), 0u);
  EXPECT_FALSE(fs::exists(dl_dir() / "Brimlet-Setup-1.2.3.exe"));
}

TEST_F(UpdaterTest, NewerVersionIsDownloadedVerifiedAndRecorded) {
  const std::string bytes = publish("1.2.4");
  ASSERT_TRUE(check_once(service_.base_url()));

  const fs::path installer = dl_dir() / "Brimlet-Setup-1.2.4.exe";
  const Json now = state();
  EXPECT_EQ(now["status"], "ready");
  EXPECT_EQ(now["version"], "1.2.4");
  EXPECT_EQ(now["notes"], "빠른 수집");
  EXPECT_EQ(now["error"], "");
  EXPECT_EQ(now["path"], installer.string());
  EXPECT_EQ(read_file(installer), bytes);
  EXPECT_EQ(service_.requests_to("/dl/Brimlet-Setup-1.2.4.exe")[0].header("User-Agent"),
            "BrimletDesktop/1.2.3");

  // One line, non-ASCII escaped (the home folder's name is Korean), digest in lower case.
  const std::string escaped_home = base::dumps(Json(installer.string()), {.ascii = true});
  // Compares the whole file, so the order of the members, the spacing and the final line break are
  // fixed as well as the values. The digest was published in capitals and is recorded in lower
  // case.
  EXPECT_EQ(read_file(meta_path()), "{\"version\": \"1.2.4\", \"path\": " + escaped_home +
                                        ", \"sha256\": \"" + base::sha256_hex(bytes) + "\"}\n");
  EXPECT_THAT(escaped_home, ::testing::HasSubstr("\\uc0ac\\uc6a9\\uc790"));
  EXPECT_EQ(update_files(), (std::vector<std::string>{"Brimlet-Setup-1.2.4.exe", "pending.json"}));
}

TEST_F(UpdaterTest, VerifiedInstallerIsReusedWithoutADownload) {
  publish("1.2.4");
  ASSERT_TRUE(check_once(service_.base_url()));
  // Taking the record away shows what the second check relies on: it knows the installer by its
  // name and digest in the folder, not by pending.json.
  fs::remove(meta_path());
  ASSERT_TRUE(check_once(service_.base_url()));
  EXPECT_EQ(installer_fetches("1.2.4"), 1u);
  EXPECT_EQ(state()["status"], "ready");
  EXPECT_FALSE(fs::exists(meta_path()));  // not written again
}

TEST_F(UpdaterTest, OlderInstallersAndPartsAreClearedBeforeADownload) {
  write_file(dl_dir() / "Brimlet-Setup-1.2.2.exe", "old");
  // Has the very name the download will use but the wrong digest, so it can be neither reused nor
  // left in the way.
  write_file(dl_dir() / "Brimlet-Setup-1.2.4.exe", "damaged");
  write_file(dl_dir() / "Brimlet-Setup-1.2.5.exe.part", "partial");
  // Matches neither an installer's name nor a partial download's, so the clearing must pass it by.
  write_file(dl_dir() / "notes.txt", "kept");
  const std::string bytes = publish("1.2.4");
  ASSERT_TRUE(check_once(service_.base_url()));
  EXPECT_EQ(read_file(dl_dir() / "Brimlet-Setup-1.2.4.exe"), bytes);
  EXPECT_EQ(update_files(),
            (std::vector<std::string>{"Brimlet-Setup-1.2.4.exe", "notes.txt", "pending.json"}));
}

TEST_F(UpdaterTest, FailedDownloadsLeaveNoFileBehind) {
  // Each case spoils only the installer and leaves the manifest readable. The cut at one piece and
  // 10 bytes of a body of two pieces and 123 comes after enough data to fill a whole piece, so a
  // partly written file has to be cleaned up.
  const struct {
    const char* what;
    std::function<void()> spoil;
    const char* kind;
  } cases[] = {
      {"digest mismatch",
       [&] { service_.serve("/dl/Brimlet-Setup-1.2.4.exe", installer_bytes(3000, 'z')); },
       "ValueError"},
      {"cut short", [&] { service_.cut_short("/dl/Brimlet-Setup-1.2.4.exe", PIECE_BYTES + 10); },
       "ConnectionError"},
      {"gone", [&] { service_.answer_once("/dl/Brimlet-Setup-1.2.4.exe", 404, "no"); },
       "HTTPError"},
      {"moved", [&] { service_.answer_once("/dl/Brimlet-Setup-1.2.4.exe", 302, ""); },
       "ConnectionError"},
  };
  for (const auto& c : cases) {
    // Publishing again undoes what the previous case did to the installer's route.
    publish("1.2.4");
    c.spoil();
    EXPECT_FALSE(check_once(service_.base_url())) << c.what;
    const Json now = state();
    EXPECT_EQ(now["status"], "error") << c.what;
    EXPECT_EQ(now["error"], c.kind) << c.what;
    // The manifest was read before the download failed, so the state keeps the version and notes
    // it offered along with the error.
    EXPECT_EQ(now["version"], "1.2.4") << c.what;
    EXPECT_EQ(now["notes"], "빠른 수집") << c.what;
    EXPECT_EQ(update_files(), std::vector<std::string>{}) << c.what;
  }
  // The next check downloads again.
  publish("1.2.4");
  EXPECT_TRUE(check_once(service_.base_url()));
}

TEST_F(UpdaterTest, DigestMismatchIsTheNamedValueError) {
  publish("1.2.4");
  service_.serve("/dl/Brimlet-Setup-1.2.4.exe", "other bytes");
  const auto manifest = fetch_latest(service_.base_url());
  ASSERT_TRUE(manifest);
  // Calls download directly because the state only holds the error's kind; the message can only be
  // seen on the exception itself. Any other type of exception passes this handler and fails the
  // test.
  try {
    download(*manifest);
    FAIL() << "no error for a wrong digest";
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "sha256 mismatch");
  }
}

TEST_F(UpdaterTest, PendingDescribesOnlyAVerifiedNewerInstallerInTheFolder) {
  const std::string bytes = publish("1.2.4");
  ASSERT_TRUE(check_once(service_.base_url()));
  const fs::path installer = dl_dir() / "Brimlet-Setup-1.2.4.exe";
  const std::string recorded = read_file(meta_path());
  const std::string digest = base::sha256_hex(bytes);

  const auto found = pending();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->version, "1.2.4");
  EXPECT_EQ(found->path, installer);
  EXPECT_EQ(found->sha256, digest);

  // The digest is the right one in every record made here, so a refusal has to come from the
  // version or the path.
  auto entry = [&](std::string version, const fs::path& path) {
    return base::dumps(Json{{"version", version}, {"path", path.string()}, {"sha256", digest}});
  };
  // Carries the right name and bytes one level above the updates folder, leaving its place as the
  // only thing wrong with it.
  const fs::path outside = dl_dir().parent_path() / "Brimlet-Setup-1.2.4.exe";
  const fs::path link = dl_dir() / "Brimlet-Setup-1.2.5.exe";
  const struct {
    const char* what;
    std::function<void()> spoil;
  } cases[] = {
      {"the running version",
       [&] {
         // Copied under the name that belongs to the recorded version, so that only the version,
         // not newer than the running one, can rule it out. The older version below is set up the
         // same way.
         fs::copy_file(installer, dl_dir() / "Brimlet-Setup-1.2.3.exe");
         write_file(meta_path(), entry("1.2.3", dl_dir() / "Brimlet-Setup-1.2.3.exe"));
       }},
      {"an older version",
       [&] {
         fs::copy_file(installer, dl_dir() / "Brimlet-Setup-1.2.2.exe");
         write_file(meta_path(), entry("1.2.2", dl_dir() / "Brimlet-Setup-1.2.2.exe"));
       }},
      {"a missing file", [&] { fs::remove(installer); }},
      {"a changed file", [&] { write_file(installer, bytes + "!"); }},
      {"a file outside the folder",
       [&] {
         fs::copy_file(installer, outside);
         write_file(meta_path(), entry("1.2.4", outside));
       }},
      {"a path that climbs out",
       [&] {
         fs::copy_file(installer, outside);
         // Begins with the updates folder when read as text; only once the ".." is resolved does
         // it turn out to lie outside.
         write_file(meta_path(), entry("1.2.4", dl_dir() / ".." / "Brimlet-Setup-1.2.4.exe"));
       }},
      {"a link in the folder to a file outside",
       [&] {
         fs::copy_file(installer, outside);
         // The link has the proper name for 1.2.5, lies in the folder and leads to bytes with the
         // right digest. Only following it to its target shows that the file is elsewhere.
         fs::create_symlink(outside, link);
         write_file(meta_path(), entry("1.2.5", link));
       }},
      {"a relative path",
       [&] { write_file(meta_path(), entry("1.2.4", "Brimlet-Setup-1.2.4.exe")); }},
      {"another name in the folder",
       [&] {
         // Newer, in the folder and with the right digest, but the name must be the one made from
         // the version.
         fs::copy_file(installer, dl_dir() / "setup.exe");
         write_file(meta_path(), entry("1.2.4", dl_dir() / "setup.exe"));
       }},
      {"a digest in another form",
       [&] {
         write_file(meta_path(), base::dumps(Json{{"version", "1.2.4"},
                                                  {"path", installer.string()},
                                                  {"sha256", digest.substr(1)}}));
       }},
      {"not JSON", [&] { write_file(meta_path(), "{"); }},
      {"no file", [&] { fs::remove(meta_path()); }},
  };
  for (const auto& c : cases) {
    c.spoil();
    EXPECT_FALSE(pending()) << c.what;
    // Back to the verified state for the next case.
    for (const auto& name : update_files())
      fs::remove(dl_dir() / name);
    // Not in the updates folder, so the loop above does not reach it. Removing a file that is not
    // there is no error, and removing a link takes the link and not its target.
    for (const fs::path& extra : {outside})
      fs::remove(extra);
    write_file(installer, bytes);
    write_file(meta_path(), recorded);
    // Shows that the restored state is accepted, so that the next case's refusal is due to its own
    // change. Fatal, since the cases after it would prove nothing otherwise.
    ASSERT_TRUE(pending()) << c.what;
  }
}

// An "installer" that writes down its arguments, its session and process group and where
// its standard streams go, then marks that it is done.
constexpr char RECORDING_INSTALLER[] = R"sh(#!/bin/sh
out="$(dirname "$0")/record"
streams="$(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2)"
{
  for a in "$@"; do echo "arg:$a"; done
  echo "streams:$streams"
  echo "ids:$(cut -d' ' -f5,6 /proc/$$/stat)"
} > "$out.tmp"
mv "$out.tmp" "$out"
)sh";

TEST_F(UpdaterTest, ApplyStartsTheInstallerSilentlyOnItsOwnAndForgetsPending) {
  const fs::path installer = dl_dir() / "Brimlet-Setup-1.2.4.exe";
  write_file(installer, RECORDING_INSTALLER);
  // The file is started as a program and so needs the execute permission, which a newly written
  // file lacks.
  fs::permissions(installer, fs::perms::owner_all);
  write_file(meta_path(), "{}");

  apply({"1.2.4", installer, base::sha256_hex(RECORDING_INSTALLER)});
  // Checked right after apply returns, without waiting: the record is dropped by apply itself and
  // not by the installer.
  EXPECT_FALSE(fs::exists(meta_path()));
  const fs::path record = dl_dir() / "record";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // apply does not wait for the installer, so the test polls for at most 20 seconds. The script
  // writes to another name and renames it at the end, so once the record exists it is complete.
  while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::istringstream lines(read_file(record));
  std::vector<std::string> args;
  std::string line;
  std::string streams;
  long group = 0;
  long session = 0;
  while (std::getline(lines, line)) {
    if (line.starts_with("arg:")) args.push_back(line.substr(4));
    if (line.starts_with("streams:")) streams = line.substr(8);
    // Fields 5 and 6 of /proc/<pid>/stat are the process group and the session, in that order.
    if (line.starts_with("ids:")) std::istringstream(line.substr(4)) >> group >> session;
  }
  EXPECT_EQ(args, (std::vector<std::string>{"/SILENT", "/CLOSEAPPLICATIONS", "/NORESTART",
                                            "/RELAUNCH=1"}));
  EXPECT_EQ(streams, "/dev/null /dev/null /dev/null");
  // Without this, a record lacking the ids line would leave 0, which also differs from the test's
  // own session, and the next check would pass for nothing.
  EXPECT_GT(session, 0);
  // A session and group of its own keep the installer from being ended along with the application
  // that started it, for example by a signal sent to the whole group.
  EXPECT_NE(session, ::getsid(0));
  EXPECT_NE(group, ::getpgrp());
}

TEST_F(UpdaterTest, ApplyThatCannotStartChangesNothing) {
  const fs::path installer = dl_dir() / "Brimlet-Setup-1.2.4.exe";
  // The name, folder and digest are all in order, so the checks before the start pass and the
  // failure comes from starting a file that cannot be executed. The record must survive, so that
  // the update can be tried again.
  write_file(installer, "not a program");
  write_file(meta_path(), "{}");
  EXPECT_THROW(apply({"1.2.4", installer, base::sha256_hex("not a program")}), Error);
  EXPECT_TRUE(fs::exists(meta_path()));
}

// Between verification and start the file may be swapped, or the record may name another
// file: apply checks again and starts none of them.
TEST_F(UpdaterTest, ApplyStartsOnlyTheInstallerItVerified) {
  const std::string script(RECORDING_INSTALLER);
  const std::string digest = base::sha256_hex(script);
  const fs::path installer = dl_dir() / "Brimlet-Setup-1.2.4.exe";
  const fs::path outside = dl_dir().parent_path() / "Brimlet-Setup-1.2.4.exe";
  const fs::path link = dl_dir() / "Brimlet-Setup-1.2.5.exe";
  // Every file here would run and leave its record, were it started.
  auto place = [](const fs::path& file, const std::string& bytes) {
    write_file(file, bytes);
    fs::permissions(file, fs::perms::owner_all);
  };
  const struct {
    const char* what;
    std::function<Pending()> prepare;
  } cases[] = {
      {"replaced after verification",
       [&] {
         // Still a working script that would leave its record, but the added line changes its
         // digest.
         place(installer, script + "# another program\n");
         return Pending{"1.2.4", installer, digest};
       }},
      {"outside the updates folder",
       [&] {
         place(outside, script);
         return Pending{"1.2.4", outside, digest};
       }},
      {"a link in the folder to a file outside",
       [&] {
         place(outside, script);
         fs::create_symlink(outside, link);
         return Pending{"1.2.5", link, digest};
       }},
      {"another version's name",
       [&] {
         place(installer, script);
         // The file is the genuine 1.2.4 with a matching digest; only the version it is passed off
         // as differs from its name.
         return Pending{"1.2.5", installer, digest};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Pending update = c.prepare();
    // Written anew for each case so that its presence after the refusal means that apply left it
    // alone.
    write_file(meta_path(), "{}");
    ::testing::internal::CaptureStderr();
    // ValueError and not just any Error: it marks a refusal by the checks, as opposed to a start
    // that was tried and failed.
    EXPECT_THROW(apply(update), ValueError);
    const std::string warned = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(warned, ::testing::StartsWith("[updater] " + update.path.string() + " "));
    EXPECT_THAT(warned, ::testing::EndsWith(": not started\n"));
    EXPECT_TRUE(fs::exists(meta_path()));
    // A script that had been started would need a moment to write its record, so looking at once
    // could miss it.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(fs::exists(dl_dir() / "record"));
    // The script writes next to the path it was started by: the link would leave a record in the
    // updates folder, the outside file one beside itself. Hence both places are looked at.
    EXPECT_FALSE(fs::exists(outside.parent_path() / "record"));
    for (const fs::path& file : {installer, outside, link})
      fs::remove(file);
  }

  // The one it verified still starts.
  place(installer, script);
  // The counterpart to the cases above: the same script in the right place does run and leave its
  // record, so its absence there means it was not started.
  apply({"1.2.4", installer, digest});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(dl_dir() / "record") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fs::exists(dl_dir() / "record"));
}

// A waiting update recorded with a path outside the updates folder is no update, and the
// log says why.
TEST_F(UpdaterTest, PendingNamingAFileOutsideTheFolderIsRefusedInTheLog) {
  const std::string bytes = publish("1.2.4");
  ASSERT_TRUE(check_once(service_.base_url()));
  const fs::path outside = root_ / "elsewhere" / "Brimlet-Setup-1.2.4.exe";
  // The name, version and digest are all right, so the place is the only ground for refusing it.
  write_file(outside, bytes);
  write_file(meta_path(), base::dumps(Json{{"version", "1.2.4"},
                                           {"path", outside.string()},
                                           {"sha256", base::sha256_hex(bytes)}}));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(pending());
  // Compares everything written to standard error, so the refusal must give exactly this one line
  // and nothing beside it.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[updater] pending.json names " + outside.string() +
                ", which is not in this user's updates folder " + dl_dir().string() +
                ": not started\n");
}

TEST_F(UpdaterTest, ThreadAnnouncesEachReadyVersionOnce) {
  publish("1.2.4");
  std::mutex mutex;
  std::vector<std::string> announced;
  {
    const auto thread = start_in_thread(
        service_.base_url(),
        [&](const std::string& version) {
          const std::lock_guard lock(mutex);
          announced.push_back(version);
          // An exception from the callback must neither end the thread nor cause the same version
          // to be announced again; 1.2.5 still has to arrive after 1.2.4 has thrown.
          throw std::runtime_error("a toast that failed");
        },
        Timing{std::chrono::milliseconds(0), std::chrono::milliseconds(20)});
    // Checks run one after another on a single thread, so a third manifest request means that the
    // first two checks, with the download and the announcement of 1.2.4, are over.
    ASSERT_TRUE(service_.wait_for("/dl/latest.json", 3));
    publish("1.2.5");
    // Counted after the new version is published, so the next request already reads 1.2.5. Two
    // further requests make sure that the check it belongs to has finished.
    const auto seen = service_.requests_to("/dl/latest.json").size();
    ASSERT_TRUE(service_.wait_for("/dl/latest.json", seen + 3));
  }
  const std::lock_guard lock(mutex);
  EXPECT_EQ(announced, (std::vector<std::string>{"1.2.4", "1.2.5"}));
  // The version was checked several times but fetched once, since later checks reuse the verified
  // file.
  EXPECT_EQ(installer_fetches("1.2.4"), 1u);
}

TEST_F(UpdaterTest, ThreadIsNamedWaitsItsFirstDelayAndStopsAtOnce) {
  auto thread_names = [] {
    std::vector<std::string> names;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      // Each thread's comm file holds its name and a line break. Linux keeps 15 characters of a
      // name, which "brimlet-updater" fills exactly; a longer one would be cut or refused. A
      // thread that ends between the listing and the read gives an empty name, hence the check
      // before back().
      std::string name = read_file(task.path() / "comm");
      if (!name.empty() && name.back() == '\n') name.pop_back();
      names.push_back(name);
    }
    return names;
  };
  publish("1.2.4");
  const auto started = std::chrono::steady_clock::now();
  {
    const auto thread = start_in_thread(service_.base_url(), nullptr,
                                        Timing{std::chrono::hours(1), std::chrono::hours(1)});
    const auto deadline = started + std::chrono::seconds(10);
    // Polls because the thread may not have taken its name yet when start_in_thread returns.
    while (!::testing::Matches(::testing::Contains("brimlet-updater"))(thread_names()) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_THAT(thread_names(), ::testing::Contains("brimlet-updater"));
  }
  // The thread was in the middle of an hour's wait, so ending within seconds means that destroying
  // the object interrupts the wait instead of sitting it out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  // Stopping during the first delay must not set off a check either.
  EXPECT_TRUE(service_.requests_to("/dl/latest.json").empty());
  EXPECT_THAT(thread_names(), ::testing::Not(::testing::Contains("brimlet-updater")));
}

}  // namespace
}  // namespace brimlet::desktop::engine::updater
