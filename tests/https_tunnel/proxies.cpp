/*
 * A scripted server thread plays the HTTP proxy, and text helpers build its replies and take NTLM
 * tokens apart. The constructor opens the listener and two pipes, then starts the thread, which
 * walks the script connection by connection, records each request and sends the answer that
 * belongs to it. Its waits for connections and bytes go through Readable, which also polls the
 * stop pipe, so one byte from the destructor ends them. The recorded requests and the tail are
 * shared with the test's thread and are touched only under the mutex.
 */
#include "proxies.h"

#include <chrono>
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "loopback.h"

namespace https_test {

namespace {

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// ---- the fake proxy ----

FakeProxy::FakeProxy(std::vector<std::vector<std::string>> script, bool holdTail) : script_(std::move(script)) {
  listener_ = test_support::listen_loopback(&port_);
  if (pipe(stop_) != 0 || pipe(tailGate_) != 0) throw std::runtime_error("pipe failed");
  // The byte stays in the pipe until Run looks for it, so the gate may be opened before the thread
  // exists.
  if (!holdTail) ReleaseTail();
  thread_ = std::thread([this] { Run(); });
}

FakeProxy::~FakeProxy() {
  if (write(stop_[1], "x", 1) != 1) ADD_FAILURE() << "cannot stop the fake proxy";
  // Joined before the descriptors close, or the thread could poll a number that is closed or
  // already reused.
  thread_.join();
  for (int fd : {stop_[0], stop_[1], tailGate_[0], tailGate_[1], listener_}) close(fd);
}

void FakeProxy::ReleaseTail() {
  if (write(tailGate_[1], "x", 1) != 1) ADD_FAILURE() << "cannot release the fake proxy's tail";
}

// Waits for `fd` or the stop; false on the stop.
bool FakeProxy::Readable(int fd) {
  // Nobody reads the stop byte, so once it is written every later call returns false too, even
  // when `fd` is ready as well.
  pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
  while (poll(p, 2, -1) < 0) {
  }
  return !(p[1].revents & POLLIN);
}

bool FakeProxy::ReadRequest(int fd, std::string *out) {
  // One byte per read, so that nothing behind the blank line is taken: it belongs to the next
  // request or to the tail.
  while (out->size() < 4 || out->compare(out->size() - 4, 4, "\r\n\r\n") != 0) {
    char c;
    if (!Readable(fd) || read(fd, &c, 1) != 1) return false;
    out->push_back(c);
  }
  return true;
}

void FakeProxy::Run() {
  std::vector<int> open;  // kept open until the end, as a proxy would
  for (std::size_t n = 0; n < script_.size(); ++n) {
    if (!Readable(listener_)) break;
    int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) break;
    open.push_back(fd);
    bool last = n + 1 == script_.size();
    bool go = true;
    for (const std::string &answer : script_[n]) {
      std::string request;
      if (!ReadRequest(fd, &request)) {
        go = false;
        break;
      }
      {
        std::lock_guard<std::mutex> hold(lock_);
        requests_.push_back({static_cast<int>(n), request});
      }
      if (answer.empty()) break;  // silence: the connection stays open, unanswered
      test_support::send_all(fd, answer);
    }
    // A client that leaves before its request is complete ends the whole script, not just this
    // connection.
    if (!go) break;
    if (last && !Readable(tailGate_[0])) break;
    while (last && Readable(fd)) {
      char buffer[4096];
      ssize_t got = read(fd, buffer, sizeof buffer);
      if (got <= 0) break;
      std::lock_guard<std::mutex> hold(lock_);
      tail_.append(buffer, static_cast<std::size_t>(got));
    }
  }
  for (int fd : open) close(fd);
}

std::vector<FakeProxy::Request> FakeProxy::Requests() const {
  std::lock_guard<std::mutex> hold(lock_);
  return requests_;
}

std::string FakeProxy::Tail() const {
  std::lock_guard<std::mutex> hold(lock_);
  return tail_;
}

bool FakeProxy::WaitFor(size_t requests, size_t tailBytes, int limitMs) const {
  // The lock is released before each 2 ms sleep, so the thread can record meanwhile. A limit of 0
  // returns false without a look.
  for (long long end = now_ms() + limitMs; now_ms() < end; usleep(2000)) {
    std::lock_guard<std::mutex> hold(lock_);
    if (requests_.size() >= requests && tail_.size() >= tailBytes) return true;
  }
  return false;
}

// ---- texts ----

std::string reply(const std::string &status, const std::string &headers) {
  return "HTTP/1.1 " + status + "\r\n" + headers + "\r\n";
}

std::string ntlm_challenge() {
  auto le16 = [](std::string *s, unsigned v) {
    s->push_back(static_cast<char>(v & 0xff));
    s->push_back(static_cast<char>(v >> 8));
  };
  auto le32 = [&](std::string *s, unsigned v) {
    le16(s, v & 0xffff);
    le16(s, v >> 16);
  };
  std::string info;  // MsvAvNbDomainName "D", then MsvAvEOL
  le16(&info, 2);
  le16(&info, 2);
  info += std::string("D\0", 2);
  le16(&info, 0);
  le16(&info, 0);
  std::string m("NTLMSSP\0", 8);
  le32(&m, 2);
  le16(&m, 0), le16(&m, 0), le32(&m, 48);  // empty target name
  le32(&m, 0x00800201);                    // unicode, NTLM, target information
  m += "\x01\x23\x45\x67\x89\xab\xcd\xef";
  m += std::string(8, '\0');
  // The fixed part is 8 + 4 + 8 + 4 + 8 + 8 + 8 = 48 bytes, hence the offset 48 of the target
  // information.
  le16(&m, static_cast<unsigned>(info.size())), le16(&m, static_cast<unsigned>(info.size())), le32(&m, 48);
  m += info;
  std::string text(4 * ((m.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&text[0]), reinterpret_cast<const unsigned char *>(m.data()),
                          static_cast<int>(m.size()));
  text.resize(static_cast<std::size_t>(n));
  return text;
}

std::string ntlm_token(const std::string &request, const std::string &header) {
  const std::string start = header + ": NTLM ";
  std::size_t at = request.find(start);
  if (at == std::string::npos) return "";
  at += start.size();
  std::string text = request.substr(at, request.find("\r\n", at) - at);
  std::string bytes(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(&bytes[0]),
                          reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return "";
  // EVP_DecodeBlock counts padding as data: the 80 characters of a 58-byte message decode to 60,
  // less two '=' gives 58.
  std::size_t padding = 0;
  while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  bytes.resize(static_cast<std::size_t>(n) - padding);
  return bytes;
}

}  // namespace https_test
