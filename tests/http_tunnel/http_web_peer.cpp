// The web-server side of the HTTP tunnel tests in a process of its own.
//
//   http_web_peer <nd port> <dummy port> <web server port>
//       creates the primary server (type 12), prints "info <its info
//       string>" on a line, then takes the far side's messages: the first is
//       the far receiver's info string, on which it opens its secondary
//       client; every later one goes back as "echo:<message>"; "bye" closes
//       the secondary client, prints "done" and ends with 0. Failures are
//       printed and end with a code above 0.
#include <conduo/conduo.h>
#include <conduo/response_loop.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Peer {
  ivo_response_loop_t *loop = nullptr;
  conduo_server_t *server = nullptr;
  conduo_client_t *client = nullptr;
  bool connected = false;
  std::vector<std::string> waiting;  // echoes until the client is connected
  int status = -1;                   // the exit code once decided
};

void print_error(void *, int code, const char *text) {
  std::printf("error %d %s\n", code, text);
  std::fflush(stdout);
}

void finish(Peer *peer, int status) {
  peer->status = status;
  ivo_response_loop_stop(peer->loop);
}

void send(Peer *peer, const std::string &text) {
  if (conduo_post_message(peer->client, text.data(), static_cast<int>(text.size())) != 0) finish(peer, 3);
}

int on_connect(void *arg, int event) {
  auto *peer = static_cast<Peer *>(arg);
  if (event != 1) {
    finish(peer, 4);
    return 0;
  }
  peer->connected = true;
  for (const std::string &text : peer->waiting) send(peer, text);
  peer->waiting.clear();
  return 0;
}

int on_notify(void *arg) {
  auto *peer = static_cast<Peer *>(arg);
  char *data = nullptr;
  for (int n; peer->status < 0 && (n = conduo_receive_message_ex(peer->server, &data)) >= 0;) {
    const std::string message(data, static_cast<std::size_t>(n));
    if (!peer->client) {
      peer->client = conduo_open_async_client(message.c_str(), nullptr, print_error, peer, on_connect, 0);
      if (!peer->client) finish(peer, 2);
    } else if (message == "bye") {
      conduo_close_client(peer->client);
      peer->client = nullptr;
      std::printf("done\n");
      std::fflush(stdout);
      finish(peer, 0);
    } else if (peer->connected) {
      send(peer, "echo:" + message);
    } else {
      peer->waiting.push_back("echo:" + message);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) return 64;
  Peer peer;
  conduo_pp_init();
  peer.loop = ivo_response_loop_create();
  conduo_pt_init(peer.loop);
  const std::string string = std::string("(-http_nd_port=") + argv[1] + ")(-http_dummy_port=" + argv[2] +
                             ")(-web_server_name=127.0.0.1)(-http_port=" + argv[3] + ")";
  peer.server = conduo_create_server(12, string.c_str(), 0, 0, &peer, on_notify, nullptr, print_error);
  if (!peer.server) return 1;
  std::printf("info %s\n", conduo_get_server_info_string(peer.server));
  std::fflush(stdout);
  ivo_response_loop_run(peer.loop);
  // What the closed client still has to write goes out before the end.
  for (int i = 0; i < 20; ++i) ivo_response_loop_run_once(peer.loop, 10);
  if (peer.client) conduo_close_client(peer.client);
  conduo_delete_server(peer.server);
  conduo_pt_uninit();
  conduo_pp_uninit();
  ivo_response_loop_destroy(peer.loop);
  return peer.status;
}
