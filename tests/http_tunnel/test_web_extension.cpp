/*
 * Runs one poll loop on a background thread that accepts HTTP connections, cuts their bytes into
 * requests, decodes the XDR headers and passes the records on as frames to the port named in the
 * bunch header. A registration record leaves with a reply string that points at a loopback
 * listener, and frames arriving there become HTTP chunks on the connection that registered. The
 * test thread sets flags or copies results under one mutex, and a byte in a pipe cuts the poll
 * short. The loop gives that mutex up while it polls and holds it for the rest of its work.
 */
#include "test_web_extension.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "http_tunnel/httpchan_headers.h"
#include "loopback.h"

namespace http_test {

namespace {

// The bytes are copied because p can point at any offset in a body, where a cast pointer could be
// misaligned. The caller makes sure that four bytes are there; 00 00 01 02 gives 258.
uint32_t read_be32(const char *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return ntohl(v);
}

std::string be32(uint32_t value) {
  value = htonl(value);
  return std::string(reinterpret_cast<const char *>(&value), 4);
}

// The value of a header line, found without case; -1 when absent.
int content_length(const std::string &header) {
  static const char kName[] = "content-length:";
  // The bound is a sum, not a difference, so a header shorter than the name ends the loop at once
  // instead of wrapping around. sizeof counts the final zero, hence the - 1.
  for (std::size_t at = 0; at + sizeof kName - 1 <= header.size(); ++at) {
    if (strncasecmp(header.c_str() + at, kName, sizeof kName - 1) == 0) {
      return std::atoi(header.c_str() + at + sizeof kName - 1);
    }
  }
  return -1;
}

// The decoder works on a writable copy and returns how many bytes it used; the rest of the record
// is the payload. On failure *out stays as it was.
bool decode_record(const std::string &record, ReceivedRecord *out) {
  httpchan_msg_header_t *header = nullptr;
  std::string copy = record;
  const int used = xdr_decode_p_httpchan_msg_header_t(copy.data(), static_cast<int>(copy.size()), &header);
  const bool ok = used > 0 && header && header->sender_id;
  if (ok) {
    out->senderId = header->sender_id;
    out->sequence = header->sequence;
    out->payload = record.substr(static_cast<std::size_t>(used));
  }
  // Runs after success and failure alike, so the sender ID has to be copied out before this point.
  xdr_free_p_httpchan_msg_header_t(&header);
  return ok;
}

}  // namespace

TestWebExtension::TestWebExtension() {
  listener = test_support::listen_loopback(&port);
  int pipeFds[2];
  if (pipe(pipeFds) == 0) {
    wakeRead = pipeFds[0];
    wakeWrite = pipeFds[1];
  }
  // Started last: the listener, its port and the pipe are set by now, which lets Port() read
  // without the mutex, and the members declared after the thread are already constructed.
  thread = std::thread([this] { Run(); });
}

// The order matters: the flag is set under the mutex, the wake-up ends a poll that could last
// another second, and the join comes before the closes, so the loop never works on a closed
// descriptor. After the join the maps need no lock.
TestWebExtension::~TestWebExtension() {
  {
    std::lock_guard<std::mutex> guard(lock);
    stopping = true;
  }
  Wake();
  thread.join();
  for (auto &entry : connections) close(entry.first);
  for (auto &entry : targets) close(entry.second);
  for (auto &entry : replyLinks) close(entry.second.listener);
  for (auto &entry : replyConnections) close(entry.first);
  close(listener);
  close(wakeRead);
  close(wakeWrite);
}

void TestWebExtension::Wake() {
  char byte = 1;
  if (write(wakeWrite, &byte, 1) < 0) {
    // The pipe is full: the thread is awake anyway.
  }
}

std::vector<ReceivedRequest> TestWebExtension::Requests() {
  std::lock_guard<std::mutex> guard(lock);
  return requests;
}

std::vector<ReceivedRequest> TestWebExtension::DataRequests() {
  // Requests() returns a copy, so moving elements out of it leaves the stored list whole, and the
  // mutex is not held while filtering.
  std::vector<ReceivedRequest> out;
  for (ReceivedRequest &r : Requests())
    if (!r.registration) out.push_back(std::move(r));
  return out;
}

std::vector<ReceivedRequest> TestWebExtension::Registrations() {
  std::vector<ReceivedRequest> out;
  for (ReceivedRequest &r : Requests())
    if (r.registration) out.push_back(std::move(r));
  return out;
}

std::vector<std::string> TestWebExtension::ReplyMessages() {
  std::lock_guard<std::mutex> guard(lock);
  return replyMessages;
}

int TestWebExtension::OpenConnections() {
  std::lock_guard<std::mutex> guard(lock);
  return static_cast<int>(connections.size());
}

// A release takes effect at the top of the loop's next turn; without the wake-up it could wait for
// the poll to time out.
void TestWebExtension::HoldDataAnswers(bool hold) {
  {
    std::lock_guard<std::mutex> guard(lock);
    holdData = hold;
  }
  Wake();
}

void TestWebExtension::HoldRegistrationAnswers(bool hold) {
  {
    std::lock_guard<std::mutex> guard(lock);
    holdRegistration = hold;
  }
  Wake();
}

// Needs no wake-up: the body is chosen when a request is handled, so an answer already held keeps
// the body it had.
void TestWebExtension::SetDataAnswer(const std::string &body) {
  std::lock_guard<std::mutex> guard(lock);
  dataAnswer = body;
}

void TestWebExtension::SetEchoAnswers(bool on) {
  std::lock_guard<std::mutex> guard(lock);
  echo = on;
}

void TestWebExtension::Run() {
  std::unique_lock<std::mutex> guard(lock);
  while (!stopping) {
    // Answers that were held and are free to go now.
    for (auto *held : {&heldData, &heldRegistration}) {
      const bool hold = held == &heldData ? holdData : holdRegistration;
      if (hold) continue;
      // An answer is dropped if its descriptor has left the connection map while it waited.
      for (const Held &h : *held)
        if (connections.count(h.fd)) Answer(h.fd, held == &heldRegistration, h.body);
      held->clear();
    }

    std::vector<pollfd> fds{{wakeRead, POLLIN, 0}, {listener, POLLIN, 0}};
    for (auto &entry : connections) fds.push_back({entry.first, POLLIN, 0});
    for (auto &entry : replyLinks) fds.push_back({entry.second.listener, POLLIN, 0});
    for (auto &entry : replyConnections) fds.push_back({entry.first, POLLIN, 0});
    // The list stays valid through the unlocked wait because this thread alone adds and removes
    // sockets; the test thread changes flags and the answer body.
    guard.unlock();
    poll(fds.data(), fds.size(), 1000);
    guard.lock();
    if (stopping) break;

    for (const pollfd &p : fds) {
      // Hang-ups and errors count as well as input: they lead to the same read, whose result of
      // zero or less closes the connection.
      if (!p.revents) continue;
      if (p.fd == wakeRead) {
        char drain[64];
        if (read(wakeRead, drain, sizeof drain) < 0) {
          // Nothing to drain.
        }
      } else if (p.fd == listener) {
        int fd = accept(listener, nullptr, nullptr);
        if (fd >= 0) connections[fd].fd = fd;
      } else if (connections.count(p.fd)) {
        ReadRequests(connections[p.fd]);
      } else if (replyConnections.count(p.fd)) {
        const std::string &uuid = replyOwner[p.fd];
        // The stream is looked up at each read, so messages follow a sender that registers again
        // on another connection. It is -1 once the registering connection has closed.
        ReadReplies(replyConnections[p.fd], replyLinks[uuid].stream);
      } else {
        for (auto &entry : replyLinks) {
          if (entry.second.listener != p.fd) continue;
          int fd = accept(p.fd, nullptr, nullptr);
          if (fd >= 0) {
            replyConnections[fd].fd = fd;
            replyOwner[fd] = entry.first;
          }
        }
      }
    }
  }
}

// Clearing the stream keeps later replies from going to a descriptor number that the system may
// hand out again. The erase destroys the Connection, so callers holding a reference must return at
// once.
void TestWebExtension::CloseConnection(int fd) {
  close(fd);
  connections.erase(fd);
  for (auto &entry : replyLinks)
    if (entry.second.stream == fd) entry.second.stream = -1;
}

void TestWebExtension::ReadRequests(Connection &c) {
  char buffer[65536];
  const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
  if (n <= 0) {
    CloseConnection(c.fd);
    return;
  }
  c.input.append(buffer, static_cast<std::size_t>(n));
  for (;;) {
    const std::size_t end = c.input.find("\r\n\r\n");
    if (end == std::string::npos) return;
    const std::string header = c.input.substr(0, end + 4);
    const int length = content_length(header);
    if (length < 0) {
      ADD_FAILURE() << "request without a content length: " << header;
      CloseConnection(c.fd);
      return;
    }
    // An incomplete body leaves the input untouched, and the header is parsed again after the next
    // read. With a 100-byte header and a length of 50, nothing happens until 150 bytes are there.
    if (c.input.size() < header.size() + static_cast<std::size_t>(length)) return;
    const std::string body = c.input.substr(header.size(), static_cast<std::size_t>(length));
    c.input.erase(0, header.size() + static_cast<std::size_t>(length));
    if (!Handle(c, header, body)) {
      CloseConnection(c.fd);
      return;
    }
  }
}

// Parses the whole body before forwarding anything, so a malformed record means that no frame of
// its request goes out. False tells ReadRequests to close the connection.
bool TestWebExtension::Handle(Connection &c, const std::string &header, const std::string &body) {
  ReceivedRequest request;
  request.requestLine = header.substr(0, header.find("\r\n"));
  request.header = header;
  request.contentLength = content_length(header);
  request.body = body;
  request.registration = request.requestLine.find("ext/mod_qdrv_wrap.dll?type=dummy") != std::string::npos;

  std::string bytes = body;
  httpchan_bunch_header_t *bunch = nullptr;
  const int used = xdr_decode_p_httpchan_bunch_header_t(bytes.data(), static_cast<int>(bytes.size()), &bunch);
  if (used > 0 && bunch) {
    request.bunchPort = bunch->port;
    request.sectionName = bunch->section_name ? bunch->section_name : "";
    request.acceptorName = bunch->acceptor_name ? bunch->acceptor_name : "";
  }
  xdr_free_p_httpchan_bunch_header_t(&bunch);
  if (used <= 0) {
    ADD_FAILURE() << "the body does not start with a bunch header";
    return false;
  }

  std::vector<std::string> frames;
  for (std::size_t at = static_cast<std::size_t>(used); at < body.size();) {
    if (body.size() - at < 4) {
      ADD_FAILURE() << "a record length is cut";
      return false;
    }
    const uint32_t length = read_be32(body.data() + at);
    // Compared with what is left rather than added to the offset, so a huge length cannot
    // overflow. The check above guarantees that the subtraction of 4 does not wrap.
    if (length > body.size() - at - 4) {
      ADD_FAILURE() << "a record runs past the body";
      return false;
    }
    ReceivedRecord record;
    const std::string content = body.substr(at + 4, length);
    if (!decode_record(content, &record)) {
      ADD_FAILURE() << "a record without a message header";
      return false;
    }
    if (request.registration) {
      // The reply string that leads back to this receiver: a listener whose
      // messages become chunks on this connection.
      ReplyLink &link = replyLinks[record.senderId];
      // A sender that registers again keeps its listener and so its reply string; just the stream
      // changes.
      if (link.listener < 0) link.listener = test_support::listen_loopback(&link.port);
      link.stream = c.fd;
      const std::string reply =
          "(-server_ip_name=127.0.0.1)(-server_port=" + std::to_string(link.port) + ")(-server_type=0)";
      // The record has grown, so its length is written anew and counts the final zero: 60 bytes of
      // content and a 70-byte reply string give 131.
      frames.push_back(be32(static_cast<uint32_t>(content.size() + reply.size() + 1)) + content + reply +
                       std::string(1, '\0'));
    } else {
      frames.push_back(body.substr(at, 4 + length));
    }
    request.records.push_back(std::move(record));
    at += 4 + length;
  }
  for (const std::string &frame : frames)
    if (!Forward(request.bunchPort, frame)) return false;
  const std::string answer = echo && !request.records.empty() ? request.records[0].payload : dataAnswer;
  // Stored before the answer goes out, so a test that has seen the answer finds the request in the
  // list.
  requests.push_back(request);

  if (request.registration ? holdRegistration : holdData) {
    (request.registration ? heldRegistration : heldData).push_back({c.fd, answer});
  } else {
    Answer(c.fd, request.registration, answer);
  }
  return true;
}

// The first frame for a port opens a connection that later frames reuse, which keeps them in
// order.
bool TestWebExtension::Forward(int targetPort, const std::string &frame) {
  auto target = targets.find(targetPort);
  if (target == targets.end()) {
    const int fd = test_support::connect_loopback(static_cast<uint16_t>(targetPort));
    if (fd < 0) return false;
    target = targets.emplace(targetPort, fd).first;
  }
  return test_support::send_all(target->second, frame);
}

// A registration gets the header alone and its body argument is ignored; ReadReplies sends the
// chunks later.
void TestWebExtension::Answer(int fd, bool registration, const std::string &body) {
  const std::string answer =
      registration ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                   : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  if (!test_support::send_all(fd, answer)) shutdown(fd, SHUT_RDWR);  // the next read closes it
}

void TestWebExtension::ReadReplies(Connection &c, int stream) {
  char buffer[65536];
  const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
  if (n <= 0) {
    close(c.fd);
    replyOwner.erase(c.fd);
    replyConnections.erase(c.fd);
    return;
  }
  c.input.append(buffer, static_cast<std::size_t>(n));
  while (c.input.size() >= 4) {
    const int32_t signedLength = static_cast<int32_t>(read_be32(c.input.data()));
    // The length word may be negative, and its absolute value is the size: fffffffa is -6, so six
    // bytes follow.
    const std::size_t length = static_cast<std::size_t>(signedLength < 0 ? -signedLength : signedLength);
    if (c.input.size() < 4 + length) return;
    const std::string message = c.input.substr(4, length);
    c.input.erase(0, 4 + length);
    replyMessages.push_back(message);
    if (message.empty() || !connections.count(stream)) continue;  // an empty chunk would end the body
    char size[24];
    // Chunk sizes are hexadecimal: a message of 26 bytes is announced as 1a.
    std::snprintf(size, sizeof size, "%zx\r\n", message.size());
    if (!test_support::send_all(stream, size + message + "\r\n")) shutdown(stream, SHUT_RDWR);
  }
}

}  // namespace http_test
