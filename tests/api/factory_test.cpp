// The channel factories: the class tables by channel type, and the
// requests that build a transport and clean up after a failed
// construction or connect step (with the test transport).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <conduo/conduo.h>

#include "api/channel_factory.h"
#include "api/channel_handles.h"
#include "test_transport.h"

namespace {

using test_support::count_notify;
using test_support::FailingClient;
using test_support::record_error;
using test_support::TestAsyncClient;
using test_support::TestClient;
using test_support::TestServer;
using test_support::TransportLog;

// The type table and the unusable strings are tested through the exported create and open
// functions; the other tests fill in a ServerRequest or ClientRequest and call one of its
// templates with the test transport's classes. Outcomes are read from the returned pointer, the
// codes collected in errors and the destruction counters in TransportLog. Connect events reach the
// events vector through this callback, so a test can tell an event delivered by the loop from one
// delivered during the open itself.
int count_connect(void *data, int event) {
  static_cast<std::vector<int> *>(data)->push_back(event);
  return 0;
}

class Factories : public test_support::LoopTest {
 protected:
  // The last value, 3, is the flags argument; TheConnectStepRunsForBothOpens expects to find it in
  // the asynchronous client.
  ClientRequest Request(const CConduoCommandAnalyzer &analyzer, bool asynchronous) {
    return ClientRequest{analyzer, &errors, record_error, &events, count_connect, asynchronous, 3};
  }
  // Its address is the connect callback's data, so it holds the events in the order of their
  // delivery.
  std::vector<int> events;
};

// Every channel type without a transport class, with and without a loop on
// the thread: NULL, and nothing is reported, not even a missing notify
// callback or loop. Types with a class are tested with their transport.
class TypeTable : public Factories, public ::testing::WithParamInterface<std::tuple<unsigned, bool>> {};

TEST_P(TypeTable, TypesWithoutAClassGiveNullSilently) {
  auto [type, withLoop] = GetParam();
  if (withLoop) StartThread();
  // The cast to int makes the last type of the table appear as "-1" in the string and not as
  // 4294967295.
  std::string string = "(-server_type=" + std::to_string(static_cast<int>(type)) + ")(-server_name=host)";
  EXPECT_EQ(conduo_create_server(type, "(-server_port=5000)", 0, 0, &notified, count_notify, &errors,
                                 record_error),
            nullptr);
  // With TestServer the same missing callback is reported as -59999; here no class is reached that
  // could report it.
  EXPECT_EQ(conduo_create_server(type, nullptr, 0, 0, nullptr, nullptr, &errors, record_error), nullptr);
  EXPECT_EQ(conduo_open_client(string.c_str(), &errors, record_error), nullptr);
  EXPECT_EQ(conduo_open_async_client(string.c_str(), &errors, record_error, &events, count_connect, 1), nullptr);
  // A string that also carries one of these arguments must be turned down just as silently.
  for (const char *state : {"(-server_fd_primary=1)", "(-server_fd_primary=2)", "(-server_fd_secondary=4)"}) {
    std::string withState = string + state;
    EXPECT_EQ(conduo_create_server(type, withState.c_str(), 0, 0, &notified, count_notify, &errors, record_error),
              nullptr);
    EXPECT_EQ(conduo_open_async_client(withState.c_str(), &errors, record_error, &events, count_connect, 0),
              nullptr);
  }
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(LoopIsIdle());
  EXPECT_TRUE(events.empty());
}

// Seven types, each with and without a loop, make 14 runs.
INSTANTIATE_TEST_SUITE_P(AllTypes, TypeTable,
                         ::testing::Combine(::testing::Values(3u, 4u, 5u, 7u, 9u, 13u,
                                                              static_cast<unsigned>(-1)),
                                            ::testing::Bool()));

TEST_F(Factories, StringsThatNameNoServerOpenNothing) {
  StartThread();
  // Each string falls short in its own way: nothing at all, a type without a server, a port
  // without a name, the index -1, or an empty name.
  for (const char *string : {static_cast<const char *>(nullptr), "", "(-server_type=6)", "(-server_type=0)(-server_port=80)",
                             "(-server_type=6)(-ll_server_index=-1)", "(-server_type=6)(-server_name=)"}) {
    EXPECT_EQ(conduo_open_client(string, &errors, record_error), nullptr) << (string ? string : "NULL");
    EXPECT_EQ(conduo_open_async_client(string, &errors, record_error, &events, count_connect, 0), nullptr);
  }
  EXPECT_TRUE(errors.empty());
}

TEST_F(Factories, AServerClassIsBuiltWithTheTableArguments) {
  // Building a server needs the loop; without it Make reports -59998 and gives NULL.
  StartThread();
  CConduoCommandAnalyzer analyzer("(-server_port=5000)");
  ServerRequest request{analyzer, 64, 8, &notified, count_notify, &errors, record_error};
  CPfChanServer *server = request.Make<TestServer>();
  ASSERT_NE(server, nullptr);
  // The limits 64 and 8 come from the request and the port from its string. The type and the name
  // are in neither, so they must come from the transport class.
  EXPECT_STREQ(server->GetInfoString(),
               "(-server_type=6)(-allowed_msg_size=64)(-allowed_msgs_num=8)(-server_name=test)(-server_port=5000)");
  conduo_delete_server(to_handle(server));
  // The shared-memory types pass the type as an eighth argument.
  auto *typed = static_cast<TestServer *>(request.Make<TestServer>(10));
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->ChannelTypeSeen(), 10);
  conduo_delete_server(to_handle(typed));
  // Each conduo_delete_server call destroyed one server, so the handles from to_handle led back to
  // the objects.
  EXPECT_EQ(TransportLog::serversDestroyed, 2);
}

TEST_F(Factories, AFailedServerConstructionGivesNullAfterItsReport) {
  CConduoCommandAnalyzer analyzer(nullptr);
  ServerRequest noNotify{analyzer, 0, 0, nullptr, nullptr, &errors, record_error};
  ServerRequest noLoop{analyzer, 0, 0, &notified, count_notify, &errors, record_error};
  EXPECT_EQ(noNotify.Make<TestServer>(), nullptr);
  EXPECT_EQ(noLoop.Make<TestServer>(), nullptr);
  // The first request lacks both the callback and the loop but reports only -59999, so the
  // callback is checked before the loop.
  EXPECT_EQ(Codes(), (std::vector<int>{-59999, -59998}));
  StartThread();
  EXPECT_EQ(noNotify.Make<TestServer>(), nullptr);  // a loop does not make up for the callback
  EXPECT_EQ(Codes(), (std::vector<int>{-59999, -59998, -59999}));
}

TEST_F(Factories, TheConnectStepRunsForBothOpens) {
  StartThread();
  CConduoCommandAnalyzer analyzer("(-server_type=0)(-server_name=h)(-allowed_msgs_num=4)");
  // Connecting takes its first class for a synchronous request and its second for an asynchronous
  // one.
  CPfChanClient *sync = Request(analyzer, false).Connecting<TestClient, TestAsyncClient>();
  CPfChanClient *async = Request(analyzer, true).Connecting<TestClient, TestAsyncClient>();
  ASSERT_NE(sync, nullptr);
  ASSERT_NE(async, nullptr);
  EXPECT_FALSE(static_cast<TestClient *>(sync)->Asynchronous());
  // An ASSERT, because the next cast is valid only if the object really is a TestAsyncClient.
  ASSERT_TRUE(static_cast<TestClient *>(async)->Asynchronous());
  EXPECT_EQ(static_cast<TestAsyncClient *>(async)->flags, 3);  // the flags go on unchanged
  // The limit is the -allowed_msgs_num=4 of the string the client was opened with.
  EXPECT_EQ(conduo_get_max_msgs_num_limit(to_handle(sync)), 4);
  conduo_close_client(to_handle(sync));
  conduo_close_client(to_handle(async));
  EXPECT_TRUE(errors.empty());
}

TEST_F(Factories, AFailedConnectStepDestroysTheClient) {
  StartThread();
  // This one switch makes the connect step fail for both classes. The clients have been
  // constructed by then, so the factory has to destroy them before it returns NULL.
  TransportLog::failConnect = true;
  CConduoCommandAnalyzer analyzer("(-server_type=0)(-server_name=h)");
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument.
  EXPECT_EQ((Request(analyzer, false).Connecting<TestClient, TestAsyncClient>()), nullptr);
  EXPECT_EQ((Request(analyzer, true).Connecting<TestClient, TestAsyncClient>()), nullptr);
  // The test never received a pointer to close, so both destructions are the factory's own work.
  EXPECT_EQ(TransportLog::clientsDestroyed, 2);
  ASSERT_EQ(Codes(), (std::vector<int>{-59983, -59983}));
  EXPECT_EQ(errors[0].text, "cannot connect to the server: server name: h");
  EXPECT_TRUE(LoopIsIdle());
}

TEST_F(Factories, AFailedClientConstructionGivesNullAfterItsReport) {
  StartThread();
  CConduoCommandAnalyzer analyzer("(-server_type=6)(-server_name=h)");
  EXPECT_EQ(Request(analyzer, false).ConnectedAtOnce<FailingClient>(), nullptr);
  // An asynchronous request would normally have event 1 scheduled, but a failed construction ends
  // it before that.
  EXPECT_EQ(Request(analyzer, true).ConnectedAtOnce<FailingClient>(), nullptr);
  EXPECT_EQ(Codes(), (std::vector<int>{-59995, -59995}));
  EXPECT_TRUE(LoopIsIdle());  // no notification was scheduled
  EXPECT_TRUE(events.empty());
}

TEST_F(Factories, TransportsThatConnectAtOnceTellAnAsynchronousOwnerFromTheLoop) {
  StartThread();
  CConduoCommandAnalyzer analyzer("(-server_type=6)(-ll_server_index=0)");
  CPfChanClient *sync = Request(analyzer, false).ConnectedAtOnce<TestClient>();
  ASSERT_NE(sync, nullptr);
  EXPECT_TRUE(LoopIsIdle());  // a synchronous open is told nothing
  CPfChanClient *async = Request(analyzer, true).ConnectedAtOnce<TestClient>();
  ASSERT_NE(async, nullptr);
  EXPECT_FALSE(static_cast<TestClient *>(async)->Asynchronous());  // the synchronous class serves both
  // The client is already returned but its event only waits in the loop; it arrives once RunUntil
  // lets the loop run.
  EXPECT_TRUE(events.empty());
  ASSERT_TRUE(RunUntil([&] { return !events.empty(); }));
  // Nothing is left in the loop after the single event, so the owner is told once.
  EXPECT_TRUE(LoopIsIdle());
  EXPECT_EQ(events, std::vector<int>{1});
  conduo_close_client(to_handle(sync));
  conduo_close_client(to_handle(async));
}

TEST_F(Factories, AnAsynchronousOpenAtOnceWithoutALoopIsRefused) {
  // The thread has no loop, so event 1 could never be delivered.
  CConduoCommandAnalyzer analyzer("(-server_type=6)(-ll_server_index=0)");
  EXPECT_EQ(Request(analyzer, true).ConnectedAtOnce<TestClient>(), nullptr);
  EXPECT_EQ(Codes(), std::vector<int>{-59914});
  // The client had already been built when the missing loop was noticed, so the refusal includes
  // destroying it.
  EXPECT_EQ(TransportLog::clientsDestroyed, 1);
  // A synchronous open needs no loop.
  CPfChanClient *sync = Request(analyzer, false).ConnectedAtOnce<TestClient>();
  ASSERT_NE(sync, nullptr);
  conduo_close_client(to_handle(sync));
}

TEST_F(Factories, SomeTypesHaveOnlyAnAsynchronousClass) {
  StartThread();
  CConduoCommandAnalyzer analyzer("(-server_type=12)(-server_name=h)");
  // The synchronous request has no class to build and gives NULL without a report, as the empty
  // errors at the end confirm.
  EXPECT_EQ(Request(analyzer, false).AsyncOnly<TestAsyncClient>(), nullptr);
  CPfChanClient *async = Request(analyzer, true).AsyncOnly<TestAsyncClient>();
  ASSERT_NE(async, nullptr);
  // Plain is given both classes, so the synchronous request that AsyncOnly turned down succeeds
  // here with the first of them.
  CPfChanClient *plain = Request(analyzer, false).Plain<TestClient, TestAsyncClient>();
  ASSERT_NE(plain, nullptr);
  EXPECT_FALSE(static_cast<TestClient *>(plain)->Asynchronous());
  conduo_close_client(to_handle(async));
  conduo_close_client(to_handle(plain));
  EXPECT_TRUE(errors.empty());
}

}  // namespace
