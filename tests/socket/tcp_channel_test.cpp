// The TCP channel (type 0) through the C interface, with real loopback
// sockets: raw sockets writing frames into the server, a raw listener
// reading the client's frames byte for byte, the failures of opening and
// posting, and the owner deleting the server from its callbacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <linux/sockios.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <conduo/command_analyzer.h>
#include <conduo/conduo.h>

#include "api/channel_handles.h"
#include "loopback.h"
#include "runtime/conduo_context.h"
#include "runtime/debug_log.h"
#include "frames.h"
#include "socket/message_frame.h"
#include "socket/tcp_server.h"
#include "stage.h"
#include "test_transport.h"

namespace {

using test_support::open_descriptors;
using test_support::record_error;
using test_support::send_all;

using test_support::frame;

// Waits (bounded) until the peer has acknowledged all that `fd` sent.
void await_acknowledged(int fd) {
  int unacknowledged = 1;
  for (int i = 0; i < 1000 && unacknowledged > 0; ++i) {
    if (ioctl(fd, SIOCOUTQ, &unacknowledged) != 0) break;
    if (unacknowledged > 0) usleep(1000);
  }
  EXPECT_EQ(unacknowledged, 0);
}

class TcpChannel : public test_support::LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    StartThread();
  }
  void TearDown() override {
    for (int fd : raws) close(fd);
    for (conduo_client_t *c : clients) conduo_close_client(c);
    for (conduo_server_t *s : servers) conduo_delete_server(s);
    LoopTest::TearDown();
  }

  // The notify callback: counts, and takes what waits when asked to.
  static int OnNotify(void *arg) {
    auto *self = static_cast<TcpChannel *>(arg);
    ++self->notified;
    if (self->drainOnNotify) self->Drain();
    if (self->onNotify) self->onNotify();
    return 0;
  }

  conduo_server_t *Serve(const std::string &string = "", int maxMsgSize = 0, int maxMsgsNum = 0) {
    conduo_server_t *s =
        conduo_create_server(0, string.c_str(), maxMsgSize, maxMsgsNum, this, OnNotify, &errors, record_error);
    if (s) {
      servers.push_back(s);
      server = s;
    }
    return s;
  }
  void Forget(conduo_server_t *s) { servers.erase(std::find(servers.begin(), servers.end(), s)); }
  conduo_client_t *Open(const std::string &info) {
    conduo_client_t *c = conduo_open_client(info.c_str(), &errors, record_error);
    if (c) clients.push_back(c);
    return c;
  }
  static int PortOf(conduo_server_t *s) {
    CConduoCommandAnalyzer analyzer(conduo_get_server_info_string(s));
    return analyzer.GetServerPortNumber();
  }
  CTcpServer *Server() { return static_cast<CTcpServer *>(server_of(server)); }

  // A raw socket connected to the server, accepted by it.
  int Raw() {
    int before = Server()->ConnectionCount();
    int fd = test_support::connect_loopback(static_cast<uint16_t>(PortOf(server)));
    if (fd >= 0) raws.push_back(fd);
    EXPECT_TRUE(RunUntil([&] { return Server()->ConnectionCount() == before + 1; }));
    return fd;
  }

  void Drain() {
    char *data = nullptr;
    for (int n; (n = conduo_receive_message_ex(server, &data)) >= 0;) received.emplace_back(data, n);
  }
  // Runs the loop until `n` messages were taken (the notify callback drains).
  bool ReceiveCount(std::size_t n) {
    drainOnNotify = true;
    return RunUntil([&] { return received.size() >= n; });
  }

  std::vector<conduo_server_t *> servers;
  std::vector<conduo_client_t *> clients;
  std::vector<int> raws;
  conduo_server_t *server = nullptr;
  std::vector<std::string> received;
  bool drainOnNotify = false;
  std::function<void()> onNotify;
};

// ---- the info string and the limits ----

TEST_F(TcpChannel, TheInfoStringNamesThisHostAndThePortReallyListening) {
  const std::string names = test_support::this_host_items();

  const int fixed = test_support::closed_port();
  struct Row {
    std::string string;
    int maxMsgSize, maxMsgsNum;
    std::string limits;
  };
  for (const Row &row : {Row{"(-server_port=0)", 64, 8, "(-allowed_msg_size=64)(-allowed_msgs_num=8)"},
                         Row{"(-server_port=" + std::to_string(fixed) + ")", 0, 3, "(-allowed_msgs_num=3)"}}) {
    SCOPED_TRACE(row.string);
    conduo_server_t *s = Serve(row.string, row.maxMsgSize, row.maxMsgsNum);
    ASSERT_NE(s, nullptr);
    const int port = PortOf(s);
    if (row.string != "(-server_port=0)") {
      EXPECT_EQ(port, fixed);
    }
    EXPECT_NE(port, 0);
    EXPECT_EQ(std::string(conduo_get_server_info_string(s)),
              "(-server_type=0)" + row.limits + names + "(-server_port=" + std::to_string(port) + ")");

    // The published port is the one listening, and a client finds it by the string.
    conduo_client_t *client = Open(conduo_get_server_info_string(s));
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(conduo_get_max_msg_size_limit(s), row.maxMsgSize);
    EXPECT_EQ(conduo_get_max_msgs_num_limit(s), row.maxMsgsNum);
    EXPECT_EQ(conduo_get_max_msg_size_limit(client), row.maxMsgSize);
    EXPECT_EQ(conduo_get_max_msgs_num_limit(client), row.maxMsgsNum);
    received.clear();
    EXPECT_EQ(conduo_post_message(client, "over the wire", 13), 0);
    ASSERT_TRUE(ReceiveCount(1));
    EXPECT_EQ(received, std::vector<std::string>{"over the wire"});
  }
  EXPECT_TRUE(errors.empty());
}

// ---- raw frames into the server ----

TEST_F(TcpChannel, SeveralFramesInOneWriteAreQueuedInOrderBeforeOneNotify) {
  ASSERT_NE(Serve(), nullptr);
  int raw = Raw();
  onNotify = [&] { EXPECT_EQ(conduo_get_next_msg_size(server), 3); };  // all three are queued first
  ASSERT_TRUE(send_all(raw, frame("one") + frame("") + frame("three")));
  ASSERT_TRUE(RunUntil([&] { return notified == 1; }));
  onNotify = nullptr;
  Drain();
  EXPECT_EQ(received, (std::vector<std::string>{"one", "", "three"}));
  EXPECT_TRUE(LoopIsIdle());
}

TEST_F(TcpChannel, AFrameSplitByteByByteNotifiesPerReadAndQueuesOnce) {
  ASSERT_NE(Serve(), nullptr);
  int raw = Raw();
  const std::string bytes = frame("split");
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    ASSERT_TRUE(send_all(raw, bytes.substr(i, 1)));
    ASSERT_TRUE(RunUntil([&] { return notified == static_cast<int>(i) + 1; }));
    EXPECT_EQ(conduo_get_next_msg_size(server), i + 1 < bytes.size() ? -11 : 5) << "after byte " << i;
  }
  Drain();
  EXPECT_EQ(received, std::vector<std::string>{"split"});
}

TEST_F(TcpChannel, ANegativeLengthKeepsItsBodyAsItArrived) {
  ASSERT_NE(Serve(), nullptr);
  int raw = Raw();
  ASSERT_TRUE(send_all(raw, frame(-5, "a\x01z\x02!") + frame("next")));
  ASSERT_TRUE(ReceiveCount(2));
  EXPECT_EQ(received, (std::vector<std::string>{"a\x01z\x02!", "next"}));
  EXPECT_TRUE(errors.empty());
}

TEST_F(TcpChannel, ALongBodyInSevenWritesIsQueuedWhole) {
  ASSERT_NE(Serve(), nullptr);
  int raw = Raw();
  std::string body(70000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 251);
  const std::string bytes = frame(body);
  for (std::size_t at = 0, n = bytes.size() / 7 + 1; at < bytes.size(); at += n) {
    ASSERT_TRUE(send_all(raw, bytes.substr(at, n)));
    int before = notified;
    ASSERT_TRUE(RunUntil([&] { return notified > before; }));
  }
  Drain();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(received[0] == body);
}

// A client that sends and goes, gracefully or with a reset: what it sent
// is queued and stays, the connection is removed, nothing is reported.
TEST_F(TcpChannel, APeerThatClosesLeavesItsMessagesAndNoReport) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "graceful");
    ASSERT_NE(Serve(), nullptr);
    int raw = Raw();
    ASSERT_TRUE(send_all(raw, frame("first") + frame("second")));
    ASSERT_TRUE(RunUntil([&] { return conduo_get_next_msg_size(server) == 5; }));
    raws.pop_back();
    reset ? test_support::close_with_reset(raw) : static_cast<void>(close(raw));
    int before = notified;
    ASSERT_TRUE(RunUntil([&] { return Server()->ConnectionCount() == 0; }));
    EXPECT_GT(notified, before);  // the read event that found the end still notifies
    Drain();
    EXPECT_EQ(received, (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(errors.empty());
    received.clear();
    conduo_delete_server(server);
    Forget(server);
  }
}

// One read event reads a bounded amount: while a client keeps sending, the
// owner hears of what arrived (and other connections are read) before the
// stream is drained, and the queue does not swallow the whole stream.
TEST_F(TcpChannel, AStreamIsReadInBoundedBitesBetweenNotifies) {
  const int bufferSize = g_settings.tcpBufferSize;
  g_settings.tcpBufferSize = 4 << 20;  // room for far more than one bite to wait
  ASSERT_NE(Serve(), nullptr);
  int raw = Raw();
  g_settings.tcpBufferSize = bufferSize;
  constexpr std::size_t kFrame = 1000;
  constexpr int kFrames = 12000;
  std::string stream;
  for (int i = 0; i < kFrames; ++i) {
    std::string body(kFrame - 4, static_cast<char>('a' + i % 26));
    std::memcpy(&body[0], &i, sizeof i);
    stream += frame(body);
  }
  std::atomic<std::size_t> written{0};
  std::thread writer([&] {
    for (std::size_t at = 0; at < stream.size();) {
      ssize_t n = send(raw, stream.data() + at, std::min<std::size_t>(65536, stream.size() - at), MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
      written = at;
    }
  });
  std::vector<std::size_t> bites;
  onNotify = [&] {
    std::size_t before = received.size();
    Drain();
    bites.push_back((received.size() - before) * kFrame);
  };
  // Reading lets the receive window grow; then the loop pauses and the
  // server's socket fills until the writer stalls.
  ASSERT_TRUE(RunUntil([&] { return received.size() >= static_cast<std::size_t>(kFrames) / 2; }));
  std::size_t delivered = 0;
  for (int i = 0; i < 2000; ++i) {
    std::size_t before = written;
    usleep(1000);
    int unacknowledged = 0;
    ioctl(raw, SIOCOUTQ, &unacknowledged);
    delivered = written - static_cast<std::size_t>(unacknowledged) - received.size() * kFrame;
    if (written == before && (unacknowledged > 0 || written == stream.size())) break;
  }
  std::size_t paused = bites.size();
  bool all = RunUntil([&] { return received.size() == static_cast<std::size_t>(kFrames); });
  writer.join();
  ASSERT_TRUE(all);
  ASSERT_GT(bites.size(), paused);
  ASSERT_GT(delivered, 2u * CTcpServer::kReadsPerEvent * CTcpConnection::kBufferSize) << "too little waited";
  EXPECT_LT(bites[paused], delivered) << "one read event took all that waited";
  for (int i = 0; i < kFrames; ++i) {
    int seq;
    std::memcpy(&seq, received[static_cast<std::size_t>(i)].data(), sizeof seq);
    ASSERT_EQ(seq, i);
  }
}

// ---- the client's frames, read by a raw listener ----

class ClientFrames : public TcpChannel {
 protected:
  void SetUp() override {
    TcpChannel::SetUp();
    uint16_t port = 0;
    listener = test_support::listen_loopback(&port);
    client = Open("(-server_type=0)(-server_ip_name=127.0.0.1)(-server_port=" + std::to_string(port) + ")");
    ASSERT_NE(client, nullptr);
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
  }
  void TearDown() override {
    close(peer);
    close(listener);
    TcpChannel::TearDown();
  }
  // What the client wrote, waiting at most a little for `n` bytes.
  std::string Read(std::size_t n) {
    std::string got;
    for (int i = 0; i < 500 && got.size() < n; ++i) {
      pollfd p{peer, POLLIN, 0};
      if (poll(&p, 1, 10) == 1) got += test_support::read_available(peer);
    }
    return got;
  }
  CPfChanClient *Client() { return client_of(client); }

  int listener = -1;
  int peer = -1;
  conduo_client_t *client = nullptr;
};

TEST_F(ClientFrames, EachPostIsOneFrameWithItsPartsReversed) {
  const int lengths[] = {2, 3, 1};
  void *parts[] = {const_cast<char *>("ab"), const_cast<char *>("cde"), const_cast<char *>("f")};
  ASSERT_EQ(conduo_post_message_ex(client, 0, 3, lengths, parts), 0);
  ASSERT_EQ(conduo_post_message(client, "", 0), 0);  // the empty message
  ASSERT_EQ(conduo_post_message(client, "xyz", 3), 0);
  const int withEmpty[] = {0, 2, 0};
  void *emptyParts[] = {nullptr, const_cast<char *>("gh"), nullptr};
  ASSERT_EQ(conduo_post_message_ex(client, 0, 3, withEmpty, emptyParts), 0);
  const std::string expected = std::string("\0\0\0\x06" "fcdeab", 10) + std::string("\0\0\0\0", 4) +
                               std::string("\0\0\0\x03xyz", 7) + std::string("\0\0\0\x02gh", 6);
  EXPECT_EQ(Read(expected.size()), expected);
}

// Parts that cannot make a frame are refused before a byte leaves, by the
// C interface and by the client itself: a length on the wire that no body
// follows would swallow the next frame.
TEST_F(ClientFrames, UnusablePartsSendNothing) {
  const int lengths[] = {-5, 10};
  void *parts[] = {const_cast<char *>("abcde"), const_cast<char *>("0123456789")};
  EXPECT_EQ(conduo_post_message_ex(client, 0, 0, lengths, parts), -300);
  EXPECT_EQ(conduo_post_message_ex(client, 0, 2, lengths, parts), -300);
  const void *cparts[] = {parts[0], parts[1]};
  EXPECT_EQ(Client()->PostMessage(0, 2, lengths, cparts), -300);
  const int huge[] = {INT_MAX, 1};
  EXPECT_EQ(Client()->PostMessage(0, 2, huge, cparts), -300);
  const int one[] = {1};
  const void *none[] = {nullptr};
  EXPECT_EQ(Client()->PostMessage(0, 1, one, none), -300);
  EXPECT_EQ(Client()->SendData("", 0), 0);  // SendData sends nothing for no data
  EXPECT_EQ(Client()->SendData(nullptr, 5), 0);
  ASSERT_EQ(conduo_post_message(client, "ok", 2), 0);
  EXPECT_EQ(Read(6), std::string("\0\0\0\x02ok", 6));  // nothing came before
  EXPECT_TRUE(errors.empty());
  // Below the C interface, a count of 0 or less is the empty frame.
  EXPECT_EQ(Client()->PostMessage(0, 0, nullptr, nullptr), 0);
  EXPECT_EQ(Client()->SendData("s", 1), 0);
  EXPECT_EQ(Read(9), std::string("\0\0\0\0\0\0\0\x01s", 9));
}

// A small frame is sent from one block, a large one (here 200 parts of
// about 40 bytes) buffer by buffer, 64 to a call: either way one frame.
TEST_F(ClientFrames, ManyPartsStillMakeOneFrame) {
  for (std::size_t padding : {0, 36}) {
    std::vector<int> lengths;
    std::vector<void *> parts;
    std::string reversed;
    std::vector<std::string> texts;
    for (int i = 0; i < 200; ++i) texts.push_back(std::to_string(i) + std::string(padding, 'p') + ",");
    for (int i = 0; i < 200; ++i) {
      lengths.push_back(static_cast<int>(texts[i].size()));
      parts.push_back(&texts[i][0]);
    }
    for (int i = 199; i >= 0; --i) reversed += texts[static_cast<std::size_t>(i)];
    ASSERT_EQ(conduo_post_message_ex(client, 0, 200, lengths.data(), parts.data()), 0);
    EXPECT_EQ(Read(4 + reversed.size()), frame(reversed)) << reversed.size() << " bytes";
  }
}

// ---- opening and posting failures ----

TEST_F(TcpChannel, OpeningFailuresAreReportedOnce) {
  struct Row {
    const char *name;
    std::string info;
    int code;
    std::string text;  // the start of the text
  };
  const std::string refused = std::to_string(test_support::closed_port());
  for (const Row &row : {
           Row{"unresolvable", "(-server_type=0)(-server_name=no-such-host.invalid)(-server_port=1)", -59928,
               "the server's address cannot be resolved: [server name: no-such-host.invalid]"},
           Row{"allNamesFail",
               "(-server_type=0)(-server_name=a.invalid)(-server_full_name=b.invalid)(-server_ip_name=c.invalid)"
               "(-server_port=1)",
               -59928,
               "the server's address cannot be resolved: [server IP: c.invalid server full name: b.invalid "
               "server name: a.invalid]"},
           Row{"refused", "(-server_type=0)(-server_ip_name=127.0.0.1)(-server_port=" + refused + ")", -59981,
               "cannot connect to the server: the connection was refused: [server IP: 127.0.0.1]"},
           Row{"noSuchPort", "(-server_type=0)(-server_ip_name=127.0.0.1)(-server_port=70000)", -59982,
               "cannot connect to the server: the address is not available: [server IP: 127.0.0.1]"},
       }) {
    SCOPED_TRACE(row.name);
    errors.clear();
    EXPECT_EQ(Open(row.info), nullptr);
    ASSERT_EQ(Codes(), std::vector<int>{row.code});
    EXPECT_EQ(errors[0].text.substr(0, row.text.size()), row.text);
    // A refined code says it all: no system text is added.
    if (row.code != -59928) {
      EXPECT_EQ(errors[0].text, row.text);
    }
  }
  // A string without any name opens nothing and reports nothing.
  errors.clear();
  EXPECT_EQ(Open("(-server_type=0)(-server_port=" + refused + ")"), nullptr);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(Serve("(-server_port=70000)"), nullptr);
  EXPECT_EQ(Codes(), std::vector<int>{-59958});
}

// server_name first, then server_full_name, then server_ip_name; each name
// that fails is traced, an absent one as an empty name.
TEST_F(TcpChannel, NamesAreTriedInOrderAndEachFailureTraced) {
  ASSERT_NE(Serve(), nullptr);
  const std::string port = std::to_string(PortOf(server));
  test_support::TempDir dir;
  const std::string path = dir.file("trace");
  debug_log_open(path.c_str());
  int severity = g_debugSeverity.exchange(5);
  conduo_client_t *byIp = Open("(-server_type=0)(-server_ip_name=127.0.0.1)(-server_port=" + port + ")");
  conduo_client_t *byFullName = Open("(-server_type=0)(-server_name=x.invalid)(-server_full_name=localhost)"
                                     "(-server_ip_name=10.255.255.1)(-server_port=" + port + ")");
  g_debugSeverity = severity;
  debug_log_close();
  ASSERT_NE(byIp, nullptr);
  ASSERT_NE(byFullName, nullptr);  // the unroutable IP was never tried
  EXPECT_EQ(test_support::read_file(path),
            "tcp_client(139) Unresolved server by  Name - \n"
            "tcp_client(149) Unresolved server by Full Name - \n"
            "tcp_client(139) Unresolved server by  Name - x.invalid\n");
  EXPECT_EQ(conduo_post_message(byIp, "1", 1), 0);
  EXPECT_EQ(conduo_post_message(byFullName, "2", 1), 0);
  ASSERT_TRUE(ReceiveCount(2));
  std::sort(received.begin(), received.end());
  EXPECT_EQ(received, (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(errors.empty());
}

TEST_F(TcpChannel, APostAfterTheServerHasGoneFailsAndTheProcessLives) {
  ASSERT_NE(Serve(), nullptr);
  conduo_client_t *client = Open(conduo_get_server_info_string(server));
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(RunUntil([&] { return Server()->ConnectionCount() == 1; }));
  conduo_delete_server(server);
  Forget(server);
  int result = 0;
  for (int i = 0; i < 200 && result == 0; ++i) {
    result = conduo_post_message(client, "anyone there?", 13);
    if (result == 0) usleep(1000);
  }
  EXPECT_EQ(result, -59977);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_LE(errors[0].code, -59968);
  EXPECT_GE(errors[0].code, -59977);
}

TEST_F(TcpChannel, ThePortOfAnotherListenerIsRefusedWithNothingLeftBehind) {
  ASSERT_NE(Serve(), nullptr);
  const std::string taken = "(-server_port=" + std::to_string(PortOf(server)) + ")";
  const int descriptors = open_descriptors();
  EXPECT_EQ(conduo_create_server(0, taken.c_str(), 0, 0, this, OnNotify, &errors, record_error), nullptr);
  ASSERT_EQ(Codes(), std::vector<int>{-59960});
  EXPECT_EQ(open_descriptors(), descriptors);
  EXPECT_TRUE(LoopIsIdle());
}

// ---- the owner deletes the server from its callbacks ----

TEST_F(TcpChannel, DeletingTheServerInsideItsNotifyCallback) {
  ASSERT_NE(Serve(), nullptr);
  int raw = Raw();
  const int port = PortOf(server);
  onNotify = [&] {
    conduo_delete_server(server);
    Forget(server);
  };
  ASSERT_TRUE(send_all(raw, frame("last words") + frame("more")));
  ASSERT_TRUE(RunUntil([&] { return notified == 1; }));
  onNotify = nullptr;
  send_all(raw, frame("after"));
  EXPECT_TRUE(LoopIsIdle());
  EXPECT_EQ(notified, 1);
  char c;
  EXPECT_EQ(recv(raw, &c, 1, 0), 0);  // its connection was closed
  uint16_t freed = static_cast<uint16_t>(port);
  int again = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = test_support::loopback_address(freed);
  EXPECT_NE(connect(again, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);  // nobody listens
  close(again);
}

// A length without a body size ends the connection with a report; an owner
// that deletes the server from that report hears nothing more.
TEST_F(TcpChannel, DeletingTheServerInsideItsErrorCallback) {
  struct Owner {
    conduo_server_t *server;
    std::vector<int> codes;
  } owner{nullptr, {}};
  server = owner.server = conduo_create_server(0, "", 0, 0, this, OnNotify, &owner, [](void *data, int code, const char *) {
    auto *o = static_cast<Owner *>(data);
    o->codes.push_back(code);
    conduo_delete_server(o->server);
  });
  ASSERT_NE(server, nullptr);
  int raw = Raw();
  ASSERT_TRUE(send_all(raw, frame("kept") + frame(INT32_MIN, "") + frame("lost")));
  ASSERT_TRUE(RunUntil([&] { return !owner.codes.empty(); }));
  EXPECT_EQ(owner.codes, std::vector<int>{-59965});
  EXPECT_TRUE(LoopIsIdle());
  EXPECT_EQ(notified, 0);
}

// A flush reads every connection once, also past one that turns out to be
// closed, and calls no notify callback.
TEST_F(TcpChannel, FlushReadsEveryConnectionPastOneThatDied) {
  ASSERT_NE(Serve(), nullptr);
  int first = Raw(), dying = Raw(), last = Raw();
  ASSERT_TRUE(send_all(first, frame("from the first")));
  ASSERT_TRUE(send_all(last, frame("from the last")));
  raws.erase(std::find(raws.begin(), raws.end(), dying));
  test_support::close_with_reset(dying);
  // The loop does not run: the bytes are in the server's sockets once acknowledged.
  for (int fd : {first, last}) await_acknowledged(fd);
  EXPECT_EQ(conduo_flush_server(server), 0);
  EXPECT_EQ(notified, 0);
  EXPECT_EQ(Server()->ConnectionCount(), 2);
  Drain();
  EXPECT_EQ(received, (std::vector<std::string>{"from the first", "from the last"}));
  EXPECT_TRUE(errors.empty());
}

}  // namespace
