#pragma once
// Runs one test against the system resolver with a hosts file of the test's own and no
// reachable name server: the test program starts again, by exec, inside a private mount
// namespace and a network namespace holding only loopback (made by the
// brimlet_private_resolver helper) and runs just that test there. Names then resolve only
// from that file, and no packet can leave the machine: a test may aim at internal
// addresses (10.0.0.1, 169.254.169.254) that a broken guard must not reach.
// A fresh process rather than a forked copy, because the test program already runs
// threads whose locks a forked child would inherit held.

#include <string>
#include <vector>

namespace brimlet::testkit {

struct HostEntry {
  std::string address;
  std::string name;
};

// The first statement of a test body:
//   if (!testkit::in_private_resolver(hosts)) return;
// In the process that runs the suite it runs the current test in the namespace, reports
// that run's outcome as the test's own (skipped when this machine cannot make the
// namespace) and returns false. In the process inside the namespace it returns true, and
// the body goes on there.
bool in_private_resolver(const std::vector<HostEntry>& hosts);

// The helper's exit status when it cannot make the namespace (no privilege for it).
inline constexpr int NO_PRIVATE_RESOLVER = 77;

}  // namespace brimlet::testkit
