// The reader of a proxy's reply header: it reads the header to its end
// whatever its length up to the cap, however the proxy's writes cut it,
// keeps its start, and leaves every byte behind it in the socket; past the
// cap it refuses the reply with the status line. The skip of a reply's
// body takes the bytes announced and no more, and a short body ends with
// the stream or the time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <unistd.h>

#include "loopback.h"
#include "piece_feeder.h"
#include "runtime/pf_chan_exception.h"
#include "socket/proxy_reply.h"

namespace {

constexpr int kBuffer = 2048;
constexpr int kTimeOutMs = 5000;

std::string header_of(std::size_t length) {
  const std::string start = "HTTP/1.1 200 Connection established\r\nX-Padding: ";
  return start + std::string(length - start.size() - 4, 'a') + "\r\n\r\n";
}

// Writes `bytes` on `fd`, in pieces of `piece` bytes with a pause between
// them (0: at once), from a thread of its own.
std::thread write_later(int fd, std::string bytes, std::size_t piece) {
  return std::thread([fd, bytes, piece] {
    const std::size_t step = piece ? piece : bytes.size();
    for (std::size_t at = 0; at < bytes.size(); at += step) {
      if (at > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (!test_support::send_all(fd, bytes.substr(at, step))) return;
    }
  });
}

TEST(ProxyReply, TheHeaderIsReadToItsEndAndNotAByteFurther) {
  struct Row {
    const char *name;
    std::string header;
    std::size_t piece;
  };
  const Row rows[] = {
      {"short", "HTTP/1.1 200 OK\r\n\r\n", 0},
      // The second CR meets the detector in state 3 and starts it again.
      {"CR LF CR CR LF CR LF is no end", "X\r\n\r\r\n\r\n\r\n", 0},
      {"longer than the buffer", header_of(3000), 0},
      {"longer than the buffer, in writes of 7 bytes", header_of(3000), 7},
      {"its end cut across writes", "HTTP/1.1 200 OK\r\nA: b\r\n\r\n", 1},
      {"exactly the cap", header_of(kProxyReplyHeaderCap), 0},
  };
  const std::string after("\0\0\0\x19" "channel bytes", 17);
  for (const Row &row : rows) {
    for (bool nonBlocking : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (nonBlocking ? ", non-blocking" : ", blocking"));
      int client = -1, server = -1;
      test_support::tcp_pair(&client, &server);
      if (nonBlocking) test_support::set_nonblocking(client);
      std::thread writer = write_later(server, row.header + after, row.piece);
      char buffer[kBuffer];
      int length = -1;
      try {
        length = read_proxy_reply_header(client, buffer, kBuffer, kTimeOutMs);
      } catch (const CPfChanException &e) {
        ADD_FAILURE() << e.code;
      }
      writer.join();
      EXPECT_EQ(length, static_cast<int>(row.header.size()));
      EXPECT_EQ(std::string(buffer), row.header.substr(0, kBuffer - 1));
      test_support::set_nonblocking(client);
      EXPECT_EQ(test_support::read_available(client), after);
      close(client);
      close(server);
    }
  }
}

TEST(ProxyReply, PastTheCapTheReplyIsRefusedWithItsStatusLine) {
  const std::string header = header_of(kProxyReplyHeaderCap + 1);
  int client = -1, server = -1;
  test_support::tcp_pair(&client, &server);
  std::thread writer = write_later(server, header, 0);
  char buffer[kBuffer];
  int code = 0;
  std::string text;
  try {
    read_proxy_reply_header(client, buffer, kBuffer, kTimeOutMs);
  } catch (const CPfChanException &e) {
    code = e.code;
    text = e.text;
  }
  writer.join();
  EXPECT_EQ(code, -59945);
  EXPECT_EQ(text, "HTTP/1.1 200 Connection established (a reply header longer than 65536 bytes)");
  EXPECT_EQ(std::string(buffer), header.substr(0, kBuffer - 1));
  // Not a byte past the cap was taken.
  test_support::set_nonblocking(client);
  EXPECT_EQ(test_support::read_available(client), header.substr(kProxyReplyHeaderCap));
  close(client);
  close(server);
}

TEST(ProxyReply, TheBodySkipTakesTheAnnouncedBytesAndEndsWithAShortBody) {
  using End = test_support::PieceFeeder::End;
  struct Row {
    const char *name;
    long long length;
    std::string stream;
    End end;
    int code;
    std::string left;
  };
  const std::string body(5000, 'b');
  const Row rows[] = {
      {"in pieces", 300, body.substr(0, 300) + "next", End::Closed, 0, "next"},
      {"longer than a bite", 5000, body + "next", End::Closed, 0, "next"},
      {"nothing announced", 0, "next", End::Closed, 0, "next"},
      {"cut short by the end of the stream", 300, body.substr(0, 100), End::Closed, -59941, ""},
      {"cut short by a silent proxy", 300, body.substr(0, 100), End::Silent, -59943, ""},
  };
  for (const Row &row : rows) {
    for (bool nonBlocking : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (nonBlocking ? ", non-blocking" : ", blocking"));
      test_support::PieceFeeder proxy(row.stream, {7, 1, 2048}, row.end, nonBlocking);
      EXPECT_EQ(skip_proxy_reply_body(proxy.reader(), row.length, 100), row.code);
      EXPECT_EQ(proxy.Finish(), row.left);
    }
  }
}

}  // namespace
