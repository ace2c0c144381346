#pragma once
// A website on 127.0.0.1 that misbehaves on purpose, spoken over raw sockets so that it can
// do what no well-made HTTP server does. The first path segment of a request picks the
// behaviour:
//   /silent/...    reads the request and never answers
//   /trickle/...   sends a status line and headers, then one byte of body every 500 ms
//   /endless/...   sends a body without end (8 KiB every 25 ms, no length)
//   /cut/...       promises 100000 bytes of body, sends 200 and closes the connection
//   /loop/...      answers every request with a redirect to the next /loop/ address
// Anything else gets 404. Every connection ends when the site stops.
//
//   RudeSite site;
//   ... site.url("/silent/list") ...

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brimlet::testkit {

class RudeSite {
 public:
  RudeSite();
  ~RudeSite();
  RudeSite(const RudeSite&) = delete;
  RudeSite& operator=(const RudeSite&) = delete;

  // "http://127.0.0.1:PORT" followed by `path`.
  std::string url(std::string_view path) const;

 private:
  void accept_loop();
  void serve(int fd);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;  // guards workers_
  std::vector<std::thread> workers_;
};

}  // namespace brimlet::testkit
