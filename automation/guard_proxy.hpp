#pragma once
// A forward proxy on loopback through which a browser reaches the network, so that every
// connection it makes is judged on the address actually connected to. Chromium sends all
// its traffic here (plain http requests in absolute form, https and WebSockets as CONNECT
// tunnels); the proxy resolves each name itself, passes every address through the gate
// and connects only when the gate lets all of them through. Nothing but http and CONNECT
// is spoken, and only to clients that present one of its credentials: random ones made
// per launch, one for the browser's default context and one for each context it opens, so
// that every refusal is known by the context whose request it stopped (its tag).
//
// A refused plain-http request is answered 403 with the header REFUSAL_HEADER naming the
// refusal's number; a refused tunnel is answered 403 (Chromium then fails the request
// with net::ERR_TUNNEL_CONNECTION_FAILED). The gate's own exception is kept under that
// number, so that the browser layer can fail a refused navigation with it. A request it
// cannot complete for another reason (a name that does not resolve, a peer that does not
// answer) is answered 502 with the header FAILURE_HEADER holding Chromium's own error name
// (net::ERR_NAME_NOT_RESOLVED, ...), so that a navigation can fail as it would without us.
//
// Out of descriptors, the proxy answers 502 with net::ERR_INSUFFICIENT_RESOURCES and says
// so (never a name that does not resolve). A connection is closed when it has been idle for
// IDLE_LIMIT, CLOSE_GRACE after either of its sides has ended, and at once when its
// credential is dropped; a credential holds at most MAX_CONNECTIONS_PER_CONTEXT at a time
// (the next is answered 503 until one closes), so that a page cannot pile up descriptors
// on a server that never answers.
//
// The proxy runs on a thread of its own; the destructor stops it and closes every
// connection.

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brimlet::automation {

// Judges an address a connection is about to be opened to; throws to refuse it.
using AddressGate = std::function<void(const sockaddr& address)>;

class GuardProxy {
 public:
  static constexpr const char* REFUSAL_HEADER = "x-brimlet-refusal";
  static constexpr const char* FAILURE_HEADER = "x-brimlet-failure";
  // The longest request or response head the proxy reads.
  static constexpr std::size_t MAX_HEAD = 64 * 1024;
  // Chromium opens at most 32 ordinary connections per context through a proxy; the rest
  // of the room is for WebSockets, which only a page piling them up runs out of.
  static constexpr std::size_t MAX_CONNECTIONS_PER_CONTEXT = 64;
  // A connection holds the browser's socket and the destination's.
  static constexpr std::size_t DESCRIPTORS_PER_CONNECTION = 2;
  // Once one side has ended, what the other still has to say is already on its way.
  static constexpr std::chrono::seconds CLOSE_GRACE{3};
  // Twice a page's load limit: nothing still loading waits on a connection this quiet.
  static constexpr std::chrono::seconds IDLE_LIMIT{60};
  // What a context's connections take at most, for a descriptor budget.
  static constexpr std::size_t DESCRIPTORS_PER_CONTEXT =
      MAX_CONNECTIONS_PER_CONTEXT * DESCRIPTORS_PER_CONNECTION;

  struct Refusal {
    std::uint64_t number = 0;  // 1, 2, ... in the order they happened
    std::string host;          // as the request named it
    std::uint16_t port = 0;
    std::string reason;  // the gate's message
    std::exception_ptr error;
    std::uint64_t tag = 0;  // of the credential the refused request came with
  };

  struct Credential {
    std::uint64_t tag = 0;
    std::string username;
    std::string password;
  };

  explicit GuardProxy(AddressGate gate);
  ~GuardProxy();
  GuardProxy(const GuardProxy&) = delete;
  GuardProxy& operator=(const GuardProxy&) = delete;

  // "http://127.0.0.1:PORT", for --proxy-server.
  std::string server() const;
  std::uint16_t port() const;
  // The credential of the browser's default context, tag 0.
  const std::string& username() const;
  const std::string& password() const;
  // A new credential with a tag of its own, accepted until dropped.
  Credential add_credential();
  // Refuses the credential from now on and closes every connection made with it.
  void drop_credential(std::uint64_t tag);
  // Connections open now (being set up or relaying), of all credentials.
  std::size_t connection_count() const;

  // Refusals so far, oldest first (the latest few hundred are kept).
  std::vector<Refusal> refusals() const;
  std::uint64_t refusal_count() const;
  std::optional<Refusal> refusal(std::uint64_t number) const;
  // The latest refusal numbered above `after` of a request with credential `tag`.
  std::optional<Refusal> latest_refusal(std::uint64_t tag, std::uint64_t after) const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace brimlet::automation
