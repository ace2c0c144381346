#pragma once
// Looking for secrets where they must not be: marker texts put in play by a test, searched
// for in output, in every file below a folder, and on the command lines and in the
// environments of the processes a program starts; and the JSON APIs that take a secret.

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "testkit/fixture_server.hpp"

namespace brimlet::testkit {

class Markers {
 public:
  explicit Markers(std::vector<std::string> markers) : markers_(std::move(markers)) {}

  // The markers found in `text`.
  std::vector<std::string> in(std::string_view text) const;
  // "file: marker" for every regular file below `root` that holds one.
  std::vector<std::string> in_files(const std::filesystem::path& root) const;

 private:
  std::vector<std::string> markers_;
};

// "a, b, c"; empty for none, so that a failed expectation lists what leaked.
std::string joined(const std::vector<std::string>& items);

// The whole file; empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);

// Every process below `root` (not itself), by walking the parent links in /proc.
std::vector<pid_t> descendants(pid_t root);

// What the processes below `root` show the rest of the machine, looked at every 200 ms
// until stop(): their command lines and environments.
class ChildWatch {
 public:
  ChildWatch(pid_t root, Markers markers);
  ~ChildWatch();
  ChildWatch(const ChildWatch&) = delete;
  ChildWatch& operator=(const ChildWatch&) = delete;

  void stop();
  std::vector<std::string> leaks() const;
  std::size_t processes_seen() const;
  std::size_t environments_read() const;

 private:
  void run();

  pid_t root_;
  Markers markers_;
  mutable std::mutex mutex_;
  std::set<std::string> leaks_;
  std::set<pid_t> seen_, environments_read_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Adds to `site` (before it starts) a JSON API at /api/items that lists two items only
// for `secret` in the X-Api-Key header, and one at /api/echo that refuses every key with
// everything it was sent, as a careless or hostile site would.
void add_secret_apis(FixtureServer& site, std::string secret);

// A one-page API recipe for those; `secret`, when given, goes in its X-Api-Key header.
Json secret_api_recipe(const std::string& url, std::optional<std::string> secret = {});

}  // namespace brimlet::testkit
