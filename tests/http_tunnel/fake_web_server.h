// A scripted web server on 127.0.0.1 for the HTTP tunnel tests, written with
// plain sockets (and OpenSSL when it speaks TLS), on threads of its own so
// that the test's loop runs meanwhile. Every request (its header and its
// Content-length body) is recorded with the number of the connection it came
// on; each is answered with the next scripted reply, or with "200 OK" and the
// body "OK" when the script is used up. A reply may send part of itself
// later (a body that arrives late) and may close or reset the connection
// afterwards.
// Bytes that do not start a request (a keep-alive) are recorded as a request
// whose header is those bytes, and are not answered. A request with
// "Connection: close" (as a proxy sends) has its connection closed after
// the reply.
#pragma once

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "loopback.h"

namespace http_test {

struct Reply {
  std::string bytes;        // sent at once
  std::string late;         // sent after lateMs
  int lateMs = 0;
  bool close = false;       // the server closes the connection after the reply
  bool reset = false;       // ... with a reset (SO_LINGER {1, 0})
};

struct Request {
  int connection = 0;  // 1 for the first accepted connection
  std::string header;  // up to and including the blank line
  std::string body;
};

inline Reply ok(const std::string &body = "OK", const std::string &extraLines = "") {
  Reply reply;
  reply.bytes = "HTTP/1.1 200 OK\r\n" + extraLines + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return reply;
}

// Lines of a header, case as written; "" when absent.
inline std::string header_line(const std::string &header, const std::string &name) {
  std::size_t at = 0;
  while ((at = header.find("\r\n", at)) != std::string::npos) {
    at += 2;
    if (strncasecmp(header.c_str() + at, name.c_str(), name.size()) == 0) {
      std::size_t end = header.find("\r\n", at);
      return header.substr(at, end - at);
    }
  }
  return "";
}

inline std::string request_line(const std::string &header) { return header.substr(0, header.find("\r\n")); }

class FakeWebServer {
 public:
  // With `tls` (a server context with its certificate), every connection
  // starts with a TLS accept.
  explicit FakeWebServer(SSL_CTX *tls = nullptr) : tls_(tls) {
    listener_ = test_support::listen_loopback(&port_);
    if (pipe(stop_) != 0) std::abort();
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~FakeWebServer() {
    if (write(stop_[1], "x", 1) != 1) std::abort();
    acceptor_.join();
    for (std::thread &t : workers_) t.join();
    close(listener_);
    close(stop_[0]);
    close(stop_[1]);
  }
  FakeWebServer(const FakeWebServer &) = delete;
  FakeWebServer &operator=(const FakeWebServer &) = delete;

  uint16_t port() const { return port_; }

  void Script(std::vector<Reply> replies) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Reply &r : replies) script_.push_back(std::move(r));
  }
  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  int Connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
  }
  // Waits (while `pump` runs, when given) until `n` requests came.
  bool WaitRequests(std::size_t n, const std::function<void()> &pump = nullptr, int limitMs = 20000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (requests_.size() >= n) return true;
        if (!pump) changed_.wait_for(lock, std::chrono::milliseconds(20));
      }
      if (pump) pump();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size() >= n;
  }

 private:
  // One connection's bytes, plain or through TLS.
  struct Stream {
    int fd = -1;
    SSL *ssl = nullptr;
    int Read(char *buffer, int size) { return ssl ? SSL_read(ssl, buffer, size) : static_cast<int>(recv(fd, buffer, size, 0)); }
    bool Write(const std::string &bytes) {
      if (ssl) return bytes.empty() || SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) > 0;
      return test_support::send_all(fd, bytes);
    }
  };

  // Waits for the fd or the stop pipe: true when the fd is readable.
  bool WaitReadable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    while (poll(fds, 2, -1) < 0) {
    }
    return !(fds[1].revents & POLLIN) && (fds[0].revents & (POLLIN | POLLHUP | POLLERR));
  }

  // A request starts with a method (CONNECT too: the server may play a proxy).
  static bool IsRequest(const std::string &text) {
    for (const char *method : {"POST ", "GET ", "CONNECT "})
      if (text.compare(0, std::strlen(method), method, 0, std::min(text.size(), std::strlen(method))) == 0) return true;
    return false;
  }

  void AcceptLoop() {
    while (WaitReadable(listener_)) {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      int number = ++connections_;
      workers_.emplace_back([this, fd, number] { Serve(fd, number); });
    }
  }

  void Serve(int fd, int number) {
    // A peer that never speaks must not keep the server from stopping.
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    Stream stream{fd, nullptr};
    if (tls_) {
      stream.ssl = SSL_new(tls_);
      SSL_set_fd(stream.ssl, fd);
      if (SSL_accept(stream.ssl) != 1) {
        Finish(stream);
        return;
      }
    }
    std::string input;
    char buffer[4096];
    for (;;) {
      std::size_t end = input.find("\r\n\r\n");
      // A request starts with a method; anything else is a stray write.
      if (input.size() >= 4 && !IsRequest(input)) {
        Record({number, input, ""});
        input.clear();
        continue;
      }
      if (end != std::string::npos) {
        std::string header = input.substr(0, end + 4);
        std::string line = header_line(header, "Content-length:");
        std::size_t length = line.empty() ? 0 : std::strtoul(line.c_str() + 15, nullptr, 10);
        if (input.size() >= header.size() + length) {
          Request request{number, header, input.substr(header.size(), length)};
          input.erase(0, header.size() + length);
          Reply reply = Record(request);
          if (!stream.Write(reply.bytes)) break;
          if (!reply.late.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(reply.lateMs));
            if (!stream.Write(reply.late)) break;
          }
          if (reply.reset) {
            linger abort{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            break;
          }
          // As a real server, it honours a client's (a proxy's) "Connection: close".
          if (reply.close || strcasecmp(header_line(header, "Connection:").c_str(), "Connection: close") == 0) break;
          continue;
        }
      }
      if (!(stream.ssl && SSL_pending(stream.ssl) > 0) && !WaitReadable(fd)) break;
      int n = stream.Read(buffer, sizeof buffer);
      if (n <= 0) break;
      input.append(buffer, static_cast<std::size_t>(n));
    }
    Finish(stream);
  }

  void Finish(Stream &stream) {
    if (stream.ssl) {
      SSL_shutdown(stream.ssl);
      SSL_free(stream.ssl);
    }
    close(stream.fd);
  }

  Reply Record(const Request &request) {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
    changed_.notify_all();
    if (!IsRequest(request.header)) return {};
    if (script_.empty()) return ok();
    Reply reply = std::move(script_.front());
    script_.pop_front();
    return reply;
  }

  SSL_CTX *tls_;
  uint16_t port_ = 0;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::thread acceptor_;
  std::list<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int connections_ = 0;
  std::deque<Reply> script_;
  std::vector<Request> requests_;
};

}  // namespace http_test
