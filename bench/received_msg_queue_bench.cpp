// The received-message queue in a steady stream: one arrival, one loan, as
// a busy server sees them. With the pools warm no record is allocated for
// small and medium messages; long ones allocate every time.
#include <chrono>
#include <cstdio>
#include <string>

#include "runtime/received_msg_queue.h"

namespace {

double nanoseconds_per_message(int length, int rounds, bool lend) {
  CReceivedMsgQueue queue;
  std::string message(static_cast<std::size_t>(length), 'm');
  std::string buffer(static_cast<std::size_t>(length), '\0');
  char *data = nullptr;
  for (int i = 0; i < 16; ++i) {  // warm the pools
    queue.AddMessage(message.data(), length);
    queue.ReceiveMessageEx(&data);
  }
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    queue.AddMessage(message.data(), length);
    if (lend) {
      queue.ReceiveMessageEx(&data);
    } else {
      queue.ReceiveMessage(buffer.data(), length);
    }
  }
  std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count() / rounds;
}

}  // namespace

int main() {
  std::printf("%8s %14s %14s\n", "length", "lend ns/msg", "copy ns/msg");
  for (int length : {16, 256, 257, 4096, 10240, 10241, 65536}) {
    int rounds = length > 10240 ? 20000 : 200000;
    std::printf("%8d %14.1f %14.1f\n", length, nanoseconds_per_message(length, rounds, true),
                nanoseconds_per_message(length, rounds, false));
  }
  return 0;
}
