// Feeds a byte stream to a real CTcpConnection, one read at a time: each
// piece is written into a socket pair whose other end is the connection's
// socket, and the connection is then driven as a server drives it (Receive
// until nothing more comes, ProcessBuffer while bytes are left). Used by the
// parser tests and the fuzzers, so that the receive state machine they
// check is the connection's own.
#pragma once

#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "socket/connection_data.h"
#include "socket/tcp_connection.h"

namespace test_support {

struct ParsedMessage {
  std::string bytes;
  int flag;
  bool operator==(const ParsedMessage &o) const { return bytes == o.bytes && flag == o.flag; }
};

class ConnectionDriver {
 public:
  static constexpr int kBufferSize = CTcpConnection::kBufferSize;

  explicit ConnectionDriver(bool http) : connection_(http ? CTcpConnection::kHttpFlags : 0, 0) {
    int pair[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    connection_.socket = pair[0];  // closed by the connection
    peer_ = pair[1];
  }
  ~ConnectionDriver() { close(peer_); }
  ConnectionDriver(const ConnectionDriver &) = delete;
  ConnectionDriver &operator=(const ConnectionDriver &) = delete;

  // One read of `bytes` (at most kBufferSize; longer input is cut into reads).
  void Feed(const char *bytes, std::size_t n) {
    while (n > 0 && !closed) {
      std::size_t part = n < static_cast<std::size_t>(kBufferSize) ? n : kBufferSize;
      Read(bytes, part);
      bytes += part;
      n -= part;
    }
  }
  void Feed(const std::string &bytes) { Feed(bytes.data(), bytes.size()); }

  CConnectionData &data() { return *connection_.data; }
  CTcpConnection &connection() { return connection_; }

  std::vector<ParsedMessage> messages;
  bool parseError = false;  // the connection reported -59893 and closed
  bool broken = false;      // the parser gave up: the connection closed
  bool closed = false;

 private:
  void Read(const char *bytes, std::size_t n) {
    // The pair's buffer holds far more than one read: the write never waits.
    for (std::size_t sent = 0; sent < n;) {
      ssize_t r = write(peer_, bytes + sent, n - sent);
      if (r <= 0) std::abort();
      sent += static_cast<std::size_t>(r);
    }
    while (connection_.Receive()) {
      while (connection_.hasData) {
        if (connection_.ProcessBuffer())
          messages.push_back({std::string(connection_.GetMessage(), static_cast<std::size_t>(connection_.GetMessageSize())),
                              connection_.GetMessageFlag()});
      }
    }
    // The peer never closes: a closed connection gave up on the stream.
    closed = !connection_.alive;
    broken = data().IsBroken() != 0;
    parseError = closed && !broken;
  }

  CTcpConnection connection_;
  int peer_ = -1;
};

}  // namespace test_support
