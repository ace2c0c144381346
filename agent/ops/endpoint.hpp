#pragma once
// The agent's opt-in HTTP endpoint for operators, on a thread of its own:
//   GET /metrics   the registry (agent/ops/agent_metrics.hpp) in the Prometheus text format,
//                  with the queue's depth read from the database by a sampler thread
//   GET /healthz   200 "ok" while the worker loop ticks and the database answers, else 503
//                  with the reason, one line
// Nothing here runs on the worker loop: a scrape reads counters and the sampler's last
// reading, never the database. Requests are bounded (8 KiB of header, no body), every
// connection has REQUEST_DEADLINE to send its request and take its answer, and at most
// MAX_CONNECTIONS are served at once (more are closed at once), so no client holds it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brimlet::ops {

inline constexpr std::string_view METRICS_ADDRESS_VARIABLE = "BRIMLET_METRICS_ADDRESS";
// How often the sampler reads the queue's depth (seconds, 1..3600; default 30).
inline constexpr std::string_view METRICS_REFRESH_VARIABLE = "BRIMLET_METRICS_REFRESH_SECONDS";
inline constexpr int DEFAULT_REFRESH_SECONDS = 30;

inline constexpr std::chrono::seconds REQUEST_DEADLINE{5};
inline constexpr int MAX_CONNECTIONS = 16;

// Where to listen: "HOST:PORT", "[V6]:PORT" or a bare port (loopback: 127.0.0.1). The host
// is a numeric address. ValueError saying what is wrong otherwise.
struct ListenAddress {
  std::string host;
  std::uint16_t port = 0;  // 0: any free port
};
ListenAddress parse_listen_address(std::string_view text);

// The sampler's reading: the queue by state and the oldest pending job's age; it writes
// them into the registry's brimlet_queue_jobs and brimlet_queue_oldest_pending_seconds.
// Database errors reach the caller.
void sample_queue();

class Endpoint {
 public:
  // Listens on `address` and starts its thread and the sampler's. An address that cannot be
  // bound is a RuntimeError naming it.
  Endpoint(const ListenAddress& address, std::chrono::seconds refresh);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // The port it listens on (the one chosen when the address asked for 0).
  std::uint16_t port() const noexcept;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The endpoint the settings ask for: none without BRIMLET_METRICS_ADDRESS. A SettingError
// naming the variable when it or the refresh setting is malformed or the address cannot be
// bound. Logs where it listens.
std::unique_ptr<Endpoint> start_endpoint_from_settings();

}  // namespace brimlet::ops
