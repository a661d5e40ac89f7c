// The scripted proxy of the HTTPS tests, for what tinyproxy (the real
// Debian proxy, tinyproxy.h) does not do: NTLM, silence, a client whose
// bytes are left unread; and the texts it answers with.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace https_test {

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
