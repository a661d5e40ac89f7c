// The proxies of the HTTPS tests: tinyproxy, the real Debian proxy, started
// on a free loopback port with a generated configuration; and a scripted
// fake proxy for what tinyproxy does not do (NTLM, silence).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "stage.h"

namespace https_test {

// tinyproxy in the foreground, allowing CONNECT to `connectPorts` only and,
// with a user, only to that user with that password (Basic).
class Tinyproxy {
 public:
  explicit Tinyproxy(const std::vector<uint16_t> &connectPorts, const std::string &user = "",
                     const std::string &password = "");
  uint16_t port() const { return port_; }
  std::string Log() const;  // what it wrote to its log file

 private:
  test_support::TempDir dir_;
  std::unique_ptr<test_support::ChildProcess> process_;
  uint16_t port_ = 0;
};

// Accepts one connection after the other, as the script says: on each it
// reads one request header per scripted reply and answers it ("" never
// answers: the connection stays open and silent). After the last
// reply of the last connection it keeps what the client sends next, at
// once or, with `holdTail`, only after ReleaseTail (until then the client's
// bytes fill the connection).
class FakeProxy {
 public:
  explicit FakeProxy(std::vector<std::vector<std::string>> script, bool holdTail = false);
  ~FakeProxy();
  FakeProxy(const FakeProxy &) = delete;
  FakeProxy &operator=(const FakeProxy &) = delete;

  uint16_t port() const { return port_; }
  // The request headers read so far, each with the number of its connection.
  struct Request {
    int connection;
    std::string text;
  };
  std::vector<Request> Requests() const;
  // The bytes that followed the last exchange.
  std::string Tail() const;
  // Waits at most `limitMs` until the proxy has read that many requests and
  // tail bytes.
  bool WaitFor(size_t requests, size_t tailBytes, int limitMs = 10000) const;
  void ReleaseTail();

 private:
  void Run();
  bool ReadRequest(int fd, std::string *out);
  bool Readable(int fd);

  std::vector<std::vector<std::string>> script_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  int tailGate_[2] = {-1, -1};  // readable once the tail may be read
  uint16_t port_ = 0;
  mutable std::mutex lock_;
  std::vector<Request> requests_;
  std::string tail_;
  std::thread thread_;
};

// A complete reply header block with the status line "HTTP/1.1 <status>".
std::string reply(const std::string &status, const std::string &headers = "");
// A type-2 NTLM message in base64, with target information.
std::string ntlm_challenge();
// The bytes of the base64 token after "<header>: NTLM " in `request`.
std::string ntlm_token(const std::string &request, const std::string &header = "Proxy-Authorization");

}  // namespace https_test
