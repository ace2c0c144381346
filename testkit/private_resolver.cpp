#include "testkit/private_resolver.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace brimlet::testkit {

namespace {

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// Becomes root of a new user namespace when the process is not privileged itself.
bool map_user(uid_t uid, gid_t gid) {
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  write_file("/proc/self/setgroups", "deny");
  return write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") &&
         write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n");
}

// In the child: a private view of /etc/hosts and /etc/resolv.conf. Returns an error text.
std::string isolate(const std::vector<HostEntry>& hosts, const std::string& dir) {
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (unshare(CLONE_NEWNS) != 0 && !map_user(uid, gid)) {
    return std::string("cannot make a mount namespace: ") + std::strerror(errno);
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("cannot make mounts private: ") + std::strerror(errno);
  }
  std::string hosts_text;
  for (const auto& h : hosts)
    hosts_text += h.address + " " + h.name + "\n";
  // Nothing listens on loopback port 53, so any query fails at once and stays local.
  const std::string resolv_text = "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
  if (!write_file(dir + "/hosts", hosts_text) || !write_file(dir + "/resolv.conf", resolv_text)) {
    return "cannot write the private resolver files";
  }
  for (const char* name : {"hosts", "resolv.conf"}) {
    std::string target = std::string("/etc/") + name;
    if (mount((dir + "/" + name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return "cannot bind " + target + ": " + std::strerror(errno);
    }
  }
  return "";
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void write_all(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::optional<std::string> with_private_resolver(const std::vector<HostEntry>& hosts,
                                                 const std::function<std::string()>& body,
                                                 std::string* why_not) {
  char dir_template[] = "/tmp/brimlet-resolver-XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (!dir) {
    if (why_not) *why_not = "cannot make a temporary folder";
    return std::nullopt;
  }
  int fds[2];
  if (pipe(fds) != 0) {
    if (why_not) *why_not = "cannot make a pipe";
    rmdir(dir);
    return std::nullopt;
  }
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    std::string error = isolate(hosts, dir);
    // The first byte tells the parent whether the rest is a result or an error.
    write_all(fds[1], error.empty() ? "+" + body() : "-" + error);
    close(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  std::string out = read_all(fds[0]);
  close(fds[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  for (const char* name : {"/hosts", "/resolv.conf"})
    unlink((std::string(dir) + name).c_str());
  rmdir(dir);
  if (out.empty() || out[0] != '+') {
    if (why_not) *why_not = out.empty() ? "the child process failed" : out.substr(1);
    return std::nullopt;
  }
  return out.substr(1);
}

}  // namespace brimlet::testkit
