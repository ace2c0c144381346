/*
 * Runs a Python SMTP server as a child process, learns its port from the first line it prints, and
 * reads back the mail it has stored. The constructor prepares a folder, turns the options into
 * arguments, connects two pipes and a log file, and spawns the server. Certificates come from one
 * set per process, which all peers share. After the start, mail reaches messages() only through
 * numbered files in the folder. stop() is the one way down, used by the destructor and by a
 * constructor that fails after the spawn.
 */
#include "testkit/smtp_peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

extern char** environ;

namespace brimlet::testkit {
namespace {

namespace fs = std::filesystem;

// mkdtemp() replaces the six X's in place, so it needs a writable buffer, and `pattern` then holds
// the real name.
fs::path temp_folder(const char* prefix) {
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
  return pattern;
}

// Goes through the shell, so that commands can use cd, && and redirection. A chain joined by &&
// gives a non-zero status as soon as one step fails, which becomes an exception here.
void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Certificates {
  fs::path dir;
  SmtpCertificates paths;

  Certificates() : dir(temp_folder("brimlet-smtp-ca-")) {
    const std::string d = dir.string();
    // -nodes leaves the keys unencrypted, so neither the signing step nor the server has to ask
    // for a passphrase.
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    run("cd " + d + " && openssl req -x509 " + ec +
        " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Brimlet test CA'"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign"
        " >/dev/null 2>&1");
    // Each name gets a key, a request and a certificate signed by the CA above. The DNS name goes
    // in the -extfile, because that is where `openssl x509 -req` takes the extensions from here.
    for (const std::string name : {"localhost", "other.test"}) {
      run("cd " + d + " && printf 'subjectAltName=DNS:" + name +
          "\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' > " + name + ".ext" +
          " && openssl req " + ec + " -keyout " + name + ".key -out " + name +
          ".csr -subj '/CN=" + name + "' >/dev/null 2>&1 && openssl x509 -req -in " + name +
          ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out " + name + ".pem -extfile " +
          name + ".ext >/dev/null 2>&1");
    }
    paths = {dir / "ca.pem", dir / "localhost.pem", dir / "localhost.key", dir / "other.test.pem",
             dir / "other.test.key"};
  }
  ~Certificates() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// The first line the server prints, within `seconds`.
std::string first_line(int fd, int seconds) {
  std::string line;
  char c = 0;
  // Reads byte by byte, so nothing after the newline is consumed. read() gives 0 once the child
  // has exited and no write end of the pipe is left open, which is how an early death is noticed
  // without waiting for the timeout.
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, seconds * 1000) <= 0) throw std::runtime_error("the SMTP peer did not start");
    if (read(fd, &c, 1) != 1) throw std::runtime_error("the SMTP peer ended at start");
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace

const SmtpCertificates& smtp_certificates() {
  // The first caller pays for the openssl runs, and callers in other threads wait for it. If
  // making them throws, the next call tries again.
  static const Certificates made;
  return made.paths;
}

SmtpPeer::SmtpPeer(Options options) : dir_(temp_folder("brimlet-smtp-")) {
  const SmtpCertificates& certs = smtp_certificates();
  fs::create_directory(dir_ / "mail");
  std::vector<std::string> args = {BRIMLET_PYTHON, BRIMLET_SMTP_PEER_SCRIPT, "--maildir",
                                   (dir_ / "mail").string(), "--tls"};
  args.push_back(options.tls == Tls::StartTls   ? "starttls"
                 : options.tls == Tls::Implicit ? "implicit"
                                                : "none");
  args.push_back("--exit-with-stdin");
  // Certificate and key must come from the same pair, so both follow `other_host`.
  args.insert(args.end(), {"--cert", (options.other_host ? certs.other_cert : certs.cert).string(),
                           "--key", (options.other_host ? certs.other_key : certs.key).string()});
  if (options.login) args.insert(args.end(), {"--login", *options.login});
  for (const std::string& address : options.refuse)
    args.insert(args.end(), {"--refuse", address});
  if (options.silent) args.push_back("--silent");
  if (options.port != 0) args.insert(args.end(), {"--port", std::to_string(options.port)});

  int out[2], in[2];
  // Close-on-exec keeps the parent's pipe ends out of the child. If the server inherited in[1], it
  // would hold its own standard input open and never see it end. The dup2 actions below make
  // copies without the flag, so descriptors 0 and 1 survive.
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // The server's standard input: it ends itself when this process ends and the pipe closes,
  // also when a test program dies without running its destructors.
  lifeline_ = in[1];
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const std::string log = (dir_ / "peer.log").string();
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // These pointers lead into the strings of `args`, which must not change from here until the
  // spawn.
  std::vector<char*> argv;
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  // posix_spawn() does not search PATH, so BRIMLET_PYTHON has to be a path. It returns an error
  // number and does not set errno.
  const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  // While this copy of the write end is open, first_line() could not see the end of the output of
  // a dead child.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    // A constructor that throws gets no destructor call, so the folder and the pipe are released
    // here.
    stop();
    throw std::runtime_error("cannot start " BRIMLET_PYTHON);
  }
  try {
    const std::string line = first_line(out[0], 30);
    close(out[0]);
    if (!line.starts_with("port ")) throw std::runtime_error("the SMTP peer said: " + line);
    // "port 40213" gives 40213: the prefix is five characters long.
    port_ = std::stoi(line.substr(5));
  } catch (...) {
    // The log lies in the folder that stop() removes, so it is read first.
    const std::string said = read_file(log);
    stop();
    throw std::runtime_error("the SMTP peer did not start: " + said);
  }
}

SmtpPeer::~SmtpPeer() {
  stop();
}

// Can run more than once: both handles go back to -1, so a descriptor or process id that has since
// been reused is not touched. waitpid() reaps the child and makes sure it no longer writes when
// the folder is removed.
void SmtpPeer::stop() noexcept {
  if (lifeline_ >= 0) {
    close(lifeline_);
    lifeline_ = -1;
  }
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::vector<ReceivedMail> SmtpPeer::messages() const {
  std::vector<ReceivedMail> mails;
  for (int n = 1;; ++n) {
    const fs::path eml = dir_ / "mail" / (std::to_string(n) + ".eml");
    const fs::path meta = dir_ / "mail" / (std::to_string(n) + ".json");
    // Messages are numbered from 1 and the first missing .json ends the list: with 1.json and
    // 2.json present, two mails are returned.
    if (!fs::exists(meta)) break;
    const auto info = nlohmann::json::parse(read_file(meta));
    ReceivedMail mail;
    mail.raw = read_file(eml);
    mail.mail_from = info.at("mail_from").get<std::string>();
    mail.rcpt_tos = info.at("rcpt_tos").get<std::vector<std::string>>();
    if (info.at("login").is_string()) mail.login = info.at("login").get<std::string>();
    mail.tls = info.at("tls").get<bool>();
    mails.push_back(std::move(mail));
  }
  return mails;
}

}  // namespace brimlet::testkit
