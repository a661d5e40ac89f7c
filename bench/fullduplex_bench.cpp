// A full-duplex conversation between two processes: this process listens
// (primary server, then the secondary client), a copy of it started as the
// peer connects with the asynchronous client (primary client, then the
// secondary server).
//   stream      the peer posts messages of one size in Enable Queue mode,
//               plainly or scrambled (flag 2); the server here takes them:
//               messages and megabytes per second
//   round trip  this side posts with the synchronous secondary client, the
//               peer sends each message back: microseconds per round trip
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <conduo/conduo.h>
#include <conduo/response_loop.h>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// ---- the peer ----

struct Peer {
  ivo_response_loop_t *loop = nullptr;
  conduo_server_t *server = nullptr;
  conduo_client_t *client = nullptr;
  int event = 0;
  bool closed = false;
};

int on_peer_event(void *arg, int event) {
  static_cast<Peer *>(arg)->event = event;
  return 0;
}

int echo(void *arg) {
  auto *peer = static_cast<Peer *>(arg);
  char *data;
  for (int n; (n = conduo_receive_message_ex(peer->server, &data)) >= 0;) conduo_post_message(peer->client, data, n);
  return 0;
}

void on_peer_closed(void *arg, int) { static_cast<Peer *>(arg)->closed = true; }

// peer <ia> <flags> <count> <size>: posts <count> messages (0: echoes).
int run_peer(const char *ia, int flags, long long count, int size) {
  Peer peer;
  peer.loop = ivo_response_loop_create();
  conduo_pt_init(peer.loop);
  peer.client = conduo_open_async_client(ia, nullptr, nullptr, &peer, on_peer_event, flags);
  while (peer.client && peer.event == 0) ivo_response_loop_run_once(peer.loop, 100);
  if (peer.event != 1) return 1;
  peer.server = conduo_create_server(8, ia, 0, 0, &peer, echo, nullptr, nullptr);
  if (!peer.server) return 1;
  conduo_register_client_notification(peer.client, on_peer_closed, &peer);
  std::printf("%s\n", conduo_get_server_info_string(peer.server));
  std::fflush(stdout);
  std::string message(static_cast<std::size_t>(size), 'p');
  for (long long i = 0; i < count; ++i) {
    if (conduo_post_message(peer.client, message.data(), size) != 0) return 1;
    if (i % 256 == 0) ivo_response_loop_run_once(peer.loop, 0);  // the queue drains from the loop
  }
  while (!peer.closed) ivo_response_loop_run_once(peer.loop, 100);
  conduo_delete_server(peer.server);
  conduo_close_client(peer.client);
  conduo_pt_uninit();
  ivo_response_loop_destroy(peer.loop);
  return 0;
}

// ---- this side ----

struct Listener {
  ivo_response_loop_t *loop;
  conduo_server_t *server = nullptr;
  conduo_client_t *client = nullptr;
  long long received = 0;
};

int count_all(void *arg) {
  auto *l = static_cast<Listener *>(arg);
  char *data;
  while (conduo_receive_message_ex(l->server, &data) >= 0) ++l->received;
  return 0;
}

// Starts the peer and pairs with it: false when that fails.
bool converse(Listener &l, const char *self, int flags, long long count, int size, pid_t *peer) {
  l.server = conduo_create_server(8, "(-server_port=0)", 0, 0, &l, count_all, nullptr, nullptr);
  if (!l.server) return false;
  std::string ia = conduo_get_server_info_string(l.server);
  std::string f = std::to_string(flags), c = std::to_string(count), s = std::to_string(size);
  int out[2];
  if (pipe(out) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  char *args[] = {const_cast<char *>(self), const_cast<char *>("peer"), &ia[0], &f[0], &c[0], &s[0], nullptr};
  bool started = posix_spawn(peer, self, &actions, nullptr, args, environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  FILE *fromPeer = fdopen(out[0], "r");
  char ib[1100] = "";
  // This loop reads the hello while the peer makes its server.
  bool read = started && fromPeer && fgets(ib, sizeof ib, fromPeer);
  if (fromPeer) fclose(fromPeer);
  if (!read) return false;
  ib[std::strcspn(ib, "\n")] = '\0';
  for (int i = 0; i < 1000 && !l.client; ++i) {
    ivo_response_loop_run_once(l.loop, 5);
    l.client = conduo_open_client(ib, nullptr, nullptr);
  }
  return l.client != nullptr;
}

void finish(Listener &l, pid_t peer) {
  if (l.client) conduo_close_client(l.client);
  conduo_delete_server(l.server);  // the peer hears of it and ends
  waitpid(peer, nullptr, 0);
}

void stream(ivo_response_loop_t *loop, const char *self, int flags, int size, long long count) {
  Listener l{loop};
  pid_t peer = -1;
  auto start = Clock::now();
  if (converse(l, self, flags, count, size, &peer)) {
    while (l.received < count) ivo_response_loop_run_once(loop, 100);
    double elapsed = seconds_since(start);
    std::printf("stream      %-10s %8d %12.0f msgs/s %10.1f MB/s\n", flags & 2 ? "scrambled" : "plain", size,
                count / elapsed, count * double(size) / elapsed / 1e6);
  }
  finish(l, peer);
}

void round_trip(ivo_response_loop_t *loop, const char *self, int size, int count) {
  Listener l{loop};
  pid_t peer = -1;
  if (converse(l, self, 1, 0, size, &peer)) {
    std::string message(static_cast<std::size_t>(size), 'r');
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
      conduo_post_message(l.client, message.data(), size);
      while (l.received <= i) ivo_response_loop_run_once(loop, 100);
    }
    std::printf("round trip  %-10s %8d %12.1f us\n", "plain", size, seconds_since(start) / count * 1e6);
  }
  finish(l, peer);
}

}  // namespace

int main(int argc, char **argv) {
  conduo_pp_init();
  if (argc == 6 && std::strcmp(argv[1], "peer") == 0) {
    int status = run_peer(argv[2], std::atoi(argv[3]), std::atoll(argv[4]), std::atoi(argv[5]));
    conduo_pp_uninit();
    return status;
  }
  ivo_response_loop_t *loop = ivo_response_loop_create();
  conduo_pt_init(loop);
  const char *self = "/proc/self/exe";
  std::printf("%-11s %-10s %8s\n", "", "body", "bytes");
  for (int size : {16, 256, 4096, 65536}) {
    long long count = size >= 65536 ? 20000 : 200000;
    stream(loop, self, 1, size, count);
    stream(loop, self, 1 | 2, size, count / 10);
  }
  for (int size : {16, 4096}) round_trip(loop, self, size, 20000);
  conduo_pt_uninit();
  ivo_response_loop_destroy(loop);
  conduo_pp_uninit();
  return 0;
}
