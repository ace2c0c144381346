// brimlet_private_resolver DIR PROGRAM [ARGS...]: runs PROGRAM with DIR/hosts and
// DIR/resolv.conf in place of the machine's own, in a mount namespace of its own and a
// network namespace that holds nothing but loopback: whatever the program does, no packet
// leaves the machine. Exits
// with NO_PRIVATE_RESOLVER, saying why, when this machine cannot make the namespace.
// A program of its own so that the namespace is made in a process that runs no threads.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "testkit/private_resolver.hpp"

namespace {

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// Becomes root of a new user namespace when the process is not privileged itself.
bool map_user(uid_t uid, gid_t gid) {
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0) return false;
  write_file("/proc/self/setgroups", "deny");
  return write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") &&
         write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n");
}

// A new network namespace starts with its loopback interface down.
bool loopback_up() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    up = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  close(fd);
  return up;
}

// Every IPv4 address of the hosts file outside 127.0.0.0/8 (10.0.0.1, 169.254.169.254)
// becomes an address of the private loopback, so that a test can serve "internal" sites
// on it that a broken guard would reach.
bool add_loopback_addresses(const std::string& hosts) {
  std::ifstream in(hosts);
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = true;
  int alias = 0;
  for (std::string address, rest; ok && in >> address && std::getline(in, rest);) {
    in_addr parsed{};
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1 || address.rfind("127.", 0) == 0)
      continue;
    ifreq request{};
    std::snprintf(request.ifr_name, IFNAMSIZ, "lo:%d", ++alias);
    auto* where = reinterpret_cast<sockaddr_in*>(&request.ifr_addr);
    where->sin_family = AF_INET;
    where->sin_addr = parsed;
    ok = ioctl(fd, SIOCSIFADDR, &request) == 0;
    if (ok) {
      where->sin_addr.s_addr = htonl(0xffffffffu);
      ok = ioctl(fd, SIOCSIFNETMASK, &request) == 0;
    }
  }
  close(fd);
  return ok;
}

// Returns an error text, empty when the private files are in place.
std::string isolate(const std::string& dir) {
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 && !map_user(uid, gid)) {
    return std::string("cannot make mount and network namespaces: ") + std::strerror(errno);
  }
  if (!loopback_up()) return std::string("cannot bring loopback up: ") + std::strerror(errno);
  if (!add_loopback_addresses(dir + "/hosts")) {
    return std::string("cannot add the hosts file's addresses to loopback: ") +
           std::strerror(errno);
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("cannot make mounts private: ") + std::strerror(errno);
  }
  for (const char* name : {"hosts", "resolv.conf"}) {
    const std::string target = std::string("/etc/") + name;
    if (mount((dir + "/" + name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return "cannot bind " + target + ": " + std::strerror(errno);
    }
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s DIR PROGRAM [ARGS...]\n", argv[0]);
    return 2;
  }
  // The test ends with the process waiting for it, for instance one killed for taking
  // too long.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  const std::string error = isolate(argv[1]);
  if (!error.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return brimlet::testkit::NO_PRIVATE_RESOLVER;
  }
  execv(argv[2], argv + 2);
  std::fprintf(stderr, "cannot run %s: %s\n", argv[2], std::strerror(errno));
  return 1;
}
