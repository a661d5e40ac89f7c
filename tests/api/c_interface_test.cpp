// The channel functions of the C interface, on the test transport: the
// checks of handles and arguments, the forwarding, the copy of
// conduo_receive_message, and that no exception crosses.

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include <conduo/conduo.h>

#include "api/channel_handles.h"
#include "test_transport.h"

namespace {

using test_support::count_notify;
using test_support::record_error;
using test_support::TestClient;
using test_support::TestServer;
using test_support::TransportLog;

// Drives the C interface with one server and one client handle, both backed by test channels, and
// checks return codes against the counters and last values in TransportLog. Messages enter through
// Deliver on the server object and leave through the receive functions; posts go in through the
// client handle and show up in TransportLog. Some tests set TransportLog::post first to choose how
// a post ends. That log is static state shared by all tests, and the tests compare absolute
// counts, so each must start with the counters at zero.
class CInterface : public test_support::LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    StartThread();
    CConduoCommandAnalyzer serverString(nullptr);
    // The object pointer is kept beside the handle because Deliver belongs to the test class and
    // has no counterpart in the C interface.
    testServer = new TestServer(serverString, 0, 0, &notified, count_notify, &errors, record_error);
    server = to_handle(testServer);
    CConduoCommandAnalyzer clientString("(-server_type=6)(-server_name=h)");
    client = to_handle(new TestClient(clientString, &errors, record_error));
  }
  // Channels go before the base class tears down, the reverse of SetUp. Both calls accept NULL, so
  // a test that closes a channel itself must set its member to nullptr.
  void TearDown() override {
    conduo_close_client(client);
    conduo_delete_server(server);
    LoopTest::TearDown();
  }
  TestServer *testServer = nullptr;
  conduo_server_t *server = nullptr;
  conduo_client_t *client = nullptr;
};

// One row of the refusal table. The result is an intptr_t so that int codes and the returned info
// pointer fit one type; a NULL pointer compares as 0.
struct Call {
  const char *what;
  std::function<intptr_t(conduo_server_t *, conduo_client_t *)> call;
  intptr_t expected;
};

TEST_F(CInterface, NullHandlesBadArgumentsAndWrongKindsAreRefused) {
  // Gives the receive rows something to take: a call that slipped past its checks would consume
  // this message and change the size read at the end.
  testServer->Deliver("kept");
  char *data = nullptr;
  char buffer[8] = "untouch";
  static const char part[] = "0123456789";
  // The sum is 5, a plausible length, so only a check of each part catches the -5.
  const int negative[] = {-5, 10};
  // The sum is 2147483648, one more than an int32 holds. The parts really have ten characters, so
  // the refusal has to come before any byte is read.
  const int tooLong[] = {INT_MAX, 1};
  const int three[] = {3};
  void *parts[] = {const_cast<char *>(part), const_cast<char *>(part)};
  void *nullPart[] = {nullptr};
  // The casts keep the address, so the interface receives a live, non-null handle of the wrong
  // kind and a NULL check alone would let it through.
  auto asClient = [](conduo_server_t *s) { return reinterpret_cast<conduo_client_t *>(s); };
  auto asServer = [](conduo_client_t *c) { return reinterpret_cast<conduo_server_t *>(c); };
  const Call calls[] = {
      {"delete NULL", [](auto, auto) { return intptr_t(conduo_delete_server(nullptr)); }, 0},
      {"close NULL", [](auto, auto) { return intptr_t(conduo_close_client(nullptr)); }, 0},
      {"info NULL", [](auto, auto) { return reinterpret_cast<intptr_t>(conduo_get_server_info_string(nullptr)); }, 0},
      {"next size NULL", [](auto, auto) { return intptr_t(conduo_get_next_msg_size(nullptr)); }, -300},
      {"receive ex NULL", [&](auto, auto) { return intptr_t(conduo_receive_message_ex(nullptr, &data)); }, -300},
      {"receive ex no address", [](auto s, auto) { return intptr_t(conduo_receive_message_ex(s, nullptr)); }, -300},
      {"receive NULL", [&](auto, auto) { return intptr_t(conduo_receive_message(nullptr, buffer, 8)); }, -300},
      {"receive no buffer", [](auto s, auto) { return intptr_t(conduo_receive_message(s, nullptr, 8)); }, -300},
      {"flush NULL", [](auto, auto) { return intptr_t(conduo_flush_server(nullptr)); }, -300},
      {"post NULL", [](auto, auto) { return intptr_t(conduo_post_message(nullptr, "x", 1)); }, -300},
      {"post no data", [](auto, auto c) { return intptr_t(conduo_post_message(c, nullptr, 1)); }, -300},
      {"post negative", [](auto, auto c) { return intptr_t(conduo_post_message(c, "x", -1)); }, -300},
      {"post ex NULL", [&](auto, auto) { return intptr_t(conduo_post_message_ex(nullptr, 0, 1, three, parts)); },
       -300},
      {"post ex count 0", [&](auto, auto c) { return intptr_t(conduo_post_message_ex(c, 0, 0, three, parts)); },
       -300},
      {"post ex count -1", [&](auto, auto c) { return intptr_t(conduo_post_message_ex(c, 0, -1, three, parts)); },
       -300},
      {"post ex no lengths", [&](auto, auto c) { return intptr_t(conduo_post_message_ex(c, 0, 1, nullptr, parts)); },
       -300},
      {"post ex no parts", [&](auto, auto c) { return intptr_t(conduo_post_message_ex(c, 0, 1, three, nullptr)); },
       -300},
      {"post ex {-5, 10}", [&](auto, auto c) { return intptr_t(conduo_post_message_ex(c, 0, 2, negative, parts)); },
       -300},
      {"post ex NULL part", [&](auto, auto c) { return intptr_t(conduo_post_message_ex(c, 0, 1, three, nullPart)); },
       -300},
      {"post ex above INT32_MAX",
       [&](auto, auto c) { return intptr_t(conduo_post_message_ex(c, 0, 2, tooLong, parts)); }, -300},
      {"size limit NULL", [](auto, auto) { return intptr_t(conduo_get_max_msg_size_limit(nullptr)); }, -300},
      {"count limit NULL", [](auto, auto) { return intptr_t(conduo_get_max_msgs_num_limit(nullptr)); }, -300},
      {"register NULL", [](auto, auto) { return intptr_t(conduo_register_client_notification(nullptr, nullptr, nullptr)); },
       -300},
      // A handle of the other kind is refused like NULL.
      {"delete a client", [&](auto, auto c) { return intptr_t(conduo_delete_server(asServer(c))); }, 0},
      {"close a server", [&](auto s, auto) { return intptr_t(conduo_close_client(asClient(s))); }, 0},
      {"info of a client",
       [&](auto, auto c) { return reinterpret_cast<intptr_t>(conduo_get_server_info_string(asServer(c))); }, 0},
      {"receive from a client", [&](auto, auto c) { return intptr_t(conduo_receive_message_ex(asServer(c), &data)); },
       -300},
      {"post to a server", [&](auto s, auto) { return intptr_t(conduo_post_message(asClient(s), "x", 1)); }, -300},
      {"register on a server",
       [&](auto s, auto) { return intptr_t(conduo_register_client_notification(asClient(s), nullptr, nullptr)); },
       -300},
  };
  // Rows run in order on the same two handles, so the rows after "delete a client" and "close a
  // server" also need those calls to have left both objects alive.
  for (const Call &c : calls) EXPECT_EQ(c.call(server, client), c.expected) << c.what;
  // Nothing reached the transport, nothing was taken or destroyed.
  EXPECT_EQ(TransportLog::posts, 0);
  EXPECT_EQ(TransportLog::closes, 0);
  EXPECT_EQ(TransportLog::serversDestroyed + TransportLog::clientsDestroyed, 0);
  EXPECT_STREQ(buffer, "untouch");
  EXPECT_EQ(conduo_get_next_msg_size(server), 4);
  // A refusal shows in the return value alone; the error callback is not called.
  EXPECT_TRUE(errors.empty());
}

TEST_F(CInterface, PostsReachTheTransportWithTheirPartsReversed) {
  void *parts[] = {const_cast<char *>("AB"), const_cast<char *>("CD")};
  const int lengths[] = {2, 2};
  EXPECT_EQ(conduo_post_message_ex(client, 5, 2, lengths, parts), 0);
  // The part at index 1 goes out first: "AB", "CD" arrives as "CDAB".
  EXPECT_EQ(TransportLog::lastPost, "CDAB");
  EXPECT_EQ(TransportLog::lastFlags, 5);
  EXPECT_EQ(conduo_post_message(client, "one", 3), 0);
  EXPECT_EQ(TransportLog::lastPost, "one");
  EXPECT_EQ(TransportLog::lastFlags, 0);
  EXPECT_EQ(conduo_post_message(client, nullptr, 0), 0);  // an empty message needs no data
  // The empty message counts too, so it was handed to the transport and not dropped as a no-op.
  EXPECT_EQ(TransportLog::posts, 3);
  EXPECT_EQ(conduo_register_client_notification(client, nullptr, nullptr), 0);
  EXPECT_EQ(conduo_flush_server(server), 0);
}

TEST_F(CInterface, ReceivingIntoABufferOneByteShortTakesTheMessage) {
  testServer->Deliver("hello");
  testServer->Deliver("next");
  char buffer[8] = "xxxxxxx";
  // The result is the full length, 5, though the buffer holds 4. A caller has to compare it with
  // the buffer size to know whether anything was copied.
  EXPECT_EQ(conduo_receive_message(server, buffer, 4), 5);  // taken, not copied
  EXPECT_STREQ(buffer, "xxxxxxx");
  // A message of exactly the buffer size fits, with no room kept for a terminator. Getting "next"
  // here proves "hello" has left the queue.
  EXPECT_EQ(conduo_receive_message(server, buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "next");
  // -11 is the answer of an empty queue, and the buffer keeps its old bytes.
  EXPECT_EQ(conduo_receive_message(server, buffer, 8), -11);
  EXPECT_EQ(std::string(buffer, 4), "next");
  // An empty message may come with no buffer at all.
  testServer->Deliver("");
  EXPECT_EQ(conduo_receive_message(server, nullptr, 0), 0);
}

TEST_F(CInterface, ALoanStaysValidUntilTheNextReceive) {
  testServer->Deliver(std::string(300, 'a'));
  testServer->Deliver("b");
  char *first = nullptr;
  ASSERT_EQ(conduo_receive_message_ex(server, &first), 300);
  // Asking for the next size does not end the loan; the 300 bytes are compared only after this
  // call.
  EXPECT_EQ(conduo_get_next_msg_size(server), 1);
  EXPECT_EQ(std::string(first, 300), std::string(300, 'a'));
  char *second = nullptr;
  // This receive ends the first loan, so `first` must not be read from here on.
  ASSERT_EQ(conduo_receive_message_ex(server, &second), 1);
  EXPECT_EQ(*second, 'b');
  EXPECT_EQ(conduo_receive_message_ex(server, &second), -11);
}

TEST_F(CInterface, ClosingFromTheErrorCallbackOfAPostWaitsForThePost) {
  struct Owner {
    conduo_client_t *client;
    // Starts at -1, so the 0 expected later also proves that the callback ran.
    int destroyedInCallback = -1;
  } owner{nullptr};
  CConduoCommandAnalyzer analyzer("(-server_type=6)(-server_name=h)");
  // The handle exists only after construction, so the callback reaches it through `owner`. The
  // lambda captures nothing, as it has to convert to a plain function pointer.
  owner.client = to_handle(new TestClient(analyzer, &owner, [](void *data, int, const char *) {
    auto *o = static_cast<Owner *>(data);
    conduo_close_client(o->client);
    o->destroyedInCallback = TransportLog::clientsDestroyed;
  }));
  TransportLog::post = TransportLog::Post::ReportClosed;
  EXPECT_EQ(conduo_post_message(owner.client, "x", 1), -59933);
  EXPECT_EQ(owner.destroyedInCallback, 0);  // the post still runs on the client
  // The postponed destruction is finished by the time the post returns. The fixture's own client
  // is still open, so the one counted is the owner's.
  EXPECT_EQ(TransportLog::clientsDestroyed, 1);
}

TEST_F(CInterface, NoExceptionCrossesTheInterface) {
  TransportLog::post = TransportLog::Post::ThrowChannelException;
  // A channel exception keeps a code of its own, while any other exception becomes -1.
  EXPECT_EQ(conduo_post_message(client, "x", 1), -59883);
  TransportLog::post = TransportLog::Post::ThrowOther;
  EXPECT_EQ(conduo_post_message(client, "x", 1), -1);
  void *parts[] = {const_cast<char *>("x")};
  const int one[] = {1};
  EXPECT_EQ(conduo_post_message_ex(client, 0, 1, one, parts), -1);
  EXPECT_EQ(TransportLog::posts, 3);
  // The guard of a post that threw is released: the client closes at once.
  conduo_close_client(client);
  EXPECT_EQ(TransportLog::clientsDestroyed, 1);
  // Keeps TearDown from closing the destroyed client a second time.
  client = nullptr;
}

}  // namespace
