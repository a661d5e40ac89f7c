// The channel ends: the server's checks and info string, deferred
// destruction from inside callbacks, and the open notification, with the
// test transport on a real loop.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <conduo/conduo.h>
#include <conduo/response_loop.h>

#include "api/channel_handles.h"
#include "runtime/conduo_context.h"
#include "test_transport.h"

namespace {

using test_support::count_notify;
using test_support::record_error;
using test_support::TestClient;
using test_support::TestServer;
using test_support::TransportLog;

class ChannelEnds : public test_support::LoopTest {
 protected:
  TestServer *MakeServer(const char *string, int size, int num, conduo_notify_callback_t notify) {
    CConduoCommandAnalyzer analyzer(string);
    return new TestServer(analyzer, size, num, &notified, notify, &errors, record_error);
  }
  TestClient *MakeClient(const char *string) {
    CConduoCommandAnalyzer analyzer(string);
    return new TestClient(analyzer, &errors, record_error);
  }
};

TEST_F(ChannelEnds, ANullNotifyCallbackIsReportedBeforeAMissingLoop) {
  // Neither a notify callback nor a loop: only the first check speaks.
  try {
    MakeServer(nullptr, 0, 0, nullptr);
    FAIL() << "constructed without a notify callback";
  } catch (const CPfChanException &e) {
    EXPECT_EQ(e.code, -59999);
    EXPECT_EQ(e.text, "");
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, -59999);

  try {
    MakeServer(nullptr, 0, 0, count_notify);
    FAIL() << "constructed on a thread without a loop";
  } catch (const CPfChanException &e) {
    EXPECT_EQ(e.code, -59998);
  }
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[1].code, -59998);
  EXPECT_EQ(TransportLog::serversDestroyed, 0);  // the transport part was never built
}

TEST_F(ChannelEnds, TheInfoStringBeginsWithTheTypeAndTheLimitsGiven) {
  StartThread();
  struct Case {
    int size, num;
    const char *expected;
  } cases[] = {
      {0, 0, "(-server_type=6)(-server_name=test)(-server_port=0)"},
      {100, 0, "(-server_type=6)(-allowed_msg_size=100)(-server_name=test)(-server_port=0)"},
      {0, 7, "(-server_type=6)(-allowed_msgs_num=7)(-server_name=test)(-server_port=0)"},
      {-1, 3, "(-server_type=6)(-allowed_msg_size=-1)(-allowed_msgs_num=3)(-server_name=test)(-server_port=0)"},
  };
  for (const Case &c : cases) {
    TestServer *server = MakeServer(nullptr, c.size, c.num, count_notify);
    conduo_server_t *handle = to_handle(server);
    EXPECT_STREQ(conduo_get_server_info_string(handle), c.expected);
    EXPECT_EQ(conduo_get_max_msg_size_limit(handle), c.size);
    EXPECT_EQ(conduo_get_max_msgs_num_limit(handle), c.num);
    // A client on that string learns the same limits.
    TestClient *client = MakeClient(conduo_get_server_info_string(handle));
    EXPECT_EQ(conduo_get_max_msg_size_limit(to_handle(client)), c.size);
    EXPECT_EQ(conduo_get_max_msgs_num_limit(to_handle(client)), c.num);
    EXPECT_EQ(client->ChannelType(), 6);
    conduo_close_client(to_handle(client));
    conduo_delete_server(handle);
  }
  EXPECT_TRUE(errors.empty());
}

// The owner deletes the server from inside its notify callback.
struct DeletingOwner {
  conduo_server_t *server = nullptr;
  int deleteResult = -1;
  int sizeAfterDelete = 0;
  int calls = 0;
};

int delete_in_notify(void *data) {
  auto *owner = static_cast<DeletingOwner *>(data);
  ++owner->calls;
  owner->deleteResult = conduo_delete_server(owner->server);
  // Still alive until the callback returns: the message can be taken.
  owner->sizeAfterDelete = conduo_get_next_msg_size(owner->server);
  return 0;
}

TEST_F(ChannelEnds, DeletingAServerInsideItsNotifyCallbackWaitsForTheCallback) {
  StartThread();
  DeletingOwner owner;
  CConduoCommandAnalyzer analyzer(nullptr);
  auto *server = new TestServer(analyzer, 0, 0, &owner, delete_in_notify, nullptr, nullptr);
  owner.server = to_handle(server);
  server->Deliver("hello");
  ASSERT_TRUE(RunUntil([&] { return owner.calls == 1; }));
  EXPECT_EQ(owner.deleteResult, 0);
  EXPECT_EQ(owner.sizeAfterDelete, 5);
  EXPECT_EQ(TransportLog::closes, 1);
  EXPECT_EQ(TransportLog::serversDestroyed, 1);  // by the callback's guard, once it returned
  EXPECT_TRUE(LoopIsIdle());
}

TEST_F(ChannelEnds, AServerStillInUseIsLeftToItsTransport) {
  StartThread();
  TestServer *server = MakeServer(nullptr, 0, 0, count_notify);
  TransportLog::stillInUse = 1;
  EXPECT_EQ(conduo_delete_server(to_handle(server)), 0);
  EXPECT_EQ(TransportLog::closes, 1);
  EXPECT_EQ(TransportLog::serversDestroyed, 0);
  server->RequestDestruction();  // the transport's own deletion, when its use ends
  EXPECT_EQ(TransportLog::serversDestroyed, 1);

  TestClient *client = MakeClient("(-server_type=6)(-server_name=x)");
  TransportLog::prepareClose = 0;
  EXPECT_EQ(conduo_close_client(to_handle(client)), 0);
  EXPECT_EQ(TransportLog::clientsDestroyed, 0);
  client->RequestDestruction();
  EXPECT_EQ(TransportLog::clientsDestroyed, 1);
}

// The open notification.
struct Connecting {
  conduo_client_t *client = nullptr;
  std::vector<int> events;
  bool closeInside = false;
  int postInside = 0;  // the result of a post made inside the callback
  int limitAfterClose = 0;
};

int on_connect(void *data, int event) {
  auto *c = static_cast<Connecting *>(data);
  c->events.push_back(event);
  if (c->postInside) c->postInside = conduo_post_message(c->client, "x", 1);
  if (c->closeInside) {
    conduo_close_client(c->client);
    c->limitAfterClose = conduo_get_max_msg_size_limit(c->client);  // still alive here
  }
  return 0;
}

TEST_F(ChannelEnds, TheOpenNotificationComesOnceFromTheLoop) {
  StartThread();
  Connecting c;
  TestClient *client = MakeClient("(-server_type=6)(-server_name=x)");
  c.client = to_handle(client);
  client->ScheduleOpenNotification(&c, on_connect);
  EXPECT_TRUE(c.events.empty());  // never before the loop runs
  ASSERT_TRUE(RunUntil([&] { return !c.events.empty(); }));
  EXPECT_TRUE(LoopIsIdle());  // the timer is gone: no second event
  EXPECT_EQ(c.events, std::vector<int>{1});
  EXPECT_TRUE(errors.empty());
  conduo_close_client(c.client);
  EXPECT_EQ(TransportLog::clientsDestroyed, 1);
}

TEST_F(ChannelEnds, ClosingInsideTheConnectCallbackDeletesAfterIt) {
  StartThread();
  Connecting c;
  c.closeInside = true;
  TestClient *client = MakeClient("(-server_type=6)(-server_name=x)(-allowed_msg_size=64)");
  c.client = to_handle(client);
  client->ScheduleOpenNotification(&c, on_connect);
  ASSERT_TRUE(RunUntil([&] { return !c.events.empty(); }));
  EXPECT_EQ(c.limitAfterClose, 64);
  EXPECT_EQ(TransportLog::clientsDestroyed, 1);
  EXPECT_TRUE(LoopIsIdle());
  EXPECT_EQ(c.events, std::vector<int>{1});
}

TEST_F(ChannelEnds, ClosingBeforeTheLoopRanCancelsTheNotification) {
  StartThread();
  Connecting c;
  TestClient *client = MakeClient("(-server_type=6)(-server_name=x)");
  client->ScheduleOpenNotification(&c, on_connect);
  conduo_close_client(to_handle(client));
  EXPECT_EQ(TransportLog::clientsDestroyed, 1);
  EXPECT_TRUE(LoopIsIdle());  // nothing left registered
  EXPECT_TRUE(c.events.empty());
}

TEST_F(ChannelEnds, GuardsHeldTwiceDeleteAtTheOuterRelease) {
  // Inside the connect callback (one guard) the owner posts (a second
  // guard); the post fails, and the owner closes the client from its error
  // callback. The client outlives the post and the rest of the connect
  // callback, and goes when that returns.
  StartThread();
  struct Owner {
    conduo_client_t *client = nullptr;
    int errorsSeen = 0;
  } owner;
  CConduoCommandAnalyzer analyzer("(-server_type=6)(-server_name=x)(-allowed_msg_size=9)");
  auto *client = new TestClient(
      analyzer, &owner, [](void *data, int, const char *) {
        auto *o = static_cast<Owner *>(data);
        ++o->errorsSeen;
        conduo_close_client(o->client);
      });
  owner.client = to_handle(client);
  Connecting c;
  c.client = owner.client;
  c.postInside = 1;
  TransportLog::post = TransportLog::Post::ReportClosed;
  client->ScheduleOpenNotification(&c, [](void *data, int event) {
    auto *cc = static_cast<Connecting *>(data);
    on_connect(data, event);
    EXPECT_EQ(TransportLog::clientsDestroyed, 0);  // the post's guard is gone, ours is not
    cc->limitAfterClose = conduo_get_max_msg_size_limit(cc->client);
    return 0;
  });
  ASSERT_TRUE(RunUntil([&] { return !c.events.empty(); }));
  EXPECT_EQ(c.postInside, -59933);
  EXPECT_EQ(owner.errorsSeen, 1);
  EXPECT_EQ(c.limitAfterClose, 9);
  EXPECT_EQ(TransportLog::clientsDestroyed, 1);
}

TEST_F(ChannelEnds, WithoutALoopTheOpenNotificationIsRefused) {
  // conduo_pt_init was not called: the event could never come.
  Connecting c;
  TestClient *client = MakeClient("(-server_type=6)(-server_name=x)");
  try {
    client->ScheduleOpenNotification(&c, on_connect);
    FAIL() << "scheduled without a loop";
  } catch (const CPfChanException &e) {
    EXPECT_EQ(e.code, -59914);
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, -59914);
  EXPECT_EQ(errors[0].text, "a wait object cannot be added to the loop");
  delete client;
}

TEST_F(ChannelEnds, ANullConnectCallbackSchedulesNothing) {
  StartThread();
  TestClient *client = MakeClient("(-server_type=6)(-server_name=x)");
  client->ScheduleOpenNotification(nullptr, nullptr);
  EXPECT_TRUE(LoopIsIdle());
  EXPECT_TRUE(errors.empty());
  conduo_close_client(to_handle(client));
}

}  // namespace
