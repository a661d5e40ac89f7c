// Full-duplex channels (type 8) through the C interface on loopback
// sockets: both directions of a conversation over one connection, the roles
// that the server state chooses, the pairing of the two ends of one side in
// the thread channel table, the hello, the frames a raw peer writes into a
// primary server (empty, scrambled), the synchronous client's frames as a
// raw listener reads them, and what closing one end does to the others.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "../socket/frames.h"
#include "fullduplex/message_scrambler.h"
#include "fullduplex_fixture.h"
#include "loopback.h"
#include "runtime/conduo_context.h"
#include "runtime/debug_log.h"
#include "socket/socket_associator.h"
#include "socket/tcp_connection.h"
#include "stage.h"

namespace {

using fd_test::Conversation;
using fd_test::Inbox;
using test_support::frame;
using test_support::Reported;
using test_support::send_all;

constexpr char kUuid[] = "AbCdEfGh0123456789+_==xy";  // 24 characters of a uuid's alphabet

std::string hello(char flag = '0') { return frame(std::string(kUuid) + flag); }

// What a raw peer has received within `limitMs`; stops early at `bytes`.
std::string read_for(int fd, std::size_t bytes, int limitMs = 2000) {
  std::string got;
  for (int waited = 0; got.size() < bytes && waited < limitMs; waited += 5) {
    test_support::wait_ready(fd, fd, 5);
    got += test_support::read_available(fd);
  }
  return got;
}

// Whether the peer has closed the raw socket, without waiting.
bool closed_by_peer(int fd) {
  char byte;
  ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

int local_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
  return ntohs(address.sin_port);
}

void count_notification(void *data, int code) { static_cast<std::vector<int> *>(data)->push_back(code); }

class FullDuplex : public fd_test::FullDuplexTest {};

// ---- both directions ----

TEST_F(FullDuplex, BothDirectionsShareOneConnection) {
  Conversation c;
  ASSERT_TRUE(Converse(&c));

  // The two info strings: a primary server's leads to a primary client,
  // a secondary server's to a secondary client that knows the hello's uuid.
  const std::string names = test_support::this_host_items();
  EXPECT_EQ(c.ia, "(-server_type=8)" + names + "(-server_port=" + std::to_string(fd_test::port_of(c.ia)) +
                      ")(-server_fd_primary=2)");
  const std::string guid = fd_test::guid_of(c.ib);
  ASSERT_EQ(guid.size(), 24u);
  EXPECT_EQ(guid.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+_="),
            std::string::npos);
  CSocketAssociator *shared = ClientOf(c.bClient)->GetAssociator();
  EXPECT_EQ(c.ib, "(-server_type=8)" + names + "(-server_port=" + std::to_string(local_port(shared->socket)) +
                      ")(-server_fd_secondary=4)(-guid_identifier=" + guid + ")");
  EXPECT_EQ(std::string(shared->helloUuid), guid);

  // B to A and A to B, each in order; a post of parts travels last part first.
  EXPECT_EQ(conduo_post_message(c.bClient, "from B", 6), 0);
  const char *first = "first";
  const char *second = "second";
  void *parts[] = {const_cast<char *>(first), const_cast<char *>(second)};
  int lengths[] = {5, 6};
  EXPECT_EQ(conduo_post_message_ex(c.aClient, 0, 2, lengths, parts), 0);
  EXPECT_EQ(conduo_post_message(c.aClient, "from A", 6), 0);
  EXPECT_EQ(conduo_post_message(c.bClient, "again from B", 12), 0);
  ASSERT_TRUE(ReceiveCount(c.aServer, 2));
  ASSERT_TRUE(ReceiveCount(c.bServer, 2));
  // The hello is not a message.
  EXPECT_EQ(c.aServer->messages, (std::vector<std::string>{"from B", "again from B"}));
  EXPECT_EQ(c.bServer->messages, (std::vector<std::string>{"secondfirst", "from A"}));
  EXPECT_EQ(ServerOf(c.aServer)->ConnectionCount(), 1);
  EXPECT_EQ(ServerOf(c.bServer)->ConnectionCount(), 1);
  EXPECT_EQ(shared->shareCount, 2);
  EXPECT_TRUE(errors.empty());
}

TEST_F(FullDuplex, ThePrimaryServerServesManyConversationsApart) {
  Inbox *a = Serve("(-server_port=0)");
  ASSERT_NE(a->server, nullptr);
  const std::string ia = Info(a);
  // Two B sides on this thread: two strings that differ only in an item
  // nothing reads stand under two keys.
  conduo_client_t *b1 = Open(ia);
  Inbox *s1 = Serve(ia);
  conduo_client_t *b2 = Open(ia + "(-user_extra_data=two)");
  Inbox *s2 = Serve(ia + "(-user_extra_data=two)");
  ASSERT_TRUE(b1 && s1->server && b2 && s2->server);
  ASSERT_NE(fd_test::guid_of(Info(s1)), fd_test::guid_of(Info(s2)));
  ASSERT_TRUE(HelloRead(Info(s1)) && HelloRead(Info(s2)));
  conduo_client_t *a1 = Open(Info(s1));
  conduo_client_t *a2 = Open(Info(s2));
  ASSERT_TRUE(a1 && a2);
  EXPECT_EQ(conduo_post_message(a1, "to one", 6), 0);
  EXPECT_EQ(conduo_post_message(a2, "to two", 6), 0);
  EXPECT_EQ(conduo_post_message(b1, "one", 3), 0);
  EXPECT_EQ(conduo_post_message(b2, "two", 3), 0);
  ASSERT_TRUE(ReceiveCount(s1, 1) && ReceiveCount(s2, 1) && ReceiveCount(a, 2));
  EXPECT_EQ(s1->messages, std::vector<std::string>{"to one"});
  EXPECT_EQ(s2->messages, std::vector<std::string>{"to two"});
  std::sort(a->messages.begin(), a->messages.end());
  EXPECT_EQ(a->messages, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(ServerOf(a)->ConnectionCount(), 2);
  EXPECT_TRUE(errors.empty());
}

TEST_F(FullDuplex, AStringOpenedTwiceOnOneThreadPairsWithTheNewerClient) {
  Inbox *a = Serve("(-server_port=0)");
  ASSERT_NE(a->server, nullptr);
  const std::string ia = Info(a);
  conduo_client_t *older = Open(ia);
  conduo_client_t *newer = Open(ia);
  ASSERT_TRUE(older && newer);
  CSocketAssociator *newerShared = ClientOf(newer)->GetAssociator();
  // Closing the older one leaves the newer one's entry alone.
  Close(older);
  Inbox *b = Serve(ia);
  ASSERT_NE(b->server, nullptr);
  EXPECT_EQ(fd_test::guid_of(Info(b)), newerShared->helloUuid);
  ASSERT_TRUE(HelloRead(Info(b)));
  conduo_client_t *back = Open(Info(b));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(conduo_post_message(back, "to the newer", 12), 0);
  ASSERT_TRUE(ReceiveCount(b, 1));
  EXPECT_EQ(b->messages, std::vector<std::string>{"to the newer"});
  EXPECT_TRUE(errors.empty());
}

// ---- roles ----

TEST_F(FullDuplex, TheServerStateChoosesTheRole) {
  struct Row {
    const char *string;
    int role;  // what the info string's role item says; 1: none
  };
  for (const Row &row : {Row{"(-server_port=0)", 2}, Row{"(-server_port=0)(-server_fd_primary=1)", 2},
                         Row{"(-server_port=0)(-server_fd_secondary=4)", 1},
                         Row{"(-server_port=0)(-server_fd_primary=3)", 1}}) {
    SCOPED_TRACE(row.string);
    Inbox *inbox = Serve(row.string, 64, 0);
    ASSERT_NE(inbox->server, nullptr);
    EXPECT_EQ(ServerOf(inbox)->Role(), row.role);
    if (row.role == 1) {
      // No socket, no connection: only the base items.
      EXPECT_EQ(Info(inbox), "(-server_type=8)(-allowed_msg_size=64)");
      EXPECT_EQ(ServerOf(inbox)->ConnectionCount(), 0);
      EXPECT_EQ(conduo_flush_server(inbox->server), 0);
      EXPECT_EQ(conduo_get_next_msg_size(inbox->server), -11);
    } else {
      EXPECT_NE(Info(inbox).find("(-server_fd_primary=2)"), std::string::npos);
    }
  }
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(LoopIsIdle());
}

TEST_F(FullDuplex, AClientWithoutARoleHasNoSocketAndEveryPostFails) {
  Inbox *a = Serve("(-server_port=0)");
  ASSERT_NE(a->server, nullptr);
  // The primary server's string without its role item: state 1.
  const std::string string = "(-server_type=8)(-server_ip_name=127.0.0.1)(-server_port=" +
                             std::to_string(fd_test::port_of(Info(a))) + ")";
  conduo_client_t *client = Open(string);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(ClientOf(client)->GetAssociator(), nullptr);
  EXPECT_TRUE(LoopIsIdle());  // nothing connected
  EXPECT_EQ(ServerOf(a)->ConnectionCount(), 0);
  EXPECT_EQ(conduo_post_message(client, "nowhere", 7), -59977);
  ASSERT_EQ(Codes(), std::vector<int>{-59974});  // not connected
}

// ---- the two ends of one side find each other ----

TEST_F(FullDuplex, ASecondaryEndWithoutItsPartnerOnThisThreadFails) {
  Inbox *a = Serve("(-server_port=0)");
  ASSERT_NE(a->server, nullptr);
  const std::string ia = Info(a);
  const std::string converted = CConduoCommandAnalyzer(ia.c_str()).GetConnectionString();

  // No primary client with this string yet.
  EXPECT_EQ(Serve(ia)->server, nullptr);
  ASSERT_EQ(Codes(), std::vector<int>{-59989});
  EXPECT_NE(errors[0].text.find(converted), std::string::npos) << errors[0].text;
  errors.clear();

  // The primary client lives on another thread: this thread's table knows nothing of it.
  ASSERT_NE(Open(ia), nullptr);
  std::vector<Reported> elsewhere;
  std::thread other([&] {
    ivo_response_loop_t *otherLoop = ivo_response_loop_create();
    ASSERT_EQ(conduo_pt_init(otherLoop), 0);
    EXPECT_EQ(conduo_create_server(8, ia.c_str(), 0, 0, nullptr, test_support::count_notify, &elsewhere,
                                   test_support::record_error),
              nullptr);
    conduo_pt_uninit();
    ivo_response_loop_destroy(otherLoop);
  });
  other.join();
  ASSERT_EQ(elsewhere.size(), 1u);
  EXPECT_EQ(elsewhere[0].code, -59989);

  // On this thread it is found; its secondary client is not before the
  // primary server has read the hello.
  Inbox *b = Serve(ia);
  ASSERT_NE(b->server, nullptr);
  const std::string ib = Info(b);
  EXPECT_EQ(Open(ib), nullptr);
  EXPECT_EQ(Codes(), std::vector<int>{-59989});
  ASSERT_TRUE(HelloRead(ib));
  conduo_client_t *aClient = Open(ib);
  ASSERT_NE(aClient, nullptr);
  EXPECT_EQ(conduo_post_message(aClient, "at last", 7), 0);
  ASSERT_TRUE(ReceiveCount(b, 1));
  EXPECT_EQ(b->messages, std::vector<std::string>{"at last"});

  // A secondary client string without a uuid finds nothing.
  errors.clear();
  EXPECT_EQ(Open("(-server_type=8)(-server_name=localhost)(-server_fd_secondary=4)"), nullptr);
  EXPECT_EQ(Codes(), std::vector<int>{-59989});
}

TEST_F(FullDuplex, AThreadWithoutItsTableOpensNoClient) {
  Inbox *a = Serve("(-server_port=0)");
  ASSERT_NE(a->server, nullptr);
  const std::string ia = Info(a);
  std::vector<Reported> elsewhere;
  std::thread other([&] {
    EXPECT_EQ(conduo_open_client(ia.c_str(), &elsewhere, test_support::record_error), nullptr);
  });
  other.join();
  ASSERT_EQ(elsewhere.size(), 1u);
  EXPECT_EQ(elsewhere[0].code, -59991);
  EXPECT_EQ(ServerOf(a)->ConnectionCount(), 0);  // nothing was connected
}

TEST_F(FullDuplex, TunnelAndHttpStringsSendNoHello) {
  for (const char *mode : {"(-tcp_tunnel_configuration_on)", "(-http_configuration_on)"}) {
    SCOPED_TRACE(mode);
    uint16_t port = 0;
    int listener = test_support::listen_loopback(&port);
    raws.push_back(listener);
    const std::string string =
        "(-server_type=8)(-server_ip_name=127.0.0.1)(-server_port=" + std::to_string(port) + ")(-server_fd_primary=2)" + mode;
    conduo_client_t *client = Open(string);
    ASSERT_NE(client, nullptr);
    int peer = test_support::accept_one(listener);
    ASSERT_GE(peer, 0);
    raws.push_back(peer);
    Inbox *b = Serve(string);
    ASSERT_NE(b->server, nullptr);
    EXPECT_EQ(Info(b).find("guid_identifier"), std::string::npos) << Info(b);
    EXPECT_EQ(read_for(peer, 1, 100), "");  // nothing before the first post
    EXPECT_EQ(conduo_post_message(client, "first", 5), 0);
    EXPECT_EQ(read_for(peer, 9), frame("first"));
    if (std::string(mode) == "(-http_configuration_on)") {
      // Its server end reads HTTP answers: the header block, then the body.
      ASSERT_TRUE(send_all(peer, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"));
      ASSERT_TRUE(ReceiveCount(b, 2));
      EXPECT_EQ(b->messages[0].rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << b->messages[0];
      EXPECT_EQ(b->messages[1], "hello");
    }
  }
  EXPECT_TRUE(errors.empty());
}

// ---- the hello and the frames a primary server reads ----

TEST_F(FullDuplex, TheFirstMessageIsTheHelloAndTheRestIsQueued) {
  Inbox *a = Serve("(-server_port=0)");
  ASSERT_NE(a->server, nullptr);
  int raw = Raw(Info(a));
  ASSERT_TRUE(send_all(raw, hello() + frame("one") + frame("two")));
  ASSERT_TRUE(ReceiveCount(a, 2));
  EXPECT_EQ(a->messages, (std::vector<std::string>{"one", "two"}));
  CSocketAssociator *shared = channel_table_find(kUuid);
  ASSERT_NE(shared, nullptr);
  EXPECT_STREQ(shared->tableKey, kUuid);
  EXPECT_EQ(shared->shareCount, 1);

  // Its secondary client writes to the raw peer.
  conduo_client_t *client = Open("(-server_type=8)(-server_name=localhost)(-server_fd_secondary=4)(-guid_identifier=" +
                                 std::string(kUuid) + ")");
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(shared->shareCount, 2);
  EXPECT_EQ(conduo_post_message(client, "back", 4), 0);
  EXPECT_EQ(read_for(raw, 8), frame("back"));
  EXPECT_TRUE(errors.empty());
}

// A hello whose first read brought only part of it: the rest is looked at
// when it comes, and what follows it in the same read is no part of it (a
// peek that looked past the hello took the next frame's length for SSL and
// dropped the connection; the hello fuzzer's find, cut after 10 bytes).
TEST_F(FullDuplex, AHelloInTwoPiecesIsPlainWhateverFollowsIt) {
  for (std::size_t cut : {4u, 10u, 28u}) {
    SCOPED_TRACE(cut);
    errors.clear();
    Inbox *a = Serve("(-server_port=0)");
    ASSERT_NE(a->server, nullptr);
    int raw = Raw(Info(a));
    const std::string bytes = hello() + frame("next");
    ASSERT_TRUE(send_all(raw, bytes.substr(0, cut)));
    ASSERT_TRUE(RunUntil([&] { return a->notified == 1; }));
    ASSERT_TRUE(send_all(raw, bytes.substr(cut)));
    ASSERT_TRUE(ReceiveCount(a, 1));
    EXPECT_EQ(a->messages, std::vector<std::string>{"next"});
    EXPECT_EQ(ServerOf(a)->ConnectionCount(), 1);
    EXPECT_NE(channel_table_find(kUuid), nullptr);
    EXPECT_TRUE(errors.empty());
    Delete(a);
  }
}

TEST_F(FullDuplex, AnEmptyFrameDropsItsConnectionAndNoOther) {
  struct Row {
    const char *name;
    std::string bytes;
    std::vector<std::string> queued;
    std::vector<int> codes;
  };
  // In place of the hello it is no plain hello, so it is taken for the
  // start of an SSL handshake, which a server without SSL refuses quietly.
  for (const Row &row : {Row{"in place of the hello", frame(""), {}, {}},
                         Row{"after the hello", hello() + frame("kept") + frame("") + frame("lost"), {"kept"}, {-59965}}}) {
    SCOPED_TRACE(row.name);
    errors.clear();
    Inbox *a = Serve("(-server_port=0)");
    ASSERT_NE(a->server, nullptr);
    int bad = Raw(Info(a));
    int good = Raw(Info(a));
    ASSERT_TRUE(send_all(good, hello()));
    ASSERT_TRUE(RunUntil([&] { return ServerOf(a)->ConnectionCount() == 2; }));
    ASSERT_TRUE(send_all(bad, row.bytes));
    EXPECT_TRUE(RunUntil([&] { return ServerOf(a)->ConnectionCount() == 1; }));
    EXPECT_TRUE(RunUntil([&] { return closed_by_peer(bad); }));
    ASSERT_EQ(Codes(), row.codes);
    if (!errors.empty()) {
      EXPECT_NE(errors[0].text.find("wrong message"), std::string::npos);
    }
    ASSERT_TRUE(send_all(good, frame("still here")));
    std::vector<std::string> expected = row.queued;
    expected.push_back("still here");
    ASSERT_TRUE(ReceiveCount(a, expected.size()));
    EXPECT_EQ(a->messages, expected);
    Delete(a);
  }
}

// A scrambled body: the negative of its length in the length field.
std::string scrambled_frame(const std::string &text) {
  return frame(-static_cast<int32_t>(text.size()), text);
}
std::string with_nul(char *text) {
  std::string s(text, std::strlen(text) + 1);
  free_scrambled(text);
  return s;
}

TEST_F(FullDuplex, ScrambledBodiesAreQueuedAsThePlainMessage) {
  const std::string binary("\0a\xff\0b", 5);
  struct Row {
    const char *name;
    std::string frameBytes;
    std::string queued;
  };
  const std::string abc = with_nul(scramble_string("abc", 3));
  const Row rows[] = {
      {"text", scrambled_frame(abc), "abc"},
      {"binary with NULs", scrambled_frame(with_nul(scramble_string(binary.data(), 5))), binary},
      {"an empty body, length field -10", scrambled_frame(with_nul(scramble_string("", 0))), ""},
      {"no NUL within the frame", scrambled_frame(abc.substr(0, abc.size() - 1)) , "abc"},
      {"not scrambled text", scrambled_frame(std::string("plain words", 12)), "plain words"},
      {"a plain frame after scrambled ones", frame("clear"), "clear"},
  };
  ASSERT_EQ(scrambled_frame(with_nul(scramble_string("", 0))).substr(0, 4), frame(-10, "").substr(0, 4));
  Inbox *a = Serve("(-server_port=0)");
  ASSERT_NE(a->server, nullptr);
  int raw = Raw(Info(a));
  std::string all = hello();
  std::vector<std::string> expected;
  for (const Row &row : rows) {
    all += row.frameBytes;
    expected.push_back(row.queued);
  }
  ASSERT_TRUE(send_all(raw, all));
  ASSERT_TRUE(ReceiveCount(a, expected.size()));
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(a->messages[i], expected[i]) << rows[i].name;
  EXPECT_TRUE(errors.empty());
}

TEST_F(FullDuplex, ClientAuthenticationRefusesAPlainHello) {
  test_support::TempDir dir;
  const std::string attributes = dir.file("attributes.ini");
  test_support::write_file(attributes, "ClientAuthentication = True\n");
  Inbox *a = Serve("(-server_port=0)(-configure_path=" + attributes + ")");
  ASSERT_NE(a->server, nullptr);
  int raw = Raw(Info(a));
  ASSERT_TRUE(send_all(raw, hello('0') + frame("never queued")));
  EXPECT_TRUE(RunUntil([&] { return closed_by_peer(raw); }));
  EXPECT_TRUE(RunUntil([&] { return ServerOf(a)->ConnectionCount() == 0; }));
  EXPECT_EQ(Codes(), std::vector<int>{-59866});
  EXPECT_TRUE(a->messages.empty());
  EXPECT_EQ(channel_table_find(kUuid), nullptr);  // its entry went with it
}

TEST_F(FullDuplex, AStreamIsReadInBoundedBitesBetweenNotifies) {
  const int bufferSize = g_settings.tcpBufferSize;
  g_settings.tcpBufferSize = 4 << 20;  // room for far more than one bite to wait
  Inbox *a = Serve("(-server_port=0)");
  ASSERT_NE(a->server, nullptr);
  int raw = Raw(Info(a));
  ASSERT_TRUE(send_all(raw, hello()));
  ASSERT_TRUE(RunUntil([&] { return channel_table_find(kUuid) != nullptr; }));
  g_settings.tcpBufferSize = bufferSize;

  constexpr std::size_t kFrame = 1000;
  constexpr std::size_t kFrames = 12000;
  std::string stream;
  for (std::size_t i = 0; i < kFrames; ++i) stream += frame(std::string(kFrame - 4, static_cast<char>('a' + i % 26)));
  std::atomic<std::size_t> written{0};
  std::thread writer([&] {
    for (std::size_t at = 0; at < stream.size();) {
      ssize_t n = send(raw, stream.data() + at, std::min<std::size_t>(65536, stream.size() - at), MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
      written = at;
    }
  });
  // Megabytes wait in the server's socket before its loop runs again.
  for (int i = 0; i < 2000 && written < (2u << 20); ++i) usleep(1000);
  std::vector<std::size_t> bites;
  a->onNotify = [&] { bites.push_back(a->messages.size()); };
  ASSERT_TRUE(RunUntil([&] { return !bites.empty() && bites.back() > 0; }));
  // One bite of bounded reads, then the owner hears.
  EXPECT_LE(bites.back(),
            CTcpFullDuplexServer::kReadsPerEvent * static_cast<std::size_t>(CTcpConnection::kBufferSize) / kFrame + 1);
  ASSERT_TRUE(ReceiveCount(a, kFrames));
  writer.join();
  EXPECT_EQ(a->messages.size(), kFrames);
  EXPECT_TRUE(errors.empty());
}

// ---- the synchronous client's frames ----

TEST_F(FullDuplex, TheSynchronousClientsFramesOnTheWire) {
  uint16_t port = 0;
  int listener = test_support::listen_loopback(&port);
  raws.push_back(listener);
  const std::string string =
      "(-server_type=8)(-server_ip_name=127.0.0.1)(-server_port=" + std::to_string(port) + ")(-server_fd_primary=2)";
  conduo_client_t *client = Open(string);
  ASSERT_NE(client, nullptr);
  int peer = test_support::accept_one(listener);
  ASSERT_GE(peer, 0);
  raws.push_back(peer);

  // The hello: 25 bytes, a uuid and '0', the one the secondary server publishes.
  std::string got = read_for(peer, 29);
  ASSERT_EQ(got.size(), 29u);
  EXPECT_EQ(got.substr(0, 4), frame(25, "").substr(0, 4));
  EXPECT_EQ(got[28], '0');
  Inbox *b = Serve(string);
  ASSERT_NE(b->server, nullptr);
  EXPECT_EQ(fd_test::guid_of(Info(b)), got.substr(4, 24));

  // Three parts: the total, then the third, the second and the first.
  void *parts[] = {const_cast<char *>("1st"), const_cast<char *>("2nd"), const_cast<char *>("3rd!")};
  int lengths[] = {3, 3, 4};
  EXPECT_EQ(conduo_post_message_ex(client, 0, 3, lengths, parts), 0);
  EXPECT_EQ(read_for(peer, 14), frame("3rd!2nd1st"));
  // Parts that cannot make a frame, and empty posts (a frame of length 0
  // would make the server drop the connection), send nothing at all;
  // SendData of nothing sends nothing either.
  int bad[] = {-5};
  const void *one[] = {"x"};
  EXPECT_EQ(ClientOf(client)->PostMessage(0, 1, bad, one), -300);
  EXPECT_EQ(conduo_post_message(client, "", 0), -300);
  EXPECT_EQ(ClientOf(client)->PostMessage(0, 0, nullptr, nullptr), -300);
  EXPECT_EQ(ClientOf(client)->SendData("x", 0), 0);
  EXPECT_EQ(read_for(peer, 1, 100), "");

  // What the server writes back on the client's socket reaches B's server.
  ASSERT_TRUE(send_all(peer, frame("answer")));
  ASSERT_TRUE(ReceiveCount(b, 1));
  EXPECT_EQ(b->messages, std::vector<std::string>{"answer"});
  EXPECT_TRUE(errors.empty());
}

TEST_F(FullDuplex, ANameThatDoesNotResolveFallsBackToTheAddress) {
  Inbox *a = Serve("(-server_port=0)");
  ASSERT_NE(a->server, nullptr);
  const std::string port = std::to_string(fd_test::port_of(Info(a)));
  test_support::TempDir dir;
  const std::string path = dir.file("trace");
  debug_log_open(path.c_str());
  int severity = g_debugSeverity.exchange(5);
  conduo_client_t *client = Open("(-server_type=8)(-server_name=x.invalid)(-server_full_name=y.invalid)"
                                 "(-server_ip_name=127.0.0.1)(-server_port=" + port + ")(-server_fd_primary=2)");
  g_debugSeverity = severity;
  debug_log_close();
  ASSERT_NE(client, nullptr);
  const std::string log = test_support::read_file(path);
  EXPECT_NE(log.find("tcp_fullduplex_client(214) Unresolved server by  Name - x.invalid\n"), std::string::npos) << log;
  EXPECT_NE(log.find("tcp_fullduplex_client(224) Unresolved server by Full Name - y.invalid\n"), std::string::npos);
  EXPECT_EQ(log.find("(233)"), std::string::npos);
  ASSERT_TRUE(RunUntil([&] { return ServerOf(a)->ConnectionCount() == 1; }));

  // Nothing resolves: -59928 with the description; a refused connect: -59983.
  EXPECT_EQ(Open("(-server_type=8)(-server_name=x.invalid)(-server_port=" + port + ")(-server_fd_primary=2)"), nullptr);
  EXPECT_EQ(Open("(-server_type=8)(-server_ip_name=127.0.0.1)(-server_port=" +
                 std::to_string(test_support::closed_port()) + ")(-server_fd_primary=2)"),
            nullptr);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].code, -59928);
  EXPECT_NE(errors[0].text.find("[server name: x.invalid]"), std::string::npos) << errors[0].text;
  EXPECT_EQ(errors[1].code, -59981);  // refused
  EXPECT_EQ(thread_channel_table()->size(), 1u);  // the failed opens left nothing behind
}

// ---- closing ----

TEST_F(FullDuplex, WhenAClosesTheConnectionBLearnsOfItAndItsPostsFail) {
  Conversation c;
  ASSERT_TRUE(Converse(&c));
  std::vector<int> bNotified;
  EXPECT_EQ(conduo_register_client_notification(c.bClient, count_notification, &bNotified), 0);
  Delete(c.aServer);  // A closes every connection of its primary server
  ASSERT_TRUE(RunUntil([&] { return ServerOf(c.bServer)->ConnectionCount() == 0; }));
  EXPECT_EQ(bNotified, std::vector<int>{1});
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(conduo_post_message(c.bClient, "too late", 8), -59977);
  EXPECT_EQ(Codes(), std::vector<int>{-59973});  // the connection was shut down
  // A's secondary client holds on to a socket that is gone.
  errors.clear();
  EXPECT_EQ(conduo_post_message(c.aClient, "too late", 8), -59977);
  EXPECT_EQ(Codes(), std::vector<int>{-59973});
}

TEST_F(FullDuplex, WhenBClosesItsClientALearnsOfIt) {
  Conversation c;
  ASSERT_TRUE(Converse(&c));
  std::vector<int> aNotified;
  EXPECT_EQ(conduo_register_client_notification(c.aClient, count_notification, &aNotified), 0);
  CSocketAssociator *bShared = ClientOf(c.bClient)->GetAssociator();
  EXPECT_EQ(bShared->shareCount, 2);
  Close(c.bClient);
  EXPECT_EQ(bShared->shareCount, 1);  // the secondary server holds the rest
  ASSERT_TRUE(RunUntil([&] { return ServerOf(c.aServer)->ConnectionCount() == 0; }));
  EXPECT_EQ(aNotified, std::vector<int>{1});
  EXPECT_EQ(conduo_post_message(c.aClient, "gone", 4), -59977);
  // The closed primary client is found no more.
  errors.clear();
  EXPECT_EQ(Serve(c.ia)->server, nullptr);
  EXPECT_EQ(Codes(), std::vector<int>{-59989});
}

TEST_F(FullDuplex, DeletingBsSecondaryServerEndsTheConnection) {
  for (bool fromItsCallback : {false, true}) {
    SCOPED_TRACE(fromItsCallback ? "from inside its notify callback" : "outright");
    errors.clear();
    Conversation c;
    ASSERT_TRUE(Converse(&c));
    std::vector<int> bNotified, aNotified;
    conduo_register_client_notification(c.bClient, count_notification, &bNotified);
    conduo_register_client_notification(c.aClient, count_notification, &aNotified);
    if (fromItsCallback) {
      c.bServer->onNotify = [&] {
        Delete(c.bServer);
        EXPECT_EQ(ServerOf(c.aServer)->ConnectionCount(), 1);  // not yet: the callback still runs
      };
      EXPECT_EQ(conduo_post_message(c.aClient, "last", 4), 0);
      ASSERT_TRUE(RunUntil([&] { return c.bServer->server == nullptr; }));
    } else {
      Delete(c.bServer);
    }
    ASSERT_TRUE(RunUntil([&] { return ServerOf(c.aServer)->ConnectionCount() == 0; }));
    // B's client hears of it only when its server went outright.
    EXPECT_EQ(bNotified, fromItsCallback ? std::vector<int>{} : std::vector<int>{1});
    EXPECT_EQ(aNotified, std::vector<int>{1});
    EXPECT_EQ(conduo_post_message(c.bClient, "gone", 4), -59977);
    EXPECT_EQ(Codes(), std::vector<int>{-59973});
    Close(c.bClient);
    Close(c.aClient);
    Delete(c.aServer);
  }
}

int record_event(void *data, int event) {
  static_cast<std::vector<int> *>(data)->push_back(event);
  return 0;
}

// A's primary server deleted while megabytes wait in the connection's
// socket for a B that reads nothing: the delete returns at once (a
// lingering close held the thread for 30 s), the loop goes on serving its
// other channels, and B still gets every byte the socket had taken, then
// the end of the stream.
TEST_F(FullDuplex, DeletingTheServerWithMegabytesUnsentReturnsAtOnce) {
  inboxes.emplace_back();
  Inbox *other = &inboxes.back();  // a TCP channel on the same loop
  other->server = conduo_create_server(0, "(-server_port=0)", 0, 0, other, OnNotify, &errors, test_support::record_error);
  ASSERT_NE(other->server, nullptr);
  conduo_client_t *otherClient = Open(Info(other));
  ASSERT_NE(otherClient, nullptr);

  Inbox *a = Serve("(-server_port=0)");
  ASSERT_NE(a->server, nullptr);
  int raw = Raw(Info(a));
  ASSERT_TRUE(send_all(raw, hello()));
  ASSERT_TRUE(RunUntil([&] { return channel_table_find(kUuid) != nullptr; }));
  // A's secondary client, asynchronous, so that no post waits for B.
  std::vector<int> events;
  conduo_client_t *aClient = conduo_open_async_client(
      ("(-server_type=8)(-server_name=localhost)(-server_fd_secondary=4)(-guid_identifier=" + std::string(kUuid) + ")")
          .c_str(),
      &errors, test_support::record_error, &events, record_event, 1);
  ASSERT_NE(aClient, nullptr);
  clients.push_back(aClient);
  ASSERT_TRUE(RunUntil([&] { return !events.empty(); }));
  ASSERT_EQ(events, std::vector<int>{1});
  const int socket = channel_table_find(kUuid)->socket;
  const std::string body(65536, 'm');
  std::string stream;
  for (int i = 0; i < 1000 && test_support::unsent_bytes(socket) < (2 << 20); ++i) {
    ASSERT_EQ(conduo_post_message(aClient, body.data(), static_cast<int>(body.size())), 0);
    stream += frame(body);
  }
  const int unsent = test_support::unsent_bytes(socket);
  ASSERT_GE(unsent, 1 << 20);

  const auto start = std::chrono::steady_clock::now();
  Delete(a);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took.count(), 5.0);
  ASSERT_EQ(conduo_post_message(otherClient, "still served", 12), 0);
  ASSERT_TRUE(ReceiveCount(other, 1));
  EXPECT_EQ(other->messages, std::vector<std::string>{"still served"});

  bool ended = false;
  const std::string got = test_support::read_to_end(raw, &ended);
  EXPECT_TRUE(ended);
  EXPECT_GE(got.size(), static_cast<std::size_t>(unsent));
  EXPECT_TRUE(stream.compare(0, got.size(), got) == 0);  // what was sent, in order
  EXPECT_TRUE(errors.empty());
}

// B's primary client closed while megabytes wait in its socket for a peer
// that reads nothing: the close returns at once (a lingering close held the
// thread for 30 s), and the peer still gets every byte, then the end of the
// stream.
TEST_F(FullDuplex, ClosingThePrimaryClientWithMegabytesUnsentReturnsAtOnce) {
  uint16_t port = 0;
  int listener = test_support::listen_loopback(&port);
  raws.push_back(listener);
  const int savedBufferSize = g_settings.tcpBufferSize;
  g_settings.tcpBufferSize = 4 << 20;  // room for megabytes in the client's socket
  conduo_client_t *client =
      Open("(-server_type=8)(-server_ip_name=127.0.0.1)(-server_port=" + std::to_string(port) + ")(-server_fd_primary=2)");
  g_settings.tcpBufferSize = savedBufferSize;
  ASSERT_NE(client, nullptr);
  int peer = test_support::accept_one(listener);
  ASSERT_GE(peer, 0);
  raws.push_back(peer);
  const int socket = ClientOf(client)->GetAssociator()->socket;
  // A post waits while the socket is full: one goes only while the socket
  // is writable, which leaves room for far more than a post.
  const std::string body(16384, 'p');
  std::string stream;
  for (int i = 0; i < 1000 && test_support::unsent_bytes(socket) < (2 << 20); ++i) {
    pollfd writable{socket, POLLOUT, 0};
    if (poll(&writable, 1, 0) != 1) break;
    ASSERT_EQ(conduo_post_message(client, body.data(), static_cast<int>(body.size())), 0);
    stream += frame(body);
  }
  ASSERT_GE(test_support::unsent_bytes(socket), 1 << 20);

  const auto start = std::chrono::steady_clock::now();
  Close(client);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took.count(), 5.0);

  bool ended = false;
  const std::string got = test_support::read_to_end(peer, &ended);
  EXPECT_TRUE(ended);
  ASSERT_EQ(got.size(), 29 + stream.size());  // the hello, then every frame
  EXPECT_TRUE(got.compare(29, std::string::npos, stream) == 0);
  EXPECT_TRUE(errors.empty());
}

TEST_F(FullDuplex, FlushReadsNowWithoutNotifying) {
  Conversation c;
  ASSERT_TRUE(Converse(&c));
  const int notified = c.aServer->notified;
  EXPECT_EQ(conduo_post_message(c.bClient, "flushed", 7), 0);
  int waiting = -11;
  for (int i = 0; i < 200 && waiting < 0; ++i) {
    conduo_flush_server(c.aServer->server);
    waiting = conduo_get_next_msg_size(c.aServer->server);
    if (waiting < 0) usleep(1000);
  }
  EXPECT_EQ(waiting, 7);
  EXPECT_EQ(c.aServer->notified, notified);
}

TEST_F(FullDuplex, APostOnAClosedConnectionNeverReachesTheSocketThatTookItsNumber) {
  Conversation c;
  ASSERT_TRUE(Converse(&c));
  uint16_t port = 0;
  int listener = test_support::listen_loopback(&port);
  raws.push_back(listener);
  const int oldNumber = ClientOf(c.bClient)->GetAssociator()->socket;
  Delete(c.aServer);
  ASSERT_TRUE(RunUntil([&] { return ServerOf(c.bServer)->ConnectionCount() == 0; }));
  ASSERT_EQ(fcntl(oldNumber, F_GETFD), -1);  // B's socket is closed
  // Another connection takes the closed socket's number.
  int fresh = test_support::connect_loopback(port);
  ASSERT_EQ(dup2(fresh, oldNumber), oldNumber);
  close(fresh);
  raws.push_back(oldNumber);
  int accepted = test_support::accept_one(listener);
  raws.push_back(accepted);
  EXPECT_EQ(conduo_post_message(c.bClient, "misdirected", 11), -59977);
  EXPECT_EQ(read_for(accepted, 1, 100), "");
}

// The table forgets a client whose deletion has to wait at once: here it
// is closed from the error callback of its own failing post.
struct ClosingInside {
  conduo_client_t *client = nullptr;
  std::string ia;
  std::vector<Reported> reports;
  conduo_server_t *found = nullptr;
};
void close_inside(void *data, int code, const char *text) {
  auto *inside = static_cast<ClosingInside *>(data);
  inside->reports.push_back({code, text});
  if (inside->reports.size() > 1) return;
  conduo_close_client(inside->client);
  inside->found = conduo_create_server(8, inside->ia.c_str(), 0, 0, nullptr, test_support::count_notify,
                                       &inside->reports, test_support::record_error);
}

TEST_F(FullDuplex, AClientClosedWhileInUseIsFoundNoMore) {
  Inbox *a = Serve("(-server_port=0)");
  ASSERT_NE(a->server, nullptr);
  ClosingInside inside;
  inside.ia = Info(a);
  inside.client = conduo_open_client(inside.ia.c_str(), &inside, close_inside);
  ASSERT_NE(inside.client, nullptr);
  Inbox *b = Serve(inside.ia);
  ASSERT_NE(b->server, nullptr);
  Delete(a);
  ASSERT_TRUE(RunUntil([&] { return ServerOf(b)->ConnectionCount() == 0; }));
  EXPECT_EQ(conduo_post_message(inside.client, "fails", 5), -59977);
  EXPECT_EQ(inside.found, nullptr);
  ASSERT_EQ(inside.reports.size(), 2u);
  EXPECT_EQ(inside.reports[0].code, -59973);
  EXPECT_EQ(inside.reports[1].code, -59989);
}

}  // namespace
