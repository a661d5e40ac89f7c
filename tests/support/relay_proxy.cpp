/*
 * Plays a proxy with one acceptor thread and one further thread per connection. A connection's
 * thread collects the request header, records it, sends the fixed reply, then connects to the
 * target and copies bytes both ways. The stop is a single byte in a pipe that is never read out,
 * so the pipe stays readable and wakes every waiting thread.
 */
#include "relay_proxy.h"

#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "loopback.h"

namespace test_support {

RelayProxy::RelayProxy(std::string reply, uint16_t target, std::size_t pieceSize)
    : reply_(std::move(reply)), target_(target), pieceSize_(pieceSize) {
  listener_ = listen_loopback(&port_);
  if (pipe(stop_) != 0) throw std::runtime_error("pipe failed");
  acceptor_ = std::thread([this] { Accept(); });
}

// The descriptors are closed last because the threads poll them until they have been joined.
RelayProxy::~RelayProxy() {
  if (write(stop_[1], "x", 1) != 1) ADD_FAILURE() << "cannot stop the relay proxy";
  acceptor_.join();
  for (std::thread &t : connections_) t.join();  // the acceptor is gone: no more of them
  for (int fd : {stop_[0], stop_[1], listener_}) close(fd);
}

std::vector<std::string> RelayProxy::Requests() const {
  std::lock_guard<std::mutex> hold(lock_);
  return requests_;
}

// Waits for `fd` or the stop; false on the stop.
bool RelayProxy::Readable(int fd) {
  pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
  while (poll(p, 2, -1) < 0) {
  }
  // When both are ready the stop wins. A hang-up or error on `fd` also gives true, and the
  // caller's next call on it meets the failure.
  return !(p[1].revents & POLLIN);
}

void RelayProxy::Accept() {
  while (Readable(listener_)) {
    int client = accept(listener_, nullptr, nullptr);
    if (client < 0) return;
    std::lock_guard<std::mutex> hold(lock_);
    connections_.emplace_back([this, client] { Serve(client); });
  }
}

void RelayProxy::Serve(int client) {
  std::string request;
  // Reading byte by byte stops exactly after the blank line, so tunnel data sent right behind the
  // header stays in the socket for the relay loop.
  while (request.size() < 4 || request.compare(request.size() - 4, 4, "\r\n\r\n") != 0) {
    char c;
    if (!Readable(client) || read(client, &c, 1) != 1) {
      close(client);
      return;
    }
    request.push_back(c);
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    requests_.push_back(request);
  }
  int nodelay = 1;
  // Without this the kernel could hold back small writes and join them, and the piece edges would
  // be lost.
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
  // A reply of 10 bytes with pieces of 4 goes out as 4, 4 and 2. An empty reply gives a step of 0,
  // but then the loop never runs.
  const std::size_t piece = pieceSize_ ? pieceSize_ : reply_.size();
  bool sent = true;
  for (std::size_t at = 0; sent && at < reply_.size(); at += piece) {
    if (at > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    sent = send_all(client, reply_.substr(at, piece));
  }
  int server = sent ? connect_loopback(target_) : -1;
  // Both ways until one side closes (or the proxy stops).
  char buffer[65536];
  for (bool open = server >= 0; open;) {
    pollfd p[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    while (poll(p, 3, -1) < 0) {
    }
    if (p[2].revents) break;
    for (int i = 0; i < 2 && open; ++i) {
      if (!p[i].revents) continue;
      ssize_t n = read(p[i].fd, buffer, sizeof buffer);
      // p[1 - i] is the opposite side. End of stream, a read error or a failed send on either side
      // ends the relay for both.
      open = n > 0 && send_all(p[1 - i].fd, std::string(buffer, static_cast<std::size_t>(n)));
    }
  }
  if (server >= 0) close(server);
  close(client);
}

}  // namespace test_support
