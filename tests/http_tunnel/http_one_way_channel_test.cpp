// The request lane against a scripted web server on loopback: connecting,
// the POST requests it writes, the answers (200, ": close", demands for
// Basic and NTLM credentials, a demand relayed by a proxy, a demand it
// cannot answer), registration lanes, failed connects and SSL handshakes.
// The stage's settings give "proxy_connection_time_out" 5 seconds and
// "ssl_tunnel_send_message_time" 100 ms.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>
#include <unistd.h>

#include "http_lane_fixture.h"
#include "loopback.h"
#include "platform/library.h"

namespace {

using http_test::credentials_of;
using http_test::FakeWebServer;
using http_test::header_line;
using http_test::ok;
using http_test::Reply;
using http_test::request_line;

// Builds a scripted answer and adds the length header itself, so each line in `statusAndLines`
// must end with its own "\r\n". reply("403 Forbidden\r\n", "go away") gives a header with
// "Content-Length: 7", the blank line and the seven bytes. With no body the length is 0, which
// tells the lane there is nothing further to read.
Reply reply(const std::string &statusAndLines, const std::string &body = "", bool close = false) {
  Reply r;
  r.bytes = "HTTP/1.1 " + statusAndLines + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  r.close = close;
  return r;
}

class HttpLane : public http_test::LaneTest {};

// Each case writes an attribute file, builds a lane on it and compares the whole inner string, so
// the order of the items counts too. Flag 8 drops the secondary-channel item and turns the path to
// "type=dummy", the path a registration lane posts to. With a proxy the string names the proxy's
// host and port, not the web server's.
TEST_F(HttpLane, InnerConnectionStringNamesTheWebServerOrTheProxy) {
  const std::string tail = "(-server_fd_primary=2)(-server_type=8)(-allowed_msg_size=0)(-allowed_msgs_num=0)";
  struct Case {
    const char *attributes;
    int flags;
    std::string expected;
  } cases[] = {
      {"", 0, "(-http_configuration_on)(-http_secondary_channel=1)(-server_name=localhost)(-server_port=81)" + tail},
      {"", 8, "(-http_configuration_on)(-server_name=localhost)(-server_port=81)" + tail},
      {"SSL = True\n", 8,
       "(-http_configuration_on)(-https_configuration_on)(-server_name=localhost)(-server_port=81)" + tail},
      {"Proxy = True\nProxyName = 127.0.0.7\nProxyPort = 3128\n", 0,
       "(-http_configuration_on)(-http_secondary_channel=1)(-server_ip_name=127.0.0.7)(-server_port=3128)"
       "(-proxy_configuration_on)" +
           tail},
      {"Proxy = True\nProxyName = localhost\nProxyPort = 3128\n", 8,
       "(-http_configuration_on)(-server_name=localhost)(-server_port=3128)(-proxy_configuration_on)" + tail},
      // A name that does not resolve: the lane is not made, and the report
      // names the string.
      {"Proxy = True\nProxyName = proxy.example.invalid\n", 8,
       "(-http_configuration_on)(-server_full_name=proxy.example.invalid)(-server_port=0)(-proxy_configuration_on)" +
           tail},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.attributes);
    Attributes(c.attributes);
    // The fixture's error list outlives each lane, so an older report would otherwise satisfy
    // Reported() or be what errors.back() returns.
    errors.clear();
    // The lane connects at once; nothing need listen on the ports.
    if (Make(OwnerString("localhost", 81), c.flags)) {
      EXPECT_EQ(Lane()->InnerConnectionString(), c.expected);
      EXPECT_EQ(Lane()->Path(), std::string(c.flags & 8 ? "ext/mod_qdrv_wrap.dll?type=dummy"
                                                         : "ext/mod_qdrv_wrap.dll?type=nd"));
    } else {
      // Here the constructor threw, so `owner->lane` is still null and the report is the only
      // place to see the string. Drop() copes with the null lane and destroys just the owner.
      ASSERT_TRUE(Reported(-59883));
      EXPECT_NE(errors.back().text.find(c.expected), std::string::npos) << errors.back().text;
    }
    // Make() overwrites `owner` without destroying the previous one, so each lane has to be
    // dropped before the next is made.
    Drop();
  }
  // The owner's user data and client number travel on.
  Attributes("");
  // The empty attribute file has to be set before this call, because OwnerString() puts the
  // current `configurePath` into the string. With the last case's unresolvable proxy still in
  // place, Make() would fail.
  ASSERT_TRUE(Make(OwnerString("localhost", 81) + "(-user_extra_data=xyz)(-ClientNumber=3)"));
  EXPECT_NE(std::string(Lane()->InnerConnectionString()).find("(-user_extra_data=xyz)"), std::string::npos);
  EXPECT_NE(std::string(Lane()->InnerConnectionString()).find("(-ClientNumber=3)"), std::string::npos);
}

// The web server has no script here and answers each request 200 with the body "OK". The lane
// holds one request at a time: it is busy from PostMessage until the answer is in, and only then
// takes another.
TEST_F(HttpLane, PostsGoOutOneAtATimeAndEachAnswerReachesTheOwner) {
  FakeWebServer web;
  ASSERT_TRUE(Make(OwnerString("127.0.0.1", web.port())));
  ASSERT_TRUE(Connected());
  EXPECT_TRUE(Lane()->IsIdle());

  const std::string message(123, 'm');
  ASSERT_EQ(Post(message), 0);
  // The lane is busy as soon as Post() returns, before the loop has run to write anything.
  EXPECT_FALSE(Lane()->IsIdle());
  // A second request waits for the first one's answer: nothing is taken.
  EXPECT_EQ(Post("second"), CHttpOneWayChannel::kBusy);
  ASSERT_TRUE(Answered(1));
  EXPECT_EQ(owner->messages, std::vector<std::string>{"OK"});
  EXPECT_TRUE(Lane()->IsIdle());

  ASSERT_EQ(web.Requests().size(), 1u);
  const http_test::Request request = web.Requests()[0];
  EXPECT_EQ(request_line(request.header), "POST /ext/mod_qdrv_wrap.dll?type=nd HTTP/1.1");
  EXPECT_EQ(header_line(request.header, "Host:"), "Host: 127.0.0.1");
  EXPECT_EQ(header_line(request.header, "Connection:"), "Connection: Keep-Alive");
  // The length counts the body alone: the bunch header and the record.
  EXPECT_EQ(header_line(request.header, "Content-length:"), "Content-length: " + std::to_string(request.body.size()));
  // The body is longer than the 123 bytes posted because the bunch header and the record's own
  // fields come first. The message itself is the tail, which is why the next check compares from
  // the end.
  EXPECT_GT(request.body.size(), message.size());
  EXPECT_EQ(request.body.substr(request.body.size() - message.size()), message);
  EXPECT_NE(request.body.find("acc"), std::string::npos);  // the bunch header's acceptor name

  // The next request goes on the same connection.
  ASSERT_EQ(Post("next", 2), 0);
  ASSERT_TRUE(Answered(2));
  // Still one connection after two answers: the lane reused it, as its "Keep-Alive" header asked.
  EXPECT_EQ(web.Connections(), 1);
  EXPECT_TRUE(errors.empty()) << errors[0].code << " " << errors[0].text;
}

TEST_F(HttpLane, AnswerThatClosesTheConnectionMakesTheNextRequestReconnect) {
  FakeWebServer web;
  // The answer both announces the close in its header and is followed by a real one, so the lane
  // has a complete 200 to deliver before the connection goes.
  Reply closing = ok("OK", "Connection: close\r\n");
  closing.close = true;
  web.Script({closing});
  ASSERT_TRUE(Make(OwnerString("127.0.0.1", web.port())));
  ASSERT_TRUE(Connected());
  ASSERT_EQ(Post("one"), 0);
  ASSERT_TRUE(Answered(1));
  EXPECT_FALSE(Lane()->IsConnected());
  // Posting on a disconnected lane is accepted with 0: the lane keeps the request, reconnects and
  // then writes it. Connections are numbered from 1, so the request must arrive on connection 2.
  ASSERT_EQ(Post("two", 2), 0);
  ASSERT_TRUE(Answered(2));
  ASSERT_EQ(web.Requests().size(), 2u);
  EXPECT_EQ(web.Requests()[1].connection, 2);
  EXPECT_EQ(web.Requests()[1].body.substr(web.Requests()[1].body.size() - 3), "two");
  EXPECT_EQ(owner->events, std::vector<int>{1});  // the reconnect was the lane's own
}

// A close without any answer makes the lane connect again and repeat the request it still holds.
// One hang-up therefore gives two requests with equal bodies; with four, the first try and three
// repeats all fail and the lane reports -59883.
TEST_F(HttpLane, RequestWhoseConnectionClosesUnansweredIsSentAgain) {
  Reply hangUp;  // nothing, then the close
  hangUp.close = true;
  struct Case {
    int hangUps;
    bool answered;
  } cases[] = {{1, true}, {4, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.hangUps);
    FakeWebServer web;
    // The script holds one hang-up per expected failure. Once it is used up the server goes back
    // to answering 200, so with one hang-up the second request succeeds.
    web.Script(std::vector<Reply>(static_cast<std::size_t>(c.hangUps), hangUp));
    errors.clear();
    ASSERT_TRUE(Make(OwnerString("127.0.0.1", web.port())));
    ASSERT_TRUE(Connected());
    ASSERT_EQ(Post("data"), 0);
    if (c.answered) {
      ASSERT_TRUE(Answered(1));
      EXPECT_EQ(web.Requests().size(), 2u);
      EXPECT_EQ(web.Requests()[1].body, web.Requests()[0].body);
    } else {
      // A far end that always hangs up gets three more tries, no storm.
      ASSERT_TRUE(RunUntil([&] { return Reported(-59883); }));
      EXPECT_EQ(web.Connections(), 4);
      // Giving up does not free the lane: the unanswered request still occupies it, so it would
      // refuse another.
      EXPECT_FALSE(Lane()->IsIdle());
    }
    // The lane must go before `web`, which is destroyed at the end of each pass.
    Drop();
  }
}

TEST_F(HttpLane, WebServerBasicDemandIsAnsweredOnANewConnectionAndFromThenOn) {
  FakeWebServer web;
  // This 401 leaves the connection open, so the move to connection 2 checked below is the lane's
  // own doing, not forced by the server.
  web.Script({reply("401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\n", "no")});
  Attributes("ServerUsername = sam\nServerPassword = web pw\n");
  ASSERT_TRUE(Make(OwnerString("127.0.0.1", web.port())));
  ASSERT_TRUE(Connected());
  ASSERT_EQ(Post("data"), 0);
  ASSERT_TRUE(Answered(1));
  ASSERT_EQ(Post("more", 2), 0);
  ASSERT_TRUE(Answered(2));

  std::vector<http_test::Request> requests = web.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(credentials_of(requests[0].header, "Authorization"), "");
  EXPECT_EQ(requests[1].connection, 2);
  EXPECT_EQ(requests[1].body, requests[0].body);  // the same body, a new header
  EXPECT_EQ(credentials_of(requests[1].header, "Authorization"), "sam:web pw");
  // The third request carries the credentials unasked. Three requests in total means one refused,
  // one repeated and one new, with no second demand.
  EXPECT_EQ(requests[2].connection, 2);
  EXPECT_EQ(credentials_of(requests[2].header, "Authorization"), "sam:web pw");
  EXPECT_EQ(Lane()->AuthMode(), CHttpAuthContext::kModeServer);
  // The owner heard of the first connect only; the reconnect made to answer the demand stays
  // inside the lane.
  EXPECT_EQ(owner->events, std::vector<int>{1});
}

TEST_F(HttpLane, ProxyBasicDemandIsAnsweredWithTheProxyCredentials) {
  // The scripted server plays the proxy (the far side's tests pass a real
  // one that demands Basic).
  FakeWebServer proxy;
  proxy.Script({reply("407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n", "", true)});
  // Both pairs of credentials are configured, so the test shows that a 407 selects the proxy's
  // pair and not the web server's.
  Attributes("Proxy = True\nProxyName = 127.0.0.1\nProxyPort = " + std::to_string(proxy.port()) +
             "\nProxyUsername = pat\nProxyPassword = proxy-pw\nServerUsername = sam\nServerPassword = pw\n");
  // The lane connects to ProxyName, so the web server's name needs no address here. It appears
  // only in the request line, where port 80 is left out; a port such as 8080 would be written
  // after the name.
  ASSERT_TRUE(Make(OwnerString("web.example.org", 80)));
  ASSERT_TRUE(Connected());
  ASSERT_EQ(Post("data"), 0);
  ASSERT_TRUE(Answered(1));
  ASSERT_EQ(Post("more", 2), 0);
  ASSERT_TRUE(Answered(2));
  std::vector<http_test::Request> requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].connection, 2);
  EXPECT_EQ(request_line(requests[1].header), "POST http://web.example.org/ext/mod_qdrv_wrap.dll?type=nd HTTP/1.1");
  EXPECT_EQ(credentials_of(requests[1].header, "Proxy-Authorization"), "pat:proxy-pw");
  EXPECT_EQ(credentials_of(requests[2].header, "Proxy-Authorization"), "pat:proxy-pw");  // from then on
  EXPECT_EQ(Lane()->AuthMode(), CHttpAuthContext::kModeProxy);
}

// A Basic demand after which the far end resets the connection (as a proxy
// does that leaves the request's body unread), also one whose body runs to
// the close: the lane reads the demand before the reset, and the next
// request carries the credentials asked for.
TEST_F(HttpLane, ABasicDemandFollowedByAResetIsAnswered) {
  struct Row {
    const char *name;
    bool proxy;
    std::string demand;
    const char *field;
    std::string credentials;
  };
  const std::string page = "<html><body>Proxy Authentication Required</body></html>\n";
  for (const Row &row :
       {Row{"webServer401", false,
            "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"w\"\r\nContent-Length: 2\r\n\r\nno",
            "Authorization", "sam:web pw"},
        Row{"proxy407", true,
            "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
            "Content-Length: 2\r\n\r\nno",
            "Proxy-Authorization", "pat:proxy-pw"},
        Row{"proxy407UntilTheClose", true,
            "HTTP/1.0 407 Proxy Authentication Required\r\nContent-Type: text/html\r\nProxy-Authenticate: Basic "
            "realm=\"p\"\r\nConnection: close\r\n\r\n" + page,
            "Proxy-Authorization", "pat:proxy-pw"}}) {
    SCOPED_TRACE(row.name);
    errors.clear();
    FakeWebServer server;
    Reply demand;
    demand.bytes = row.demand;
    demand.reset = true;
    server.Script({demand});
    std::string attributes = "ServerUsername = sam\nServerPassword = web pw\n";
    if (row.proxy)
      attributes += "Proxy = True\nProxyName = 127.0.0.1\nProxyPort = " + std::to_string(server.port()) +
                    "\nProxyUsername = pat\nProxyPassword = proxy-pw\n";
    Attributes(attributes);
    ASSERT_TRUE(Make(row.proxy ? OwnerString("web.example.org", 80) : OwnerString("127.0.0.1", server.port())));
    ASSERT_TRUE(Connected());
    ASSERT_EQ(Post("data"), 0);
    ASSERT_TRUE(Answered(1));
    std::vector<http_test::Request> requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(credentials_of(requests[0].header, row.field), "");
    EXPECT_EQ(requests[1].connection, 2);
    EXPECT_EQ(requests[1].body, requests[0].body);
    EXPECT_EQ(credentials_of(requests[1].header, row.field), row.credentials);
    EXPECT_EQ(owner->events, std::vector<int>{1});
    EXPECT_TRUE(errors.empty()) << Reports();
    Drop();
  }
}

// NTLM authenticates a connection, not a single request, so the type 1 and type 3 messages must
// travel on the same one. The bare demand ends connection 1; the lane opens connection 2, sends
// type 1, reads the challenge and its body, then sends type 3 there.
TEST_F(HttpLane, ProxyNtlmDemandRunsTheWholeExchangeOnOneConnection) {
  // The scripted server plays the proxy; the challenge's body comes late,
  // after the lane has read the challenge itself.
  FakeWebServer proxy;
  Reply challenge = reply("407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM " +
                          http_test::ntlm_challenge() + "\r\n");
  // Replaces the bytes made by reply(), which would announce a length of 0. The header now
  // promises 40 bytes that arrive only 300 ms later, so the lane has to wait for them. If it did
  // not, they would be taken for the start of the next answer.
  challenge.bytes = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM " +
                    http_test::ntlm_challenge() + "\r\nContent-Length: 40\r\n\r\n";
  challenge.late = std::string(40, 'c');
  challenge.lateMs = 300;
  proxy.Script({reply("407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\n", "", true), challenge,
                ok("OK")});
  Attributes("Proxy = True\nProxyName = 127.0.0.1\nProxyPort = " + std::to_string(proxy.port()) +
             "\nProxyUsername = pat\nProxyPassword = pw\n");
  ASSERT_TRUE(Make(OwnerString("web.example.org", 80)));
  ASSERT_TRUE(Connected());
  ASSERT_EQ(Post("data"), 0);
  ASSERT_TRUE(Answered(1));

  std::vector<http_test::Request> requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(request_line(requests[0].header), "POST http://web.example.org/ext/mod_qdrv_wrap.dll?type=nd HTTP/1.1");
  // A request sent through a proxy uses "Proxy-Connection" in place of "Connection", so the plain
  // header must be absent.
  EXPECT_EQ(header_line(requests[0].header, "Proxy-Connection:"), "Proxy-Connection: Keep-Alive");
  EXPECT_EQ(header_line(requests[0].header, "Connection:"), "");
  EXPECT_EQ(http_test::ntlm_type(credentials_of(requests[1].header, "Proxy-Authorization")), 1);
  EXPECT_EQ(http_test::ntlm_type(credentials_of(requests[2].header, "Proxy-Authorization")), 3);
  EXPECT_EQ(requests[1].connection, 2);
  EXPECT_EQ(requests[2].connection, 2);
  // The request that finally succeeds must carry the original body, kept by the lane through the
  // whole exchange.
  EXPECT_EQ(requests[2].body, requests[0].body);
  EXPECT_EQ(Lane()->AuthMode(), CHttpAuthContext::kModeProxy);
  EXPECT_TRUE(errors.empty()) << errors[0].code << " " << errors[0].text;
}

// The challenge announces a length of 0, so there is no body to drain and the type 3 message must
// follow without waiting for more input. A lane that waited for body bytes would hang here, as the
// server sends nothing until it gets the next request.
TEST_F(HttpLane, ChallengeWithoutBodyIsAnsweredAtOnce) {
  FakeWebServer web;
  web.Script({reply("401 Unauthorized\r\nWWW-Authenticate: NTLM\r\n", "", true),
              reply("401 Unauthorized\r\nWWW-Authenticate: NTLM " + http_test::ntlm_challenge() + "\r\n"), ok()});
  Attributes("ServerUsername = sam\nServerPassword = pw\nServerDomain = CORP\n");
  ASSERT_TRUE(Make(OwnerString("127.0.0.1", web.port())));
  ASSERT_TRUE(Connected());
  ASSERT_EQ(Post("data"), 0);
  ASSERT_TRUE(Answered(1));
  std::vector<http_test::Request> requests = web.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(http_test::ntlm_type(credentials_of(requests[2].header, "Authorization")), 3);
  EXPECT_EQ(Lane()->AuthMode(), CHttpAuthContext::kModeServer);
}

TEST_F(HttpLane, DemandRelayedByTheProxyIsAnsweredOnTheSameConnection) {
  FakeWebServer proxy;
  // The "Via:" line marks the 401 as coming from the web server behind the proxy. The lane then
  // answers with the web server's credentials and stays on connection 1, unlike a direct 401,
  // which moves it to a new connection. The six bytes "denied" must be read off first.
  proxy.Script({reply("401 Unauthorized\r\nVia: 1.1 relay\r\nWWW-Authenticate: Basic realm=\"w\"\r\n", "denied")});
  Attributes("Proxy = True\nProxyName = 127.0.0.1\nProxyPort = " + std::to_string(proxy.port()) +
             "\nServerUsername = sam\nServerPassword = pw\nProxyUsername = pat\nProxyPassword = ppw\n");
  ASSERT_TRUE(Make(OwnerString("web.example.org", 8080)));
  ASSERT_TRUE(Connected());
  ASSERT_EQ(Post("data"), 0);
  ASSERT_TRUE(Answered(1));
  std::vector<http_test::Request> requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].connection, 1);
  EXPECT_EQ(request_line(requests[1].header),
            "POST http://web.example.org:8080/ext/mod_qdrv_wrap.dll?type=nd HTTP/1.1");
  EXPECT_EQ(credentials_of(requests[1].header, "Authorization"), "sam:pw");  // the web server's, not the proxy's
  EXPECT_EQ(credentials_of(requests[1].header, "Proxy-Authorization"), "");
  EXPECT_EQ(Lane()->AuthMode(), CHttpAuthContext::kModeServerViaProxy);
}

// With SSL the proxy is asked for a tunnel while the lane is still connecting, so the exchange
// runs on CONNECT requests and needs no Post(). The owner hears nothing until it is over, then
// gets the single event 4.
TEST_F(HttpLane, ProxyNtlmDemandOnTheConnectRunsTheHandshakeOnANewConnection) {
  // The scripted server plays a proxy that refuses even the type-3 CONNECT.
  FakeWebServer proxy;
  Reply challenge;
  challenge.bytes = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM " +
                    http_test::ntlm_challenge() + "\r\nContent-Length: 300\r\n\r\n";
  challenge.late = std::string(300, 'c');
  challenge.lateMs = 100;
  // The last 407 names no scheme, so the lane has nothing left to answer with and the connect
  // fails.
  proxy.Script({reply("407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\n", "", true), challenge,
                reply("407 Proxy Authentication Required\r\n")});
  Attributes("Proxy = True\nSSL = True\nProxyName = 127.0.0.1\nProxyPort = " + std::to_string(proxy.port()) +
             "\nProxyUsername = pat\nProxyPassword = pw\n");
  ASSERT_TRUE(Make(OwnerString("web.example.org", 8443)));
  ASSERT_TRUE(RunUntil([&] { return !owner->events.empty(); }));
  EXPECT_EQ(owner->events, std::vector<int>{4});
  std::vector<http_test::Request> requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // All three requests are CONNECTs: no POST may leave the lane before the tunnel stands.
  for (const http_test::Request &r : requests)
    EXPECT_EQ(request_line(r.header), "CONNECT web.example.org:8443 HTTP/1.1");
  EXPECT_EQ(credentials_of(requests[0].header, "Proxy-Authorization"), "");
  EXPECT_EQ(http_test::ntlm_type(credentials_of(requests[1].header, "Proxy-Authorization")), 1);
  EXPECT_EQ(http_test::ntlm_type(credentials_of(requests[2].header, "Proxy-Authorization")), 3);
  EXPECT_EQ(requests[1].connection, 2);
  EXPECT_EQ(requests[2].connection, 2);  // after the drained body, on the same connection
  // Only the step's code, with the proxy's last reply as its text.
  ASSERT_EQ(errors.size(), 1u) << Reports();
  EXPECT_EQ(errors[0].code, -59913);
  EXPECT_NE(errors[0].text.find("HTTP/1.1 407"), std::string::npos) << errors[0].text;
  EXPECT_EQ(Lane()->AuthStep(), 1);
}

TEST_F(HttpLane, AnswersItCannotMeetAreReportedAndKeepTheLaneBusy) {
  // `requests` tells whether the lane tried again. The 403 and the relayed NTLM demand end after
  // one request. The Basic demand earns a second one, and only the 401 that answers it, naming no
  // scheme, ends the matter, with a code of its own.
  struct Case {
    std::vector<Reply> script;
    int code;
    std::size_t requests;
  } cases[] = {
      {{reply("403 Forbidden\r\n", "go away")}, -59876, 1},
      {{reply("401 Unauthorized\r\nWWW-Authenticate: Basic\r\n", "", true), reply("401 Unauthorized\r\n")}, -59878, 2},
      {{reply("401 Unauthorized\r\nVia: 1.1 relay\r\nWWW-Authenticate: NTLM\r\n")}, -59876, 1},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.code);
    FakeWebServer web;
    web.Script(c.script);
    errors.clear();
    ASSERT_TRUE(Make(OwnerString("127.0.0.1", web.port())));
    ASSERT_TRUE(Connected());
    ASSERT_EQ(Post("data"), 0);
    ASSERT_TRUE(RunUntil([&] { return Reported(c.code); })) << (errors.empty() ? 0 : errors[0].code);
    EXPECT_EQ(web.Requests().size(), c.requests);
    // The refused request is never released, so a later one is turned away. `responses` stays 0
    // because the owner's response callback is for answers 200 only.
    EXPECT_EQ(Post("later", 2), CHttpOneWayChannel::kBusy);
    EXPECT_EQ(owner->responses, 0);
    Drop();
  }
}

// The first connect belongs to the construction, and its failure reaches the owner both as event 4
// and as an error report. A reconnect made for a request tells only the error side, so `events`
// must not grow.
TEST_F(HttpLane, FailedConnectIsToldOnceAndSilentReconnectsOnlyReported) {
  ASSERT_TRUE(Make(OwnerString("127.0.0.1", test_support::closed_port())));
  ASSERT_TRUE(RunUntil([&] { return !owner->events.empty(); }));
  EXPECT_EQ(owner->events, std::vector<int>{4});
  EXPECT_TRUE(Reported(-59883));
  // Cleared so that the -59883 awaited below can come only from the second attempt.
  errors.clear();
  // The next request tries again, silently.
  ASSERT_EQ(Post("data"), 0);
  ASSERT_TRUE(RunUntil([&] { return Reported(-59883); }));
  EXPECT_EQ(owner->events, std::vector<int>{4});
}

TEST_F(HttpLane, RegistrationLaneHandsEveryLaterMessageToItsOwner) {
  FakeWebServer web;
  Reply registered = ok("A");
  // A second complete response sent 100 ms later on the same connection, with no request before
  // it. Once registered, the lane no longer takes header and body apart for the owner: it hands
  // over the header as one message and "B" as the next, which makes three with the first answer's
  // "A".
  registered.late = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nB";
  registered.lateMs = 100;
  web.Script({registered});
  ASSERT_TRUE(Make(OwnerString("127.0.0.1", web.port()), CHttpOneWayChannel::kRegistrationFlag));
  ASSERT_TRUE(Connected());
  ASSERT_EQ(Post("registration"), 0);
  ASSERT_TRUE(RunUntil([&] { return owner->messages.size() >= 3; }));
  // Later messages do not count as registrations: the callback ran once although three messages
  // arrived.
  EXPECT_EQ(owner->registered, 1);
  EXPECT_EQ(owner->messages[0], "A");
  EXPECT_EQ(owner->messages[2], "B");
  EXPECT_EQ(owner->messages[1].compare(0, 15, "HTTP/1.1 200 OK"), 0);
  EXPECT_EQ(request_line(web.Requests()[0].header), "POST /ext/mod_qdrv_wrap.dll?type=dummy HTTP/1.1");
  EXPECT_FALSE(Lane()->IsKeepAliveArmed());  // neither proxy nor SSL
  EXPECT_EQ(Lane()->ResponseState(), 2);
}

TEST_F(HttpLane, InnerServerReadsAreEmptyBeforeTheLaneIsConnected) {
  ASSERT_TRUE(Make(OwnerString("127.0.0.1", test_support::closed_port())));
  char *data = nullptr;
  char buffer[8];
  // The loop is not run between Make() and these calls, so the connect has not finished. The
  // result is negative, which is also what ends the reading loop in LaneOwner::OnResponse.
  EXPECT_EQ(Lane()->InnerGetNextMessageSize(), -11);
  EXPECT_EQ(Lane()->InnerReceiveMessageEx(&data), -11);
  EXPECT_EQ(Lane()->InnerReceiveMessage(buffer, sizeof buffer), -11);
}

TEST_F(HttpLane, SendDataCopiesTheCallersBuffer) {
  FakeWebServer web;
  ASSERT_TRUE(Make(OwnerString("127.0.0.1", web.port())));
  ASSERT_TRUE(Connected());
  std::string data = "raw bytes";
  // SendData takes raw bytes and still sends them as the end of a POST body. The buffer is
  // overwritten right after the call, before the test runs the loop again, so a lane that kept
  // only the pointer would send "xxxxxxxxx".
  ASSERT_EQ(Lane()->SendData(data.data(), static_cast<int>(data.size())), 0);
  data.assign(data.size(), 'x');  // the lane's copy is what goes out
  ASSERT_TRUE(Answered(1));
  EXPECT_EQ(web.Requests()[0].body.substr(web.Requests()[0].body.size() - 9), "raw bytes");
  // A null buffer with a length above zero is refused with -300 instead of being read.
  EXPECT_EQ(Lane()->SendData(nullptr, 4), -300);
}

TEST_F(HttpLane, WithoutTheAuthenticationLibraryNoLaneIsMade) {
  // The hiding is process-wide state, so it must be lifted again before another test makes a lane.
  // The check in between is an EXPECT, not an ASSERT, so that a failure still reaches the call
  // that lifts it.
  os_test_hide_proc_address("webauthz_get_ntlm_nonce");
  EXPECT_FALSE(Make(OwnerString("127.0.0.1", 80)));
  os_test_hide_proc_address(nullptr);
  EXPECT_TRUE(Reported(-59883));
  // A constructor that throws must undo what it had already started on the loop, since there is no
  // lane object left to destroy.
  EXPECT_TRUE(LoopIsIdle());  // nothing was left behind
}

// The TCP connect succeeds each time and the close comes during the handshake, so the report is
// -59907 and not the -59883 of a failed connect. The owner gets one event for all the attempts
// together.
TEST_F(HttpLane, SslHandshakeThatKeepsFailingIsRetriedFiveTimes) {
  // A server that hangs up on every connection: every handshake fails.
  uint16_t port = 0;
  int listener = test_support::listen_loopback(&port);
  std::atomic<int> accepted{0};
  std::atomic<bool> stop{false};
  std::thread hangUp([&] {
    while (!stop) {
      pollfd p{listener, POLLIN, 0};
      // The 100 ms timeout lets the thread look at `stop` regularly; blocking in accept() with no
      // more connections coming would make the join below wait forever.
      if (poll(&p, 1, 100) != 1) continue;
      int fd = accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      ++accepted;
      close(fd);
    }
  });
  Attributes("SSL = True\n");
  ASSERT_TRUE(Make(OwnerString("127.0.0.1", port)));
  // An EXPECT, so that a failure still goes on to stop and join the thread: destroying a
  // std::thread that is still joinable terminates the program.
  EXPECT_TRUE(RunUntil([&] { return !owner->events.empty(); }));
  stop = true;
  hangUp.join();
  // Closed only after the join, because until then the thread may still be polling this
  // descriptor.
  close(listener);
  EXPECT_EQ(owner->events, std::vector<int>{4});
  EXPECT_TRUE(Reported(-59907));
  EXPECT_EQ(accepted, 6);  // the first attempt and five retries
}

}  // namespace
