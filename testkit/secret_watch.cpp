/*
 * Searches for secret markers in text, in files under a folder, and in the command lines and
 * environments of running child processes. ChildWatch repeats the last search on its own thread
 * until stop, finding the processes with descendants and searching them with Markers, and keeps
 * its findings behind a mutex that the getters take too. The functions at the end give tests one
 * path that asks for a secret, one that echoes it, and a recipe that sends it.
 */
#include "testkit/secret_watch.hpp"

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>

namespace brimlet::testkit {

namespace fs = std::filesystem;

std::vector<std::string> Markers::in(std::string_view text) const {
  std::vector<std::string> found;
  for (const std::string& marker : markers_) {
    if (text.find(marker) != std::string_view::npos) found.push_back(marker);
  }
  return found;
}

std::vector<std::string> Markers::in_files(const fs::path& root) const {
  std::vector<std::string> leaks;
  std::error_code error;
  for (fs::recursive_directory_iterator
           it(root, fs::directory_options::skip_permission_denied, error),
       end;
       !error && it != end; it.increment(error)) {
    if (!it->is_regular_file(error)) continue;
    for (const auto& marker : in(read_text(it->path())))
      leaks.push_back(it->path().string() + ": " + marker);
  }
  return leaks;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items)
    out += (out.empty() ? "" : ", ") + item;
  return out;
}

// A file that is missing or cannot be opened reads as empty, so callers can ask for /proc entries
// of processes that may have ended.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<pid_t> descendants(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(it->path() / "stat");
    // pid (comm) state ppid ...: the name may hold blanks and parentheses.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // "42 (a) b) S 7" is cut after its last parenthesis, leaving S as the state and 7 as the
    // parent.
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[std::stoi(name)] = ppid;
  }
  std::vector<pid_t> found;
  for (const auto& [pid, ppid] : parent) {
    // Climbs from the parent until it meets root, reaches process 1 or finds no entry. With root
    // 10, where 20 has parent 10 and 30 has parent 20, process 30 climbs to 20, then to 10, and is
    // kept. Root itself is not, as its climb starts above it.
    for (pid_t up = ppid; up > 1; up = parent.count(up) ? parent[up] : 0) {
      if (up == root) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

// run() starts at once, while the constructor is still at work, so the members it uses have to be
// declared before thread_.
ChildWatch::ChildWatch(pid_t root, Markers markers)
    : root_(root), markers_(std::move(markers)), thread_([this] { run(); }) {}

ChildWatch::~ChildWatch() {
  stop();
}

void ChildWatch::stop() {
  stop_ = true;
  // A second call finds nothing to join, so the destructor can follow an earlier stop.
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> ChildWatch::leaks() const {
  std::lock_guard lock(mutex_);
  return {leaks_.begin(), leaks_.end()};
}

std::size_t ChildWatch::processes_seen() const {
  std::lock_guard lock(mutex_);
  return seen_.size();
}

std::size_t ChildWatch::environments_read() const {
  std::lock_guard lock(mutex_);
  return environments_read_.size();
}

void ChildWatch::run() {
  while (!stop_) {
    for (pid_t pid : descendants(root_)) {
      const fs::path proc = fs::path("/proc") / std::to_string(pid);
      // Arguments and variables are separated by NUL bytes; the text keeps them and the search
      // goes by length, so it reaches past the first one.
      const auto in_command = markers_.in(read_text(proc / "cmdline"));
      const std::string environment = read_text(proc / "environ");
      const auto in_environment = markers_.in(environment);
      std::lock_guard lock(mutex_);
      seen_.insert(pid);
      // An environment that could not be read comes back empty and is not counted here, though its
      // process still counts as seen.
      if (!environment.empty()) environments_read_.insert(pid);
      for (const auto& marker : in_command)
        leaks_.insert("command line of " + std::to_string(pid) + ": " + marker);
      for (const auto& marker : in_environment)
        leaks_.insert("environment of " + std::to_string(pid) + ": " + marker);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

void add_secret_apis(FixtureServer& site, std::string secret) {
  site.get("/api/items", [secret](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("X-Api-Key") != secret) {
      res.status = 401;
      return;
    }
    res.set_content(R"({"items": [{"id": 1, "title": "a"}, {"id": 2, "title": "b"}]})",
                    "application/json");
  });
  // Refuses every request and sends its headers back, the key among them, so an error text built
  // from this answer would carry the secret.
  site.get("/api/echo", [](const httplib::Request& req, httplib::Response& res) {
    std::string echo;
    for (const auto& [name, value] : req.headers)
      echo += name + ": " + value + "\n";
    res.status = 401;
    res.set_content("key refused; you sent:\n" + echo + req.target, "text/plain");
  });
}

Json secret_api_recipe(const std::string& url, std::optional<std::string> secret) {
  Json recipe = {
      {"source", "api"},
      {"url", url},
      {"method", "GET"},
      {"list_path", "items"},
      {"fields", {{{"name", "id"}, {"path", "id"}}, {{"name", "title"}, {"path", "title"}}}},
      {"map", {{"title", "title"}}},
      {"key", {{"paths", {"id"}}}},
      {"pagination", {{"page_path", "page"}, {"max_pages", 1}}}};
  // Without a secret the recipe has no headers entry, so a request made from it brings no key to
  // /api/items.
  if (secret) recipe["headers"] = {{"X-Api-Key", *secret}};
  return recipe;
}

}  // namespace brimlet::testkit
