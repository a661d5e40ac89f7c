// A scripted CONNECT proxy that really carries the tunnel: on every
// connection it reads one request header, answers with the reply header it
// was given and then relays the bytes both ways between the client and
// 127.0.0.1:target until either side closes. The reply can go in small
// writes with a pause between them, as a slow proxy or network hands it
// out. For replies that tinyproxy (tinyproxy.h) would not send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class RelayProxy {
 public:
  // `pieceSize` 0: the reply in one write.
  RelayProxy(std::string reply, uint16_t target, std::size_t pieceSize = 0);
  ~RelayProxy();
  RelayProxy(const RelayProxy &) = delete;
  RelayProxy &operator=(const RelayProxy &) = delete;

  uint16_t port() const { return port_; }
  // The request headers read so far.
  std::vector<std::string> Requests() const;

 private:
  void Accept();
  void Serve(int client);
  bool Readable(int fd);

  const std::string reply_;
  const uint16_t target_;
  const std::size_t pieceSize_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  mutable std::mutex lock_;
  std::vector<std::string> requests_;
  std::vector<std::thread> connections_;  // guarded by lock_
  std::thread acceptor_;
};

}  // namespace test_support
