// The HTTPS clients through the C interface, with the proxy in between:
// tinyproxy (plain CONNECT, Basic, its refusal of a port) and a scripted
// proxy (NTLM on a reopened connection, silence). The whole conversation of
// both sides runs on this thread: A's mode-1 server, B's client through the
// proxy and B's mode-2 server, then A's client on B's info string.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "attribute_files.h"
#include "config/comm_attributes.h"
#include "https_fixture.h"
#include "https_tunnel/https_async_client.h"
#include "https_tunnel/https_client.h"
#include "proxies.h"
#include "relay_proxy.h"
#include "tinyproxy.h"
#include "socket/socket_associator.h"
#include "test_certs.h"

namespace {

using https_test::Async;
using https_test::FakeProxy;
using https_test::Inbox;
using https_test::reply;
using test_support::RelayProxy;
using test_support::Tinyproxy;
using test_support::TestCerts;

// Bits of the mode argument, joined with |: kEnableQueue | kSsl is 5, and 0 leaves all three off.
constexpr int kEnableQueue = 1;
constexpr int kScramble = 2;
constexpr int kSsl = 4;

const std::string kEstablished = reply("200 Connection established");

// Channel type 9 covers two wrapper classes, and the cast tells the synchronous one from the
// asynchronous one. The inner client is then cast without a check, so the caller must pass a
// client whose inner one is a CTcpFullDuplexClient.
CSocketAssociator *inner_associator(conduo_client_t *https) {
  CPfChanClient *client = client_of(https);
  conduo_client_t *inner = client->ChannelType() != 9 ? nullptr
                           : dynamic_cast<CHttpsClient *>(client)
                               ? static_cast<CHttpsClient *>(client)->Inner()
                               : static_cast<CHttpsAsyncClient *>(client)->Inner();
  CPfChanClient *fd = client_of(inner);
  return fd ? static_cast<CTcpFullDuplexClient *>(fd)->GetAssociator() : nullptr;
}

// A hello frame as the far side of the proxy reads it: length 25, a uuid
// of 24 characters, the SSL flag.
void expect_hello(const std::string &bytes, char flag) {
  // Stops here when the frame is short, since bytes[28] is read below: 4 bytes of length and 25 of
  // content make 29.
  ASSERT_GE(bytes.size(), 29u);
  // The explicit size of 4 is needed because the literal starts with zero bytes, which would
  // otherwise end the string at once.
  EXPECT_EQ(bytes.substr(0, 4), std::string("\0\0\0\x19", 4));
  EXPECT_EQ(bytes[28], flag);
  for (char c : bytes.substr(4, 24)) EXPECT_TRUE(isalnum(static_cast<unsigned char>(c)) || std::string("+=_").find(c) != std::string::npos) << c;
}

class HttpsClient : public https_test::HttpsTest {
 protected:
  // B's half of the conversation once its client is open: the mode-2 server
  // on the same string, then A's client on its info string, then messages
  // both ways. `bClient` posts B's direction; A's client is asynchronous
  // when `asyncA` (it hears 1 without any tunnel of its own); `aOut`, when
  // given, receives it.
  void ConverseAfterOpen(Inbox *a, conduo_client_t *bClient, const std::string &bString, bool asyncA = false,
                         conduo_client_t **aOut = nullptr) {
    Inbox *b = ServeHttps(bString);
    ASSERT_NE(b->server, nullptr);
    const std::string ib = Info(b);
    EXPECT_EQ(CConduoCommandAnalyzer(ib.c_str()).GetServerState(), 4) << ib;
    ASSERT_TRUE(HttpsHelloRead(ib));
    conduo_client_t *aClient;
    if (asyncA) {
      Async *async = OpenAsync(ib, kEnableQueue);
      aClient = async->client;
      ASSERT_NE(aClient, nullptr);
      ASSERT_EQ(FirstEvent(async), 1);
      EXPECT_EQ(static_cast<CHttpsAsyncClient *>(client_of(aClient))->ProxyAuthState(), CHttpsAsyncClient::kDirect);
    } else {
      aClient = Open(ib);
      ASSERT_NE(aClient, nullptr);
    }

    ASSERT_EQ(conduo_post_message(bClient, "from B", 6), 0);
    const std::string big(300000, 'q');
    ASSERT_EQ(conduo_post_message(aClient, big.data(), static_cast<int>(big.size())), 0);
    ASSERT_EQ(conduo_post_message(aClient, "from A", 6), 0);
    ASSERT_TRUE(ReceiveCount(a, 1));
    ASSERT_TRUE(ReceiveCount(b, 2));
    EXPECT_EQ(a->messages, std::vector<std::string>{"from B"});
    EXPECT_TRUE(b->messages[0] == big);
    EXPECT_EQ(b->messages[1], "from A");
    if (aOut) *aOut = aClient;
  }
  std::string ClientString(Inbox *a, uint16_t proxyPort, const std::string &more = "") {
    return WithConfig(Info(a), ProxyAttributes(proxyPort, more));
  }
};

TEST_F(HttpsClient, SynchronousClientThroughTinyproxyCarriesBothDirections) {
  Inbox *a = ServeHttps("");
  ASSERT_NE(a->server, nullptr);
  // The second argument lists the ports to which the proxy allows CONNECT, here the one A is
  // reached on.
  Tinyproxy proxy({}, {ofwPort});
  const std::string bString = ClientString(a, proxy.port());
  conduo_client_t *b = Open(bString);
  // The open can fail without a report, so the message looks at the list before it takes the first
  // entry.
  ASSERT_NE(b, nullptr) << (errors.empty() ? "" : errors[0].text);
  EXPECT_NE(inner_associator(b)->helloUuid, nullptr);
  ConverseAfterOpen(a, b, bString);
  // A is on the same host and could be reached directly; the log entry proves that the connection
  // went through the proxy.
  EXPECT_NE(proxy.log().find("CONNECT"), std::string::npos);
  // The text after << is evaluated only when the check fails, so errors[0] is never read from an
  // empty list.
  EXPECT_TRUE(errors.empty()) << errors[0].code << " " << errors[0].text;
}

// The inner full-duplex clients refuse an empty message: as a frame of
// length 0 it would make the far server drop the connection.
TEST_F(HttpsClient, EmptyPostsAreRefusedAndTheConversationGoesOn) {
  Inbox *a = ServeHttps("");
  ASSERT_NE(a->server, nullptr);
  Tinyproxy proxy({}, {ofwPort});
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "async" : "sync");
    a->messages.clear();
    const std::string bString = ClientString(a, proxy.port());
    conduo_client_t *b;
    if (async) {
      Async *client = OpenAsync(bString, kEnableQueue);
      b = client->client;
      ASSERT_NE(b, nullptr);
      ASSERT_EQ(FirstEvent(client), 1);
    } else {
      b = Open(bString);
      ASSERT_NE(b, nullptr);
    }
    int none[] = {0, 0};
    void *parts[] = {const_cast<char *>("x"), nullptr};
    EXPECT_EQ(conduo_post_message(b, "", 0), -300);
    EXPECT_EQ(conduo_post_message_ex(b, 0, 2, none, parts), -300);
    conduo_client_t *aClient = nullptr;
    ConverseAfterOpen(a, b, bString, async, &aClient);
    ASSERT_NE(aClient, nullptr);
    Inbox *bServer = &inboxes.back();
    // A's client, on the connection that A's server accepted.
    EXPECT_EQ(conduo_post_message(aClient, "", 0), -300);
    EXPECT_EQ(conduo_post_message(b, "", 0), -300);
    ASSERT_EQ(conduo_post_message(aClient, "A again", 7), 0);
    ASSERT_EQ(conduo_post_message(b, "B again", 7), 0);
    ASSERT_TRUE(ReceiveCount(a, 2) && ReceiveCount(bServer, 3));
    EXPECT_EQ(a->messages[1], "B again");
    EXPECT_EQ(bServer->messages[2], "A again");
  }
  EXPECT_TRUE(errors.empty()) << errors[0].code << " " << errors[0].text;
}

// A proxy's 200 may carry a header longer than the reply buffer: it is read
// to its end, so that none of it is taken for the channel's frames, up to
// the cap, past which the open fails.
TEST_F(HttpsClient, AReplyHeaderOfAnyLengthIsReadToItsEnd) {
  Inbox *a = ServeHttps("");
  ASSERT_NE(a->server, nullptr);
  const std::string longHeader = reply("200 Connection established", "X-Padding: " + std::string(3000, 'a') + "\r\n");
  const std::string overTheCap =
      reply("200 Connection established", "X-Padding: " + std::string(64 * 1024, 'a') + "\r\n");
  struct Row {
    const char *name;
    const std::string &header;
    std::size_t pieceSize;
  };
  const Row rows[] = {
      {"3 KB", longHeader, 0}, {"3 KB in writes of 7 bytes", longHeader, 7}, {"over the cap", overTheCap, 0}};
  std::deque<RelayProxy> proxies;  // until the end: B's connections go through them
  for (const Row &row : rows) {
    for (bool async : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (async ? " async" : " sync"));
      errors.clear();
      a->messages.clear();
      proxies.emplace_back(row.header, ofwPort, row.pieceSize);
      const std::string bString = ClientString(a, proxies.back().port());
      const bool opens = &row.header != &overTheCap;
      conduo_client_t *b;
      if (async) {
        Async *client = OpenAsync(bString, kEnableQueue);
        b = client->client;
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(FirstEvent(client), opens ? 1 : 4);
      } else {
        b = Open(bString);
        ASSERT_EQ(b != nullptr, opens);
      }
      if (opens) {
        ConverseAfterOpen(a, b, bString, async);
        EXPECT_TRUE(errors.empty()) << errors[0].code << " " << errors[0].text;
      } else {
        ASSERT_EQ(Codes(), std::vector<int>{-59945});
        EXPECT_NE(errors[0].text.find(": HTTP/1.1 200 Connection established ("), std::string::npos)
            << errors[0].text.substr(0, 200);
      }
      EXPECT_EQ(proxies.back().Requests().size(), 1u);
    }
  }
}

TEST_F(HttpsClient, BasicThroughTinyproxyOpensWithTheRightPasswordOnly) {
  Inbox *a = ServeHttps("");
  ASSERT_NE(a->server, nullptr);
  Tinyproxy proxy({"walter", "Right-0ne"}, {ofwPort});
  struct Row {
    const char *password;
    bool async;
    std::vector<int> codes;  // reported
  };
  // An empty list of codes also means that the open must succeed. The same wrong password is
  // reported as -59945 by the synchronous client and as -59880 by the asynchronous one.
  const Row rows[] = {
      {"Right-0ne", false, {}},
      {"Right-0ne", true, {}},
      {"wrong", false, {-59945}},
      {"wrong", true, {-59880}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(std::string(row.password) + (row.async ? " async" : " sync"));
    // The reports pile up in the fixture, so each row starts with an empty list.
    errors.clear();
    const std::string string =
        ClientString(a, proxy.port(), std::string("ProxyUsername = walter\nProxyPassword = ") + row.password + "\n");
    bool opened;
    if (row.async) {
      Async *b = OpenAsync(string, kEnableQueue);
      ASSERT_NE(b->client, nullptr);
      // The asynchronous open hands out a client even when the password is wrong; the outcome is
      // the first event, and 1 means open.
      opened = FirstEvent(b) == 1;
      // Checked for the wrong password too: the client has to be refused while using Basic, not
      // before it tried.
      EXPECT_EQ(static_cast<CHttpsAsyncClient *>(client_of(b->client))->ProxyAuthState(), CHttpsAsyncClient::kBasic);
    } else {
      opened = Open(string) != nullptr;
    }
    EXPECT_EQ(opened, row.codes.empty());
    EXPECT_EQ(Codes(), row.codes);
    // The refusal's text is tinyproxy's reply header.
    if (!row.codes.empty()) {
      // The prefix fits any status from 400 to 409, so the check does not depend on which of them
      // the proxy picks.
      EXPECT_NE(errors[0].text.find(": HTTP/1.0 40"), std::string::npos) << errors[0].text;
    }
  }
  // Covers all four rows at once: the proxy's log must not show the right password in plain text.
  EXPECT_EQ(proxy.log().find("Right-0ne"), std::string::npos);
}

TEST_F(HttpsClient, AProxyThatRefusesWithoutAskingForCredentialsFailsTheOpen) {
  Inbox *a = ServeHttps("");
  ASSERT_NE(a->server, nullptr);
  Tinyproxy proxy({}, {static_cast<uint16_t>(ofwPort + 1)});  // CONNECT to A's port is not allowed
  const std::string string = ClientString(a, proxy.port());
  EXPECT_EQ(Open(string), nullptr);
  // An ASSERT because the next line reads errors[0].
  ASSERT_EQ(Codes(), std::vector<int>{-59945});
  EXPECT_NE(errors[0].text.find(": HTTP/1.1 403"), std::string::npos) << errors[0].text;

  errors.clear();
  // The same refusal seen asynchronously: the open returns a client, event 4 tells of the failure,
  // the code matches the synchronous one, and a later post is turned down with -59929.
  Async *b = OpenAsync(string, kEnableQueue);
  ASSERT_NE(b->client, nullptr);
  EXPECT_EQ(FirstEvent(b), 4);
  ASSERT_EQ(Codes(), std::vector<int>{-59945});
  EXPECT_NE(errors[0].text.find(": HTTP/1.1 403"), std::string::npos) << errors[0].text;
  EXPECT_EQ(conduo_post_message(b->client, "x", 1), -59929);
}

// An owner may close the client from the report of a refused tunnel; it
// hears no event afterwards (its connect data may be gone).
TEST_F(HttpsClient, AnOwnerThatClosesAtTheReportHearsNothingMore) {
  Inbox *a = ServeHttps("");
  ASSERT_NE(a->server, nullptr);
  Tinyproxy proxy({}, {static_cast<uint16_t>(ofwPort + 1)});  // CONNECT to A's port is not allowed
  // The callbacks are plain function pointers, so the lambda cannot capture; what it needs travels
  // through the data pointer. A null client is also the sign that ends RunUntil below.
  struct Closer {
    conduo_client_t *client = nullptr;
    std::vector<int> codes;
  } closer;
  Async events;
  closer.client = conduo_open_async_client(
      ClientString(a, proxy.port()).c_str(), &closer,
      [](void *data, int code, const char *) {
        auto *c = static_cast<Closer *>(data);
        c->codes.push_back(code);
        conduo_close_client(c->client);
        c->client = nullptr;
      },
      &events, OnEvent, kEnableQueue);
  ASSERT_NE(closer.client, nullptr);
  ASSERT_TRUE(RunUntil([&] { return !closer.client; }));
  // A few more turns of the loop give a late event the chance to arrive before the list is checked
  // for being empty.
  for (int i = 0; i < 5; ++i) ivo_response_loop_run_once(loop, 10);
  EXPECT_EQ(closer.codes, std::vector<int>{-59945});
  EXPECT_TRUE(events.events.empty());
}

TEST_F(HttpsClient, NtlmRunsOnAFreshConnectionThenTheHelloFollows) {
  const std::string challenge =
      reply("407 Proxy Authentication Required", "Proxy-Authenticate: NTLM " + https_test::ntlm_challenge() + "\r\n");
  // Basic stands first in this demand, yet the client is expected to take NTLM.
  const std::string demand = reply("407 Proxy Authentication Required",
                                   "Proxy-Authenticate: Basic realm=\"x\"\r\nProxy-Authenticate: NTLM\r\n");
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "async" : "sync");
    errors.clear();
    // One inner list per connection, one entry per request: the first connection gets the demand,
    // the second the challenge and then the 200. The connection numbers checked below follow from
    // this.
    FakeProxy proxy({{demand}, {challenge, kEstablished}});
    // The target address only has to show up in the CONNECT line, since the scripted proxy answers
    // by itself.
    const std::string string =
        WithConfig("(-server_type=9)(-extra_cmd_line=[-server_type=8][-server_ip_name=10.1.1.1][-server_port=9000][-server_fd_primary=2])(-server_fd_primary=2)",
                   ProxyAttributes(proxy.port(), "ProxyUsername = walter\nProxyPassword = Pa55-word\nProxyDomain = CORP\n"));
    conduo_client_t *b;
    Async *client = nullptr;
    std::vector<int> notified;
    auto onClosed = [](void *data, int code) { static_cast<std::vector<int> *>(data)->push_back(code); };
    if (async) {
      client = OpenAsync(string, kEnableQueue);
      b = client->client;
      ASSERT_NE(b, nullptr);
      // Registered before the reopen: the new inner client has it too.
      conduo_register_client_notification(b, onClosed, &notified);
      ASSERT_EQ(FirstEvent(client), 1);
      EXPECT_EQ(static_cast<CHttpsAsyncClient *>(client_of(b))->ProxyAuthState(), CHttpsAsyncClient::kNtlm);
    } else {
      b = Open(string);
      ASSERT_NE(b, nullptr);
      // The synchronous open returns with the reopened connection already in place, so the
      // registration comes after the reopen here and before it in the asynchronous branch.
      conduo_register_client_notification(b, onClosed, &notified);
    }
    EXPECT_EQ(inner_associator(b)->notifyData, &notified);
    // Waits for three requests and 29 bytes behind the tunnel, which is the complete hello frame.
    ASSERT_TRUE(proxy.WaitFor(3, 29));
    const std::vector<FakeProxy::Request> requests = proxy.Requests();
    ASSERT_EQ(requests.size(), 3u);
    const std::string line = "CONNECT 10.1.1.1:9000 HTTP/1.1\r\nHost: 10.1.1.1\r\nProxy-Connection: Keep-Alive\r\n";
    EXPECT_EQ(requests[0].connection, 0);
    EXPECT_EQ(requests[0].text, line + "\r\n");
    EXPECT_EQ(requests[1].connection, 1);
    // An NTLM message starts with an eight-byte signature, zero included, and then its type. Type
    // 1 opens the exchange, the proxy's challenge is type 2, and the client's type 3 below answers
    // it.
    EXPECT_EQ(https_test::ntlm_token(requests[1].text).substr(0, 9), std::string("NTLMSSP\0\1", 9));
    EXPECT_EQ(requests[2].connection, 1);
    // rfind with position 0 tests for a prefix: the result is 0 only when the text starts with
    // this line.
    EXPECT_EQ(requests[2].text.rfind(line + "Proxy-Authorization: NTLM ", 0), 0u);
    EXPECT_EQ(https_test::ntlm_token(requests[2].text).substr(0, 9), std::string("NTLMSSP\0\3", 9));
    // The channel starts right after the tunnel: the hello, plain.
    expect_hello(proxy.Tail(), '0');
    EXPECT_EQ(proxy.Tail().substr(4, 24), inner_associator(b)->helloUuid);
    ASSERT_EQ(conduo_post_message(b, "body", 4), 0);
    // 29 bytes of hello, 4 of length and 4 of body make 37.
    ASSERT_TRUE(proxy.WaitFor(3, 37));
    EXPECT_EQ(proxy.Tail().substr(29), std::string("\0\0\0\4body", 8));
    EXPECT_TRUE(errors.empty()) << errors[0].code << " " << errors[0].text;
    // Cleared so that the Async record does not keep a pointer to the client closed on the next
    // line.
    if (client) client->client = nullptr;
    Close(b);  // before its proxy goes
  }
}

TEST_F(HttpsClient, DisableQueueModeTellsTheOwnerWhenTheQueueDrained) {
  FakeProxy proxy({{kEstablished}}, true);  // reads nothing after the tunnel until released
  Async *b = OpenAsync(WithConfig("(-server_type=9)(-extra_cmd_line=[-server_type=8][-server_ip_name=10.1.1.1][-server_port=9000])(-server_fd_primary=2)",
                                  ProxyAttributes(proxy.port())),
                       0);
  ASSERT_NE(b->client, nullptr);
  ASSERT_EQ(FirstEvent(b), 1);
  const std::string body(65536, 'd');
  int result = 0;
  // With the queue off, posts are accepted until the unread connection fills up and one returns
  // -700. The limit of 5000 posts, about 328 million bytes, ends the loop if that never happens.
  for (int i = 0; i < 5000 && result == 0; ++i)
    result = conduo_post_message(b->client, body.data(), static_cast<int>(body.size()));
  ASSERT_EQ(result, -700);
  proxy.ReleaseTail();
  EXPECT_TRUE(RunUntil([&] { return b->events.size() >= 2; }));
  // The exact list shows that the owner heard of the drained queue once, after the open, and heard
  // nothing else.
  EXPECT_EQ(b->events, (std::vector<int>{1, 2}));
  EXPECT_TRUE(errors.empty()) << errors[0].code << " " << errors[0].text;
}

TEST_F(HttpsClient, TheHelloTravelsPlainAlsoWhenBodiesAreScrambled) {
  FakeProxy proxy({{kEstablished}});
  Async *b = OpenAsync(WithConfig("(-server_type=9)(-extra_cmd_line=[-server_type=8][-server_ip_name=10.1.1.1][-server_port=9000])(-server_fd_primary=2)",
                                  ProxyAttributes(proxy.port())),
                       kEnableQueue | kScramble);
  ASSERT_NE(b->client, nullptr);
  ASSERT_EQ(FirstEvent(b), 1);
  ASSERT_TRUE(proxy.WaitFor(1, 29));
  expect_hello(proxy.Tail(), '0');
  ASSERT_EQ(conduo_post_message(b->client, "body", 4), 0);
  // 34 bytes are the hello, the four-byte length of the message and at least one byte of its body.
  ASSERT_TRUE(proxy.WaitFor(1, 34));
  // In big-endian order a small negative number starts with ff; -4, for example, is ff ff ff fc.
  EXPECT_EQ(static_cast<unsigned char>(proxy.Tail()[29]), 0xffu);  // a negative length: scrambled
  EXPECT_EQ(proxy.Tail().find("body"), std::string::npos);
}

TEST_F(HttpsClient, AnAsynchronousClientWhoseProxyIsDownHearsFour) {
  // Nobody listens on the proxy's port, but the open still returns a client; the failed connect
  // arrives later as an event.
  Async *b = OpenAsync(WithConfig("(-server_type=9)(-extra_cmd_line=[-server_type=8][-server_ip_name=10.1.1.1][-server_port=9000])(-server_fd_primary=2)",
                                  ProxyAttributes(test_support::closed_port())),
                       kEnableQueue);
  ASSERT_NE(b->client, nullptr);
  EXPECT_EQ(FirstEvent(b), 4);
  EXPECT_EQ(Codes(), std::vector<int>{-59981});  // the inner client's refused connect
  EXPECT_EQ(static_cast<CHttpsAsyncClient *>(client_of(b->client))->ProxyAuthState(), CHttpsAsyncClient::kPlainConnect);
}

// The string holds no inner server to connect to. Both opens succeed without a report, and the
// missing channel shows when a post returns -300.
TEST_F(HttpsClient, AStringOfAnyOtherStateOpensAClientThatCannotPost) {
  const std::string string = "(-server_type=9)(-server_name=far)(-server_fd_primary=1)";
  conduo_client_t *sync = Open(string);
  ASSERT_NE(sync, nullptr);
  EXPECT_EQ(conduo_post_message(sync, "x", 1), -300);
  Async *async = OpenAsync(string, kEnableQueue);
  ASSERT_NE(async->client, nullptr);
  EXPECT_EQ(conduo_post_message(async->client, "x", 1), -300);
  // The extended post takes parallel arrays of lengths and pointers, here with one part of one
  // byte.
  const int lengths[] = {1};
  void *const parts[] = {const_cast<char *>("x")};
  EXPECT_EQ(conduo_post_message_ex(async->client, 0, 1, lengths, parts), -300);
  EXPECT_TRUE(errors.empty());
}

// ---- SSL inside the tunnel ----

class HttpsClientSsl : public HttpsClient {
 protected:
  static void SetUpTestSuite() { TestCerts::Get().TrustTestAuthority(); }
  void SetUp() override {
    HttpsClient::SetUp();
    // Set after the base class has done its own setup, and the final 1 replaces a value that is
    // already there.
    setenv("CONDUO_ATTRIBUTES_FILE", Attributes("default.ini", "SSL = True\n").c_str(), 1);
  }
  Inbox *SslServer() {
    const TestCerts &certs = TestCerts::Get();
    return ServeHttps("(-configure_path=" +
                      Attributes("server.ini", "PrivateKeyFileName = " + certs.serverKey() +
                                                   "\nCertificateFileName = " + certs.serverCert() + "\n") +
                      ")");
  }
  // A's info string naming the inner server by the address its certificate
  // carries, whatever this host's first address is.
  static std::string ByLoopbackAddress(std::string info) {
    const std::string key = "[-server_ip_name=";
    std::size_t at = info.find(key);
    if (at != std::string::npos) info.replace(at + key.size(), info.find(']', at) - at - key.size(), "127.0.0.1");
    return info;
  }
};

TEST_F(HttpsClientSsl, TheAsynchronousClientRunsSslThroughTheTunnelThenBothDirections) {
  Inbox *a = SslServer();
  ASSERT_NE(a->server, nullptr);
  Tinyproxy proxy({}, {ofwPort});
  const std::string bString =
      WithConfig(ByLoopbackAddress(Info(a)), ProxyAttributes(proxy.port(), "ServerAuthentication = Medium\n"));
  Async *b = OpenAsync(bString, kEnableQueue | kSsl);
  ASSERT_NE(b->client, nullptr);
  // Posts wait for event 1, which comes once the handshake is done.
  EXPECT_EQ(conduo_post_message(b->client, "early", 5), -59929);
  // Drops whatever the early post reported, so the final check covers the handshake and the
  // conversation alone.
  errors.clear();
  ASSERT_EQ(FirstEvent(b), 1) << (errors.empty() ? "" : errors[0].text);
  EXPECT_TRUE(inner_associator(b->client)->HasSsl());
  ConverseAfterOpen(a, b->client, bString, true);
  // A's side of the connection runs the same session.
  CSocketAssociator *aShared = channel_table_find(inner_associator(b->client)->helloUuid);
  ASSERT_NE(aShared, nullptr);
  EXPECT_TRUE(aShared->HasSsl());
  EXPECT_EQ(b->events, std::vector<int>{1});
  EXPECT_TRUE(errors.empty()) << errors[0].code << " " << errors[0].text;
}

TEST_F(HttpsClientSsl, AServerWhoseCertificateDoesNotNameTheTargetFailsTheHandshake) {
  Inbox *a = SslServer();
  ASSERT_NE(a->server, nullptr);
  Tinyproxy proxy({}, {ofwPort});
  // 127.0.0.2 reaches A as well, but A's certificate does not name it.
  std::string info = ByLoopbackAddress(Info(a));
  // The 9 is the length of 127.0.0.1. The text is sure to be there because ByLoopbackAddress has
  // just written it.
  info.replace(info.find("127.0.0.1"), 9, "127.0.0.2");
  // The proxy allows A's port, so the tunnel itself opens and the failure has to come from the
  // certificate check.
  Async *b = OpenAsync(WithConfig(info, ProxyAttributes(proxy.port(), "ServerAuthentication = Medium\n")), kSsl);
  ASSERT_NE(b->client, nullptr);
  EXPECT_EQ(FirstEvent(b), 4);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0].code, -59907);
  // Event 1 must not come first, although the tunnel was already open when the handshake failed.
  EXPECT_EQ(b->events, std::vector<int>{4});
  EXPECT_EQ(conduo_post_message(b->client, "x", 1), -59929);
}

TEST_F(HttpsClientSsl, ClosingFromTheCallbackOrDuringTheHandshakeLeavesNothingBehind) {
  const std::string string =
      "(-server_type=9)(-extra_cmd_line=[-server_type=8][-server_ip_name=127.0.0.1][-server_port=9000])(-server_fd_primary=2)";
  {
    // The proxy refuses; the owner closes the client on hearing 4.
    Tinyproxy proxy({}, {1});
    Async *b = OpenAsync(WithConfig(string, ProxyAttributes(proxy.port())), kSsl);
    ASSERT_NE(b->client, nullptr);
    // Closes the client while its own event is being delivered. The null pointer then ends
    // RunUntil, and the loop must have nothing left to call.
    b->onEvent = [b](int) {
      conduo_close_client(b->client);
      b->client = nullptr;
    };
    EXPECT_TRUE(RunUntil([&] { return b->client == nullptr; }));
    EXPECT_EQ(b->events, std::vector<int>{4});
    EXPECT_TRUE(LoopIsIdle());
  }
  {
    // The tunnel opens, but nothing answers the ClientHello: closed while
    // the handshake waits, the client leaves no callback in the loop.
    FakeProxy proxy({{kEstablished}});
    Async *b = OpenAsync(WithConfig(string, ProxyAttributes(proxy.port())), kSsl);
    ASSERT_NE(b->client, nullptr);
    // The first bytes behind the tunnel show that the handshake has begun, so the close below
    // falls in the middle of it.
    EXPECT_TRUE(RunUntil([&] { return !proxy.Tail().empty(); }));
    // With SSL the TLS record comes first; a plain hello frame would start with a zero byte.
    EXPECT_EQ(proxy.Tail()[0], '\x16');  // a TLS handshake record
    conduo_close_client(b->client);
    b->client = nullptr;
    EXPECT_TRUE(LoopIsIdle());
    // The owner closed the client itself, so it hears neither an open nor a failure.
    EXPECT_TRUE(b->events.empty());
  }
}

// The client's attribute file names the proxy and asks for server
// verification; the server's certificate names another host. A used file
// lets the verification refuse the handshake inside the tunnel (-59907); a
// refused one fails the opening of every HTTPS end that reads it (-59945,
// -59927 for the mode-2 server): none ever runs unverified.
TEST_F(HttpsClientSsl, ARefusedAttributeFileFailsTheOpenNeverTheVerification) {
  const TestCerts &certs = TestCerts::Get();
  Inbox *a = ServeHttps("(-configure_path=" +
                        Attributes("server.ini", "PrivateKeyFileName = " + certs.otherHostKey() +
                                                     "\nCertificateFileName = " + certs.otherHostCert() + "\n") +
                        ")");
  ASSERT_NE(a->server, nullptr);
  Tinyproxy proxy({}, {ofwPort});
  const std::string info = ByLoopbackAddress(Info(a));
  for (const test_support::AttributeFileRow &row : test_support::attribute_file_rows()) {
    SCOPED_TRACE(row.name);
    errors.clear();
    const std::string file = test_support::attribute_file(
        dir, "client.ini",
        "ProxyName = 127.0.0.1\nProxyPort = " + std::to_string(proxy.port()) + "\nServerAuthentication = Medium\n" +
            row.lines,
        row.mode);
    testing::internal::CaptureStderr();
    Async *b = OpenAsync(WithConfig(info, file), kSsl);
    if (row.used) {
      ASSERT_NE(b->client, nullptr);
      EXPECT_EQ(FirstEvent(b), 4);
      EXPECT_TRUE(HasReport(-59907));
      EXPECT_FALSE(HasReport(-59945, kCommAttributesRefused));
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
      conduo_close_client(b->client);
      b->client = nullptr;
      continue;
    }
    EXPECT_EQ(b->client, nullptr);
    EXPECT_EQ(Open(WithConfig(info, file)), nullptr);
    Inbox *secondary = ServeHttps(WithConfig(info, file));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(secondary->server, nullptr);
    EXPECT_EQ(Codes(), (std::vector<int>{-59945, -59945, -59927}));
    for (const test_support::Reported &r : errors)
      EXPECT_NE(r.text.find(kCommAttributesRefused), std::string::npos) << r.code << " " << r.text;
    EXPECT_NE(log.find(file + " is not used"), std::string::npos) << log;
    EXPECT_EQ(log.find("key pass phrase"), std::string::npos) << log;
  }
}

// ---- a silent proxy ----

class HttpsClientSilentProxy : public HttpsClient {
 protected:
  // The constructor runs before SetUp, so the setting is in place when the base class prepares the
  // test.
  HttpsClientSilentProxy() { extraSettings = "proxy_connection_time_out = 1\n"; }
};

TEST_F(HttpsClientSilentProxy, NoReplyWithinTheTimeOutFailsTheOpen) {
  // One connection for each open below, the synchronous one first.
  FakeProxy proxy({{""}, {""}});
  const std::string string = WithConfig(
      "(-server_type=9)(-extra_cmd_line=[-server_type=8][-server_ip_name=10.1.1.1][-server_port=9000])(-server_fd_primary=2)",
      ProxyAttributes(proxy.port()));
  EXPECT_EQ(Open(string), nullptr);
  EXPECT_EQ(Codes(), std::vector<int>{-59943});

  errors.clear();
  Async *b = OpenAsync(string, kEnableQueue);
  ASSERT_NE(b->client, nullptr);
  EXPECT_EQ(FirstEvent(b), 4);
  EXPECT_EQ(Codes(), std::vector<int>{-59943});
  // One request per open: a client whose proxy stays silent gives up and does not send its CONNECT
  // again.
  EXPECT_EQ(proxy.Requests().size(), 2u);
}

}  // namespace
