// The link-list channel through the C interface: one process, the server on
// the test's thread, clients on the same or other threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <conduo/conduo.h>
#include <conduo/response_loop.h>

#include "stage.h"

namespace {

// The codes an error callback received, in order; tests compare the whole list, so an extra report
// fails too.
struct Errors {
  std::vector<int> codes;
};

// data must point to an Errors that outlives the client or server it was given to.
void record_error(void *data, int code, const char *) { static_cast<Errors *>(data)->codes.push_back(code); }

class LinkList : public ::testing::Test {
 protected:
  // The settings of the test, written before the library starts.
  virtual std::string Settings() { return ""; }

  void SetUp() override {
    test_support::write_settings("[Settings]\n" + Settings());
    loop = ivo_response_loop_create();
    conduo_pp_init();
    ASSERT_EQ(conduo_pt_init(loop), 0);
  }
  void TearDown() override {
    // Clients go before the server: a server deleted while clients hold it is only closed, and
    // stays until the last of them is gone.
    for (conduo_client_t *c : clients) conduo_close_client(c);
    if (server) conduo_delete_server(server);
    conduo_pt_uninit();
    conduo_pp_uninit();
    ivo_response_loop_destroy(loop);
    test_support::remove_settings();
  }

  // Counts the call and receives nothing, so a waiting message goes on waiting and the next pass
  // notifies again.
  static int on_notify(void *data) {
    ++static_cast<LinkList *>(data)->notified;
    return 0;
  }

  conduo_server_t *CreateServer(const char *connectionString = nullptr) {
    // Type 6 is the link-list server, and the two zeros are the limits on message size and count,
    // which the info string then leaves out.
    return conduo_create_server(6, connectionString, 0, 0, this, on_notify, &serverErrors, record_error);
  }
  // Overwrites server without deleting the old one, so a test that starts a second must first
  // delete the first and set server to null.
  void StartServer(const char *connectionString = nullptr) {
    server = CreateServer(connectionString);
    ASSERT_NE(server, nullptr);
  }
  conduo_client_t *Open(Errors *errors = nullptr) {
    conduo_client_t *client = conduo_open_client(conduo_get_server_info_string(server), errors ? errors : &clientErrors,
                                                 record_error);
    // A failed open gives null, which is not kept, so TearDown closes real clients only.
    if (client) clients.push_back(client);
    return client;
  }
  void Close(conduo_client_t *client) {
    conduo_close_client(client);
    // The client must come from Open and still be in the list: erasing the end iterator is
    // undefined.
    clients.erase(std::find(clients.begin(), clients.end(), client));
  }

  static int Post(conduo_client_t *client, const std::string &text) {
    return conduo_post_message(client, text.data(), static_cast<int>(text.size()));
  }

  // Receives until the server answers -11 twice in a row: a visit takes a
  // snapshot and the next one serves it, so one -11 can hide messages.
  std::vector<std::string> Drain() {
    std::vector<std::string> got;
    for (int misses = 0; misses < 2;) {
      char *data = nullptr;
      int n = conduo_receive_message_ex(server, &data);
      if (n < 0) {
        EXPECT_EQ(n, -11);
        ++misses;
        continue;
      }
      // Only misses in a row count. With one message waiting the calls give -11 for the snapshot,
      // the message, then -11 twice.
      misses = 0;
      // The bytes are on loan and their memory may be used again after the next receive, so they
      // are copied at once.
      got.emplace_back(data, static_cast<std::size_t>(n));
    }
    return got;
  }

  // One message; a first -11 is the snapshot of the next batch.
  std::string ReceiveOne() {
    char *data = nullptr;
    int n = conduo_receive_message_ex(server, &data);
    if (n == -11) n = conduo_receive_message_ex(server, &data);
    return n < 0 ? "(" + std::to_string(n) + ")" : std::string(data, static_cast<std::size_t>(n));
  }

  void RunLoop(int passes, int timeoutMs = 0) {
    for (int i = 0; i < passes; ++i) ivo_response_loop_run_once(loop, timeoutMs);
  }

  ivo_response_loop_t *loop = nullptr;
  // Null when the test has no server, or has deleted it itself.
  conduo_server_t *server = nullptr;
  // Open clients that TearDown must close; those opened directly through the C interface are not
  // in here.
  std::vector<conduo_client_t *> clients;
  Errors serverErrors, clientErrors;
  int notified = 0;
};

TEST_F(LinkList, InfoStringNamesTypeUuidAndIndex) {
  StartServer("(-max_clients_num=4)");
  std::string info = conduo_get_server_info_string(server);
  // Searching backwards from position 0 can match only at the start, so this checks the prefix.
  EXPECT_EQ(info.rfind("(-server_type=6)(-guid_identifier=", 0), 0u) << info;
  EXPECT_NE(info.find(")(-ll_server_index=0)"), std::string::npos) << info;
  // A setting given to the server is not passed on in the string that clients use.
  EXPECT_EQ(info.find("max_clients_num"), std::string::npos);

  // Created while the first server holds slot 0, so it gets slot 1; the limits of 100 and 10 now
  // appear in its string.
  conduo_server_t *limited = conduo_create_server(6, nullptr, 100, 10, this, on_notify, &serverErrors, record_error);
  ASSERT_NE(limited, nullptr);
  std::string second = conduo_get_server_info_string(limited);
  EXPECT_EQ(second.rfind("(-server_type=6)(-allowed_msg_size=100)(-allowed_msgs_num=10)(-guid_identifier=", 0), 0u);
  EXPECT_NE(second.find("(-ll_server_index=1)"), std::string::npos) << second;
  EXPECT_EQ(conduo_get_max_msg_size_limit(limited), 100);
  conduo_delete_server(limited);
}

TEST_F(LinkList, FirstQueryTakesTheSnapshotThenSizesInOrder) {
  StartServer();
  conduo_client_t *client = Open();
  ASSERT_NE(client, nullptr);
  for (std::string m : {"a", "bb", "ccc", "dddd", "eeeee"}) ASSERT_EQ(Post(client, m), 0);

  // Five messages wait, yet the first query answers -11: it finds no snapshot to serve and takes
  // one.
  EXPECT_EQ(conduo_get_next_msg_size(server), -11);
  for (int size = 1; size <= 5; ++size) {
    // Asking for the size does not take the message, since the receive below still gets it.
    ASSERT_EQ(conduo_get_next_msg_size(server), size);
    char *data = nullptr;
    ASSERT_EQ(conduo_receive_message_ex(server, &data), size);
    // For size 3 the letter is 'a' + 2, so the message must be "ccc".
    EXPECT_EQ(std::string(data, size), std::string(size, static_cast<char>('a' + size - 1)));
  }
  EXPECT_EQ(conduo_get_next_msg_size(server), -11);
  EXPECT_EQ(conduo_get_next_msg_size(server), -11);
}

TEST_F(LinkList, NotifyRunsWhileMessagesWaitAndStopsAfter) {
  StartServer();
  conduo_client_t *client = Open();
  RunLoop(3);
  EXPECT_EQ(notified, 0);
  ASSERT_EQ(Post(client, "x"), 0);
  RunLoop(1);
  EXPECT_EQ(notified, 1);
  RunLoop(1);  // still waiting: the trigger stays set
  EXPECT_EQ(notified, 2);
  EXPECT_EQ(Drain(), std::vector<std::string>{"x"});
  RunLoop(3);
  // Draining reset the trigger, so three more passes add no call.
  EXPECT_EQ(notified, 2);
}

// The server's owner taking one message per notification: the trigger stays
// set while any of the batch waits and goes with the last one.
TEST_F(LinkList, OneReceivePerNotifyKeepsTheTriggerUntilTheLastMessage) {
  StartServer();
  conduo_client_t *client = Open();
  for (std::string m : {"p", "q", "r"}) ASSERT_EQ(Post(client, m), 0);
  EXPECT_EQ(conduo_get_next_msg_size(server), -11);  // the snapshot
  for (std::string expected : {"p", "q", "r"}) {
    // on_notify takes nothing, so each pass adds one call and the receive below is what uses the
    // message up.
    int before = notified;
    RunLoop(1);
    EXPECT_EQ(notified, before + 1) << "a message waits: " << expected;
    char *data = nullptr;
    ASSERT_EQ(conduo_receive_message_ex(server, &data), 1);
    EXPECT_EQ(std::string(data, 1), expected);
  }
  int after = notified;
  RunLoop(3);
  EXPECT_EQ(notified, after);
  // A trigger that went with the last message must be set again by the next post.
  ASSERT_EQ(Post(client, "s"), 0);
  RunLoop(1);
  EXPECT_EQ(notified, after + 1);
  EXPECT_EQ(Drain(), std::vector<std::string>{"s"});
}

// Received messages leave their memory for later posts: messages that grow,
// shrink and pass the sizes that are kept must each arrive with their own
// bytes.
TEST_F(LinkList, MessagesKeepTheirBytesWhileMemoryIsReused) {
  StartServer();
  conduo_client_t *client = Open();
  const std::vector<int> sizes = {1, 63, 64, 65, 1000, 65536, 65537, 200000, 7, 40000, 16, 32768};
  for (int round = 0; round < 12; ++round) {
    std::vector<std::string> sent;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      // Twelve sizes over twelve rounds put every size at every position once: round 0 starts with
      // 1 byte, round 1 with 63 and ends with 1.
      int size = sizes[(i + static_cast<std::size_t>(round)) % sizes.size()];  // each round shifted by one
      std::string m(static_cast<std::size_t>(size), '\0');
      // The pattern starts seven letters later each round, at 'a', then 'h', then 'o', so bytes
      // left over from the round before do not pass for new ones.
      for (int k = 0; k < size; ++k) m[static_cast<std::size_t>(k)] = static_cast<char>('a' + (round * 7 + k) % 26);
      ASSERT_EQ(Post(client, m), 0);
      sent.push_back(std::move(m));
    }
    std::vector<std::string> got = Drain();
    ASSERT_EQ(got.size(), sent.size()) << "round " << round;
    // Comparing inside EXPECT_TRUE keeps strings of up to 200000 bytes out of a failure report.
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(got[i] == sent[i]) << "round " << round << ", " << i;
  }
}

TEST_F(LinkList, ClientsAreServedBatchByBatch) {
  StartServer();
  conduo_client_t *first = Open();
  conduo_client_t *second = Open();
  for (std::string m : {"1a", "1b", "1c"}) Post(first, m);
  for (std::string m : {"2a", "2b", "2c"}) Post(second, m);
  EXPECT_EQ(Drain(), (std::vector<std::string>{"1a", "1b", "1c", "2a", "2b", "2c"}));
}

// Parts are joined from the last to the first, while the bytes within a part keep their order:
// "AB", "CD", "E" arrive as "ECDAB". What must come first in the message is therefore passed last.
TEST_F(LinkList, GatheredPostsArriveLastPartFirst) {
  StartServer();
  conduo_client_t *client = Open();
  char a[] = "AB", c[] = "CD", e[] = "E";
  void *parts[] = {a, c, e};
  int lengths[] = {2, 2, 1};
  ASSERT_EQ(conduo_post_message_ex(client, 0, 3, lengths, parts), 0);
  EXPECT_EQ(Drain(), std::vector<std::string>{"ECDAB"});
}

TEST_F(LinkList, CopyingReceiveGoesThroughTheLoan) {
  StartServer();
  conduo_client_t *client = Open();
  Post(client, "hello");
  Post(client, "world!");
  conduo_get_next_msg_size(server);  // the snapshot
  char buffer[5];
  EXPECT_EQ(conduo_receive_message(server, buffer, 5), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  // The result is the full length of 6, not the number of bytes copied. A caller must compare it
  // with the size of its buffer, because the message is gone either way.
  EXPECT_EQ(conduo_receive_message(server, buffer, 5), 6);  // too long: taken, not copied
  EXPECT_EQ(conduo_get_next_msg_size(server), -11);
}

TEST_F(LinkList, EmptyMessageIsRefusedWithMinus11) {
  StartServer();
  conduo_client_t *client = Open();
  EXPECT_EQ(conduo_post_message(client, "", 0), -11);
  EXPECT_EQ(Drain(), std::vector<std::string>{});
  // The refusal shows in the return value alone; the error callback is not run.
  EXPECT_TRUE(clientErrors.codes.empty());
}

// Slots are reused, so an index alone does not identify a server; the uuid must match as well.
TEST_F(LinkList, StaleOrMissingUuidFindsNoServer) {
  StartServer();
  std::string first = conduo_get_server_info_string(server);
  conduo_delete_server(server);
  server = nullptr;
  StartServer();  // takes the same slot
  std::string second = conduo_get_server_info_string(server);
  ASSERT_NE(first, second);

  Errors errors;
  // The right slot with the uuid of the server that used to be there.
  EXPECT_EQ(conduo_open_client(first.c_str(), &errors, record_error), nullptr);
  // The right slot with no uuid at all.
  EXPECT_EQ(conduo_open_client("(-server_type=6)(-ll_server_index=0)", &errors, record_error), nullptr);
  // A slot that holds no server. All three cases report the same code.
  EXPECT_EQ(conduo_open_client("(-server_type=6)(-ll_server_index=7)(-guid_identifier=x)", &errors, record_error),
            nullptr);
  EXPECT_EQ(errors.codes, (std::vector<int>{-59995, -59995, -59995}));

  // The failed opens left the slot's count alone: the server still goes
  // with its own delete, and the slot is free for the next server.
  conduo_delete_server(server);
  server = nullptr;
  // Had a failed open kept a reference, the deleted server would still hold slot 0 and this one
  // would get another index.
  StartServer();
  EXPECT_EQ(std::string(conduo_get_server_info_string(server)).find("(-ll_server_index=0)") != std::string::npos,
            true);
}

TEST_F(LinkList, DeleteWhileAttachedClosesAndTheLastClientDestroys) {
  StartServer();
  conduo_client_t *client = Open();
  // Succeeds although a client is attached: the server is closed now and destroyed later.
  EXPECT_EQ(conduo_delete_server(server), 0);
  server = nullptr;
  // Unlike a full queue, a closed server is reported through the error callback as well as the
  // return value.
  EXPECT_EQ(Post(client, "late"), -59933);
  EXPECT_EQ(clientErrors.codes, std::vector<int>{-59933});

  conduo_server_t *other = CreateServer();  // slot 0 is still held by the closed server
  ASSERT_NE(other, nullptr);
  EXPECT_NE(std::string(conduo_get_server_info_string(other)).find("(-ll_server_index=1)"), std::string::npos);
  Close(client);  // destroys the closed server: its slot is free again
  conduo_server_t *third = CreateServer();
  EXPECT_NE(std::string(conduo_get_server_info_string(third)).find("(-ll_server_index=0)"), std::string::npos);
  conduo_delete_server(third);
  conduo_delete_server(other);
}

// With two queues at most, a third client gets one only after a closed client's queue has been
// emptied.
TEST_F(LinkList, QueuesAreReusedOnceIdle) {
  StartServer("(-max_clients_num=2)");
  conduo_client_t *a = Open();
  conduo_client_t *b = Open();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  Errors errors;
  EXPECT_EQ(Open(&errors), nullptr);
  // Both queues have an owner, and the open that finds none free reports -59994.
  EXPECT_EQ(errors.codes, std::vector<int>{-59994});

  Post(a, "from a");
  Close(a);
  errors.codes.clear();
  EXPECT_EQ(Open(&errors), nullptr);  // a's message is still on its way
  EXPECT_EQ(Drain(), std::vector<std::string>{"from a"});
  // b still has its queue, so this client can only have the one a left, now drained.
  conduo_client_t *c = Open();
  ASSERT_NE(c, nullptr);
  Post(c, "from c");
  EXPECT_EQ(Drain(), std::vector<std::string>{"from c"});
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A queue entry is made when a client comes: a count far beyond what memory
// could hold costs nothing at creation, and any count still caps the
// clients, also past the first entries made.
TEST_F(LinkList, MaxClientsNumCapsClientsWithoutTakingMemoryUpFront) {
  struct Case {
    const char *connectionString;
    int clients;
    bool nextRefused;
  };
  for (const Case &c : {Case{"(-max_clients_num=2000000000)", 40, false}, Case{"(-max_clients_num=20)", 20, true},
                        Case{"(-max_clients_num=1)", 1, true}}) {
    SCOPED_TRACE(c.connectionString);
    const long before = peak_rss_kib();
    StartServer(c.connectionString);
    EXPECT_LT(peak_rss_kib() - before, 256 * 1024);
    EXPECT_TRUE(serverErrors.codes.empty());
    std::vector<std::string> sent;
    for (int i = 0; i < c.clients; ++i) {
      conduo_client_t *client = Open();
      ASSERT_NE(client, nullptr) << "client " << i;
      sent.push_back(std::to_string(i));
      ASSERT_EQ(Post(client, sent.back()), 0);
    }
    Errors errors;
    conduo_client_t *next = Open(&errors);
    EXPECT_EQ(next == nullptr, c.nextRefused);
    EXPECT_EQ(errors.codes, c.nextRefused ? std::vector<int>{-59994} : std::vector<int>{});
    EXPECT_EQ(Drain(), sent);
    while (!clients.empty()) Close(clients.back());
    conduo_delete_server(server);
    server = nullptr;
  }
  EXPECT_TRUE(clientErrors.codes.empty());
}

// State shared with on_connect. client is filled in when the open returns, which works because the
// callback waits for the loop to run.
struct AsyncOpen {
  conduo_client_t *client = nullptr;
  std::vector<int> events;
  bool closeInside = false;
};

int on_connect(void *data, int event) {
  auto *open = static_cast<AsyncOpen *>(data);
  open->events.push_back(event);
  if (open->closeInside) {
    conduo_close_client(open->client);
    // Tells the test that the client is already closed, so it is not closed again.
    open->client = nullptr;
  }
  return 0;
}

TEST_F(LinkList, AsynchronousOpenDeliversEventOneOnce) {
  StartServer();
  for (bool closeInside : {false, true}) {
    AsyncOpen open;
    open.closeInside = closeInside;
    open.client = conduo_open_async_client(conduo_get_server_info_string(server), &clientErrors, record_error, &open,
                                           on_connect, 0);
    ASSERT_NE(open.client, nullptr);
    // The event must not arrive inside the open: open.client is not assigned yet at that point,
    // and closeInside would close null.
    EXPECT_TRUE(open.events.empty());
    // Twenty passes go well past the first event, so a repeated one would show in the list.
    RunLoop(20, 5);
    EXPECT_EQ(open.events, std::vector<int>{1});
    if (open.client) {
      EXPECT_EQ(Post(open.client, "async"), 0);
      EXPECT_EQ(Drain(), std::vector<std::string>{"async"});
      conduo_close_client(open.client);
    }
  }
}

TEST_F(LinkList, ClosingBeforeTheLoopRanCancelsTheNotification) {
  StartServer();
  AsyncOpen open;
  open.client = conduo_open_async_client(conduo_get_server_info_string(server), &clientErrors, record_error, &open,
                                         on_connect, 0);
  ASSERT_NE(open.client, nullptr);
  // After this nothing may call on_connect for the client, since open is a local variable of the
  // test.
  conduo_close_client(open.client);
  RunLoop(10, 5);
  EXPECT_TRUE(open.events.empty());
}

// Lets the callback reach the server that it deletes.
struct DeleteInNotify {
  conduo_server_t *server = nullptr;
  int calls = 0;
};

// With "x" and "y" waiting, the first receive takes the snapshot and the second gets "x". After
// the delete, "y" can still be received, since the server lives until the callback returns.
int delete_in_notify(void *data) {
  auto *d = static_cast<DeleteInNotify *>(data);
  ++d->calls;
  char *message;
  EXPECT_EQ(conduo_receive_message_ex(d->server, &message), -11);  // the snapshot
  EXPECT_EQ(conduo_receive_message_ex(d->server, &message), 1);
  EXPECT_EQ(conduo_delete_server(d->server), 0);
  // No client holds it, but this callback does: it goes when the callback returns.
  EXPECT_EQ(conduo_receive_message_ex(d->server, &message), 1);
  EXPECT_EQ(std::string(message, 1), "y");
  return 0;
}

TEST_F(LinkList, DeleteInsideTheNotifyCallback) {
  DeleteInNotify d;
  // Kept out of the fixture's server, which stays null, because the callback deletes this one.
  d.server = conduo_create_server(6, nullptr, 0, 0, &d, delete_in_notify, &serverErrors, record_error);
  ASSERT_NE(d.server, nullptr);
  conduo_client_t *client = conduo_open_client(conduo_get_server_info_string(d.server), &clientErrors, record_error);
  ASSERT_NE(client, nullptr);
  Post(client, "x");
  Post(client, "y");
  // Drops the client's reference, so during the delete the running callback alone keeps the
  // server.
  conduo_close_client(client);  // its messages stay for the server
  RunLoop(5);
  // Five passes gave one call: the server went with its first notification.
  EXPECT_EQ(d.calls, 1);
  // Gone: the slot is free for the next server.
  StartServer();
  EXPECT_NE(std::string(conduo_get_server_info_string(server)).find("(-ll_server_index=0)"), std::string::npos);
}

TEST_F(LinkList, ClientsOnOtherThreadsPostToTheServer) {
  StartServer();
  // Copied before the threads start, so that they share a string which no longer changes.
  std::string info = conduo_get_server_info_string(server);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      Errors errors;
      // Opened directly and not through Open, which would change the clients vector from several
      // threads without a lock.
      conduo_client_t *client = conduo_open_client(info.c_str(), &errors, record_error);
      ASSERT_NE(client, nullptr);
      for (int i = 0; i < 100; ++i) ASSERT_EQ(Post(client, std::to_string(t) + ":" + std::to_string(i)), 0);
      conduo_close_client(client);  // messages in its ring stay for the server
    });
  }
  // All 300 messages must be posted before Drain, which could otherwise meet two misses while a
  // thread is still posting and end early.
  for (auto &th : threads) th.join();
  std::vector<std::string> got = Drain();
  ASSERT_EQ(got.size(), 300u);
  std::vector<int> next(3, 0);
  for (const std::string &m : got) {
    int t = m[0] - '0';
    // Order holds for each client, not between them: after "2:0" the next message that starts with
    // 2 must be "2:1", whatever lies between.
    EXPECT_EQ(m, std::to_string(t) + ":" + std::to_string(next[t]++));
  }
}

// A ring of 4 slots (3 messages) and an overflow of 2.
class SmallQueue : public LinkList {
 protected:
  // Called from SetUp, when the log directory already exists as a member; the trace goes there so
  // that tests can read it back.
  std::string Settings() override {
    return "link_list_array_size = 4\nlink_list_queue_size = 2\nChannelDebugFilename = " + log.file("trace") +
           "\nChannelDebugSeverity = 5\n";
  }
  std::string Log() {
    char name[256];
    // The library adds the program's short name and process id to the configured name, giving
    // "trace_<program><pid>.txt".
    snprintf(name, sizeof name, "%s_%s%d.txt", log.file("trace").c_str(), program_invocation_short_name, getpid());
    return test_support::read_file(name);
  }
  test_support::TempDir log;
};

TEST_F(SmallQueue, OverflowKeepsOrderAndTheLimitRefuses) {
  StartServer();
  conduo_client_t *client = Open();
  for (std::string m : {"1", "2", "3"}) ASSERT_EQ(Post(client, m), 0);  // the ring is full
  ASSERT_EQ(Post(client, "4"), 0);                                      // overflow
  ASSERT_EQ(Post(client, "5"), 0);
  EXPECT_EQ(Post(client, "6"), -11);  // ring full, overflow at its limit
  EXPECT_NE(Log().find("LL client: Failed to post message - reached queue limit.\n"), std::string::npos);
  EXPECT_TRUE(clientErrors.codes.empty());

  // The server takes the ring's batch; a post then finds room but goes
  // behind the overflow.
  EXPECT_EQ(conduo_get_next_msg_size(server), -11);  // the snapshot: the ring's three
  for (std::string expected : {"1", "2", "3"}) EXPECT_EQ(ReceiveOne(), expected);
  ASSERT_EQ(Post(client, "7"), 0);
  EXPECT_EQ(Drain(), (std::vector<std::string>{"4", "5", "7"}));
}

// Nothing more from the client: the notification keeps coming while any
// message waits, in the ring or behind it, and the server moves the
// overflow itself.
TEST_F(SmallQueue, TheServerTakesTheOverflowWithoutTheClient) {
  StartServer();
  conduo_client_t *client = Open();
  for (std::string m : {"1", "2", "3", "4", "5"}) ASSERT_EQ(Post(client, m), 0);
  EXPECT_EQ(conduo_get_next_msg_size(server), -11);  // the snapshot: the ring's three
  for (std::string expected : {"1", "2", "3", "4", "5"}) {
    int before = notified;
    RunLoop(1);
    EXPECT_EQ(notified, before + 1) << "waiting: " << expected;
    EXPECT_EQ(ReceiveOne(), expected);
  }
  int after = notified;
  RunLoop(3);
  EXPECT_EQ(notified, after);
}

TEST_F(SmallQueue, ZeroLengthIsLogged) {
  StartServer();
  conduo_client_t *client = Open();
  EXPECT_EQ(conduo_post_message(client, "", 0), -11);
  EXPECT_NE(Log().find("LL client: Failed to post message - invalid message size.\n"), std::string::npos);
}

// A closed client can no longer post, so its overflow has to reach the ring through the loop.
TEST_F(SmallQueue, MessagesInTheOverflowOfAClosedClientStillArrive) {
  StartServer();
  conduo_client_t *client = Open();
  for (std::string m : {"1", "2", "3", "4", "5"}) ASSERT_EQ(Post(client, m), 0);  // 4 and 5 in the overflow
  Close(client);
  std::vector<std::string> got;
  for (int pass = 0; pass < 10 && got.size() < 5; ++pass) {
    // Each pass lets the loop move what waits in the overflow once Drain has made room in the
    // ring.
    RunLoop(1);
    for (const std::string &m : Drain()) got.push_back(m);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  EXPECT_NE(Open(), nullptr);  // the queue is idle again and taken by the next client
}

}  // namespace
