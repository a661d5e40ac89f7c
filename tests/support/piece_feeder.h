// A scripted proxy for the readers of proxy replies. The script's bytes go
// into one end of a socket pair in pieces of the sizes given, each piece
// only once the reader has taken every byte before it, so that each read
// meets the edges of the pieces where they were cut (the kernel would join
// pieces written in a row). After the last piece the writing end is shut
// and the reader meets the end of the stream. A silent script is in the
// socket whole before the reader starts (it must fit the socket's buffer,
// some 200 KB) and its end stays open, so that a reader that wants more
// meets its time-out instead.
//
// For the fuzzers and the regression cases of the proxy readers: POSIX and
// std::thread only, no test framework; a failing system call aborts.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test_support {

class PieceFeeder {
 public:
  enum class End { Closed, Silent };

  // `pieces`: the sizes of the leading pieces (0 counts as 1); what they do
  // not cover goes as one last piece. A silent script ignores them.
  PieceFeeder(std::string script, std::vector<std::size_t> pieces, End end, bool nonBlockingReader)
      : script_(std::move(script)), pieces_(std::move(pieces)), end_(end) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlockingReader ? SOCK_NONBLOCK : 0), 0, fds_) != 0)
      die("socketpair");
    if (nonBlockingReader) {
      // Only the reader's end: the writer blocks while the socket is full.
      int blocking = 0;
      if (ioctl(fds_[1], FIONBIO, &blocking) != 0) die("FIONBIO");
    }
    if (end_ == End::Silent)
      Send(script_.data(), script_.size());
    else
      writer_ = std::thread([this] { Feed(); });
  }
  ~PieceFeeder() {
    Finish();
    close(fds_[0]);
    close(fds_[1]);
  }
  PieceFeeder(const PieceFeeder &) = delete;
  PieceFeeder &operator=(const PieceFeeder &) = delete;

  int reader() const { return fds_[0]; }

  // Stops feeding: the rest of the script goes out at once and the writing
  // end is shut. Returns every byte of the script that the reader had not
  // taken; `*requests`, when given, receives what the reader sent.
  std::string Finish(std::string *requests = nullptr) {
    if (finished_) return {};
    finished_ = true;
    stop_.store(true);
    if (end_ == End::Silent) shutdown(fds_[1], SHUT_WR);
    std::string left;
    char bytes[4096];
    for (;;) {
      pollfd p{fds_[0], POLLIN, 0};
      if (poll(&p, 1, kStuckMs) != 1) die("the script never ended");
      const ssize_t n = recv(fds_[0], bytes, sizeof bytes, MSG_DONTWAIT);
      if (n == 0) break;
      if (n > 0) left.append(bytes, static_cast<std::size_t>(n));
      else if (errno != EAGAIN && errno != EINTR) die("recv");
    }
    if (writer_.joinable()) writer_.join();
    if (requests) {
      ssize_t n;
      while ((n = recv(fds_[1], bytes, sizeof bytes, MSG_DONTWAIT)) > 0)
        requests->append(bytes, static_cast<std::size_t>(n));
    }
    return left;
  }

 private:
  static constexpr int kStuckMs = 10000;

  [[noreturn]] static void die(const char *what) {
    std::perror(what);
    std::abort();
  }

  void Feed() {
    std::size_t at = 0;
    std::size_t piece = 0;
    while (at < script_.size()) {
      std::size_t n = script_.size() - at;
      if (piece < pieces_.size()) n = std::min(n, std::max<std::size_t>(pieces_[piece++], 1));
      Send(script_.data() + at, n);
      at += n;
      WaitUntilTaken();
    }
    shutdown(fds_[1], SHUT_WR);
  }

  void Send(const char *bytes, std::size_t n) {
    while (n > 0) {
      const ssize_t sent = send(fds_[1], bytes, n, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) die("send");
      bytes += sent;
      n -= static_cast<std::size_t>(sent);
    }
  }

  // Until the reader has taken all that was sent, or is done reading.
  void WaitUntilTaken() {
    for (;;) {
      int queued = 0;
      if (ioctl(fds_[0], FIONREAD, &queued) != 0) die("FIONREAD");
      if (queued == 0 || stop_.load()) return;
      std::this_thread::yield();
    }
  }

  const std::string script_;
  const std::vector<std::size_t> pieces_;
  const End end_;
  int fds_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  bool finished_ = false;
  std::thread writer_;
};

}  // namespace test_support
