#pragma once
// Runs code against the system resolver with a hosts file of the test's own and no
// reachable name server, in a child process with a private mount namespace. Names then
// resolve only from that file, and nothing asks a name server beyond loopback.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brimlet::testkit {

struct HostEntry {
  std::string address;
  std::string name;
};

// Runs `body` in the child and returns the text it produced, or nullopt with `why_not`
// set when this machine cannot make the namespace (no privilege for it).
std::optional<std::string> with_private_resolver(const std::vector<HostEntry>& hosts,
                                                 const std::function<std::string()>& body,
                                                 std::string* why_not = nullptr);

}  // namespace brimlet::testkit
