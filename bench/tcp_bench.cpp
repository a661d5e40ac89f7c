// The TCP channel between two processes, beside a raw socket loop:
//   stream      a forked writer posts messages of one size, the server here
//               takes them in its loop: messages and megabytes per second
//   round trip  a forked echo process sends each message back over a
//               channel of its own: microseconds per round trip
// The raw lines do the same with blocking send and recv of the same frames
// (length and body in one send, as the channel's client sends them).
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <conduo/conduo.h>
#include <conduo/response_loop.h>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Shared by the caller and take_all: the caller turns the loop until received reaches its target,
// and the callback raises it from inside that loop.
struct Receiver {
  conduo_server_t *server = nullptr;
  long long received = 0;
};

// Takes everything that waits, not one message per call. An empty message (result 0) counts too;
// only a negative result ends the loop.
int take_all(void *arg) {
  auto *r = static_cast<Receiver *>(arg);
  char *data;
  while (conduo_receive_message_ex(r->server, &data) >= 0) ++r->received;
  return 0;
}

void stream(ivo_response_loop_t *loop, int length, long long count) {
  Receiver r;
  r.server = conduo_create_server(0, "", 0, 0, &r, take_all, nullptr, nullptr);
  if (!r.server) return;
  // Copied into a string before the fork, so the child has the address in its own memory.
  std::string info = conduo_get_server_info_string(r.server);
  // The clock starts before the fork, so process start and connecting are part of the figure;
  // raw_stream does the same to stay comparable.
  auto start = Clock::now();
  pid_t writer = fork();
  if (writer == 0) {
    conduo_client_t *client = conduo_open_client(info.c_str(), nullptr, nullptr);
    std::string message(static_cast<std::size_t>(length), 'b');
    for (long long i = 0; client && i < count; ++i) conduo_post_message(client, message.data(), length);
    conduo_close_client(client);
    // _exit skips the destructors and stdio flushing of the inherited copy; a plain exit could
    // print buffered output of the parent a second time.
    _exit(client ? 0 : 1);
  }
  while (r.received < count) ivo_response_loop_run_once(loop, 100);
  // Taken before waitpid, so the writer's shutdown is not counted. Megabytes are 10^6 bytes of
  // body: 300000 messages of 4096 bytes in 2 s print as 614.4 MB/s.
  double elapsed = seconds_since(start);
  waitpid(writer, nullptr, 0);
  std::printf("stream      channel %8d %12.0f msgs/s %10.1f MB/s\n", length, count / elapsed,
              count * double(length) / elapsed / 1e6);
  conduo_delete_server(r.server);
}

// ---- round trips through two channels ----

struct Echo {
  conduo_server_t *server = nullptr;
  conduo_client_t *back = nullptr;
  ivo_response_loop_t *loop = nullptr;
  long long received = 0;
  // Must be set before the loop runs, since echo_back compares against it to know when to stop.
  long long wanted = 0;
};

int echo_back(void *arg) {
  auto *e = static_cast<Echo *>(arg);
  char *data;
  for (int n; (n = conduo_receive_message_ex(e->server, &data)) >= 0;) {
    if (e->back) conduo_post_message(e->back, data, n);
    // Stops the loop on the last expected message, after its reply was posted; this is what lets
    // run_echo go on to its cleanup.
    if (++e->received == e->wanted) ivo_response_loop_stop(e->loop);
  }
  return 0;
}

// The echo process, started afresh (a forked copy would share this
// process's loop): its own server, and a client back to ours.
int run_echo(const char *info, long long count) {
  Echo e;
  e.loop = ivo_response_loop_create();
  conduo_pt_init(e.loop);
  e.wanted = count;
  e.server = conduo_create_server(0, "", 0, 0, &e, echo_back, nullptr, nullptr);
  e.back = conduo_open_client(info, nullptr, nullptr);
  if (!e.server || !e.back) return 1;
  std::printf("%s\n", conduo_get_server_info_string(e.server));
  // Stdout is a pipe here and so fully buffered. Without the flush the parent would wait for the
  // line while this process waits in its loop.
  std::fflush(stdout);
  ivo_response_loop_run(e.loop);
  conduo_close_client(e.back);
  conduo_delete_server(e.server);
  conduo_pt_uninit();
  ivo_response_loop_destroy(e.loop);
  return 0;
}

// Keeps one message in flight: each is posted only after the reply to the previous one was
// counted, so the time divided by count is one full trip.
void round_trips(ivo_response_loop_t *loop, int length, long long count) {
  Receiver replies;
  replies.server = conduo_create_server(0, "", 0, 0, &replies, take_all, nullptr, nullptr);
  int pipeFds[2];
  if (!replies.server || pipe(pipeFds) != 0) return;
  std::string info = conduo_get_server_info_string(replies.server);
  std::string counted = std::to_string(count);
  // The order matches what main expects: "echo", the info string, the count. The first entry is
  // only a label, as the program to run is given by path.
  char *args[] = {const_cast<char *>("tcp_bench"), const_cast<char *>("echo"), &info[0], &counted[0], nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  pid_t echo;
  if (posix_spawn(&echo, "/proc/self/exe", &actions, nullptr, args, environ) != 0) return;
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end closed, the read below sees end of file if the echo process dies
  // before printing its line; otherwise it would wait forever.
  close(pipeFds[1]);
  std::string theirs;
  // Reads single bytes up to the newline, which is dropped, as the info string ends there.
  for (char c; read(pipeFds[0], &c, 1) == 1 && c != '\n';) theirs += c;
  close(pipeFds[0]);
  conduo_client_t *there = conduo_open_client(theirs.c_str(), nullptr, nullptr);
  std::string message(static_cast<std::size_t>(length), 'r');
  auto start = Clock::now();
  for (long long i = 0; there && i < count; ++i) {
    conduo_post_message(there, message.data(), length);
    while (replies.received <= i) ivo_response_loop_run_once(loop, 100);
  }
  double elapsed = seconds_since(start);
  conduo_close_client(there);
  // The echo process ends by itself once it has answered count messages.
  waitpid(echo, nullptr, 0);
  std::printf("round trip  channel %8d %12.1f us\n", length, elapsed / count * 1e6);
  conduo_delete_server(replies.server);
}

// ---- the same over raw sockets ----

int raw_listener(uint16_t *port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0, so the system picks a free one; getsockname then reads it back.
  bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
  // Listening before the callers fork lets a connect succeed even if the other process has not
  // reached accept yet.
  listen(fd, 4);
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
  *port = ntohs(address.sin_port);
  return fd;
}

// Takes the port in host order, as raw_listener hands it out.
int raw_connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
  return fd;
}

// A stream socket may deliver a frame in pieces, say 40000 and then 25536 bytes of a 65536-byte
// body, so this goes on until n bytes are there. False means that the peer closed or recv failed;
// n of 0 succeeds without a recv.
bool read_exactly(int fd, char *buffer, std::size_t n) {
  for (std::size_t got = 0; got < n;) {
    ssize_t r = recv(fd, buffer + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// The length goes first in network order, so 256 is sent as the bytes 0, 0, 1, 0. MSG_NOSIGNAL
// turns a closed peer into an error result instead of a SIGPIPE that ends the process.
void send_frame(int fd, const std::string &message) {
  uint32_t length = htonl(static_cast<uint32_t>(message.size()));
  std::string frame(reinterpret_cast<char *>(&length), 4);
  frame += message;
  send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
}

// The counterpart of send_frame. The caller passes the same string each time, so bodies of equal
// size reuse its storage. False also marks the normal end, when the peer has closed.
bool read_frame(int fd, std::string *body) {
  uint32_t length;
  if (!read_exactly(fd, reinterpret_cast<char *>(&length), 4)) return false;
  body->resize(ntohl(length));
  return read_exactly(fd, &(*body)[0], body->size());
}

void raw_stream(int length, long long count) {
  uint16_t port;
  int listener = raw_listener(&port);
  auto start = Clock::now();
  pid_t writer = fork();
  if (writer == 0) {
    int fd = raw_connect(port);
    std::string message(static_cast<std::size_t>(length), 'b');
    for (long long i = 0; i < count; ++i) send_frame(fd, message);
    close(fd);
    _exit(0);
  }
  int fd = accept(listener, nullptr, nullptr);
  std::string body;
  long long received = 0;
  while (received < count && read_frame(fd, &body)) ++received;
  // The rate below uses received, not count, because the reading loop also ends when the
  // connection does.
  double elapsed = seconds_since(start);
  waitpid(writer, nullptr, 0);
  close(fd);
  close(listener);
  std::printf("stream      raw     %8d %12.0f msgs/s %10.1f MB/s\n", length, received / elapsed,
              received * double(length) / elapsed / 1e6);
}

void raw_round_trips(int length, long long count) {
  uint16_t port;
  int listener = raw_listener(&port);
  pid_t echo = fork();
  if (echo == 0) {
    int fd = accept(listener, nullptr, nullptr);
    std::string body;
    while (read_frame(fd, &body)) send_frame(fd, body);
    _exit(0);
  }
  int fd = raw_connect(port);
  std::string message(static_cast<std::size_t>(length), 'r'), body;
  auto start = Clock::now();
  for (long long i = 0; i < count; ++i) {
    send_frame(fd, message);
    read_frame(fd, &body);
  }
  double elapsed = seconds_since(start);
  // Closing comes before waitpid: the echo child leaves its loop only when read_frame fails at the
  // end of the stream. This descriptor was opened after the fork, so the child holds no copy that
  // would keep the connection open.
  close(fd);
  waitpid(echo, nullptr, 0);
  close(listener);
  std::printf("round trip  raw     %8d %12.1f us\n", length, elapsed / count * 1e6);
}

}  // namespace

int main(int argc, char **argv) {
  conduo_pp_init();
  // A copy started by round_trips takes this way out, before the loop of the measuring process is
  // made.
  if (argc == 4 && std::strcmp(argv[1], "echo") == 0) return run_echo(argv[2], std::atoll(argv[3]));
  ivo_response_loop_t *loop = ivo_response_loop_create();
  conduo_pt_init(loop);
  for (int length : {16, 256, 4096, 65536}) {
    // Fewer of the largest messages keep the volume close to the next size: 20000 of 65536 bytes
    // is about 1311 MB, 300000 of 4096 is about 1229 MB.
    long long count = length >= 65536 ? 20000 : 300000;
    stream(loop, length, count);
    raw_stream(length, count);
  }
  for (int length : {16, 4096}) {
    round_trips(loop, length, 20000);
    raw_round_trips(length, 20000);
  }
  conduo_pt_uninit();
  ivo_response_loop_destroy(loop);
  conduo_pp_uninit();
  return 0;
}
