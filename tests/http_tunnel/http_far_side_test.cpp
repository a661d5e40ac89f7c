// The far side of the HTTP tunnel (a type-12 server and asynchronous client
// opened from the web-server side's info string): pairing, registration,
// bunching by the lane's answers, the answers other than "OK", closing,
// and what reaches the far receiver. The test plays the web-server side with
// two plain TCP servers behind the test extension, so that every byte the
// far side sends can be checked.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <utility>

#include "http_far_fixture.h"
#include "http_test_support.h"
#include "http_tunnel/httpchan_headers.h"
#include "loopback.h"
#include "stage.h"
#include "tinyproxy.h"

namespace {

using http_test::Async;
using http_test::Inbox;
using http_test::ReceivedRecord;
using http_test::ReceivedRequest;
using test_support::Reported;

constexpr int kNoTable = -59887;
constexpr int kNoServer = -59886;
constexpr int kDataLaneFailed = -59892;
constexpr int kNotOk = -59890;
constexpr int kRegistrationLaneFailed = -59891;

// A message record as the web-server side's ND port receives it.
struct NdMessage {
  std::string senderId;
  uint64_t sequence = 0;
  std::string payload;
};

NdMessage decode_nd(std::string message) {
  NdMessage out;
  httpchan_msg_header_t *header = nullptr;
  const int used = xdr_decode_p_httpchan_msg_header_t(message.data(), static_cast<int>(message.size()), &header);
  EXPECT_GT(used, 0);
  if (used > 0 && header && header->sender_id) {
    out.senderId = header->sender_id;
    out.sequence = header->sequence;
    out.payload = message.substr(static_cast<std::size_t>(used));
  }
  xdr_free_p_httpchan_msg_header_t(&header);
  return out;
}

// A registration as the Dummy port receives it.
struct Registration {
  std::string senderId;
  uint64_t sequence = 99;
  std::string infoString;
  std::string replyString;
  bool terminated = false;
};

Registration decode_registration(std::string message) {
  Registration out;
  httpchan_msg_header_t *header = nullptr;
  int used = xdr_decode_p_httpchan_msg_header_t(message.data(), static_cast<int>(message.size()), &header);
  EXPECT_GT(used, 0);
  if (used <= 0 || !header) return out;
  if (header->sender_id) out.senderId = header->sender_id;
  out.sequence = header->sequence;
  xdr_free_p_httpchan_msg_header_t(&header);
  httpchan_dummy_header_t *dummy = nullptr;
  const int more =
      xdr_decode_p_httpchan_dummy_header_t(message.data() + used, static_cast<int>(message.size()) - used, &dummy);
  EXPECT_GT(more, 0);
  if (more > 0 && dummy && dummy->info_string) out.infoString = dummy->info_string;
  xdr_free_p_httpchan_dummy_header_t(&dummy);
  if (more <= 0) return out;
  const std::string rest = message.substr(static_cast<std::size_t>(used + more));
  out.terminated = !rest.empty() && rest.back() == '\0';
  out.replyString = rest.substr(0, rest.find('\0'));
  return out;
}

std::vector<uint64_t> sequences(const ReceivedRequest &request) {
  std::vector<uint64_t> out;
  for (const ReceivedRecord &r : request.records) out.push_back(r.sequence);
  return out;
}

class HttpFarSide : public http_test::HttpTunnelTest {
 protected:
  void SetUp() override {
    HttpTunnelTest::SetUp();
    nd = Serve(0, "(-server_port=0)");
    dummy = Serve(0, "(-server_port=0)");
    ASSERT_NE(nd->server, nullptr);
    ASSERT_NE(dummy->server, nullptr);
    webInfo = "(-server_type=12)(-http_acceptor_name=acceptor)(-http_nd_port=" +
              std::to_string(http_test::port_of(http_test::info_of(nd->server))) +
              ")(-http_dummy_port=" + std::to_string(http_test::port_of(http_test::info_of(dummy->server))) +
              ")(-server_name=127.0.0.1)(-http_port=" + std::to_string(web.Port()) +
              ")(-https_port=443)(-server_fd_primary=2)";
  }

  // The far receiver, registered: its registration has reached the Dummy
  // port and been answered.
  Inbox *Receiver() {
    Inbox *far = Serve(12, webInfo);
    EXPECT_NE(far->server, nullptr);
    if (!far->server) return far;
    EXPECT_TRUE(ReceiveCount(dummy, dummy->messages.size() + 1));
    return far;
  }
  // A registered receiver and its client, connected.
  Async *ReadySender() {
    Receiver();
    Async *client = OpenAsync(webInfo);
    EXPECT_TRUE(Connected(client));
    return client;
  }
  // Runs the loop until the extension has had `n` data requests.
  bool DataRequests(std::size_t n) {
    return RunUntil([&] { return web.DataRequests().size() >= n; });
  }

  Inbox *nd = nullptr;
  Inbox *dummy = nullptr;
  std::string webInfo;
};

TEST_F(HttpFarSide, ReceiverRegistersItsUuidAndInfoString) {
  Inbox *far = Receiver();
  ASSERT_NE(far->server, nullptr);
  const std::string farInfo = http_test::info_of(far->server);
  const std::string uuid = http_test::uuid_of(farInfo);
  ASSERT_EQ(uuid.size(), 24u) << farInfo;
  EXPECT_EQ(farInfo.substr(0, 17), "(-server_type=12)");
  const std::string tail = "(-extra_cmd_line=" + uuid + ")(-server_fd_secondary=4)";
  ASSERT_GE(farInfo.size(), tail.size());
  EXPECT_EQ(farInfo.substr(farInfo.size() - tail.size()), tail);
  EXPECT_EQ(CConduoCommandAnalyzer(farInfo.c_str()).GetServerState(), 4);

  // One record {uuid, 0} holding the info string, with the reply string
  // that the extension appended.
  ASSERT_EQ(dummy->messages.size(), 1u);
  Registration r = decode_registration(dummy->messages[0]);
  EXPECT_EQ(r.senderId, uuid);
  EXPECT_EQ(r.sequence, 0u);
  EXPECT_EQ(r.infoString, farInfo);
  EXPECT_TRUE(r.terminated);
  EXPECT_NE(r.replyString.find("server_type=0"), std::string::npos);

  std::vector<ReceivedRequest> registrations = web.Registrations();
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0].requestLine, "POST /ext/mod_qdrv_wrap.dll?type=dummy HTTP/1.1");
  EXPECT_EQ(registrations[0].contentLength, static_cast<int>(registrations[0].body.size()));
  EXPECT_EQ(registrations[0].bunchPort, http_test::port_of(http_test::info_of(dummy->server)));
  EXPECT_EQ(registrations[0].acceptorName, "acceptor");
  EXPECT_TRUE(web.DataRequests().empty());
  EXPECT_TRUE(errors.empty()) << errors[0].code << " " << errors[0].text;
}

TEST_F(HttpFarSide, EachReceiverHasItsOwnUuid) {
  Inbox *a = Receiver();
  // The same string twice on one thread would leave a client unable to
  // tell the receivers apart.
  Inbox *same = Serve(12, webInfo);
  EXPECT_EQ(same->server, nullptr);
  EXPECT_EQ(Codes(), std::vector<int>{kNoTable});
  errors.clear();
  Inbox *b = Serve(12, webInfo + "(-user_extra_data=second)");
  ASSERT_NE(a->server, nullptr);
  ASSERT_NE(b->server, nullptr);
  EXPECT_NE(http_test::uuid_of(http_test::info_of(a->server)), http_test::uuid_of(http_test::info_of(b->server)));
}

TEST_F(HttpFarSide, ClientPairsOnlyWithAReceiverOfItsThreadAndString) {
  // Before any receiver.
  Async *early = OpenAsync(webInfo);
  EXPECT_EQ(early->client, nullptr);
  EXPECT_EQ(Codes(), std::vector<int>{kNoServer});
  errors.clear();

  Inbox *far = Receiver();
  ASSERT_NE(far->server, nullptr);
  // A synchronous open gives no client of type 12, nor does a server state
  // other than 1 and 2 give a server; neither is reported.
  EXPECT_EQ(conduo_open_client(webInfo.c_str(), &errors, test_support::record_error), nullptr);
  EXPECT_EQ(Serve(12, webInfo + "(-server_fd_secondary=4)")->server, nullptr);
  EXPECT_TRUE(errors.empty());

  // Another thread: its own table (empty), or none at all.
  struct Case {
    bool initialised;
    int code;
  };
  for (Case c : {Case{true, kNoServer}, Case{false, kNoTable}}) {
    std::vector<Reported> seen;
    conduo_client_t *client = reinterpret_cast<conduo_client_t *>(1);
    std::thread([&] {
      ivo_response_loop_t *other = ivo_response_loop_create();
      if (c.initialised) conduo_pt_init(other);
      client = conduo_open_async_client(webInfo.c_str(), &seen, test_support::record_error, nullptr, nullptr, 0);
      if (c.initialised) conduo_pt_uninit();
      ivo_response_loop_destroy(other);
    }).join();
    EXPECT_EQ(client, nullptr);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].code, c.code);
  }

  Async *paired = OpenAsync(webInfo);
  ASSERT_NE(paired->client, nullptr);
  EXPECT_TRUE(Connected(paired));
}

TEST_F(HttpFarSide, PostsBeforeTheRegistrationGoOutTogetherInOrder) {
  web.HoldRegistrationAnswers(true);
  Inbox *far = Serve(12, webInfo);
  ASSERT_NE(far->server, nullptr);
  Async *client = OpenAsync(webInfo);
  ASSERT_NE(client->client, nullptr);
  ASSERT_TRUE(ReceiveCount(dummy, 1));

  EXPECT_EQ(Post(client, "one"), 0);
  char p0[] = "p0", p1[] = "p1", p2[] = "p2";
  void *parts[] = {p0, p1, p2};
  int lengths[] = {2, 2, 2};
  EXPECT_EQ(conduo_post_message_ex(client->client, 0, 3, lengths, parts), 0);
  EXPECT_EQ(Post(client, std::string(3000, 'x')), 0);
  Spin();
  EXPECT_TRUE(web.DataRequests().empty());
  EXPECT_TRUE(client->events.empty());

  web.HoldRegistrationAnswers(false);
  ASSERT_TRUE(Connected(client));
  ASSERT_TRUE(ReceiveCount(nd, 3));
  std::vector<ReceivedRequest> requests = web.DataRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(sequences(requests[0]), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(requests[0].requestLine, "POST /ext/mod_qdrv_wrap.dll?type=nd HTTP/1.1");
  EXPECT_EQ(requests[0].bunchPort, http_test::port_of(http_test::info_of(nd->server)));

  const std::string uuid = http_test::uuid_of(http_test::info_of(far->server));
  const std::vector<std::string> payloads = {"one", "p2p1p0", std::string(3000, 'x')};
  for (std::size_t i = 0; i < 3; ++i) {
    NdMessage m = decode_nd(nd->messages[i]);
    EXPECT_EQ(m.senderId, uuid);
    EXPECT_EQ(m.sequence, i + 1);
    EXPECT_EQ(m.payload, payloads[i]);
  }
  EXPECT_TRUE(errors.empty()) << errors[0].code << " " << errors[0].text;
}

TEST_F(HttpFarSide, EachOkSendsWhatGatheredMeanwhile) {
  Async *client = ReadySender();
  ASSERT_EQ(client->events, std::vector<int>{1});

  web.HoldDataAnswers(true);
  EXPECT_EQ(Post(client, "m1"), 0);
  ASSERT_TRUE(DataRequests(1));
  for (const char *m : {"m2", "m3", "m4"}) EXPECT_EQ(Post(client, m), 0);
  Spin();
  EXPECT_EQ(web.DataRequests().size(), 1u);  // busy: the posts gather

  web.HoldDataAnswers(false);
  ASSERT_TRUE(ReceiveCount(nd, 4));
  std::vector<ReceivedRequest> requests = web.DataRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(sequences(requests[0]), std::vector<uint64_t>{1});
  EXPECT_EQ(sequences(requests[1]), (std::vector<uint64_t>{2, 3, 4}));
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(decode_nd(nd->messages[i]).payload, "m" + std::to_string(i + 1));

  // Idle again: the next post goes out on its own.
  EXPECT_EQ(Post(client, "m5"), 0);
  ASSERT_TRUE(DataRequests(3));
  EXPECT_EQ(sequences(web.DataRequests()[2]), std::vector<uint64_t>{5});
  EXPECT_TRUE(errors.empty()) << errors[0].code << " " << errors[0].text;
}

// A client answered other than "OK" is no longer ready, so closing it has
// to wait for the close timer: the cases run side by side, on receivers of
// their own, to wait for it once.
TEST_F(HttpFarSide, AnAnswerOtherThanOkIsReportedAndStopsSending) {
  web.SetEchoAnswers(true);
  const std::vector<std::string> bodies = {"ok", "OK!", "KO", "OK\r\n"};
  std::vector<Async *> senders;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const std::string string = webInfo + "(-user_extra_data=case" + std::to_string(i) + ")";
    ASSERT_NE(Serve(12, string)->server, nullptr);
    senders.push_back(OpenAsync(string));
    ASSERT_TRUE(Connected(senders.back()));
  }
  for (std::size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(Post(senders[i], bodies[i]), 0);
  ASSERT_TRUE(RunUntil([&] { return errors.size() >= bodies.size(); }));
  for (const std::string &body : bodies) {
    bool reported = false;
    for (const Reported &r : errors) reported |= r.code == kNotOk && r.text.find(body) != std::string::npos;
    EXPECT_TRUE(reported) << body;
  }

  // Not ready: later posts wait in the bunch.
  for (Async *sender : senders) EXPECT_EQ(Post(sender, "later"), 0);
  Spin();
  EXPECT_EQ(web.DataRequests().size(), bodies.size());

  // Closed with messages pending and no answer to come: the close timer
  // ends them.
  const int open = web.OpenConnections();
  for (Async *sender : senders) Close(sender);
  EXPECT_TRUE(RunUntil([&] { return web.OpenConnections() == open - static_cast<int>(bodies.size()); }));
}

TEST_F(HttpFarSide, TheReplyStringLeadsToTheReceiversOwner) {
  Inbox *far = Receiver();
  ASSERT_NE(far->server, nullptr);
  const Registration r = decode_registration(dummy->messages[0]);
  conduo_client_t *reply = conduo_open_client(r.replyString.c_str(), &errors, test_support::record_error);
  ASSERT_NE(reply, nullptr);
  clients.push_back(reply);
  for (const std::string &m : {std::string("hello"), std::string(5000, 'y'), std::string("bye")}) {
    EXPECT_EQ(conduo_post_message(reply, const_cast<char *>(m.data()), static_cast<int>(m.size())), 0);
  }
  ASSERT_TRUE(ReceiveCount(far, 3));
  EXPECT_EQ(far->messages, (std::vector<std::string>{"hello", std::string(5000, 'y'), "bye"}));
  EXPECT_TRUE(errors.empty()) << errors[0].code << " " << errors[0].text;
}

// The lane carries records inside HTTP requests, with no frame of its own
// per message: an empty message is a record with an empty payload, and the
// lane goes on.
TEST_F(HttpFarSide, AnEmptyPostIsARecordWithAnEmptyPayload) {
  Async *client = ReadySender();
  EXPECT_EQ(Post(client, ""), 0);
  ASSERT_TRUE(ReceiveCount(nd, 1));
  int none[] = {0, 0};
  void *parts[] = {nullptr, nullptr};
  EXPECT_EQ(conduo_post_message_ex(client->client, 0, 2, none, parts), 0);
  EXPECT_EQ(Post(client, "after"), 0);
  ASSERT_TRUE(ReceiveCount(nd, 3));
  for (std::size_t i = 0; i < 3; ++i) {
    const NdMessage m = decode_nd(nd->messages[i]);
    EXPECT_EQ(m.sequence, i + 1);
    EXPECT_EQ(m.payload, i < 2 ? "" : "after");
  }
  EXPECT_EQ(client->events, std::vector<int>{1});
  EXPECT_TRUE(errors.empty()) << errors[0].code << " " << errors[0].text;
}

TEST_F(HttpFarSide, ClosingAReadyClientEndsItsLaneAtOnce) {
  Async *client = ReadySender();
  ASSERT_EQ(client->events, std::vector<int>{1});
  EXPECT_EQ(Post(client, "m1"), 0);
  ASSERT_TRUE(ReceiveCount(nd, 1));
  ASSERT_TRUE(RunUntil([&] { return web.OpenConnections() == 2; }));
  Close(client);
  EXPECT_TRUE(RunUntil([&] { return web.OpenConnections() == 1; }));  // the registration lane's stays
}

TEST_F(HttpFarSide, ClosingWithMessagesPendingSendsThemFirst) {
  Async *client = ReadySender();
  ASSERT_EQ(client->events, std::vector<int>{1});
  web.HoldDataAnswers(true);
  EXPECT_EQ(Post(client, "m1"), 0);
  ASSERT_TRUE(DataRequests(1));
  EXPECT_EQ(Post(client, "m2"), 0);
  Close(client);
  Spin();
  EXPECT_EQ(web.OpenConnections(), 2);  // still waiting for its answer

  web.HoldDataAnswers(false);
  ASSERT_TRUE(ReceiveCount(nd, 2));
  EXPECT_EQ(decode_nd(nd->messages[1]).payload, "m2");
  EXPECT_TRUE(RunUntil([&] { return web.OpenConnections() == 1; }));
  EXPECT_TRUE(errors.empty()) << errors[0].code << " " << errors[0].text;
}

TEST_F(HttpFarSide, AReceiverDeletedFirstLeavesTheClientUsable) {
  web.HoldRegistrationAnswers(true);
  Inbox *far = Serve(12, webInfo);
  Async *client = OpenAsync(webInfo);
  ASSERT_NE(client->client, nullptr);
  Delete(far);
  // The lane connects after the receiver is gone: the client knows.
  ASSERT_TRUE(Reports(kNoServer));
  EXPECT_EQ(Post(client, "lost"), 0);
  Spin();
  EXPECT_TRUE(client->events.empty());
  EXPECT_TRUE(web.DataRequests().empty());
}

// Through a real proxy: the requests in the proxy's form, the registration's
// open-ended answer relayed as it comes.
TEST_F(HttpFarSide, BothLanesWorkThroughTinyproxy) {
  test_support::Tinyproxy proxy;
  test_support::TempDir dir;
  webInfo += "(-configure_path=" +
             http_test::attributes_file(
                 dir, "attributes.ini",
                 "Proxy = True\nProxyName = 127.0.0.1\nProxyPort = " + std::to_string(proxy.port()) + "\n") +
             ")";
  Inbox *far = Receiver();
  Async *client = OpenAsync(webInfo);
  ASSERT_TRUE(Connected(client));
  for (const char *m : {"m1", "m2", "m3"}) EXPECT_EQ(Post(client, m), 0);
  ASSERT_TRUE(ReceiveCount(nd, 3));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(decode_nd(nd->messages[i]).sequence, i + 1);
  // The proxy got the absolute form and relayed every request.
  const std::string target = "POST http://127.0.0.1:" + std::to_string(web.Port()) + "/ext/mod_qdrv_wrap.dll?type=";
  EXPECT_NE(proxy.log().find(target + "dummy HTTP/1.1"), std::string::npos) << proxy.log();
  EXPECT_NE(proxy.log().find(target + "nd HTTP/1.1"), std::string::npos);
  for (const ReceivedRequest &r : web.Requests()) EXPECT_NE(r.header.find("Via: "), std::string::npos) << r.header;

  conduo_client_t *reply = conduo_open_client(decode_registration(dummy->messages[0]).replyString.c_str(), &errors,
                                              test_support::record_error);
  ASSERT_NE(reply, nullptr);
  clients.push_back(reply);
  char hello[] = "hello";
  EXPECT_EQ(conduo_post_message(reply, hello, 5), 0);
  ASSERT_TRUE(ReceiveCount(far, 1));
  EXPECT_EQ(far->messages[0], "hello");
  EXPECT_TRUE(errors.empty()) << errors[0].code << " " << errors[0].text;
}

// A proxy that demands Basic answers each lane's first request with its
// 407 and then resets the connection, the request's body unread: the lanes
// read the demand all the same, send the proxy's credentials from then on,
// the receiver registers and the far sender hears event 1.
TEST_F(HttpFarSide, BothLanesPassAProxyThatDemandsBasic) {
  test_support::Tinyproxy proxy({"far", "Basic-pw1"});
  test_support::TempDir dir;
  webInfo += "(-configure_path=" +
             http_test::attributes_file(dir, "attributes.ini",
                                        "Proxy = True\nProxyName = 127.0.0.1\nProxyPort = " +
                                            std::to_string(proxy.port()) +
                                            "\nProxyUsername = far\nProxyPassword = Basic-pw1\n") +
             ")";
  Inbox *far = Receiver();
  Async *client = OpenAsync(webInfo);
  ASSERT_TRUE(Connected(client)) << proxy.log();
  for (const char *m : {"m1", "m2"}) EXPECT_EQ(Post(client, m), 0);
  ASSERT_TRUE(ReceiveCount(nd, 2));
  EXPECT_EQ(decode_nd(nd->messages[1]).payload, "m2");
  // Each lane's first request was refused, and every later one carried the
  // credentials and was relayed.
  const std::string log = proxy.log();
  for (const std::string &path : {std::string("type=dummy HTTP/1.1"), std::string("type=nd HTTP/1.1")}) {
    std::size_t asked = 0, relayed = 0;
    for (std::size_t at = 0; (at = log.find(path, at)) != std::string::npos; at += path.size()) ++asked;
    for (const ReceivedRequest &r : web.Requests()) {
      EXPECT_NE(r.header.find("Via: "), std::string::npos) << r.header;
      if (r.header.find(path) != std::string::npos) ++relayed;
    }
    EXPECT_GE(relayed, 1u) << path;
    EXPECT_EQ(asked, relayed + 1) << path << "\n" << log;
  }
  // The registration's reply string leads back to the receiver.
  conduo_client_t *reply = conduo_open_client(decode_registration(dummy->messages[0]).replyString.c_str(), &errors,
                                              test_support::record_error);
  ASSERT_NE(reply, nullptr);
  clients.push_back(reply);
  EXPECT_EQ(conduo_post_message(reply, const_cast<char *>("back"), 4), 0);
  ASSERT_TRUE(ReceiveCount(far, 1));
  EXPECT_EQ(far->messages[0], "back");
  EXPECT_TRUE(errors.empty()) << errors[0].code << " " << errors[0].text;
}

// The registration's answer tells the waiting client's owner, which may end
// both far ends right there.
TEST_F(HttpFarSide, OwnersMayEndBothEndsFromTheConnectCallback) {
  web.HoldRegistrationAnswers(true);
  Inbox *far = Serve(12, webInfo);
  Async *client = OpenAsync(webInfo);
  ASSERT_NE(client->client, nullptr);
  ASSERT_TRUE(ReceiveCount(dummy, 1));
  Spin();  // the data lane connects and waits
  client->onEvent = [&](int) {
    Close(client);
    Delete(far);
  };
  web.HoldRegistrationAnswers(false);
  ASSERT_TRUE(RunUntil([&] { return !client->events.empty(); }));
  EXPECT_EQ(client->events, std::vector<int>{1});
  EXPECT_TRUE(RunUntil([&] { return web.OpenConnections() == 0; }));
  EXPECT_TRUE(errors.empty()) << errors[0].code << " " << errors[0].text;
}

TEST_F(HttpFarSide, AWebServerThatCannotBeReachedFailsBothLanes) {
  const std::string unreachable =
      "(-server_type=12)(-server_name=127.0.0.1)(-http_port=" + std::to_string(test_support::closed_port()) +
      ")(-server_fd_primary=2)";
  Inbox *far = Serve(12, unreachable);
  ASSERT_NE(far->server, nullptr);
  Async *client = OpenAsync(unreachable);
  ASSERT_NE(client->client, nullptr);
  ASSERT_TRUE(RunUntil([&] { return !client->events.empty(); }));
  EXPECT_EQ(client->events, std::vector<int>{4});
  EXPECT_TRUE(Reports(kRegistrationLaneFailed));
  EXPECT_TRUE(Reports(kDataLaneFailed));
  EXPECT_EQ(conduo_get_next_msg_size(far->server), -11);
}

// An owner may end a far end from its error callback, at the first report
// or at a given one; nothing of that end may reach it afterwards.
struct EndOnError {
  int code = 0;  // 0: any
  std::function<void()> end;
  std::vector<int> codes;
  static void Callback(void *arg, int code, const char *) {
    auto *self = static_cast<EndOnError *>(arg);
    self->codes.push_back(code);
    if (self->end && (self->code == 0 || self->code == code)) std::exchange(self->end, nullptr)();
  }
};

TEST_F(HttpFarSide, OwnersMayEndTheFarEndsFromTheirErrorCallbacks) {
  const std::string unreachable =
      "(-server_type=12)(-server_name=127.0.0.1)(-http_port=" + std::to_string(test_support::closed_port()) +
      ")(-server_fd_primary=2)";
  struct Case {
    const char *name;
    bool endClient;
    int clientCode;  // the report at which the client is closed, 0: the first
  };
  for (const Case &c : {Case{"client closed at its first report", true, 0},
                        Case{"client closed at its lane's failure", true, kDataLaneFailed},
                        Case{"only the server deleted", false, 0}}) {
    SCOPED_TRACE(c.name);
    EndOnError serverEnd, clientEnd;
    int serverNotified = 0;
    conduo_server_t *far = conduo_create_server(
        12, unreachable.c_str(), 0, 0, &serverNotified,
        [](void *n) {
          ++*static_cast<int *>(n);
          return 0;
        },
        &serverEnd, EndOnError::Callback);
    ASSERT_NE(far, nullptr);
    Async *client = &asyncs.emplace_back();
    client->client =
        conduo_open_async_client(unreachable.c_str(), &clientEnd, EndOnError::Callback, client, OnEvent, 0);
    ASSERT_NE(client->client, nullptr);
    serverEnd.end = [&] { conduo_delete_server(std::exchange(far, nullptr)); };
    clientEnd.code = c.clientCode;
    if (c.endClient) clientEnd.end = [&] { Close(client); };
    ASSERT_TRUE(RunUntil([&] { return !far && (!c.endClient || !client->client); }));
    Spin();
    EXPECT_EQ(serverNotified, 0);
    if (c.endClient) {
      EXPECT_TRUE(client->events.empty()) << client->events[0];
    } else {
      ASSERT_TRUE(RunUntil([&] { return !client->events.empty(); }));
      EXPECT_EQ(client->events, std::vector<int>{4});
      Close(client);
    }
    EXPECT_TRUE(LoopIsIdle());
  }
}

}  // namespace
