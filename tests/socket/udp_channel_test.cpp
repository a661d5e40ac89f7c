// The UDP channel (type 1) through the C interface, with real loopback
// sockets: raw datagrams into the server (sizes at and beyond its limit,
// the empty datagram, several before one event, a flood), the client's
// datagrams read by a raw socket, and the two ends together.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <conduo/command_analyzer.h>
#include <conduo/conduo.h>

#include "api/channel_handles.h"
#include "loopback.h"
#include "runtime/conduo_context.h"
#include "runtime/debug_log.h"
#include "socket/udp_client.h"
#include "socket/udp_server.h"
#include "stage.h"
#include "test_transport.h"

namespace {

using test_support::open_descriptors;
using test_support::record_error;

std::string udp_info(uint16_t port) {
  return "(-server_type=1)(-server_ip_name=127.0.0.1)(-server_port=" + std::to_string(port) + ")";
}

class UdpChannel : public test_support::LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    StartThread();
  }
  void TearDown() override {
    if (sender >= 0) close(sender);
    for (conduo_client_t *c : clients) conduo_close_client(c);
    if (server) conduo_delete_server(server);
    LoopTest::TearDown();
  }

  static int OnNotify(void *arg) {
    auto *self = static_cast<UdpChannel *>(arg);
    ++self->notified;
    std::size_t before = self->received.size();
    self->Drain();
    self->perNotify.push_back(self->received.size() - before);
    if (self->onNotify) self->onNotify();
    return 0;
  }

  conduo_server_t *Serve(int maxMsgSize = 0, const std::string &string = "(-server_port=0)") {
    server = conduo_create_server(1, string.c_str(), maxMsgSize, 0, this, OnNotify, &errors, record_error);
    return server;
  }
  uint16_t Port() const {
    CConduoCommandAnalyzer analyzer(conduo_get_server_info_string(server));
    return static_cast<uint16_t>(analyzer.GetServerPortNumber());
  }
  conduo_client_t *Open(const std::string &info) {
    conduo_client_t *c = conduo_open_client(info.c_str(), &errors, record_error);
    if (c) clients.push_back(c);
    return c;
  }

  // Raw datagrams to the server.
  void SendRaw(const std::string &datagram) {
    if (sender < 0) sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = test_support::loopback_address(Port());
    ASSERT_EQ(sendto(sender, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
              static_cast<ssize_t>(datagram.size()));
  }
  void Drain() {
    char *data = nullptr;
    for (int n; (n = conduo_receive_message_ex(server, &data)) >= 0;) received.emplace_back(data, n);
  }

  conduo_server_t *server = nullptr;
  std::vector<conduo_client_t *> clients;
  int sender = -1;
  std::vector<std::string> received;
  std::vector<std::size_t> perNotify;  // messages taken at each notify
  std::function<void()> onNotify;
};

// ---- the server ----

TEST_F(UdpChannel, TheInfoStringNamesThisHostAndThePortReallyBound) {
  const std::string names = test_support::this_host_items();

  ASSERT_NE(Serve(), nullptr);
  EXPECT_EQ(conduo_get_max_msg_size_limit(server), 8192);  // 0 means the default
  EXPECT_NE(Port(), 0);
  EXPECT_EQ(std::string(conduo_get_server_info_string(server)),
            "(-server_type=1)" + names + "(-server_port=" + std::to_string(Port()) + ")");
  conduo_delete_server(server);
  server = nullptr;

  ASSERT_NE(Serve(100), nullptr);
  EXPECT_EQ(conduo_get_max_msg_size_limit(server), 100);
  EXPECT_EQ(std::string(conduo_get_server_info_string(server)),
            "(-server_type=1)(-allowed_msg_size=100)" + names + "(-server_port=" + std::to_string(Port()) + ")");
  EXPECT_TRUE(errors.empty());
}

// A datagram up to the limit is queued whole; a longer one is reported and
// dropped, and the datagrams after it are still read.
TEST_F(UdpChannel, DatagramsBeyondTheLimitAreReportedAndDropped) {
  struct Row {
    int limit;
    std::size_t fits;     // queued whole
    std::size_t tooLong;  // 0: none can be
  };
  for (const Row &row : {Row{0, 8192, 8193}, Row{100, 100, 101}, Row{100000, 65507, 0}}) {
    SCOPED_TRACE(row.limit);
    ASSERT_NE(Serve(row.limit), nullptr);
    const std::string fits(row.fits, 'f');
    SendRaw(fits);
    if (row.tooLong) SendRaw(std::string(row.tooLong, 'x'));
    SendRaw("after");
    ASSERT_TRUE(RunUntil([&] { return !received.empty() && received.back() == "after"; }));
    ASSERT_EQ(received.size(), 2u);
    EXPECT_TRUE(received[0] == fits);
    if (row.tooLong) {
      ASSERT_EQ(Codes(), (std::vector<int>{-59923, -59963}));  // the recv failure, refined: too long
      EXPECT_EQ(errors[0].text, "the message is longer than the receiving buffer");
      EXPECT_EQ(errors[1].text, "recv failed: the message is too long: while calling recv function");
    } else {
      EXPECT_TRUE(errors.empty());
    }
    conduo_delete_server(server);
    server = nullptr;
    errors.clear();
    received.clear();
  }
}

TEST_F(UdpChannel, AnEmptyDatagramIsReportedBareAndNotQueued) {
  ASSERT_NE(Serve(), nullptr);
  SendRaw("");
  SendRaw("next");
  ASSERT_TRUE(RunUntil([&] { return !received.empty(); }));
  EXPECT_EQ(received, std::vector<std::string>{"next"});
  ASSERT_EQ(Codes(), std::vector<int>{-59967});
  EXPECT_EQ(errors[0].text, "recv failed: recv function returned 0 bytes");  // no stale system error
}

TEST_F(UdpChannel, SeveralDatagramsBeforeOneEventAreQueuedBeforeOneNotify) {
  ASSERT_NE(Serve(), nullptr);
  for (const char *d : {"one", "two", "three"}) SendRaw(d);
  ASSERT_TRUE(RunUntil([&] { return notified > 0; }));
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(perNotify, std::vector<std::size_t>{3});
  EXPECT_EQ(received, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_TRUE(LoopIsIdle());
}

// A flood is read in bounded bites: the owner hears of the first bite
// before the rest is read, and nothing is lost.
TEST_F(UdpChannel, AFloodIsReadInBoundedBitesBetweenNotifies) {
  ASSERT_NE(Serve(), nullptr);
  constexpr int kDatagrams = 130;
  for (int i = 0; i < kDatagrams; ++i) SendRaw(std::to_string(i));
  ASSERT_TRUE(RunUntil([&] { return received.size() == static_cast<std::size_t>(kDatagrams); }));
  ASSERT_GE(perNotify.size(), 3u);
  EXPECT_EQ(perNotify[0], static_cast<std::size_t>(CUdpServer::kDatagramsPerEvent));
  for (int i = 0; i < kDatagrams; ++i) EXPECT_EQ(received[static_cast<std::size_t>(i)], std::to_string(i));
  EXPECT_TRUE(errors.empty());
}

// UDP sockets take no SO_REUSEADDR: a second server cannot share the port.
TEST_F(UdpChannel, CreationFailuresLeaveNothingBehind) {
  ASSERT_NE(Serve(), nullptr);
  const std::string taken = "(-server_port=" + std::to_string(Port()) + ")";
  const int descriptors = open_descriptors();
  for (const std::string &string : {taken, std::string("(-server_port=70000)")}) {
    EXPECT_EQ(conduo_create_server(1, string.c_str(), 0, 0, this, OnNotify, &errors, record_error), nullptr);
  }
  EXPECT_EQ(Codes(), (std::vector<int>{-59960, -59958}));  // in use; invalid argument
  EXPECT_EQ(open_descriptors(), descriptors);
  EXPECT_TRUE(LoopIsIdle());
}

// The owner deletes the server from its callbacks: from the notify callback,
// and from the report of an empty datagram, after which it hears nothing more.
TEST_F(UdpChannel, DeletingTheServerInsideItsCallbacks) {
  ASSERT_NE(Serve(), nullptr);
  onNotify = [&] {
    conduo_delete_server(server);
    server = nullptr;
  };
  SendRaw("last words");
  ASSERT_TRUE(RunUntil([&] { return server == nullptr; }));
  EXPECT_EQ(received, std::vector<std::string>{"last words"});
  EXPECT_TRUE(LoopIsIdle());

  struct Owner {
    conduo_server_t *server;
    std::vector<int> codes;
  } owner{nullptr, {}};
  onNotify = nullptr;
  notified = 0;
  owner.server = conduo_create_server(1, "(-server_port=0)", 0, 0, this, OnNotify, &owner,
                                      [](void *data, int code, const char *) {
                                        auto *o = static_cast<Owner *>(data);
                                        o->codes.push_back(code);
                                        conduo_delete_server(o->server);
                                      });
  ASSERT_NE(owner.server, nullptr);
  server = owner.server;
  const uint16_t port = Port();
  server = nullptr;
  int raw = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to = test_support::loopback_address(port);
  ASSERT_EQ(sendto(raw, "", 0, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
  close(raw);
  ASSERT_TRUE(RunUntil([&] { return !owner.codes.empty(); }));
  EXPECT_EQ(owner.codes, std::vector<int>{-59967});
  EXPECT_TRUE(LoopIsIdle());
  EXPECT_EQ(notified, 0);
}

// ---- the client ----

class UdpClientDatagrams : public UdpChannel {
 protected:
  void SetUp() override {
    UdpChannel::SetUp();
    uint16_t port = 0;
    peer = test_support::udp_bound(&port);
    client = Open(udp_info(port));
    ASSERT_NE(client, nullptr);
  }
  void TearDown() override {
    close(peer);
    UdpChannel::TearDown();
  }
  // The datagrams waiting at the raw peer, each whole.
  std::vector<std::string> Datagrams() {
    std::vector<std::string> got;
    static char buffer[70000];
    pollfd p{peer, POLLIN, 0};
    while (poll(&p, 1, 50) == 1) {
      ssize_t n = recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0) break;
      got.emplace_back(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }
  CPfChanClient *Client() { return client_of(client); }

  int peer = -1;
  conduo_client_t *client = nullptr;
};

TEST_F(UdpClientDatagrams, EachPostIsOneDatagramWithItsPartsReversed) {
  const int two[] = {2, 2};
  void *ab_cd[] = {const_cast<char *>("AB"), const_cast<char *>("CD")};
  ASSERT_EQ(conduo_post_message_ex(client, 0, 2, two, ab_cd), 0);
  ASSERT_EQ(conduo_post_message(client, "single", 6), 0);
  const int withEmpty[] = {1, 0, 3};
  void *parts[] = {const_cast<char *>("z"), nullptr, const_cast<char *>("xyw")};
  ASSERT_EQ(conduo_post_message_ex(client, 0, 3, withEmpty, parts), 0);
  ASSERT_EQ(Client()->PostMessage(0, 0, nullptr, nullptr), 0);  // no parts: an empty datagram
  std::string half(4096, 'h'), other(4096, 'o');
  const int full[] = {4096, 4096};
  void *halves[] = {&half[0], &other[0]};
  ASSERT_EQ(conduo_post_message_ex(client, 0, 2, full, halves), 0);  // 8192: the most a post may hold
  ASSERT_EQ(Client()->SendData("raw", 3), 0);
  EXPECT_EQ(Datagrams(), (std::vector<std::string>{"CDAB", "single", "xywz", "", other + half, "raw"}));
  EXPECT_TRUE(errors.empty());
}

// Parts of more than 8192 bytes in all, or that cannot make a message, are
// refused before anything is copied or sent.
TEST_F(UdpClientDatagrams, PostsThatCannotBeOneDatagramSendNothing) {
  std::string a(4096, 'a'), b(4097, 'b');
  const int over[] = {4096, 4097};
  void *tooMuch[] = {&a[0], &b[0]};
  EXPECT_EQ(conduo_post_message_ex(client, 0, 2, over, tooMuch), -59977);
  ASSERT_EQ(Codes(), std::vector<int>{-59971});  // the message is too long
  const std::string single(8193, 's');
  EXPECT_EQ(conduo_post_message(client, single.data(), 8193), -59977);
  const int negative[] = {-1, 4};
  const void *bad[] = {"x", "abcd"};
  EXPECT_EQ(Client()->PostMessage(0, 2, negative, bad), -300);
  EXPECT_EQ(Client()->SendData(nullptr, 5), -300);
  EXPECT_EQ(Client()->SendData("x", -1), -300);
  ASSERT_EQ(conduo_post_message(client, "ok", 2), 0);
  EXPECT_EQ(Datagrams(), std::vector<std::string>{"ok"});
  EXPECT_EQ(Codes(), (std::vector<int>{-59971, -59971}));
}

// server_name first, then server_full_name, then server_ip_name; each name
// that fails is traced; when all fail, -59928 and no client.
TEST_F(UdpChannel, TheClientTriesTheNamesInOrderAndTracesEachFailure) {
  ASSERT_NE(Serve(), nullptr);
  const std::string port = std::to_string(Port());
  test_support::TempDir dir;
  const std::string path = dir.file("trace");
  debug_log_open(path.c_str());
  int severity = g_debugSeverity.exchange(5);
  conduo_client_t *byFullName = Open("(-server_type=1)(-server_name=x.invalid)(-server_full_name=localhost)"
                                     "(-server_ip_name=10.255.255.1)(-server_port=" + port + ")");
  conduo_client_t *none = Open("(-server_type=1)(-server_name=a.invalid)(-server_ip_name=b.invalid)(-server_port=" +
                               port + ")");
  g_debugSeverity = severity;
  debug_log_close();
  EXPECT_EQ(test_support::read_file(path),
            "udp_client(99) Unresolved server by  Name - x.invalid\n"
            "udp_client(99) Unresolved server by  Name - a.invalid\n"
            "udp_client(109) Unresolved server by Full Name - \n"
            "udp_client(118) Unresolved server by IP - b.invalid\n"
            "the server's address cannot be resolved (sys error message - WSAHOST_NOT_FOUND)\n");
  EXPECT_EQ(none, nullptr);
  ASSERT_EQ(Codes(), std::vector<int>{-59928});
  EXPECT_EQ(errors[0].text, "the server's address cannot be resolved (sys error message - WSAHOST_NOT_FOUND)");
  errors.clear();
  EXPECT_EQ(Open("(-server_type=1)(-server_ip_name=127.0.0.1)(-server_port=70000)"), nullptr);
  EXPECT_EQ(Codes(), std::vector<int>{-59982});
  ASSERT_NE(byFullName, nullptr);  // the unroutable IP was never tried
  ASSERT_EQ(conduo_post_message(byFullName, "found", 5), 0);
  ASSERT_TRUE(RunUntil([&] { return !received.empty(); }));
  EXPECT_EQ(received, std::vector<std::string>{"found"});
}

// In a child: with no descriptor left, the client's socket cannot be made.
void open_without_descriptors() {
  conduo_pp_init();
  std::vector<test_support::Reported> errors;
  int next = dup(0);  // the lowest free descriptor
  close(next);
  rlimit limit{static_cast<rlim_t>(next), static_cast<rlim_t>(next)};
  setrlimit(RLIMIT_NOFILE, &limit);
  conduo_client_t *client = conduo_open_client(udp_info(9).c_str(), &errors, record_error);
  _exit(client == nullptr && errors.size() == 1 && errors[0].code == -59985 ? 0 : 1);  // too many open sockets
}

TEST(UdpClientCreation, NoSocketMeansNoClient) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' own checks need descriptors too, and misreport without.
  GTEST_SKIP() << "runs in the plain build";
#endif
  EXPECT_EXIT(open_without_descriptors(), ::testing::ExitedWithCode(0), "");
}

// ---- both ends ----

TEST_F(UdpChannel, AClientOpenedOnTheInfoStringReachesTheServer) {
  ASSERT_NE(Serve(), nullptr);
  conduo_client_t *client = Open(conduo_get_server_info_string(server));
  ASSERT_NE(client, nullptr);
  const int lengths[] = {3, 2};
  void *parts[] = {const_cast<char *>("abc"), const_cast<char *>("de")};
  ASSERT_EQ(conduo_post_message_ex(client, 0, 2, lengths, parts), 0);
  ASSERT_EQ(conduo_post_message(client, "second", 6), 0);
  ASSERT_TRUE(RunUntil([&] { return received.size() == 2; }));
  EXPECT_EQ(received, (std::vector<std::string>{"deabc", "second"}));
  EXPECT_TRUE(errors.empty());
}

// An asynchronous open is ready at once and says so once, from the loop.
TEST_F(UdpChannel, AnAsynchronousOpenGetsItsOneEventFromTheLoop) {
  ASSERT_NE(Serve(), nullptr);
  std::vector<int> events;
  conduo_client_t *client = conduo_open_async_client(
      conduo_get_server_info_string(server), &errors, record_error, &events,
      [](void *data, int event) {
        static_cast<std::vector<int> *>(data)->push_back(event);
        return 0;
      },
      0);
  ASSERT_NE(client, nullptr);
  clients.push_back(client);
  EXPECT_TRUE(events.empty());
  ASSERT_EQ(conduo_post_message(client, "at once", 7), 0);  // no need to wait for it
  ASSERT_TRUE(RunUntil([&] { return !events.empty() && !received.empty(); }));
  EXPECT_TRUE(LoopIsIdle());
  EXPECT_EQ(events, std::vector<int>{1});
  EXPECT_EQ(received, std::vector<std::string>{"at once"});
}

}  // namespace
