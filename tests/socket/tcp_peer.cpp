// The other process of the TCP tests.
//
//   tcp_peer post <info string> <writer> <count> <min size> <max size>
//       opens a client and posts <count> messages (tcp_messages.h), every
//       third of them in three parts; exits 0 when all were posted
//   tcp_peer serve <count>
//       creates a server, prints its info string on a line, and takes
//       <count> messages of writer 0, checking each; prints "received <n>"
//       and exits 0 when all came intact and in order, 4 at the first bad
//       one, 5 when they stop coming
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <conduo/conduo.h>
#include <conduo/response_loop.h>

#include "tcp_messages.h"

namespace {

void print_error(void *, int code, const char *text) { std::fprintf(stderr, "tcp_peer: %d %s\n", code, text); }

int post(const char *info, int writer, int count, int minSize, int maxSize) {
  conduo_client_t *client = conduo_open_client(info, nullptr, print_error);
  if (!client) return 2;
  std::string message;
  int failed = 0;
  for (int seq = 0; seq < count && !failed; ++seq) {
    tcp_test::make_message(message, writer, seq, tcp_test::message_size(writer, seq, minSize, maxSize));
    int result;
    if (seq % 3 == 2) {
      // Three parts, given last first: the head travels in parts[2].
      std::size_t a = message.size() / 3, b = message.size() / 2;
      int lengths[] = {static_cast<int>(message.size() - b), static_cast<int>(b - a), static_cast<int>(a)};
      void *parts[] = {&message[b], &message[a], &message[0]};
      result = conduo_post_message_ex(client, 0, 3, lengths, parts);
    } else {
      result = conduo_post_message(client, message.data(), static_cast<int>(message.size()));
    }
    if (result != 0) {
      std::fprintf(stderr, "tcp_peer: writer %d message %d: %d\n", writer, seq, result);
      failed = 3;
    }
  }
  conduo_close_client(client);
  return failed;
}

struct Serving {
  ivo_response_loop_t *loop;
  conduo_server_t *server;
  int expected;
  int received;
  int status;
  int idleTicks;
};

int on_notify(void *arg) {
  auto *s = static_cast<Serving *>(arg);
  char *data;
  for (int n; (n = conduo_receive_message_ex(s->server, &data)) >= 0;) {
    int writer, seq;
    if (!tcp_test::check_message(data, n, &writer, &seq) || writer != 0 || seq != s->received) {
      std::fprintf(stderr, "tcp_peer: message %d is not what was sent\n", s->received);
      s->status = 4;
      ivo_response_loop_stop(s->loop);
      return 0;
    }
    s->idleTicks = 0;
    if (++s->received == s->expected) ivo_response_loop_stop(s->loop);
  }
  return 0;
}

int on_tick(void *arg) {
  auto *s = static_cast<Serving *>(arg);
  if (++s->idleTicks == 300) {  // 30 s without a message
    s->status = 5;
    ivo_response_loop_stop(s->loop);
  }
  return 0;
}

int serve(int count) {
  Serving s{ivo_response_loop_create(), nullptr, count, 0, 0, 0};
  if (!s.loop || conduo_pt_init(s.loop) != 0) return 2;
  s.server = conduo_create_server(0, "", 0, 0, &s, on_notify, nullptr, print_error);
  if (!s.server) return 3;
  std::printf("%s\n", conduo_get_server_info_string(s.server));
  std::fflush(stdout);
  ivo_response_handle_t tick = ivo_response_add_timer(s.loop, on_tick, &s, 100, 0);
  if (count > 0) ivo_response_loop_run(s.loop);
  ivo_response_remove_wait_object(tick);
  std::printf("received %d\n", s.received);
  std::fflush(stdout);
  conduo_delete_server(s.server);
  conduo_pt_uninit();
  ivo_response_loop_destroy(s.loop);
  return s.status;
}

}  // namespace

int main(int argc, char **argv) {
  conduo_pp_init();
  int status = 1;
  if (argc == 7 && std::strcmp(argv[1], "post") == 0) {
    status = post(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]));
  } else if (argc == 3 && std::strcmp(argv[1], "serve") == 0) {
    status = serve(std::atoi(argv[2]));
  } else {
    std::fprintf(stderr, "usage: tcp_peer post <info> <writer> <count> <min> <max> | serve <count>\n");
  }
  conduo_pp_uninit();
  return status;
}
