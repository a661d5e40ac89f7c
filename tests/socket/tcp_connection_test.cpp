// CTcpConnection on real sockets, driven as its owners drive it: exact
// reads of the first message, the peek at a first message, what each read
// outcome does, the trace lines, and closing with and without an
// associator. (Frames and HTTP responses are cut by the same connection in
// connection_data_test, through its socket-pair driver.)
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "loopback.h"
#include "platform/last_error.h"
#include "platform/memory.h"
#include "runtime/debug_log.h"
#include "frames.h"
#include "socket/message_frame.h"
#include "socket/socket_associator.h"
#include "socket/tcp_connection.h"
#include "stage.h"
#include "test_transport.h"

namespace {

using test_support::send_all;

constexpr int kTcpType = 0;  // the owner's type: Winsock errors, named

using test_support::frame;

int waiting_bytes(int fd) {
  unsigned long n = 0;
  return ioctlsocket(fd, FIONREAD, &n) == 0 ? static_cast<int>(n) : -1;
}

// A connection on the accepted end of a loopback pair, owned by a test
// server that records its reports.
class Connection : public test_support::LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    StartThread();
    owner = new test_support::TestServer(CConduoCommandAnalyzer(nullptr), 0, 0, &notified, test_support::count_notify,
                                         &errors, test_support::record_error, kTcpType);
  }
  void TearDown() override {
    delete connection;
    if (peer >= 0) close(peer);
    delete owner;
    LoopTest::TearDown();
  }

  CTcpConnection *Make(unsigned flags = 0) {
    int server = -1;
    test_support::tcp_pair(&peer, &server);
    connection = new CTcpConnection(flags, 0);
    connection->socket = server;
    connection->owner = owner;
    return connection;
  }

  // One read event: Receive until nothing comes; the available bytes of
  // each read, and the messages.
  void ReadEvent() {
    while (connection->Receive()) {
      reads.push_back(connection->data->available);
      while (connection->hasData) {
        if (connection->ProcessBuffer())
          messages.emplace_back(connection->GetMessage(), static_cast<std::size_t>(connection->GetMessageSize()));
      }
    }
  }

  // Waits until the peer's close has reached the connection's socket (bounded).
  void AwaitEnd() {
    pollfd p{connection->socket, POLLRDHUP, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
  }

  // Waits until the connection's socket holds `n` bytes (bounded).
  void AwaitBytes(int n) {
    for (int i = 0; i < 1000 && waiting_bytes(connection->socket) < n; ++i) usleep(1000);
    ASSERT_GE(waiting_bytes(connection->socket), n);
  }

  test_support::TestServer *owner = nullptr;
  CTcpConnection *connection = nullptr;
  int peer = -1;
  std::vector<int> reads;
  std::vector<std::string> messages;
};

// Exact reads take the first message's length field, then its body, never
// a byte past it, and never more than the buffer holds; an empty first
// message reads no body at all (a recv of 0 bytes would look like a close).
TEST_F(Connection, ExactReadsTakeTheFirstMessageAndNothingAfterIt) {
  struct Row {
    const char *name;
    int firstLength;
    std::vector<int> reads;
  };
  const std::string after(100, 'z');
  for (const Row &row : {Row{"hello", 25, {4, 25}}, Row{"empty", 0, {4}}, Row{"long", 20000, {4, 10000, 10000}}}) {
    SCOPED_TRACE(row.name);
    reads.clear();
    messages.clear();
    delete connection;
    close(peer);
    Make();
    connection->SetAccepted(1);
    std::string first(static_cast<std::size_t>(row.firstLength), 'h');
    ASSERT_TRUE(send_all(peer, frame(first) + after));
    AwaitBytes(4 + row.firstLength + 100);
    for (std::size_t i = 0; i < row.reads.size() + 2; ++i) ReadEvent();  // more events change nothing
    EXPECT_EQ(reads, row.reads);
    ASSERT_EQ(messages, std::vector<std::string>{first});
    EXPECT_EQ(connection->alive, 1);
    EXPECT_EQ(waiting_bytes(connection->socket), 100);  // all of what follows stays in the socket

    connection->SetFirstMessagePending(0);  // the owner took the hello: plain reads from here
    ReadEvent();
    EXPECT_EQ(reads.back(), 100);
  }
  EXPECT_TRUE(errors.empty());
}

TEST_F(Connection, ThePeekTellsAPlainHelloFromAnythingElse) {
  const std::string hello = "abcXYZ019+_=abcdefghijklm";  // 25 characters of the hello's set
  ASSERT_EQ(hello.size(), 25u);
  struct Row {
    const char *name;
    std::string bytes;
    bool notPlain;
  };
  for (const Row &row : {
           Row{"hello", frame(hello), false},
           Row{"helloFollowedByMore", frame(hello) + frame("next"), false},
           Row{"byteOutsideTheSet", frame("abc-" + hello.substr(4)), true},
           Row{"firstByteOutsideTheSet", frame("\x16" + hello.substr(1)), true},
           Row{"otherLength", frame("abc"), true},
           Row{"fewerThanFourBytes", std::string("\0\0", 2), true},
           Row{"sslHandshake", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), true},
       }) {
    SCOPED_TRACE(row.name);
    delete connection;
    close(peer);
    Make();
    ASSERT_TRUE(send_all(peer, row.bytes));
    AwaitBytes(static_cast<int>(row.bytes.size()));
    EXPECT_EQ(connection->IsNotPlainFirstMessage(), row.notPlain);
    EXPECT_EQ(waiting_bytes(connection->socket), static_cast<int>(row.bytes.size()));  // only peeked
  }
}

// After the exact read took the length field, a later peek looks inside
// the first body; the length decoded first still counts.
TEST_F(Connection, ALaterPeekLooksInsideTheFirstBody) {
  Make();
  connection->SetAccepted(1);
  const std::string hello(25, 'u');
  ASSERT_TRUE(send_all(peer, frame(hello).substr(0, 10)));
  AwaitBytes(10);
  EXPECT_FALSE(connection->IsNotPlainFirstMessage());
  EXPECT_EQ(connection->peekedLength, 25);
  ReadEvent();  // the 4 length bytes, then the body's first 6
  EXPECT_EQ(reads, (std::vector<int>{4, 6}));
  ASSERT_TRUE(send_all(peer, "!" + hello.substr(7)));
  AwaitBytes(19);
  EXPECT_TRUE(connection->IsNotPlainFirstMessage());
}

// Would-block changes nothing and reports nothing; a reset closes without
// a report; any other failure closes and reports -59967 refined and
// described by the recv's own error, also while the trace is written.
TEST_F(Connection, EachReadOutcome) {
  test_support::TempDir dir;
  debug_log_open(dir.file("trace").c_str());
  int severity = g_debugSeverity.exchange(5);

  Make();
  ASSERT_TRUE(send_all(peer, frame("abcdefgh").substr(0, 6)));
  AwaitBytes(6);
  ReadEvent();
  EXPECT_EQ(connection->alive, 1);
  EXPECT_EQ(connection->state, CTcpConnection::MID_MESSAGE);
  ReadEvent();  // would block
  EXPECT_EQ(connection->state, CTcpConnection::MID_MESSAGE);
  EXPECT_EQ(connection->alive, 1);
  EXPECT_TRUE(errors.empty());

  test_support::close_with_reset(peer);
  peer = -1;
  AwaitEnd();
  ReadEvent();
  EXPECT_EQ(connection->alive, 0);
  EXPECT_EQ(connection->state, CTcpConnection::CLOSED);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(connection->Receive(), 0);  // never again

  // A socket that is not connected fails with WSAENOTCONN.
  delete connection;
  connection = new CTcpConnection(0, 0);
  connection->socket = sock_socket(AF_INET, SOCK_STREAM, 0);
  connection->owner = owner;
  ReadEvent();
  g_debugSeverity = severity;
  debug_log_close();
  EXPECT_EQ(connection->alive, 0);
  ASSERT_EQ(Codes(), std::vector<int>{-59967});
  EXPECT_EQ(errors[0].text, "recv failed: while calling recv function, closing connection (sys error message - "
                            "WSAENOTCONN)");
}

TEST_F(Connection, TraceLinesCarryTheSourceAndTheirLineNumbers) {
  test_support::TempDir dir;
  const std::string path = dir.file("trace");
  debug_log_open(path.c_str());
  int severity = g_debugSeverity.exchange(5);
  Make();
  const int s = connection->socket;
  ASSERT_TRUE(send_all(peer, frame("abcd")));
  AwaitBytes(8);
  ReadEvent();
  close(peer);
  peer = -1;
  AwaitEnd();
  ReadEvent();
  g_debugSeverity = severity;
  debug_log_close();
  const std::string sock = std::to_string(s);
  EXPECT_EQ(test_support::read_file(path),
            "tcp_connection(207)\nAble to read 8 bytes this time\n"
            "In NEW_MESSAGE state\n\t-> current message length - 4 bytes\n"
            "\t-> number of bytes available in buffer - 4 bytes\n"
            "Still in NEW_MESSAGE state\n"
            "tcp_connection(207)\nAble to read -1 bytes this time\n"
            "\ntcp_connection(248) There is no data available on socket " + sock + "\n"
            "tcp_connection(207)\nAble to read 0 bytes this time\n"
            "\ntcp_connection(233) connection was closed for socket " + sock + "\n");
}

// The parser cannot be allocated: the connection is closed from the start.
TEST_F(Connection, WithoutAParserNothingIsRead) {
  qaw_test_allocations_left = 0;
  auto *bare = new CTcpConnection(0, 0);
  qaw_test_allocations_left = -1;
  // The object itself needed the allocation that failed; then the parser.
  EXPECT_EQ(bare, nullptr);
  qaw_test_allocations_left = 1;
  bare = new CTcpConnection(0, 0);
  qaw_test_allocations_left = -1;
  ASSERT_NE(bare, nullptr);
  EXPECT_FALSE(bare->HasParser());
  EXPECT_EQ(bare->alive, 0);
  EXPECT_EQ(bare->Receive(), 0);
  delete bare;
}

// Closing: the socket goes (gracefully: the peer reads the end of the
// stream), unless the associator was detached by another holder; the
// associator is told, unless its owner is being destroyed.
TEST_F(Connection, ClosingWithAnAssociator) {
  struct Row {
    const char *name;
    bool detachedFirst;
    bool ownerGoing;
    bool socketClosed;
    int notifications;
  };
  for (const Row &row : {Row{"plain", false, false, true, 1}, Row{"detachedElsewhere", true, false, false, 1},
                         Row{"ownerGoing", false, true, true, 0}}) {
    SCOPED_TRACE(row.name);
    Make();
    const int s = connection->socket;
    auto *associator = new CSocketAssociator(s, loop);
    int notifications = 0;
    associator->SetNotification([](void *data, int) { ++*static_cast<int *>(data); }, &notifications);
    connection->SetAssociator(associator);
    connection->event = ivo_event_create(0, 0);
    if (row.detachedFirst) associator->Detach();
    test_support::TestServer *going = nullptr;
    if (row.ownerGoing) {
      going = new test_support::TestServer(CConduoCommandAnalyzer(nullptr), 0, 0, &notified,
                                           test_support::count_notify, &errors, test_support::record_error, kTcpType);
      connection->owner = going;
    }
    {
      CDestructionGuard hold(going);
      if (going) going->RequestDestruction();  // destroy requested, not yet done
      delete connection;
      connection = nullptr;
    }
    EXPECT_EQ(notifications, row.notifications);
    EXPECT_TRUE(associator->detached);
    char c;
    if (row.socketClosed) {
      EXPECT_EQ(recv(peer, &c, 1, 0), 0);  // the end of the stream
    } else {
      EXPECT_NE(fcntl(s, F_GETFD), -1);  // still open
      closesocket(s);
    }
    delete associator;
    close(peer);
    peer = -1;
  }
}

// A close never waits for a peer that does not read: with megabytes
// unsent, and also with the {1, 0} linger that an abortive listener hands
// its connections, it returns at once; the peer still gets every byte and
// then the end of the stream, no reset.
TEST_F(Connection, ClosingWithMegabytesUnsentReturnsAtOnceAndThePeerGetsThemAll) {
  for (bool abortiveListener : {false, true}) {
    SCOPED_TRACE(abortiveListener ? "linger {1, 0} taken over" : "plain");
    Make();
    if (abortiveListener) {
      const linger abortive{1, 0};
      ASSERT_EQ(setsockopt(connection->socket, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive), 0);
    }
    const std::string chunk(65536, 'u');
    std::size_t written = 0;
    for (ssize_t n; (n = send(connection->socket, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL)) > 0;)
      written += static_cast<std::size_t>(n);
    ASSERT_GE(test_support::unsent_bytes(connection->socket), 1 << 20);

    const auto start = std::chrono::steady_clock::now();
    delete connection;
    connection = nullptr;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took.count(), 5.0);  // the lingering close held the thread for 30 s

    bool ended = false;
    EXPECT_EQ(test_support::read_to_end(peer, &ended).size(), written);
    EXPECT_TRUE(ended);
    close(peer);
    peer = -1;
  }
  EXPECT_TRUE(errors.empty());
}

}  // namespace
