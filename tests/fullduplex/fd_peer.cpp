// The other process of the full-duplex process tests.
//
//   fd_peer connect <info string of A's primary server> <big size>
//       process B: opens a primary client, creates the secondary server on
//       the same string, prints "ib <its info string>", then posts one body
//       of <big size> bytes (fd_messages.h, seed 1) to A, and answers every
//       message that comes from A with its receipt. Prints "closed" and
//       exits 0 when A ends the connection.
//   fd_peer listen
//       process A: creates a primary server, prints "ia <its info string>",
//       reads B's secondary server's info string from its input, opens the
//       secondary client once the hello has come, prints "paired", and
//       answers every message from B with its receipt. Prints "closed" and
//       exits 0 when B ends the connection.
//   fd_peer serve
//       a primary server alone: prints "ia <its info string>" and takes
//       every message that comes, until it is killed.
// Each exits 3 when something fails, 5 after 60 s without the end.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <conduo/conduo.h>
#include <conduo/response_loop.h>

#include "fd_messages.h"

namespace {

struct Peer {
  ivo_response_loop_t *loop = nullptr;
  std::string big;  // posted from the loop, once the server end selected the socket
  ivo_response_handle_t bigTimer = nullptr;
  conduo_server_t *server = nullptr;
  conduo_client_t *client = nullptr;  // the one that answers
  int status = 0;
  bool closed = false;
};

void print_error(void *, int code, const char *text) { std::fprintf(stderr, "fd_peer: %d %s\n", code, text); }

int on_notify(void *arg) {
  auto *peer = static_cast<Peer *>(arg);
  char *data = nullptr;
  for (int n; (n = conduo_receive_message_ex(peer->server, &data)) >= 0;) {
    if (!peer->client) continue;
    std::string answer = fd_test::receipt(data, static_cast<std::size_t>(n));
    if (conduo_post_message(peer->client, answer.data(), static_cast<int>(answer.size())) != 0) {
      peer->status = 3;
      ivo_response_loop_stop(peer->loop);
    }
  }
  return 0;
}

void on_closed(void *arg, int code) {
  auto *peer = static_cast<Peer *>(arg);
  if (code != 1) return;
  peer->closed = true;
  ivo_response_loop_stop(peer->loop);
}

int on_deadline(void *arg) {
  auto *peer = static_cast<Peer *>(arg);
  peer->status = 5;
  ivo_response_loop_stop(peer->loop);
  return 0;
}

int post_big(void *arg) {
  auto *peer = static_cast<Peer *>(arg);
  ivo_response_remove_wait_object(peer->bigTimer);
  peer->bigTimer = nullptr;
  if (conduo_post_message(peer->client, peer->big.data(), static_cast<int>(peer->big.size())) != 0) {
    peer->status = 3;
    ivo_response_loop_stop(peer->loop);
  }
  return 0;
}

int finish(Peer &peer) {
  ivo_response_handle_t deadline = ivo_response_add_timer(peer.loop, on_deadline, &peer, 60000, 0);
  ivo_response_loop_run(peer.loop);
  ivo_response_remove_wait_object(deadline);
  if (peer.closed && peer.status == 0) std::printf("closed\n");
  std::fflush(stdout);
  if (peer.client) conduo_close_client(peer.client);
  if (peer.server) conduo_delete_server(peer.server);
  return peer.closed ? peer.status : (peer.status ? peer.status : 3);
}

int connect_side(Peer &peer, const char *ia, std::size_t bigSize) {
  peer.client = conduo_open_client(ia, nullptr, print_error);
  if (!peer.client) return 3;
  peer.server = conduo_create_server(8, ia, 0, 0, &peer, on_notify, nullptr, print_error);
  if (!peer.server) return 3;
  conduo_register_client_notification(peer.client, on_closed, &peer);
  std::printf("ib %s\n", conduo_get_server_info_string(peer.server));
  std::fflush(stdout);
  peer.big = fd_test::make_body(bigSize, 1);
  peer.bigTimer = ivo_response_add_timer(peer.loop, post_big, &peer, 5, 0);
  return finish(peer);
}

struct Pairing {
  Peer *peer;
  std::string ib;
  ivo_response_handle_t timer;
};

// The secondary client opens once the primary server has read the hello.
int try_pairing(void *arg) {
  auto *pairing = static_cast<Pairing *>(arg);
  conduo_client_t *client = conduo_open_client(pairing->ib.c_str(), nullptr, nullptr);
  if (!client) return 0;
  ivo_response_remove_wait_object(pairing->timer);
  pairing->peer->client = client;
  conduo_register_client_notification(client, on_closed, pairing->peer);
  std::printf("paired\n");
  std::fflush(stdout);
  return 0;
}

int listen_side(Peer &peer) {
  peer.server = conduo_create_server(8, "(-server_port=0)", 0, 0, &peer, on_notify, nullptr, print_error);
  if (!peer.server) return 3;
  std::printf("ia %s\n", conduo_get_server_info_string(peer.server));
  std::fflush(stdout);
  Pairing pairing{&peer, "", nullptr};
  if (!std::getline(std::cin, pairing.ib)) return 3;
  pairing.timer = ivo_response_add_timer(peer.loop, try_pairing, &pairing, 5, 0);
  return finish(peer);
}

int serve_side(Peer &peer) {
  peer.server = conduo_create_server(8, "(-server_port=0)", 0, 0, &peer, on_notify, nullptr, print_error);
  if (!peer.server) return 3;
  std::printf("ia %s\n", conduo_get_server_info_string(peer.server));
  std::fflush(stdout);
  return finish(peer);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  conduo_pp_init();
  Peer peer;
  peer.loop = ivo_response_loop_create();
  conduo_pt_init(peer.loop);
  int status = 2;
  if (mode == "connect" && argc == 4) {
    status = connect_side(peer, argv[2], static_cast<std::size_t>(std::strtoul(argv[3], nullptr, 10)));
  } else if (mode == "listen" && argc == 2) {
    status = listen_side(peer);
  } else if (mode == "serve" && argc == 2) {
    status = serve_side(peer);
  }
  conduo_pt_uninit();
  conduo_pp_uninit();
  ivo_response_loop_destroy(peer.loop);
  return status;
}
