/*
 * Listens on a loopback port and serves each connection on a thread of its own, picking a way to
 * misbehave from the request's path. accept_loop hands each accepted socket to a worker, which
 * runs serve and then closes it. The flag stopping_ is the shared signal to end: the loops wait in
 * short slices and look at it in between, and the destructor sets it before joining the threads.
 */
#include "testkit/rude_site.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace brimlet::testkit {
namespace {

using namespace std::chrono_literals;

// Sends all of `data`; false once the peer has gone.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, so the view shrinks until none is left. MSG_NOSIGNAL
    // turns writing to a closed connection into an error instead of a SIGPIPE that could end the
    // test program.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The request's head (up to the blank line, at most 16 KiB); empty when the peer went first.
std::string read_head(int fd, const std::atomic<bool>& stopping) {
  std::string head;
  char buffer[2048];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384 && !stopping) {
    pollfd p{fd, POLLIN, 0};
    // A wait that ran out goes back to the loop's condition, so a silent client delays the stop by
    // about 100 ms at most.
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return {};
    head.append(buffer, static_cast<std::size_t>(n));
  }
  return head;
}

// Waits `pause` unless the site stops first; false when it stops.
bool pause_for(std::chrono::milliseconds pause, const std::atomic<bool>& stopping) {
  auto end = std::chrono::steady_clock::now() + pause;
  while (std::chrono::steady_clock::now() < end) {
    if (stopping) return false;
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(pause, 20ms));
  }
  return !stopping;
}

// Has no closing blank line: the caller adds it, after further headers if there are any.
constexpr std::string_view HTML_HEAD =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n";

}  // namespace

RudeSite::RudeSite() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("rude site: no socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 lets the system pick a free port, which getsockname reads back into addr. A throwing
  // constructor runs no destructor, so the failure path closes the socket itself.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listener_);
    throw std::runtime_error("rude site: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

RudeSite::~RudeSite() {
  // The order matters: once the acceptor has been joined no worker can be added, so the swapped
  // list is complete. The listener is closed last, as accept_loop polls it.
  stopping_ = true;
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& worker : workers)
    worker.join();
  ::close(listener_);
}

std::string RudeSite::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void RudeSite::accept_loop() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

void RudeSite::serve(int fd) {
  const std::string head = read_head(fd, stopping_);
  const auto first_space = head.find(' ');
  if (first_space == std::string::npos) return;
  // In "GET /cut/a HTTP/1.1" the spaces are at 3 and 10, so 10 - 3 - 1 = 6 characters from index 4
  // give "/cut/a".
  const std::string target =
      head.substr(first_space + 1, head.find(' ', first_space + 1) - first_space - 1);
  auto starts = [&](std::string_view prefix) { return target.rfind(prefix, 0) == 0; };

  if (starts("/silent/")) {
    while (pause_for(100ms, stopping_)) {
    }
  } else if (starts("/trickle/")) {
    if (!send_all(fd, std::string(HTML_HEAD) + "\r\n<html><body>")) return;
    while (pause_for(500ms, stopping_) && send_all(fd, " ")) {
    }
  } else if (starts("/endless/")) {
    if (!send_all(fd, std::string(HTML_HEAD) + "\r\n<html><body>")) return;
    const std::string chunk(8192, 'x');
    while (pause_for(25ms, stopping_) && send_all(fd, chunk)) {
    }
  } else if (starts("/cut/")) {
    send_all(fd, std::string(HTML_HEAD) + "Content-Length: 100000\r\n\r\n" +
                     "<html><body><table class=\"board_list\"><tbody><tr><td>" +
                     std::string(120, 'x'));
  } else if (starts("/loop/")) {
    // Counts for all sites and connections of the process, so each redirect names a new address
    // (/loop/1, then /loop/2) and a client's check for repeated addresses does not see the loop.
    static std::atomic<int> hops{0};
    send_all(fd, "HTTP/1.1 302 Found\r\nLocation: /loop/" + std::to_string(++hops) +
                     "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  } else {
    send_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
}

}  // namespace brimlet::testkit
