// The full-duplex asynchronous client (conduo_open_async_client with a
// type-8 string): a conversation of asynchronous clients, its connect
// events, the bytes it puts on the wire (the hello, scrambled bodies, HTTP
// mode), the two queue modes against a peer that stops reading, a
// connection that dies under waiting messages (a reset, the peer's end, the
// socket closed by a server end, a server process killed), SSL with
// certificates made by the test (and attribute files that are refused), and
// closing it from its own callbacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "../socket/frames.h"
#include "attribute_files.h"
#include "child_process.h"
#include "config/comm_attributes.h"
#include "fullduplex/fullduplex_tcp_async_client.h"
#include "fullduplex/message_scrambler.h"
#include "fullduplex_fixture.h"
#include "loopback.h"
#include "runtime/conduo_context.h"
#include "socket/message_frame.h"
#include "stage.h"
#include "test_certs.h"

namespace {

using fd_test::Inbox;
using test_support::frame;
using test_support::TestCerts;

// Bit flags for the last argument of conduo_open_async_client, joined with |. Without this bit, a
// post made behind a blocked one returns -700 instead of being queued.
constexpr int kEnableQueue = 1;
constexpr int kScramble = 2;
constexpr int kSsl = 4;

// Each body carries its own number, so a lost or reordered message shows in the byte stream. The
// body is padded up to the size but never cut below its prefix: numbered(27, 6) gives "#27:bb", as
// 27 % 26 is 1, and numbered(27, 2) gives "#27:".
std::string numbered(int n, std::size_t size) {
  std::string body = "#" + std::to_string(n) + ":";
  body.resize(std::max(size, body.size()), static_cast<char>('a' + n % 26));
  return body;
}

// One asynchronous client and what its connect callback heard.
struct Async {
  // A test that closes the client itself must set this to null, or TearDown closes it a second
  // time.
  conduo_client_t *client = nullptr;
  // Events in the order they came: 1 is connected, 2 is a drained queue after a blocked post, 4 is
  // a failed connect or handshake.
  std::vector<int> events;
  // Optional hook that OnEvent runs from inside the library's callback, after the event has been
  // recorded.
  std::function<void(int)> onEvent;
};

class FullDuplexAsync : public fd_test::FullDuplexTest {
 protected:
  void SetUp() override {
    FullDuplexTest::SetUp();
    // RawServer may lower this process-wide setting, so it is saved here for TearDown to restore
    // before the next test.
    savedBufferSize = g_settings.tcpBufferSize;
  }
  void TearDown() override {
    // Clients go before the base fixture is torn down, while the Async records they were given as
    // callback data still exist.
    for (Async &a : asyncs)
      if (a.client) conduo_close_client(a.client);
    g_settings.tcpBufferSize = savedBufferSize;
    // Set by the SSL fixture's SetUp. It is cleared here because the environment outlives the test
    // and would otherwise reach later ones.
    unsetenv("CONDUO_ATTRIBUTES_FILE");
    FullDuplexTest::TearDown();
  }

  static int OnEvent(void *arg, int event) {
    auto *a = static_cast<Async *>(arg);
    // Recorded before the hook runs, so a hook that closes the client still leaves its event to be
    // checked.
    a->events.push_back(event);
    if (a->onEvent) a->onEvent(event);
    return 0;
  }
  // Opens a client whose errors go to the fixture's list and whose events go to a record of its
  // own. The client may be null on failure, so tests check it.
  Async *OpenAsync(const std::string &info, int flags) {
    // The record has to exist before the open, because its address is the connect callback's
    // argument. Appending to a deque does not move earlier elements, so the addresses given to
    // older clients stay good.
    asyncs.emplace_back();
    Async *a = &asyncs.back();
    a->client = conduo_open_async_client(info.c_str(), &errors, test_support::record_error, a, OnEvent, flags);
    return a;
  }
  bool Connected(Async *a) {
    // Waits for the first event of whatever kind, then requires that the list is exactly {1}. A
    // failed connect therefore returns false at once instead of waiting out the limit.
    return RunUntil([&] { return !a->events.empty(); }) && a->events == std::vector<int>{1};
  }
  static CFullDuplexTcpAsyncClient *AsyncOf(Async *a) {
    // The cast is unchecked, so pass only records filled by OpenAsync.
    return static_cast<CFullDuplexTcpAsyncClient *>(client_of(a->client));
  }

  // A raw listener standing for a primary server; `small`: a peer that
  // does not read fills the socket after a few KiB.
  std::string RawServer(bool small, const std::string &extra = "") {
    // The lowered value stays in force for the rest of the test, so it also holds while the client
    // is opened later.
    if (small) g_settings.tcpBufferSize = 4096;
    uint16_t port = 0;
    listener = test_support::listen_loopback(&port);
    raws.push_back(listener);
    // Done on the listener before anything connects, because an accepted socket inherits the
    // listener's buffer sizes.
    if (small) test_support::set_small_buffers(listener);
    // Role item 2 makes the client that opens this string a primary one, the end that connects
    // and, outside HTTP mode, sends the hello.
    return "(-server_type=8)(-server_ip_name=127.0.0.1)(-server_port=" + std::to_string(port) +
           ")(-server_fd_primary=2)" + extra;
  }
  int AcceptPeer() {
    int peer = test_support::accept_one(listener);
    raws.push_back(peer);
    return peer;
  }
  // What reaches the raw peer, running the loop between reads, until `n`
  // bytes came or a bounded number of passes.
  std::string Collect(int peer, std::size_t n) {
    std::string got;
    char chunk[65536];
    for (int pass = 0; pass < 20000 && got.size() < n; ++pass) {
      // Must not block: the same thread also has to run the loop that lets the client send what it
      // has queued. The result can be longer than n, since a read takes whatever is there, which
      // is why callers compare the exact size.
      ssize_t r = recv(peer, chunk, sizeof chunk, MSG_DONTWAIT);
      if (r > 0) {
        got.append(chunk, static_cast<std::size_t>(r));
        continue;
      }
      if (r == 0) break;
      // Nothing to read yet, so the client gets a turn to write more. A pass that did read skips
      // this and tries the socket again first.
      ivo_response_loop_run_once(loop, 1);
    }
    return got;
  }
  // Posts numbered messages until one is queued: the frames of them all.
  std::string Fill(Async *a, std::size_t size = 1000) {
    std::string stream;
    // Nobody reads the peer during this loop, so the socket buffers fill until a post cannot be
    // written whole. The upper bound ends the loop if nothing is ever queued.
    for (int i = 0; i < 100000 && AsyncOf(a)->QueuedMessages() == 0; ++i) {
      const std::string body = numbered(sent++, size);
      EXPECT_EQ(conduo_post_message(a->client, body.data(), static_cast<int>(body.size())), 0);
      // The post that ends up queued was accepted too, so its frame belongs to the expected
      // stream.
      stream += frame(body);
    }
    // The loop stops at the first blocked post, so exactly that one is waiting.
    EXPECT_EQ(AsyncOf(a)->QueuedMessages(), 1u);
    return stream;
  }

  // 1,000 posts of 1,000 bytes on a client whose connection is gone: each
  // is refused with `code` at once, nothing is queued, nothing more is
  // reported, nothing stays registered with the loop, and no event 2 came.
  void ExpectEveryPostRefused(Async *a, int code) {
    const std::string body = numbered(sent, 1000);
    const std::size_t reports = errors.size();
    int otherResults = 0;
    std::size_t mostQueued = 0;
    for (int i = 0; i < 1000; ++i) {
      if (conduo_post_message(a->client, body.data(), static_cast<int>(body.size())) != code) ++otherResults;
      mostQueued = std::max(mostQueued, AsyncOf(a)->QueuedMessages());
    }
    EXPECT_EQ(otherResults, 0);
    EXPECT_EQ(mostQueued, 0u);
    EXPECT_EQ(errors.size(), reports);
    EXPECT_TRUE(LoopIsIdle());
    EXPECT_EQ(a->events, std::vector<int>{1});
  }

  // A deque and not a vector, as the library holds pointers to the elements.
  std::deque<Async> asyncs;
  int listener = -1;
  // Runs on across Fill and the test's own posts, so that no two numbered bodies in a test share a
  // number.
  int sent = 0;
  int savedBufferSize = 0;
};

// ---- a conversation ----

TEST_F(FullDuplexAsync, BothDirectionsWithAsynchronousClients) {
  Inbox *a = Serve("(-server_port=0)");
  ASSERT_NE(a->server, nullptr);
  const std::string ia = Info(a);
  Async *b = OpenAsync(ia, kEnableQueue);
  ASSERT_NE(b->client, nullptr);
  EXPECT_TRUE(b->events.empty());  // never from inside the open
  ASSERT_TRUE(Connected(b));
  Inbox *bServer = Serve(ia);
  ASSERT_NE(bServer->server, nullptr);
  const std::string ib = Info(bServer);
  EXPECT_EQ(fd_test::guid_of(ib), ClientOf(b->client)->GetAssociator()->helloUuid);
  // The secondary client can be opened only after the primary server has read the hello, which is
  // what enters the uuid in the thread's channel table.
  ASSERT_TRUE(HelloRead(ib));

  // The secondary client tells of its connection from a timer and sends no hello.
  Async *aClient = OpenAsync(ib, kEnableQueue);
  ASSERT_NE(aClient->client, nullptr);
  EXPECT_TRUE(aClient->events.empty());
  ASSERT_TRUE(Connected(aClient));

  // Parts travel last first, so "hello " stands second here and the receiver gets "hello world".
  void *parts[] = {const_cast<char *>("world"), const_cast<char *>("hello ")};
  int lengths[] = {5, 6};
  EXPECT_EQ(conduo_post_message_ex(aClient->client, 0, 2, lengths, parts), 0);
  EXPECT_EQ(conduo_post_message(b->client, "up", 2), 0);
  EXPECT_EQ(conduo_post_message(aClient->client, "down", 4), 0);
  // Each direction is ordered in itself but not against the other, so the messages are counted per
  // server.
  ASSERT_TRUE(ReceiveCount(bServer, 2) && ReceiveCount(a, 1));
  EXPECT_EQ(bServer->messages, (std::vector<std::string>{"hello world", "down"}));
  EXPECT_EQ(a->messages, std::vector<std::string>{"up"});
  EXPECT_TRUE(errors.empty());
}

// An empty message would be a frame of length 0, which the server refuses
// by dropping the whole connection: the clients refuse it themselves.
TEST_F(FullDuplexAsync, EmptyPostsAreRefusedAndTheConnectionLives) {
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "asynchronous" : "synchronous");
    errors.clear();
    Inbox *a = Serve("(-server_port=0)");
    ASSERT_NE(a->server, nullptr);
    conduo_client_t *client = async ? OpenAsync(Info(a), kEnableQueue)->client : Open(Info(a));
    ASSERT_NE(client, nullptr);
    if (async) {
      ASSERT_TRUE(Connected(&asyncs.back()));
    }
    ASSERT_TRUE(RunUntil([&] { return ServerOf(a)->ConnectionCount() == 1; }));

    int none[] = {0, 0, 0};
    void *parts[] = {const_cast<char *>("a"), nullptr, const_cast<char *>("c")};
    EXPECT_EQ(conduo_post_message(client, "", 0), -300);
    EXPECT_EQ(conduo_post_message(client, nullptr, 0), -300);
    EXPECT_EQ(conduo_post_message_ex(client, 0, 3, none, parts), -300);
    EXPECT_EQ(ClientOf(client)->PostMessage(0, 0, nullptr, nullptr), -300);  // no parts, past the C interface
    EXPECT_EQ(conduo_post_message(client, "after", 5), 0);
    // In order behind the refused posts: a frame of length 0 among them
    // would have dropped the connection, and "after" with it.
    ASSERT_TRUE(ReceiveCount(a, 1));
    EXPECT_EQ(a->messages, std::vector<std::string>{"after"});
    EXPECT_EQ(ServerOf(a)->ConnectionCount(), 1);
    EXPECT_TRUE(errors.empty()) << errors[0].code << " " << errors[0].text;
    Delete(a);
  }
}

TEST_F(FullDuplexAsync, TheConnectOutcomes) {
  // Before the connect completed a post is refused.
  Inbox *a = Serve("(-server_port=0)");
  ASSERT_NE(a->server, nullptr);
  Async *early = OpenAsync(Info(a), 0);
  ASSERT_NE(early->client, nullptr);
  // The loop has not run since the open, so the connect event cannot have been delivered yet.
  EXPECT_EQ(conduo_post_message(early->client, "early", 5), -59929);
  EXPECT_EQ(Codes(), std::vector<int>{-59929});
  ASSERT_TRUE(Connected(early));
  errors.clear();

  // A refused connect: event 4 once, with the attempt's own error.
  Async *refused = OpenAsync("(-server_type=8)(-server_ip_name=127.0.0.1)(-server_port=" +
                                 std::to_string(test_support::closed_port()) + ")(-server_fd_primary=2)",
                             0);
  // The open itself succeeds even though the port is closed. The refusal arrives later, through
  // the loop.
  ASSERT_NE(refused->client, nullptr);
  ASSERT_TRUE(RunUntil([&] { return !refused->events.empty(); }));
  EXPECT_EQ(refused->events, std::vector<int>{4});
  EXPECT_EQ(Codes(), std::vector<int>{-59981});
  // A failed client object remains usable to call, and its posts are refused with the same code as
  // before a connect.
  EXPECT_EQ(conduo_post_message(refused->client, "never", 5), -59929);

  // Without a loop on the thread there is no asynchronous client.
  std::vector<fd_test::Reported> elsewhere;
  // This thread never got a loop through conduo_pt_init. Its errors go to a separate list, read
  // only after the join, so the two threads do not share one.
  std::thread other([&] {
    EXPECT_EQ(conduo_open_async_client(Info(a).c_str(), &elsewhere, test_support::record_error, nullptr, nullptr, 0),
              nullptr);
  });
  other.join();
  ASSERT_EQ(elsewhere.size(), 1u);
  EXPECT_EQ(elsewhere[0].code, -59997);
}

TEST_F(FullDuplexAsync, ClosedFromItsConnectCallbackItIsFoundNoMore) {
  Inbox *a = Serve("(-server_port=0)");
  ASSERT_NE(a->server, nullptr);
  Async *b = OpenAsync(Info(a), 0);
  ASSERT_NE(b->client, nullptr);
  Inbox *found = nullptr;
  b->onEvent = [&](int) {
    conduo_close_client(b->client);
    // Keeps TearDown from closing the client again.
    b->client = nullptr;
    found = Serve(Info(a));  // still inside the callback: the client is not yet gone
  };
  // Serve returns an Inbox even when it creates no server, so a non-null pointer only says that
  // the callback has run.
  ASSERT_TRUE(RunUntil([&] { return found != nullptr; }));
  EXPECT_EQ(found->server, nullptr);
  // The same code as for a string that was never opened on this thread: the closed client has
  // already left the table.
  EXPECT_EQ(Codes(), std::vector<int>{-59989});
}

// An owner that closes the client from its error callback (a refused
// connect reports before it tells) hears nothing more of it: its connect
// data may be gone.
TEST_F(FullDuplexAsync, ClosedFromItsErrorCallbackItTellsNothingMore) {
  // A separate record instead of Async, because here the error callback must reach the client
  // handle in order to close it.
  struct Owner {
    conduo_client_t *client = nullptr;
    std::vector<int> codes;
    std::vector<int> events;
  } owner;
  const std::string refused = "(-server_type=8)(-server_ip_name=127.0.0.1)(-server_port=" +
                              std::to_string(test_support::closed_port()) + ")(-server_fd_primary=2)";
  owner.client = conduo_open_async_client(
      refused.c_str(), &owner,
      [](void *arg, int code, const char *) {
        auto *o = static_cast<Owner *>(arg);
        o->codes.push_back(code);
        // The exchange is evaluated before the call, so the handle is already null while the close
        // runs. The wait below uses that null as its signal.
        conduo_close_client(std::exchange(o->client, nullptr));
      },
      &owner,
      [](void *arg, int event) {
        static_cast<Owner *>(arg)->events.push_back(event);
        return 0;
      },
      0);
  ASSERT_NE(owner.client, nullptr);
  ASSERT_TRUE(RunUntil([&] { return owner.client == nullptr; }));
  EXPECT_TRUE(LoopIsIdle());
  EXPECT_EQ(owner.codes, std::vector<int>{-59981});
  EXPECT_TRUE(owner.events.empty()) << owner.events[0];
}

// ---- the wire ----

TEST_F(FullDuplexAsync, ScrambledBodiesOnTheWire) {
  const std::string info = RawServer(false);
  Async *b = OpenAsync(info, kEnableQueue | kScramble);
  ASSERT_NE(b->client, nullptr);
  int peer = AcceptPeer();
  ASSERT_TRUE(Connected(b));
  // The hello is plain: a scrambled one would look like an SSL handshake.
  std::string hello = Collect(peer, 29);
  // 29 bytes are the 4-byte length field and a body of 25: the 24-character uuid and the flag '0',
  // which is the last byte, at index 28.
  ASSERT_EQ(hello.size(), 29u);
  EXPECT_EQ(frame_length_decode(hello.data()), 25);
  EXPECT_EQ(hello[28], '0');

  // Two parts: buffers[1] then buffers[0] scrambled as one text, announced
  // by the negative of its length with the NUL; the caller's arrays stay.
  char first[] = "first";
  char second[] = "second";
  void *parts[] = {first, second};
  int lengths[] = {5, 6};
  EXPECT_EQ(conduo_post_message_ex(b->client, 0, 2, lengths, parts), 0);
  EXPECT_EQ(parts[0], first);
  EXPECT_EQ(lengths[0], 5);
  EXPECT_EQ(lengths[1], 6);
  // Scrambled text is 8 digits and then two characters for each of the 11 plain bytes, 30 in all.
  // With the NUL the body is 31 bytes, so the length field holds -31 and 35 bytes are on the wire.
  const std::size_t textLength = 8 + 2 * 11;
  std::string got = Collect(peer, 4 + textLength + 1);
  ASSERT_EQ(got.size(), 4 + textLength + 1);
  EXPECT_EQ(frame_length_decode(got.data()), -static_cast<int32_t>(textLength + 1));
  EXPECT_EQ(got.back(), '\0');
  int plainLength = 0;
  // The text starts behind the 4-byte length field and ends at its NUL. The result is allocated by
  // the scrambler and goes back through free_scrambled.
  char *plain = unscramble_string(got.c_str() + 4, &plainLength);
  EXPECT_EQ(std::string(plain, static_cast<std::size_t>(plainLength)), "secondfirst");
  free_scrambled(plain);

  // An empty body: its text of 8 digits and "e" with the NUL, length -10.
  EXPECT_EQ(conduo_post_message(b->client, "", 0), 0);
  // 4 bytes of length field and a body of 10. The 'e' follows the 8 digits, at index 4 + 8 = 12.
  got = Collect(peer, 14);
  ASSERT_EQ(got.size(), 14u);
  EXPECT_EQ(frame_length_decode(got.data()), -10);
  EXPECT_EQ(got[12], 'e');
  EXPECT_TRUE(errors.empty());
}

TEST_F(FullDuplexAsync, APrimaryServerQueuesWhatAScramblingClientPosted) {
  Inbox *a = Serve("(-server_port=0)");
  ASSERT_NE(a->server, nullptr);
  Async *b = OpenAsync(Info(a), kEnableQueue | kScramble);
  ASSERT_TRUE(Connected(b));
  // Scrambling doubles it: 8 + 2 * 5000 + 1 is a body of 10009 bytes.
  const std::string big(5000, 'x');  // beyond the first gathering buffer
  EXPECT_EQ(conduo_post_message(b->client, "plain again", 11), 0);
  // Sits between two other messages to show that an empty body is delivered as a message of its
  // own, not dropped or taken for the end.
  EXPECT_EQ(conduo_post_message(b->client, "", 0), 0);
  EXPECT_EQ(conduo_post_message(b->client, big.data(), static_cast<int>(big.size())), 0);
  ASSERT_TRUE(ReceiveCount(a, 3));
  EXPECT_EQ(a->messages, (std::vector<std::string>{"plain again", "", big}));
  EXPECT_TRUE(errors.empty());
}

TEST_F(FullDuplexAsync, HttpModeSendsNoHelloAndNoLengthAndSkipsSsl) {
  const std::string info = RawServer(false, "(-http_configuration_on)");
  // SSL is asked for on purpose. The HTTP item in the string has to win over the flag.
  Async *b = OpenAsync(info, kEnableQueue | kSsl);
  ASSERT_NE(b->client, nullptr);
  int peer = AcceptPeer();
  ASSERT_TRUE(Connected(b));
  EXPECT_FALSE(ClientOf(b->client)->GetAssociator()->HasSsl());
  void *parts[] = {const_cast<char *>("body"), const_cast<char *>("GET / HTTP/1.1\r\n\r\n")};
  int lengths[] = {4, 18};
  EXPECT_EQ(conduo_post_message_ex(b->client, 0, 2, lengths, parts), 0);
  // 18 bytes of header and 4 of body, header first as the last part. An exact match of the first
  // bytes received rules out both a hello and a length field before them.
  EXPECT_EQ(Collect(peer, 22), "GET / HTTP/1.1\r\n\r\nbody");
  EXPECT_TRUE(errors.empty());
}

// ---- the queue ----

TEST_F(FullDuplexAsync, EnableQueueKeepsEveryPostInOrder) {
  const std::string info = RawServer(true);
  Async *b = OpenAsync(info, kEnableQueue);
  int peer = AcceptPeer();
  ASSERT_TRUE(Connected(b));
  std::string stream = Fill(b);
  // The peer still has not read anything, so these are accepted behind the blocked post and must
  // come out after it.
  for (int i = 0; i < 20; ++i) {
    const std::string body = numbered(sent++, 700);
    EXPECT_EQ(conduo_post_message(b->client, body.data(), static_cast<int>(body.size())), 0);
    stream += frame(body);
  }
  EXPECT_GT(AsyncOf(b)->QueuedMessages(), 1u);
  std::string got = Collect(peer, 29 + stream.size());
  ASSERT_EQ(got.size(), 29 + stream.size());
  // EXPECT_TRUE on the comparison, so that a mismatch does not print both long streams.
  EXPECT_TRUE(got.substr(29) == stream);
  EXPECT_TRUE(RunUntil([&] { return AsyncOf(b)->QueuedMessages() == 0; }));
  EXPECT_EQ(b->events, std::vector<int>{1});  // never "drained" in this mode
  EXPECT_TRUE(errors.empty());
}

TEST_F(FullDuplexAsync, DisableQueueRefusesBehindABlockedPostAndTellsOnceWhenDrained) {
  const std::string info = RawServer(true);
  Async *b = OpenAsync(info, 0);
  int peer = AcceptPeer();
  ASSERT_TRUE(Connected(b));
  std::string stream = Fill(b);
  // Refused bodies are not added to the stream, so the comparison below would fail if one of them
  // reached the wire. The -700 is only a return value: the error list is still empty at the end.
  EXPECT_EQ(conduo_post_message(b->client, "refused", 7), -700);
  EXPECT_EQ(conduo_post_message(b->client, "refused", 7), -700);
  std::string got = Collect(peer, 29 + stream.size());
  EXPECT_TRUE(got.substr(29) == stream);
  // Reading the peer made room. The blocked post could then finish, and that brings event 2, the
  // sign that posting may resume.
  ASSERT_TRUE(RunUntil([&] { return b->events.size() == 2; }));
  EXPECT_EQ(b->events, (std::vector<int>{1, 2}));
  EXPECT_EQ(conduo_post_message(b->client, "accepted", 8), 0);
  EXPECT_EQ(Collect(peer, 12), frame("accepted"));
  EXPECT_TRUE(LoopIsIdle());
  // Two posts had been refused, yet there is one event 2, and the unblocked post after it adds
  // none.
  EXPECT_EQ(b->events, (std::vector<int>{1, 2}));
  EXPECT_TRUE(errors.empty());
}

TEST_F(FullDuplexAsync, APostOnAClosedConnectionIsRefusedWithMinus800) {
  Inbox *a = Serve("(-server_port=0)");
  ASSERT_NE(a->server, nullptr);
  Async *b = OpenAsync(Info(a), kEnableQueue);
  ASSERT_TRUE(Connected(b));
  Inbox *bServer = Serve(Info(a));
  // The server must have accepted the connection before it is deleted, so that the deletion is
  // what ends it.
  ASSERT_TRUE(RunUntil([&] { return ServerOf(a)->ConnectionCount() == 1; }));
  Delete(a);
  // B's secondary server is the end that reads this connection, so its count falling to 0 shows
  // that B has noticed the close.
  ASSERT_TRUE(RunUntil([&] { return ServerOf(bServer)->ConnectionCount() == 0; }));
  // The caller gets -800, while the error callback is told -59973. A synchronous client returns
  // -59977 in the same state.
  EXPECT_EQ(conduo_post_message(b->client, "gone", 4), -800);
  EXPECT_EQ(Codes(), std::vector<int>{-59973});
}

// ---- a connection that dies ----

// A peer that goes away while messages wait (a reset, or the end of its
// stream: a full-duplex peer never half-closes), in both queue modes: one
// report with what was dropped, no event 2, every later post fails at once
// and copies nothing, and the close has nothing to wait for.
TEST_F(FullDuplexAsync, APeerGoneWhileMessagesWaitDropsThemOnceAndEveryLaterPostFails) {
  struct Row {
    const char *name;
    bool reset;
    int flags;
  };
  for (const Row &row : {Row{"reset, enable queue", true, kEnableQueue}, Row{"reset, disable queue", true, 0},
                         Row{"end of stream, enable queue", false, kEnableQueue},
                         Row{"end of stream, disable queue", false, 0}}) {
    SCOPED_TRACE(row.name);
    errors.clear();
    const std::string info = RawServer(true);
    Async *b = OpenAsync(info, row.flags);
    int peer = AcceptPeer();
    ASSERT_TRUE(Connected(b));
    Fill(b);
    if (row.flags) {
      for (int i = 0; i < 5; ++i) ASSERT_EQ(conduo_post_message(b->client, "waits", 5), 0);
    } else {
      ASSERT_EQ(conduo_post_message(b->client, "refused", 7), -700);  // event 2 is due once the queue drains
    }
    if (row.reset) {
      raws.erase(std::find(raws.begin(), raws.end(), peer));
      test_support::close_with_reset(peer);
    } else {
      shutdown(peer, SHUT_WR);  // still holding what it did not read
    }
    for (int i = 0; i < 50; ++i) ivo_response_loop_run_once(loop, 10);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, row.reset ? -59977 : -59973);
    EXPECT_NE(errors[0].text.find(row.flags ? "6 queued messages were dropped" : "1 queued message was dropped"),
              std::string::npos)
        << errors[0].text;
    EXPECT_EQ(AsyncOf(b)->QueuedMessages(), 0u);

    ExpectEveryPostRefused(b, -59977);
    // Nothing is left for the close to drain: it never waits for the peer.
    const auto start = std::chrono::steady_clock::now();
    conduo_close_client(b->client);
    b->client = nullptr;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took.count(), 5.0);
  }
}

// The client's socket closed by the secondary server of this thread, which
// is deleted, while messages wait: no send and no event tells of it, yet
// what waited is dropped and told once, and every later post is refused
// with -800 (the socket is closed) without copying anything.
TEST_F(FullDuplexAsync, ASocketClosedUnderWaitingMessagesIsToldOnceAndLaterPostsAreRefused) {
  for (int flags : {kEnableQueue, 0}) {
    SCOPED_TRACE(flags ? "enable queue" : "disable queue");
    errors.clear();
    const std::string info = RawServer(true);
    Async *b = OpenAsync(info, flags);
    AcceptPeer();
    ASSERT_TRUE(Connected(b));
    Inbox *bServer = Serve(info);
    ASSERT_NE(bServer->server, nullptr);
    Fill(b);
    if (!flags) {
      ASSERT_EQ(conduo_post_message(b->client, "refused", 7), -700);
    }
    Delete(bServer);
    for (int i = 0; i < 10; ++i) ivo_response_loop_run_once(loop, 10);

    EXPECT_TRUE(errors.empty());  // nothing of the client was called
    EXPECT_EQ(conduo_post_message(b->client, "finds it", 8), -800);
    ASSERT_EQ(Codes(), std::vector<int>{-59973});
    EXPECT_NE(errors[0].text.find("1 queued message was dropped"), std::string::npos) << errors[0].text;
    ExpectEveryPostRefused(b, -800);
    conduo_close_client(b->client);
    b->client = nullptr;
  }
}

// A primary server in a process killed outright, in both queue modes: what
// the system took before it learned of the end may be lost; then one
// report, and every later post fails at once without queueing anything.
TEST_F(FullDuplexAsync, AfterTheServerProcessIsKilledEveryPostFailsAndNothingGrows) {
  for (int flags : {kEnableQueue, 0}) {
    SCOPED_TRACE(flags ? "enable queue" : "disable queue");
    errors.clear();
    test_support::ChildProcess server({FD_PEER, "serve"});
    ASSERT_TRUE(server.WaitFor("\n"));
    const std::string line = server.Output().substr(0, server.Output().find('\n'));
    ASSERT_EQ(line.rfind("ia ", 0), 0u) << line;
    Async *b = OpenAsync(line.substr(3), flags);
    ASSERT_NE(b->client, nullptr);
    ASSERT_TRUE(Connected(b));
    for (int i = 0; i < 10; ++i) {
      const std::string body = numbered(i, 1000);
      ASSERT_EQ(conduo_post_message(b->client, body.data(), static_cast<int>(body.size())), 0);
    }
    server.Kill();

    std::vector<int> results;
    std::size_t mostQueued = 0;
    for (int i = 0; i < 1000; ++i) {
      const std::string body = numbered(i, 1000);
      results.push_back(conduo_post_message(b->client, body.data(), static_cast<int>(body.size())));
      mostQueued = std::max(mostQueued, AsyncOf(b)->QueuedMessages());
      ivo_response_loop_run_once(loop, 0);
    }
    EXPECT_TRUE(test_support::taken_then_refused(results, -59977));
    EXPECT_EQ(mostQueued, 0u);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_LE(errors[0].code, -59968);
    EXPECT_GE(errors[0].code, -59977);
    EXPECT_TRUE(LoopIsIdle());
    EXPECT_EQ(b->events, std::vector<int>{1});
    conduo_close_client(b->client);
    b->client = nullptr;
  }
}

// ---- SSL ----

class FullDuplexAsyncSsl : public FullDuplexAsync {
 protected:
  // Runs once for the whole suite, before its first test.
  static void SetUpTestSuite() { TestCerts::Get().TrustTestAuthority(); }
  void SetUp() override {
    FullDuplexAsync::SetUp();
    // This file turns SSL on by default for the process, so the clients' own attribute files can
    // stay empty.
    setenv("CONDUO_ATTRIBUTES_FILE", File("default.ini", "SSL = True\n").c_str(), 1);
  }
  std::string File(const std::string &name, const std::string &text) {
    std::string path = dir.file(name);
    test_support::write_file(path, text);
    chmod(path.c_str(), 0600);
    return path;
  }
  Inbox *SslServer() {
    const TestCerts &certs = TestCerts::Get();
    std::string config = File("server.ini", "PrivateKeyFileName = " + certs.serverKey() +
                                                "\nCertificateFileName = " + certs.serverCert() + "\n");
    return Serve("(-server_port=0)(-configure_path=" + config + ")");
  }
  // The primary server's string with the client's own (empty) attributes.
  std::string ClientString(Inbox *a) { return Info(a) + "(-configure_path=" + File("client.ini", "") + ")"; }

  // A member, because the connection strings carry paths into this directory and its files must
  // last through the test.
  test_support::TempDir dir;
};

TEST_F(FullDuplexAsyncSsl, TheHandshakeComesFirstThenTheHelloThenBothDirections) {
  Inbox *a = SslServer();
  ASSERT_NE(a->server, nullptr);
  // The string names the server as localhost, the name its certificate carries.
  std::string ia = ClientString(a);
  Async *b = OpenAsync(ia, kEnableQueue | kSsl);
  ASSERT_NE(b->client, nullptr);
  bool refusedDuringTheHandshake = false;
  ASSERT_TRUE(RunUntil([&] {
    // The condition is evaluated between turns of the loop, which makes it a way to act in the
    // middle of the handshake: SSL is attached but no event has come. It tries a post there until
    // one has been refused with -59929.
    if (!refusedDuringTheHandshake && AsyncOf(b) && ClientOf(b->client)->GetAssociator()->HasSsl() && b->events.empty())
      refusedDuringTheHandshake = conduo_post_message(b->client, "too soon", 8) == -59929;
    return !b->events.empty();
  }));
  ASSERT_EQ(b->events, std::vector<int>{1});
  EXPECT_TRUE(refusedDuringTheHandshake);
  // The refused posts were reported as errors too, and the test ends by requiring an empty list.
  errors.clear();
  Inbox *bServer = Serve(ia);
  ASSERT_NE(bServer->server, nullptr);
  const std::string ib = Info(bServer);
  ASSERT_TRUE(HelloRead(ib));
  // A's end of the connection, which the hello entered in the table under its uuid.
  CSocketAssociator *aShared = channel_table_find(fd_test::guid_of(ib).c_str());
  EXPECT_TRUE(aShared->HasSsl());

  // Opened without kSsl: it shares the connection A accepted, which already has SSL.
  Async *aClient = OpenAsync(ib, kEnableQueue);
  ASSERT_TRUE(Connected(aClient));
  // An SSL record holds at most 16384 bytes of plain text, so this body needs at least 13 of them
  // and has to be put together again on arrival.
  const std::string big(200000, 's');
  EXPECT_EQ(conduo_post_message(b->client, "secret up", 9), 0);
  EXPECT_EQ(conduo_post_message(aClient->client, "secret down", 11), 0);
  EXPECT_EQ(conduo_post_message(aClient->client, big.data(), static_cast<int>(big.size())), 0);
  EXPECT_EQ(conduo_post_message(b->client, big.data(), static_cast<int>(big.size())), 0);
  ASSERT_TRUE(ReceiveCount(a, 2) && ReceiveCount(bServer, 2));
  EXPECT_EQ(a->messages[0], "secret up");
  EXPECT_TRUE(a->messages[1] == big);
  EXPECT_EQ(bServer->messages[0], "secret down");
  EXPECT_TRUE(bServer->messages[1] == big);
  EXPECT_TRUE(errors.empty());
}

TEST_F(FullDuplexAsyncSsl, ASecondaryServerMadeBeforeTheHandshakeReadsAfterIt) {
  Inbox *a = SslServer();
  ASSERT_NE(a->server, nullptr);
  std::string ia = ClientString(a);
  Async *b = OpenAsync(ia, kEnableQueue | kSsl);
  ASSERT_NE(b->client, nullptr);
  Inbox *bServer = Serve(ia);  // before the connection stands: it knows no uuid yet
  ASSERT_NE(bServer->server, nullptr);
  EXPECT_EQ(fd_test::guid_of(Info(bServer)), "");
  ASSERT_TRUE(Connected(b));
  // The uuid is known once the connection stands, so it is taken from the client, as the info
  // string read above had none.
  const std::string guid = ClientOf(b->client)->GetAssociator()->helloUuid;
  ASSERT_TRUE(RunUntil([&] { return channel_table_find(guid.c_str()) != nullptr; }));
  // Built by hand for the same reason. Role item 4 with the uuid leads to the connection that A's
  // server has accepted.
  conduo_client_t *aClient = Open("(-server_type=8)(-server_name=localhost)(-server_fd_secondary=4)(-guid_identifier=" +
                                  guid + ")");
  ASSERT_NE(aClient, nullptr);
  EXPECT_EQ(conduo_post_message(aClient, "read after all", 14), 0);
  ASSERT_TRUE(ReceiveCount(bServer, 1));
  EXPECT_EQ(bServer->messages, std::vector<std::string>{"read after all"});
  EXPECT_TRUE(errors.empty());
}

// The server's side goes with messages unread, which resets the connection
// under the client's waiting messages. Whether the loop sees the reset
// first or a post meets it in a failed SSL write (the session never writes
// again), what waited is dropped and told once, and every later post fails
// at once.
TEST_F(FullDuplexAsyncSsl, AResetUnderWaitingMessagesIsToldOnceAndEveryLaterPostFails) {
  struct Row {
    const char *name;
    int flags;
    bool postFirst;
  };
  for (const Row &row : {Row{"seen by the loop, enable queue", kEnableQueue, false},
                         Row{"seen by the loop, disable queue", 0, false},
                         Row{"met by a post, enable queue", kEnableQueue, true}}) {
    SCOPED_TRACE(row.name);
    g_settings.tcpBufferSize = 4096;
    Inbox *a = SslServer();
    ASSERT_NE(a->server, nullptr);
    Async *b = OpenAsync(ClientString(a), row.flags | kSsl);
    ASSERT_TRUE(Connected(b));
    errors.clear();
    Fill(b);  // the loop does not run: the server reads nothing
    Delete(a);
    if (row.postFirst) {
      EXPECT_EQ(conduo_post_message(b->client, "meets it", 8), -59977);
    } else {
      ASSERT_TRUE(RunUntil([&] { return !errors.empty(); }));
    }
    for (int i = 0; i < 10; ++i) ivo_response_loop_run_once(loop, 10);
    ASSERT_EQ(errors.size(), 1u);
    if (row.postFirst) {
      EXPECT_EQ(errors[0].code, -59903);
      EXPECT_NE(errors[0].text.find("2 queued messages were dropped"), std::string::npos) << errors[0].text;
    } else {
      EXPECT_LE(errors[0].code, -59968);
      EXPECT_GE(errors[0].code, -59977);
      EXPECT_NE(errors[0].text.find("1 queued message was dropped"), std::string::npos) << errors[0].text;
    }

    ExpectEveryPostRefused(b, -59977);
    conduo_close_client(b->client);
    b->client = nullptr;
  }
}

TEST_F(FullDuplexAsyncSsl, AHandshakeThatFailsIsEvent4) {
  // The server's certificate names localhost; a client that checks it
  // against another name refuses the handshake.
  Inbox *a = SslServer();
  ASSERT_NE(a->server, nullptr);
  // The server name here is one the certificate should not match, while the IP name is one it
  // does, so a success shows which of the two was checked.
  const std::string string = "(-server_type=8)(-server_name=127.0.0.2)(-server_ip_name=127.0.0.1)(-server_port=" +
                             std::to_string(fd_test::port_of(Info(a))) + ")(-server_fd_primary=2)(-configure_path=" +
                             File("client.ini", "ServerAuthentication = Medium\n") + ")";
  Async *b = OpenAsync(string, kSsl);
  ASSERT_NE(b->client, nullptr);
  // The host given to the handshake is the IP name when there is one.
  ASSERT_TRUE(RunUntil([&] { return !b->events.empty(); }));
  EXPECT_EQ(b->events, std::vector<int>{1});  // 127.0.0.1 is in the certificate
  // Closed by the test itself to keep the two cases apart, with the handle cleared for TearDown.
  Close(b->client);
  b->client = nullptr;
  errors.clear();

  // No IP name this time, and a full name the certificate does not carry. The server name
  // localhost would match, so the failure shows that the full name is the one checked.
  const std::string wrong = "(-server_type=8)(-server_name=localhost)(-server_full_name=wrong.example)(-server_port=" +
                            std::to_string(fd_test::port_of(Info(a))) + ")(-server_fd_primary=2)(-configure_path=" +
                            File("client.ini", "ServerAuthentication = Medium\n") + ")";
  Async *c = OpenAsync(wrong, kSsl);
  ASSERT_NE(c->client, nullptr);
  ASSERT_TRUE(RunUntil([&] { return !c->events.empty(); }));
  EXPECT_EQ(c->events, std::vector<int>{4});
  ASSERT_FALSE(errors.empty());
  // The first error reported is the handshake's own. The post below then fails like one on a
  // client that never connected.
  EXPECT_EQ(errors[0].code, -59907);
  EXPECT_EQ(conduo_post_message(c->client, "no", 2), -59929);
}

// A client that asks for server verification meets a server whose
// certificate names another host. A used attribute file lets the
// verification refuse the handshake (-59907); a refused one fails the SSL
// set-up itself (-59910), and so does a server set up on it: no row ever
// completes the handshake unverified. Only a file that is not there leaves
// the client without attributes, and so unverified.
TEST_F(FullDuplexAsyncSsl, ARefusedAttributeFileFailsTheSetUpNeverTheVerification) {
  const TestCerts &certs = TestCerts::Get();
  Inbox *a = Serve("(-server_port=0)(-configure_path=" +
                   File("server.ini", "PrivateKeyFileName = " + certs.otherHostKey() +
                                          "\nCertificateFileName = " + certs.otherHostCert() + "\n") +
                   ")");
  ASSERT_NE(a->server, nullptr);
  const std::string target = "(-server_type=8)(-server_name=localhost)(-server_port=" +
                             std::to_string(fd_test::port_of(Info(a))) + ")(-server_fd_primary=2)(-configure_path=";
  for (const test_support::AttributeFileRow &row : test_support::attribute_file_rows()) {
    SCOPED_TRACE(row.name);
    errors.clear();
    const std::string file = test_support::attribute_file(
        dir, "client.ini", "ServerAuthentication = Medium\n" + std::string(row.lines), row.mode);
    testing::internal::CaptureStderr();
    Async *b = OpenAsync(target + file + ")", kSsl);
    ASSERT_NE(b->client, nullptr);
    ASSERT_TRUE(RunUntil([&] { return !b->events.empty(); }));
    Inbox *server = Serve("(-server_port=0)(-configure_path=" + file + ")");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(b->events, std::vector<int>{4});
    EXPECT_EQ(conduo_post_message(b->client, "x", 1), -59929);
    if (row.used) {
      EXPECT_TRUE(HasReport(-59907));
      EXPECT_FALSE(HasReport(-59910));
      EXPECT_NE(server->server, nullptr);
      EXPECT_EQ(log, "");
    } else {
      EXPECT_TRUE(HasReport(-59910, kCommAttributesRefused));
      EXPECT_FALSE(HasReport(-59907));
      EXPECT_EQ(server->server, nullptr);
      EXPECT_NE(log.find(file + " is not used"), std::string::npos) << log;
    }
    EXPECT_EQ(log.find("key pass phrase"), std::string::npos) << log;
    Close(b->client);
    b->client = nullptr;
    if (server->server) Delete(server);
  }
  errors.clear();
  Async *c = OpenAsync(target + dir.file("absent.ini") + ")", kSsl);
  ASSERT_NE(c->client, nullptr);
  EXPECT_TRUE(Connected(c));
}

}  // namespace
