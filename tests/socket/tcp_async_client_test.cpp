// The asynchronous TCP client (type 0, conduo_open_async_client) against a
// raw peer on loopback: the exact bytes of every post, the two queue modes
// with a peer that stops reading, closing with messages queued, and the
// connect outcomes. The peer is read from the test thread between passes
// of the loop, so nothing here needs a second thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <conduo/conduo.h>
#include <conduo/response_loop.h>

#include "api/channel_handles.h"
#include "child_process.h"
#include "frames.h"
#include "loopback.h"
#include "platform/memory.h"
#include "runtime/conduo_context.h"
#include "socket/tcp_async_client.h"
#include "tcp_messages.h"
#include "test_transport.h"

namespace {

using test_support::frame;
using test_support::record_error;

std::string info_for(uint16_t port, const char *ip = "127.0.0.1") {
  return std::string("(-server_type=0)(-server_ip_name=") + ip + ")(-server_port=" + std::to_string(port) + ")";
}

// A body that names its place in the stream, so that a reordering shows.
std::string numbered(int n, std::size_t size) {
  std::string body = "#" + std::to_string(n) + ":";
  body.resize(std::max(size, body.size()), static_cast<char>('a' + n % 26));
  return body;
}

class AsyncClient : public test_support::LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    StartThread();
    savedBufferSize = g_settings.tcpBufferSize;
  }
  void TearDown() override {
    if (client) conduo_close_client(client);
    if (peer >= 0) close(peer);
    if (listener >= 0) close(listener);
    g_settings.tcpBufferSize = savedBufferSize;
    LoopTest::TearDown();
  }

  static int OnEvent(void *arg, int event) {
    auto *self = static_cast<AsyncClient *>(arg);
    self->events.push_back(event);
    if (self->onEvent) self->onEvent(event);
    return 0;
  }

  static void OnError(void *arg, int code, const char *text) {
    auto *self = static_cast<AsyncClient *>(arg);
    self->errors.push_back({code, text});
    if (self->onError) self->onError();
  }

  conduo_client_t *Open(const std::string &info, int flags) {
    return conduo_open_async_client(info.c_str(), this, OnError, this, OnEvent, flags);
  }

  // A client on a raw listener, connected (event 1 came). `small`: both
  // ends get small buffers, so a peer that does not read fills the socket
  // after a few KiB.
  void Connect(int flags, bool small = true) {
    if (small) g_settings.tcpBufferSize = 4096;
    uint16_t port = 0;
    listener = test_support::listen_loopback(&port);
    if (small) test_support::set_small_buffers(listener);  // the accepted socket inherits them
    client = Open(info_for(port), flags);
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(events.empty());  // never from inside the open
    peer = test_support::accept_one(listener);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(RunUntil([&] { return !events.empty(); }));
    ASSERT_EQ(events, std::vector<int>{1});
  }
  CTcpAsyncClient *Client() { return static_cast<CTcpAsyncClient *>(client_of(client)); }

  int Post(const std::string &body) { return conduo_post_message(client, body.data(), static_cast<int>(body.size())); }

  // Posts numbered messages until the socket takes no more and one is
  // queued: the frames of all of them.
  std::string Fill(std::size_t size = 1000) {
    std::string stream;
    for (int i = 0; i < 100000 && Client()->QueuedMessages() == 0; ++i) {
      const std::string body = numbered(sent++, size);
      EXPECT_EQ(Post(body), 0);
      stream += frame(body);
    }
    EXPECT_EQ(Client()->QueuedMessages(), 1u);
    return stream;
  }

  // Reads what reaches the peer, running the loop between reads, until `n`
  // bytes came, the peer saw the end, or a bounded number of passes.
  std::string Collect(std::size_t n) {
    std::string got;
    char chunk[65536];
    for (int pass = 0; pass < 20000 && got.size() < n && !peerClosed; ++pass) {
      ssize_t r = recv(peer, chunk, sizeof chunk, MSG_DONTWAIT);
      if (r > 0) {
        got.append(chunk, static_cast<std::size_t>(r));
        continue;
      }
      if (r == 0) peerClosed = true;
      ivo_response_loop_run_once(loop, 1);
    }
    return got;
  }

  // Closes what a row of a table made, for the next one.
  void EndRow() {
    if (client) conduo_close_client(client);
    client = nullptr;
    if (peer >= 0) close(peer);
    if (listener >= 0) close(listener);
    peer = listener = -1;
    peerClosed = false;
    errors.clear();
    events.clear();
  }

  int savedBufferSize = 0;
  int listener = -1;
  int peer = -1;
  bool peerClosed = false;
  int sent = 0;  // numbered messages posted
  conduo_client_t *client = nullptr;
  std::vector<int> events;
  std::function<void(int)> onEvent;
  std::function<void()> onError;
};

// ---- what goes on the wire ----

TEST_F(AsyncClient, EveryPostReachesThePeerByteForByte) {
  Connect(1, false);
  const int lengths[] = {2, 3, 1};
  void *parts[] = {const_cast<char *>("ab"), const_cast<char *>("cde"), const_cast<char *>("f")};
  ASSERT_EQ(conduo_post_message_ex(client, 0, 3, lengths, parts), 0);
  ASSERT_EQ(Post(""), 0);
  ASSERT_EQ(Client()->PostMessage(0, 0, nullptr, nullptr), 0);  // no parts: the empty frame
  const int withEmpty[] = {0, 2, 0};
  void *emptyParts[] = {nullptr, const_cast<char *>("gh"), nullptr};
  ASSERT_EQ(conduo_post_message_ex(client, 0, 3, withEmpty, emptyParts), 0);
  std::string big(16 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + i / 4093);
  ASSERT_EQ(Post(big), 0);
  EXPECT_GT(Client()->QueuedMessages(), 0u);  // more than the socket takes at once
  ASSERT_EQ(Post("tail"), 0);                  // behind the rest of the big one
  const std::string expected =
      frame("fcdeab") + frame("") + frame("") + frame("gh") + frame(big) + frame("tail");
  const std::string got = Collect(expected.size());
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  EXPECT_EQ(Client()->QueuedMessages(), 0u);
  EXPECT_EQ(events, std::vector<int>{1});
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(LoopIsIdle());
}

// Parts that cannot make a frame are refused before a byte leaves, also
// below the C interface.
TEST_F(AsyncClient, UnusablePartsSendNothing) {
  Connect(1);
  const int negative[] = {-5, 2};
  const int huge[] = {0x7fffffff, 1};
  const int one[] = {1};
  const void *parts[] = {"abcde", "xy"};
  const void *none[] = {nullptr};
  EXPECT_EQ(Client()->PostMessage(0, 2, negative, parts), -300);
  EXPECT_EQ(Client()->PostMessage(0, 2, huge, parts), -300);
  EXPECT_EQ(Client()->PostMessage(0, 1, one, none), -300);
  ASSERT_EQ(Post("ok"), 0);
  EXPECT_EQ(Collect(6), frame("ok"));
  EXPECT_TRUE(errors.empty());
}

// ---- the queue modes, with a peer that stops reading ----

TEST_F(AsyncClient, DisableQueueRefusesBehindABlockedPostAndTellsOnceWhenDrained) {
  Connect(0);
  std::string stream = Fill();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Post("refused"), -700);
  EXPECT_EQ(Client()->QueuedMessages(), 1u);  // nothing of the refused ones was kept
  EXPECT_TRUE(errors.empty());                 // a refusal is no failure
  EXPECT_EQ(events, std::vector<int>{1});

  EXPECT_EQ(Collect(stream.size()), stream);
  ASSERT_TRUE(RunUntil([&] { return events.size() == 2; }));
  EXPECT_EQ(events, (std::vector<int>{1, 2}));
  EXPECT_TRUE(LoopIsIdle());

  // Posts go straight out again; a later blocked episode without a refused
  // post ends without event 2.
  ASSERT_EQ(Post("again"), 0);
  EXPECT_EQ(Collect(9), frame("again"));
  stream = Fill();
  EXPECT_EQ(Collect(stream.size()), stream);
  EXPECT_TRUE(LoopIsIdle());
  EXPECT_EQ(events, (std::vector<int>{1, 2}));
  EXPECT_TRUE(errors.empty());
}

// Messages of many parts and sizes, queued behind a blocked one, leave in
// the order of their posts: the socket cuts them anywhere, in the length
// field or inside any part.
TEST_F(AsyncClient, EnableQueueKeepsEverythingInOrderAndNeverSaysDrained) {
  Connect(1);
  std::string stream = Fill();
  for (int i = 0; i < 300; ++i) {
    std::vector<std::string> texts;
    for (int p = 0; p < 1 + i % 5; ++p) texts.push_back(numbered(sent, static_cast<std::size_t>((i * 7919 + p * 104729) % 3000)));
    ++sent;
    std::vector<int> lengths;
    std::vector<void *> parts;
    std::string body;
    for (std::string &t : texts) {
      lengths.push_back(static_cast<int>(t.size()));
      parts.push_back(&t[0]);
      body = t + body;  // the last part first
    }
    ASSERT_EQ(conduo_post_message_ex(client, 0, static_cast<int>(texts.size()), lengths.data(), parts.data()), 0);
    stream += frame(body);
  }
  // The peer reads nothing, so most of the posts wait in the queue; how many
  // depends on how much the kernel's buffers took meanwhile.
  EXPECT_GT(Client()->QueuedMessages(), 1u);
  const std::string got = Collect(stream.size());
  ASSERT_EQ(got.size(), stream.size());
  EXPECT_TRUE(got == stream);
  EXPECT_TRUE(LoopIsIdle());
  EXPECT_EQ(events, std::vector<int>{1});
  EXPECT_TRUE(errors.empty());
}

// What was queued is lost at the close; what the socket had taken still
// arrives, and then the end.
TEST_F(AsyncClient, ClosingWithMessagesQueuedSendsNothingMore) {
  Connect(1);
  std::string stream = Fill();
  for (int i = 0; i < 20; ++i) {
    const std::string body = numbered(sent++, 5000);
    ASSERT_EQ(Post(body), 0);
    stream += frame(body);
  }
  const std::size_t unsent = Client()->QueuedBytes();
  ASSERT_GE(unsent, 20u * 5004u);
  conduo_close_client(client);
  client = nullptr;
  EXPECT_TRUE(LoopIsIdle());  // no watch of it is left
  const std::string got = Collect(stream.size());
  EXPECT_TRUE(peerClosed);
  EXPECT_EQ(got.size(), stream.size() - unsent);
  EXPECT_TRUE(got == stream.substr(0, stream.size() - unsent));
  EXPECT_TRUE(errors.empty());
}

// With the write watch refused, the post says so; the message stays queued,
// and the next post makes the watch that drains it.
TEST_F(AsyncClient, ARefusedWriteWatchIsReportedAndMadeByTheNextPost) {
  for (int flags : {0, 1}) {
    SCOPED_TRACE(flags ? "enable queue" : "disable queue");
    Connect(flags);
    // A watch of the client's write event on the same loop already: the
    // loop refuses a second one.
    ivo_response_handle_t squatter =
        ivo_response_add_win32_event(loop, [](void *) { return 0; }, nullptr, Client()->WriteEvent(), 0);
    ASSERT_NE(squatter, nullptr);
    std::string stream;
    int result = 0;
    for (int i = 0; i < 100000 && result == 0; ++i) {
      const std::string body = numbered(sent++, 1000);
      result = Post(body);
      stream += frame(body);  // also the one whose post reports the refusal
    }
    EXPECT_EQ(result, -59914);
    ASSERT_EQ(Codes(), std::vector<int>{-59914});
    EXPECT_EQ(Client()->QueuedMessages(), 1u);
    ivo_response_remove_wait_object(squatter);

    if (flags) {
      const std::string body = numbered(sent++, 1000);
      EXPECT_EQ(Post(body), 0);
      stream += frame(body);
    } else {
      EXPECT_EQ(Post("refused"), -700);
    }
    EXPECT_EQ(Collect(stream.size()), stream);
    EXPECT_TRUE(RunUntil([&] { return Client()->QueuedMessages() == 0 && LoopIsIdle(); }));
    EXPECT_EQ(events, (flags ? std::vector<int>{1} : std::vector<int>{1, 2}));
    errors.clear();
    events.clear();
    conduo_close_client(client);
    client = nullptr;
    close(peer);
    close(listener);
    peer = listener = -1;
  }
}

// A frame that is cut because its rest cannot be copied must not be
// continued by the next frame: the peer sees the end of the stream.
TEST_F(AsyncClient, AFrameCutShortByALackOfMemoryEndsTheStream) {
  Connect(1);
  const std::string big(1 << 20, 'm');
  qaw_test_allocations_left = 0;
  int result = Post(big);
  qaw_test_allocations_left = -1;
  EXPECT_EQ(result, -59977);
  ASSERT_EQ(Codes(), std::vector<int>{-59975});  // no buffer space
  EXPECT_EQ(Client()->QueuedMessages(), 0u);
  const std::string got = Collect(big.size() + 4);
  EXPECT_TRUE(peerClosed);
  ASSERT_GT(got.size(), 0u);
  ASSERT_LT(got.size(), big.size() + 4);
  EXPECT_TRUE(got == frame(big).substr(0, got.size()));
}

// ---- connecting ----

TEST_F(AsyncClient, APostBeforeTheConnectionIsUpIsRefusedAndReported) {
  uint16_t port = 0;
  listener = test_support::listen_loopback(&port);
  client = Open(info_for(port), 1);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(Post("early"), -59929);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, -59929);
  EXPECT_EQ(errors[0].text, "post on an asynchronous client that is not connected");
  peer = test_support::accept_one(listener);
  ASSERT_TRUE(RunUntil([&] { return !events.empty(); }));
  EXPECT_EQ(events, std::vector<int>{1});
  ASSERT_EQ(Post("in time"), 0);
  EXPECT_EQ(Collect(11), frame("in time"));  // nothing of the early one
  EXPECT_TRUE(LoopIsIdle());
}

// A refused connect: one report, event 4 once, then the loop stays quiet;
// the owner may close the client from inside the callback.
TEST_F(AsyncClient, ARefusedConnectIsToldOnceAndNeverWakesTheLoopAgain) {
  enum Ending { kKept, kClosedInTheConnectCallback, kClosedInTheErrorCallback };
  for (Ending ending : {kKept, kClosedInTheConnectCallback, kClosedInTheErrorCallback}) {
    SCOPED_TRACE(ending == kKept ? "kept" : ending == kClosedInTheConnectCallback ? "closed in the callback"
                                                                                  : "closed at the report");
    errors.clear();
    events.clear();
    client = Open(info_for(test_support::closed_port()), 1);
    ASSERT_NE(client, nullptr);
    auto close = [&] {
      conduo_close_client(client);
      client = nullptr;
    };
    if (ending == kClosedInTheConnectCallback) onEvent = [&](int) { close(); };
    if (ending == kClosedInTheErrorCallback) onError = close;
    ASSERT_TRUE(RunUntil([&] { return !events.empty() || !client; }));
    onEvent = nullptr;
    onError = nullptr;
    EXPECT_TRUE(LoopIsIdle());
    // An owner that closed the client at the report hears nothing more.
    EXPECT_EQ(events, ending == kClosedInTheErrorCallback ? std::vector<int>{} : std::vector<int>{4});
    ASSERT_EQ(Codes(), std::vector<int>{-59981});
    EXPECT_EQ(errors[0].text, "cannot connect to the server: the connection was refused: [server IP: 127.0.0.1]");
    if (ending == kKept) {
      EXPECT_EQ(Post("never"), -59929);
      close();
    }
  }
}

TEST_F(AsyncClient, OpeningFailuresGiveNullAfterOneReport) {
  struct Row {
    const char *name;
    std::string info;
    int code;
    std::string text;
  };
  for (const Row &row : {
           Row{"unreachable at once", info_for(80, "224.0.0.1"), -59979,
               "cannot connect to the server: the network is unreachable: [server IP: 224.0.0.1]"},
           Row{"no such port", "(-server_type=0)(-server_ip_name=127.0.0.1)(-server_port=70000)", -59982,
               "cannot connect to the server: the address is not available: [server IP: 127.0.0.1]"},
           Row{"unresolvable", "(-server_type=0)(-server_name=no-such-host.invalid)(-server_port=1)", -59928,
               "the server's address cannot be resolved: [server name: no-such-host.invalid] (sys error message - "
               "WSAHOST_NOT_FOUND)"},
       }) {
    SCOPED_TRACE(row.name);
    errors.clear();
    EXPECT_EQ(Open(row.info, 1), nullptr);
    ASSERT_EQ(Codes(), std::vector<int>{row.code});
    EXPECT_EQ(errors[0].text, row.text);  // with the description of the server
  }
  EXPECT_TRUE(LoopIsIdle());
  EXPECT_TRUE(events.empty());
}

TEST(AsyncClientCreation, AThreadWithoutALoopGetsNoClient) {
  conduo_pp_init();
  std::vector<test_support::Reported> errors;
  uint16_t port = 0;
  int listener = test_support::listen_loopback(&port);
  EXPECT_EQ(conduo_open_async_client(info_for(port).c_str(), &errors, record_error, nullptr, nullptr, 1), nullptr);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, -59997);
  close(listener);
  conduo_pp_uninit();
}

// In a child: with no descriptor left, the write event cannot be made.
void open_without_descriptors() {
  conduo_pp_init();
  ivo_response_loop_t *loop = ivo_response_loop_create();
  conduo_pt_init(loop);
  std::vector<test_support::Reported> errors;
  int next = dup(0);  // the lowest free descriptor
  close(next);
  rlimit limit{static_cast<rlim_t>(next), static_cast<rlim_t>(next)};
  setrlimit(RLIMIT_NOFILE, &limit);
  conduo_client_t *client =
      conduo_open_async_client(info_for(1).c_str(), &errors, record_error, nullptr, nullptr, 1);
  _exit(client == nullptr && errors.size() == 1 && errors[0].code == -59924 ? 0 : 1);
}

TEST(AsyncClientCreation, NoEventForTheWriteWatchMeansNoClient) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' own checks need descriptors too, and misreport without.
  GTEST_SKIP() << "runs in the plain build";
#endif
  EXPECT_EXIT(open_without_descriptors(), ::testing::ExitedWithCode(0), "");
}

// ---- a peer that goes away ----

// A peer that goes away while messages wait (a reset, or the end of its
// stream: the server never half-closes), in both queue modes: one report,
// the queue dropped, no spinning on the dead socket, no SIGPIPE, and no
// event 2; every later post fails at once and copies nothing.
TEST_F(AsyncClient, APeerGoneWhileMessagesWaitDropsThemOnceAndEveryLaterPostFails) {
  struct Row {
    const char *name;
    bool reset;
    int flags;
  };
  for (const Row &row : {Row{"reset, enable queue", true, 1}, Row{"reset, disable queue", true, 0},
                         Row{"end of stream, enable queue", false, 1}, Row{"end of stream, disable queue", false, 0}}) {
    SCOPED_TRACE(row.name);
    Connect(row.flags);
    Fill();
    if (row.flags) {
      for (int i = 0; i < 5; ++i) ASSERT_EQ(Post(numbered(sent++, 1000)), 0);
    } else {
      ASSERT_EQ(Post("refused"), -700);  // event 2 is due once the queue drains
    }
    if (row.reset) {
      test_support::close_with_reset(peer);
      peer = -1;
    } else {
      shutdown(peer, SHUT_WR);  // the peer still holds what it did not read
    }
    ASSERT_TRUE(RunUntil([&] { return !errors.empty(); }));
    EXPECT_TRUE(LoopIsIdle());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, row.reset ? -59977 : -59973);
    EXPECT_NE(errors[0].text.find(row.flags ? "6 queued messages were dropped" : "1 queued message was dropped"),
              std::string::npos)
        << errors[0].text;
    EXPECT_EQ(Client()->QueuedMessages(), 0u);
    int otherResults = 0;
    std::size_t mostQueued = 0;
    for (int i = 0; i < 1000; ++i) {
      if (Post(numbered(sent++, 1000)) != -59977) ++otherResults;
      mostQueued = std::max(mostQueued, Client()->QueuedBytes());
    }
    EXPECT_EQ(otherResults, 0);
    EXPECT_EQ(mostQueued, 0u);
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_TRUE(LoopIsIdle());
    EXPECT_EQ(events, std::vector<int>{1});
    EndRow();
  }
}

// A server process killed outright, in both queue modes: what the system
// took before it learned of the end may be lost, then one report, and every
// later post fails at once without queueing anything.
TEST_F(AsyncClient, AfterTheServerProcessIsKilledEveryPostFailsAndNothingGrows) {
  for (int flags : {1, 0}) {
    SCOPED_TRACE(flags ? "enable queue" : "disable queue");
    test_support::ChildProcess server({TCP_PEER, "serve", "1000000"});
    ASSERT_TRUE(server.WaitFor("\n"));
    const std::string info = server.Output().substr(0, server.Output().find('\n'));
    ASSERT_EQ(info.rfind("(-server_type=0)", 0), 0u) << info;
    client = Open(info, flags);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(RunUntil([&] { return !events.empty(); }));
    ASSERT_EQ(events, std::vector<int>{1});
    std::string message;
    for (int seq = 0; seq < 10; ++seq) {
      tcp_test::make_message(message, 0, seq, 1000);
      ASSERT_EQ(Post(message), 0);
    }
    server.Kill();

    std::vector<int> results;
    std::size_t mostQueued = 0;
    for (int i = 0; i < 1000; ++i) {
      results.push_back(Post(numbered(i, 1000)));
      mostQueued = std::max(mostQueued, Client()->QueuedBytes());
      ivo_response_loop_run_once(loop, 0);
    }
    EXPECT_TRUE(test_support::taken_then_refused(results, -59977));
    EXPECT_EQ(mostQueued, 0u);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_LE(errors[0].code, -59968);
    EXPECT_GE(errors[0].code, -59977);
    EXPECT_TRUE(LoopIsIdle());
    EXPECT_EQ(events, std::vector<int>{1});
    EndRow();
  }
}

// The owner may close the client from its callbacks while the client is
// sending from its queue: from event 2, and from the report of a failed
// send.
TEST_F(AsyncClient, ClosingInsideTheCallbacksOfTheQueue) {
  for (bool onDrained : {true, false}) {
    SCOPED_TRACE(onDrained ? "event 2" : "error callback");
    Connect(onDrained ? 0 : 1);
    Fill();
    auto closeNow = [&] {
      conduo_close_client(client);
      client = nullptr;
    };
    if (onDrained) {
      EXPECT_EQ(Post("refused"), -700);
      onEvent = [&](int event) {
        if (event == 2) closeNow();
      };
      while (client && !Collect(1 << 20).empty()) {
      }
      EXPECT_EQ(events, (std::vector<int>{1, 2}));
    } else {
      onError = closeNow;
      test_support::close_with_reset(peer);
      peer = -1;
      ASSERT_TRUE(RunUntil([&] { return !errors.empty(); }));
      EXPECT_EQ(errors.size(), 1u);
    }
    EXPECT_EQ(client, nullptr);
    onEvent = nullptr;
    onError = nullptr;
    EXPECT_TRUE(LoopIsIdle());
    events.clear();
    errors.clear();
    if (peer >= 0) close(peer);
    close(listener);
    peer = listener = -1;
    peerClosed = false;
  }
}

}  // namespace
