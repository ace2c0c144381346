#pragma once
// A real SMTP server (aiosmtpd, testkit/smtp_peer.py) on 127.0.0.1 for tests, on a free port
// of its own, with certificates of a throwaway CA made by openssl. The server writes each
// message it accepts into a folder, from which messages() reads them back byte for byte.
//
//   SmtpPeer smtp({.tls = SmtpPeer::Tls::StartTls, .login = "bob:secret"});
//   ... send to localhost:smtp.port(), trusting smtp_certificates().ca ...
//   smtp.messages()[0].raw

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brimlet::testkit {

// Made once per process in a temporary folder, removed when the process ends.
struct SmtpCertificates {
  std::filesystem::path ca;          // the CA certificate (PEM), to be trusted by the client
  std::filesystem::path cert, key;   // the server's, for the name "localhost"
  std::filesystem::path other_cert;  // the server's, for "other.test" only
  std::filesystem::path other_key;
};
const SmtpCertificates& smtp_certificates();

struct ReceivedMail {
  std::string raw;  // the message as received (CRLF line ends, dots unstuffed)
  std::string mail_from;
  std::vector<std::string> rcpt_tos;
  std::optional<std::string> login;  // the name it logged in with
  bool tls = false;
};

class SmtpPeer {
 public:
  enum class Tls { StartTls, Implicit, None };
  struct Options {
    Tls tls = Tls::StartTls;
    std::optional<std::string> login = std::nullopt;  // "user:password": AUTH on and required
    std::vector<std::string> refuse = {};             // recipients answered with 550
    bool silent = false;                              // accepts connections, never answers
    bool other_host = false;                          // presents the certificate for "other.test"
    int port = 0;  // 0: a free one; a fixed one only inside a private network namespace
  };

  explicit SmtpPeer(Options options);
  SmtpPeer() : SmtpPeer(Options{}) {}
  ~SmtpPeer();
  SmtpPeer(const SmtpPeer&) = delete;
  SmtpPeer& operator=(const SmtpPeer&) = delete;

  int port() const { return port_; }
  // The messages accepted so far, in the order received.
  std::vector<ReceivedMail> messages() const;

 private:
  void stop() noexcept;

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int lifeline_ = -1;  // the write end of the server's standard input
  int port_ = 0;
};

}  // namespace brimlet::testkit
