// The shared-memory channel between two processes: a forked writer posts a
// stream of messages of one size, the server here takes them in its loop.
// Prints messages per second and megabytes per second for each size.
#include <chrono>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <conduo/conduo.h>
#include <conduo/response_loop.h>

namespace {

struct Receiver {
  conduo_server_t *server = nullptr;
  long long received = 0;
};

int take_all(void *arg) {
  auto *r = static_cast<Receiver *>(arg);
  char *data;
  while (conduo_receive_message_ex(r->server, &data) >= 0) ++r->received;
  return 0;
}

void measure(ivo_response_loop_t *loop, int length, long long count) {
  Receiver r;
  r.server = conduo_create_server(2, "", 0, 0, &r, take_all, nullptr, nullptr);
  if (!r.server) return;
  std::string info = conduo_get_server_info_string(r.server);
  auto start = std::chrono::steady_clock::now();
  pid_t writer = fork();
  if (writer == 0) {
    conduo_client_t *client = conduo_open_client(info.c_str(), nullptr, nullptr);
    std::string message(static_cast<std::size_t>(length), 'b');
    for (long long i = 0; client && i < count;) {
      if (conduo_post_message(client, message.data(), length) == 0) ++i;  // -11: full, try again
    }
    _exit(client ? 0 : 1);
  }
  while (r.received < count) ivo_response_loop_run_once(loop, 100);
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  waitpid(writer, nullptr, 0);
  std::printf("%8d %12.0f %10.1f\n", length, count / elapsed.count(), count * double(length) / elapsed.count() / 1e6);
  conduo_delete_server(r.server);
}

}  // namespace

int main() {
  conduo_pp_init();
  ivo_response_loop_t *loop = ivo_response_loop_create();
  conduo_pt_init(loop);
  std::printf("%8s %12s %10s\n", "length", "msgs/s", "MB/s");
  for (int length : {16, 256, 4096, 65536})
    measure(loop, length, length >= 65536 ? 20000 : 500000);
  conduo_pt_uninit();
  ivo_response_loop_destroy(loop);
  conduo_pp_uninit();
  return 0;
}
