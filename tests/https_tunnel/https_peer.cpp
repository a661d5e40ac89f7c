// Process B of the HTTPS process tests: the side behind the proxy.
//
//   https_peer <client string> <flags> <big size>
//       opens an HTTPS client on the string (synchronous for flags -1, else
//       asynchronous with those flags), and once it is open creates the
//       mode-2 server on the same string, prints "ib <its info string>",
//       posts one body of <big size> bytes (fd_messages.h, seed 1) and
//       answers every message from A with its receipt. Prints "closed" and
//       exits 0 when A ends the connection.
// Exits 3 when something fails, 5 after 60 s without the end.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <conduo/conduo.h>
#include <conduo/response_loop.h>

#include "../fullduplex/fd_messages.h"

namespace {

struct Peer {
  ivo_response_loop_t *loop = nullptr;
  std::string string;
  std::size_t bigSize = 0;
  conduo_client_t *client = nullptr;
  conduo_server_t *server = nullptr;
  int status = 0;
  bool closed = false;
};

void print_error(void *, int code, const char *text) { std::fprintf(stderr, "https_peer: %d %s\n", code, text); }

void stop(Peer *peer, int status) {
  peer->status = status;
  ivo_response_loop_stop(peer->loop);
}

int on_notify(void *arg) {
  auto *peer = static_cast<Peer *>(arg);
  char *data = nullptr;
  for (int n; (n = conduo_receive_message_ex(peer->server, &data)) >= 0;) {
    std::string answer = fd_test::receipt(data, static_cast<std::size_t>(n));
    if (conduo_post_message(peer->client, answer.data(), static_cast<int>(answer.size())) != 0) stop(peer, 3);
  }
  return 0;
}

void on_closed(void *arg, int code) {
  auto *peer = static_cast<Peer *>(arg);
  if (code != 1) return;
  peer->closed = true;
  ivo_response_loop_stop(peer->loop);
}

// The client is open: the server on the same string reads A's direction.
void opened(Peer *peer) {
  peer->server = conduo_create_server(9, peer->string.c_str(), 0, 0, peer, on_notify, nullptr, print_error);
  if (!peer->server) return stop(peer, 3);
  conduo_register_client_notification(peer->client, on_closed, peer);
  std::printf("ib %s\n", conduo_get_server_info_string(peer->server));
  std::fflush(stdout);
  const std::string big = fd_test::make_body(peer->bigSize, 1);
  if (conduo_post_message(peer->client, big.data(), static_cast<int>(big.size())) != 0) stop(peer, 3);
}

int on_connect(void *arg, int event) {
  auto *peer = static_cast<Peer *>(arg);
  if (event == 1) opened(peer);
  if (event == 4) stop(peer, 3);
  return 0;
}

int on_deadline(void *arg) {
  stop(static_cast<Peer *>(arg), 5);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) return 2;
  conduo_pp_init();
  Peer peer;
  peer.loop = ivo_response_loop_create();
  conduo_pt_init(peer.loop);
  peer.string = argv[1];
  const int flags = std::atoi(argv[2]);
  peer.bigSize = static_cast<std::size_t>(std::strtoul(argv[3], nullptr, 10));
  if (flags < 0) {
    peer.client = conduo_open_client(peer.string.c_str(), nullptr, print_error);
    if (peer.client) opened(&peer);
  } else {
    peer.client = conduo_open_async_client(peer.string.c_str(), nullptr, print_error, &peer, on_connect, flags);
  }
  if (!peer.client) peer.status = 3;
  if (peer.status == 0) {
    ivo_response_handle_t deadline = ivo_response_add_timer(peer.loop, on_deadline, &peer, 60000, 0);
    ivo_response_loop_run(peer.loop);
    ivo_response_remove_wait_object(deadline);
  }
  if (peer.closed && peer.status == 0) std::printf("closed\n");
  std::fflush(stdout);
  if (peer.client) conduo_close_client(peer.client);
  if (peer.server) conduo_delete_server(peer.server);
  conduo_pt_uninit();
  conduo_pp_uninit();
  ivo_response_loop_destroy(peer.loop);
  return peer.closed ? peer.status : (peer.status ? peer.status : 3);
}
