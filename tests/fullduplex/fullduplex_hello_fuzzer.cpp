// Any bytes as what a peer sends to a full-duplex primary server, in one
// piece or two (the first two input bytes choose where the stream is cut):
// the server on a real loop, the peer a raw loopback socket. No crash, no
// leak, no read outside a buffer, and the server does what the first bytes
// say: a plain hello (a length of 25, then 24 uuid characters and a flag)
// enters its uuid in the thread channel table and the messages after it are
// queued, plain or unscrambled; bytes that are no plain hello, wherever the
// stream was cut, are taken for an SSL handshake, which this process does
// not allow, and the connection goes; so does a hello that asks for SSL. A
// frame of length 0 is "wrong message".
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <conduo/command_analyzer.h>
#include <conduo/conduo.h>
#include <conduo/response_loop.h>

#include "api/channel_handles.h"
#include "config/comm_attributes.h"
#include "fullduplex/channel_table.h"
#include "fullduplex/message_scrambler.h"
#include "fullduplex/tcp_fullduplex_server.h"

namespace {

void check(bool holds, const char *what = "property") {
  if (!holds) {
    std::fprintf(stderr, "fullduplex_hello_fuzzer: %s does not hold\n", what);
    std::abort();
  }
}

constexpr int kWrongMessage = -59965;
constexpr std::size_t kPrefix = 4;
constexpr std::size_t kHello = 25;

std::vector<int> g_errors;
std::vector<std::string> g_queued;
int g_notified = 0;
conduo_server_t *g_handle = nullptr;

void record_error(void *, int code, const char *) { g_errors.push_back(code); }

int on_notify(void *) {
  ++g_notified;
  char *data = nullptr;
  for (int n; (n = conduo_receive_message_ex(g_handle, &data)) >= 0;) g_queued.emplace_back(data, static_cast<std::size_t>(n));
  return 0;
}

struct World {
  World() {
    check(conduo_pp_init() == 0, "conduo_pp_init");
    loop = ivo_response_loop_create();
    check(loop && conduo_pt_init(loop) == 0, "conduo_pt_init");
    check(!comm_attributes_is_ssl_on(), "SSL off (no attribute store beside the fuzzer)");
    g_handle = conduo_create_server(8, "(-server_port=0)", 0, 0, nullptr, on_notify, nullptr, record_error);
    check(g_handle != nullptr, "a primary server");
    server = static_cast<CTcpFullDuplexServer *>(server_of(g_handle));
    port = static_cast<uint16_t>(CConduoCommandAnalyzer(conduo_get_server_info_string(g_handle)).GetServerPortNumber());
  }
  // Runs the loop until `done`, for a few seconds at most.
  template <typename Done>
  void RunUntil(Done done, const char *what) {
    for (int pass = 0; pass < 500 && !done(); ++pass) ivo_response_loop_run_once(loop, 10);
    check(done(), what);
  }
  ivo_response_loop_t *loop = nullptr;
  CTcpFullDuplexServer *server = nullptr;
  uint16_t port = 0;
};

World &world() {
  static World *w = new World;  // lives to the end of the process
  return *w;
}

int connect_to(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(fd >= 0, "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0, "connect");
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // each piece goes out as it is sent
  return fd;
}

void send_all(int fd, const std::string &bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    check(n > 0, "send");
    sent += static_cast<std::size_t>(n);
  }
}

bool is_hello_character(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '_' ||
         c == '=';
}

int32_t length_at(const std::string &s, std::size_t at) {
  uint32_t v = 0;
  for (std::size_t i = 0; i < kPrefix; ++i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return static_cast<int32_t>(v);
}

// What the server must have done with the stream.
struct Expected {
  bool removed = false;
  std::string uuid;  // registered by the hello, while the connection lives
  std::vector<std::string> queued;
  std::vector<int> errors;
};

// Whether the bytes a peek can see of the first message are those of a
// plain hello: a length of 25, then hello characters (as far as they came).
bool plain_so_far(const std::string &seen) {
  if (seen.size() < kPrefix || length_at(seen, 0) != static_cast<int32_t>(kHello)) return false;
  for (std::size_t i = kPrefix; i < seen.size() && i < kPrefix + kHello; ++i)
    if (!is_hello_character(static_cast<unsigned char>(seen[i]))) return false;
  return true;
}

Expected expect(const std::string &stream, std::size_t firstPiece) {
  Expected e;
  if (stream.empty()) return e;  // nothing to read
  // The first read event sees the first piece; a hello that it did not
  // complete is looked at again in the second piece.
  if (!plain_so_far(stream.substr(0, firstPiece)) || !plain_so_far(stream)) {
    e.removed = true;  // taken for an SSL handshake, which is not allowed
    return e;
  }
  if (stream.size() < kPrefix + kHello) return e;  // the hello is not all there yet
  if (stream[kPrefix + kHello - 1] == '1') {
    e.removed = true;  // asks for SSL
    return e;
  }
  e.uuid = stream.substr(kPrefix, kHello - 1);
  for (std::size_t at = kPrefix + kHello; stream.size() - at >= kPrefix;) {
    const int32_t length = length_at(stream, at);
    if (length == 0 || length == INT32_MIN) {  // "wrong message", or no body has that size
      e.removed = true;
      e.errors.push_back(kWrongMessage);
      break;
    }
    const std::size_t size = static_cast<std::size_t>(length < 0 ? -static_cast<int64_t>(length) : length);
    if (stream.size() - at - kPrefix < size) break;  // not all there yet
    std::string body = stream.substr(at + kPrefix, size);
    if (length < 0) {
      char *plain = nullptr;
      int plainLength = 0;
      check(unscramble_bounded(body.data(), static_cast<int>(size), &plain, &plainLength), "unscramble");
      body.assign(plain ? plain : "", static_cast<std::size_t>(plainLength));
      free_scrambled(plain);
    }
    e.queued.push_back(body);
    at += kPrefix + size;
  }
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2) return 0;
  World &w = world();
  const std::string stream(reinterpret_cast<const char *>(data) + 2, size - 2);
  std::size_t cut = (static_cast<std::size_t>(data[0]) << 8 | data[1]) % (stream.size() + 1);
  if (cut == 0) cut = stream.size();
  const Expected expected = expect(stream, cut);
  g_errors.clear();
  g_queued.clear();

  int fd = connect_to(w.port);
  w.RunUntil([&] { return w.server->ConnectionCount() == 1; }, "the connection is accepted");
  for (std::size_t at = 0; at < stream.size() && w.server->ConnectionCount() == 1;) {
    const std::size_t piece = at == 0 ? cut : stream.size() - cut;
    const int before = g_notified;
    send_all(fd, stream.substr(at, piece));
    w.RunUntil([&] { return g_notified > before; }, "the piece is read");
    at += piece;
  }

  check(g_queued == expected.queued, "the queued messages");
  check(g_errors == expected.errors, "the reports");
  check((w.server->ConnectionCount() == 0) == expected.removed, "whether the connection goes");
  if (!expected.uuid.empty())
    check((channel_table_find(expected.uuid.c_str()) != nullptr) == !expected.removed, "the hello's entry");

  close(fd);
  w.RunUntil([&] { return w.server->ConnectionCount() == 0; }, "the connection goes when the peer closes");
  if (!expected.uuid.empty()) check(channel_table_find(expected.uuid.c_str()) == nullptr, "the entry goes with it");
  check(g_queued == expected.queued && g_errors == expected.errors, "nothing more at the close");
  return 0;
}
