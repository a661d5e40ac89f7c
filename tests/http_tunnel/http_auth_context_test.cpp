// The authentication context of the request lane, with the real
// libwebauthz.so: what it takes from the connection string and the
// attributes, the POST headers it writes, the CONNECT handshakes against a
// scripted proxy and against tinyproxy, and the reading of proxy replies
// (the stage's settings give "proxy_connection_time_out" 1 second).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "fake_web_server.h"
#include "http_test_support.h"
#include "http_tunnel/http_auth_context.h"
#include "loopback.h"
#include "platform/library.h"
#include "runtime/pf_chan_exception.h"
#include "stage.h"
#include "test_transport.h"
#include "tinyproxy.h"

namespace {

using http_test::attributes_file;
using http_test::credentials_of;

// Fixture around one context. Init writes the attributes to a file and builds the connection
// string that points to it, PlainConnect captures a CONNECT at the far end of a loopback pair, and
// ThrownBy turns a raised CPfChanException into its code. Tests that load the context more than
// once call Cleanup before each Init.
class AuthContext : public test_support::LoopTest {
 protected:
  void TearDown() override {
    auth.Cleanup();
    LoopTest::TearDown();
  }
  // The context of a lane whose owner has `items` and the attributes `attributes`.
  void Init(const std::string &items, const std::string &attributes = "") {
    std::string path = attributes_file(dir, "attributes.ini", attributes);
    // The analyzer dies when Init returns while the context lives on, so the context has to take
    // what it needs from the string during auth.Init.
    CConduoCommandAnalyzer analyzer((items + "(-configure_path=" + path + ")").c_str());
    auth.Init(analyzer);
    // A failed assertion here leaves only this helper; the calling test still runs on, with the
    // failure recorded.
    ASSERT_TRUE(auth.IsLoaded());
  }
  // What the context sends as its CONNECT without credentials.
  std::string PlainConnect() {
    test_support::LoopbackPair pair;
    http_send_all(pair.client, "");  // nothing at all goes out for an empty text
    auth.SendConnect(pair.client, "");
    test_support::wait_ready(pair.server, pair.server, 2000);
    return test_support::read_available(pair.server);
  }
  // Gives 0 when the step raises nothing, so 0 stands for success in the tests, and `text` then
  // keeps its old value. Exceptions of other types pass through and fail the test.
  int ThrownBy(const std::function<void()> &step, std::string *text = nullptr) {
    try {
      step();
    } catch (const CPfChanException &e) {
      if (text) *text = e.text;
      return e.code;
    }
    return 0;
  }

  test_support::TempDir dir;
  CHttpAuthContext auth;
};

TEST_F(AuthContext, TakesTheWebServerFromTheConnectionStringAndItsPortByScheme) {
  // The IP name wins over the full name, which wins over the plain name. Without -server_port the
  // port is -https_port or -http_port according to SSL, and failing those 443 or 80. A port above
  // 65535 wraps: 70000 - 65536 = 4464.
  struct Case {
    const char *items;
    bool ssl;
    const char *target;
  } cases[] = {
      {"(-server_name=web)(-server_full_name=web.example.org)(-server_ip_name=10.1.2.3)(-server_port=8080)", false,
       "10.1.2.3:8080"},
      {"(-server_name=web)(-server_full_name=web.example.org)", false, "web.example.org:80"},
      {"(-server_name=web)", true, "web:443"},
      {"(-server_name=web)(-https_port=8443)(-http_port=8081)", true, "web:8443"},
      {"(-server_name=web)(-https_port=8443)(-http_port=8081)", false, "web:8081"},
      {"(-server_name=web)(-server_port=70000)", false, "web:4464"},  // the low 16 bits
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.items);
    // The first pass clears a context that was never initialised, so Cleanup has to accept that as
    // well as a loaded one.
    auth.Cleanup();
    Init(c.items, c.ssl ? "SSL = True\n" : "");
    const std::string host = std::string(c.target).substr(0, std::string(c.target).find(':'));
    // The whole text is compared, so an authorization line written for empty credentials would
    // show up here.
    EXPECT_EQ(PlainConnect(), "CONNECT " + std::string(c.target) + " HTTP/1.1\r\nHost: " + host +
                                  "\r\nProxy-Connection: Keep-Alive\r\n\r\n");
    EXPECT_EQ(auth.sslOn, c.ssl ? 1 : 0);
  }
}

TEST_F(AuthContext, PostHeadersCarryTheCredentialsOfTheMode) {
  // The two accounts differ so that a mix-up of proxy and web server credentials is seen, and the
  // blank in "web pw" shows that a value is read past its first word.
  Init("(-server_name=web.example.org)(-server_port=8080)",
       "Proxy = True\nProxyName = 127.0.0.1\nProxyPort = 3128\nProxyUsername = pat\nProxyPassword = proxy-pw\n"
       "ServerUsername = sam\nServerPassword = web pw\n");
  EXPECT_EQ(auth.proxyOn, 1);
  struct Case {
    int mode;
    const char *requestLine;
    const char *host;
    const char *line;
    const char *credentials;
  } cases[] = {
      // The direct form names no port; the proxy must be told the web
      // server's, since it is not 80.
      {CHttpAuthContext::kModeServer, "POST /p?x=1 HTTP/1.1", "Host: web.example.org", "Authorization",
       "sam:web pw"},
      {CHttpAuthContext::kModeProxy, "POST http://web.example.org:8080/p?x=1 HTTP/1.1", "Host: web.example.org:8080",
       "Proxy-Authorization", "pat:proxy-pw"},
      {CHttpAuthContext::kModeServerViaProxy, "POST http://web.example.org:8080/p?x=1 HTTP/1.1",
       "Host: web.example.org:8080", "Authorization", "sam:web pw"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    // The mode is set directly on one loaded context, so the same attributes have to serve all
    // three modes; only the mode picks the account, the header line and the form of the URL.
    auth.authMode = c.mode;
    char header[CHttpAuthContext::kTextSize];
    auth.BuildBasicRequest(header, "p?x=1", 123);
    std::string text = header;
    EXPECT_EQ(http_test::request_line(text), c.requestLine);
    EXPECT_EQ(http_test::header_line(text, "Host:"), c.host);
    EXPECT_EQ(http_test::header_line(text, "Content-length:"), "Content-length: 123");
    EXPECT_EQ(credentials_of(text, c.line), c.credentials);
    EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n");
    EXPECT_EQ(text.find("\r\n\r\n"), text.size() - 4);  // one blank line, at the end
  }

  // NTLM is answered only to the proxy or the web server itself.
  char header[CHttpAuthContext::kTextSize];
  auth.authMode = CHttpAuthContext::kModeProxy;
  auth.BuildNtlmType1Request(header, "p", 5);
  EXPECT_EQ(http_test::ntlm_type(credentials_of(header, "Proxy-Authorization")), 1);
  EXPECT_EQ(http_test::request_line(header), "POST http://web.example.org:8080/p HTTP/1.1");
  auth.authMode = CHttpAuthContext::kModeServer;
  // The type-3 message answers a challenge, so it needs eight nonce bytes; here they are made up,
  // since only the message type is checked.
  const unsigned char nonce[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  auth.BuildNtlmType3Request(header, nonce, "p", 5);
  EXPECT_EQ(http_test::ntlm_type(credentials_of(header, "Authorization")), 3);
  EXPECT_EQ(http_test::request_line(header), "POST /p HTTP/1.1");
  auth.authMode = CHttpAuthContext::kModeServerViaProxy;
  auth.BuildNtlmType1Request(header, "p", 5);
  // The buffer still held the type-3 request, so an empty string proves that the builder cleared
  // it and did not merely return early.
  EXPECT_STREQ(header, "");
}

TEST_F(AuthContext, ProxyFormLeavesTheDefaultPortOut) {
  Init("(-server_name=web.example.org)(-server_port=80)", "Proxy = True\n");
  char header[CHttpAuthContext::kTextSize];
  // The proxy form comes from the `true` argument. With port 80 the URL and the Host line carry no
  // port, unlike the 8080 of the test above.
  auth.WritePost(header, true, "p", 0, "");
  EXPECT_EQ(std::string(header), "POST http://web.example.org/p HTTP/1.1\r\nHost: web.example.org\r\n"
                                 "Content-Type: text/html\r\nContent-length: 0\r\nProxy-Connection: Keep-Alive\r\n"
                                 "Pragma: no-cache\r\nCache-Control: no-cache\r\n\r\n");
}

TEST_F(AuthContext, ViaCountsAsAProxyReplyExceptThroughTheProxyToTheWebServer) {
  Init("(-server_name=web)");
  // A proxy adds Via to what it relays. When the web server is reached through the proxy on
  // purpose, the line is expected on its replies too and cannot tell whose answer it is.
  const char *relayed = "HTTP/1.1 401 Unauthorized\r\nVia: 1.1 proxy\r\n";
  auth.authMode = CHttpAuthContext::kModeServer;
  EXPECT_TRUE(auth.HasViaHeader(relayed));
  EXPECT_FALSE(auth.HasViaHeader("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic\r\n"));
  auth.authMode = CHttpAuthContext::kModeServerViaProxy;
  EXPECT_FALSE(auth.HasViaHeader(relayed));
}

TEST_F(AuthContext, NtlmNonceComesFromTheChallengeLine) {
  Init("(-server_name=web)");
  unsigned char nonce[8];
  std::string reply = "HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM " +
                      http_test::ntlm_challenge("\x10\x20\x30\x40\x50\x60\x70\x80") + "\r\n\r\n";
  auth.GetNtlmNonce(reply.c_str(), nonce);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(nonce), 8), "\x10\x20\x30\x40\x50\x60\x70\x80");
  // The buffer still holds the nonce of the first reply. A reply without an NTLM challenge has to
  // overwrite it, or a stale nonce would be answered.
  auth.GetNtlmNonce("HTTP/1.1 407 x\r\nProxy-Authenticate: Basic\r\n\r\n", nonce);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(nonce), 8), std::string(8, '\0'));
}

TEST_F(AuthContext, ReadsOneReplyHeaderAndNotAByteMore) {
  Init("(-server_name=web)");
  struct Case {
    std::string sent;
    std::string reply;
    std::string left;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\nX", "HTTP/1.1 200 OK\r\n\r\n", "X"},
      // CR CR LF CR LF is no header end: the second CR starts over.
      {"HTTP/1.1 200 OK\r\r\n\r\nA: b\r\n\r\nrest", "HTTP/1.1 200 OK\r\r\n\r\nA: b\r\n\r\n", "rest"},
      // A header too long for the buffer is read to its end; the buffer
      // keeps its first 2047 bytes.
      {"HTTP/1.1 407 x\r\nA: " + std::string(3000, 'a') + "\r\n\r\nrest",
       "HTTP/1.1 407 x\r\nA: " + std::string(2047 - 19, 'a'), "rest"},
  };
  for (const Case &c : cases) {
    test_support::LoopbackPair pair;
    ASSERT_TRUE(test_support::send_all(pair.server, c.sent));
    char reply[CHttpAuthContext::kTextSize];
    auth.ReadProxyReply(pair.client, reply, sizeof reply);
    EXPECT_EQ(std::string(reply), c.reply);
    test_support::wait_ready(pair.client, pair.client, 1000);
    EXPECT_EQ(test_support::read_available(pair.client), c.left);
  }
}

TEST_F(AuthContext, ReplyThatArrivesInPiecesIsWaitedFor) {
  Init("(-server_name=web)");
  int client = -1, server = -1;
  test_support::tcp_pair(&client, &server);
  test_support::set_nonblocking(client);  // as the lane's socket is
  http_test::ScriptedPeer peer(server, [](int fd) {
    // The cuts fall inside the status line and inside the closing CR LF CR LF, so the search for
    // the end has to carry over from one read to the next. The four pauses add up to 200 ms, well
    // within the 1 second time-out.
    for (const char *piece : {"HTTP/1.1 2", "00 Connection established\r\n", "\r", "\n"}) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      test_support::send_all(fd, piece);
    }
  });
  char reply[CHttpAuthContext::kTextSize];
  auth.ReadProxyReply(client, reply, sizeof reply);
  // The script works on `server` from its own thread, so it has to be done before the descriptor
  // is closed below.
  peer.Finish();
  EXPECT_STREQ(reply, "HTTP/1.1 200 Connection established\r\n\r\n");
  close(client);
  close(server);
}

TEST_F(AuthContext, SilentOrClosedProxyRaises) {
  Init("(-server_name=web)");
  char reply[CHttpAuthContext::kTextSize];
  {
    test_support::LoopbackPair pair;  // says nothing for the 1 s of the settings
    EXPECT_EQ(ThrownBy([&] { auth.ReadProxyReply(pair.client, reply, sizeof reply); }),
              CHttpAuthContext::kReplyTimedOut);
  }
  {
    test_support::LoopbackPair pair;
    // Part of a status line followed by a reset must raise, not come back as a short reply.
    test_support::send_all(pair.server, "HTTP/1.1 20");
    pair.ResetServer();
    EXPECT_EQ(ThrownBy([&] { auth.ReadProxyReply(pair.client, reply, sizeof reply); }),
              CHttpAuthContext::kReplyReadFailed);
  }
  {
    test_support::LoopbackPair pair;
    close(pair.server);
    // The descriptor was closed by hand, so the pair must not go on holding its number, which the
    // system may hand out again.
    pair.server = -1;
    EXPECT_EQ(ThrownBy([&] { auth.ReadProxyReply(pair.client, reply, sizeof reply); }),
              CHttpAuthContext::kReplyReadFailed);
    // A short text could disappear into the socket buffer before the closed peer is noticed;
    // 1048576 bytes keep the sending going until it fails.
    EXPECT_EQ(ThrownBy([&] { http_send_all(pair.client, std::string(1 << 20, 'x').c_str()); }),
              CHttpAuthContext::kSendFailed);
  }
}

// The proxy side of an NTLM CONNECT: the type-1 request, a challenge with
// a body of `bodyLength` bytes sent a little later, then the type-3
// request and the final status.
struct NtlmProxyScript {
  int bodyLength;
  int finalStatus;
  // Filled on the peer's thread and read by the test once the peer has ended.
  std::string type1, type3;

  void operator()(int fd) {
    type1 = http_test::read_header(fd);
    test_support::send_all(fd, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM " +
                                   http_test::ntlm_challenge() + "\r\nContent-Length: " +
                                   std::to_string(bodyLength) + "\r\n\r\n");
    // The pause parts the body from its header, so the client has to wait for the announced
    // Content-Length and cannot just drop what has already arrived. Undrained bytes would be taken
    // for the start of the final reply.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    test_support::send_all(fd, std::string(static_cast<std::size_t>(bodyLength), 'b'));
    type3 = http_test::read_header(fd);
    test_support::send_all(fd, "HTTP/1.1 " + std::to_string(finalStatus) + " Whatever\r\n\r\n");
  }
};

TEST_F(AuthContext, NtlmConnectDrainsTheChallengeBodyAndAnswersOnTheSameConnection) {
  Init("(-server_name=web.example.org)(-server_port=443)", "ProxyUsername = pat\nProxyPassword = pw\n");
  // A body smaller than the text buffer, none at all, where waiting for one would time out, and
  // one that takes several reads into a buffer of that size.
  for (int bodyLength : {300, 0, 5000}) {
    SCOPED_TRACE(bodyLength);
    int client = -1, server = -1;
    test_support::tcp_pair(&client, &server);
    test_support::set_nonblocking(client);
    NtlmProxyScript script{bodyLength, 200, "", ""};
    {
      // std::ref makes the peer fill this very script; a copy would leave type1 and type3 empty
      // here. The block ends the peer before they are read.
      http_test::ScriptedPeer peer(server, std::ref(script));
      EXPECT_EQ(ThrownBy([&] { auth.ConnectWithNtlm(client); }), 0);
    }
    EXPECT_EQ(http_test::request_line(script.type1), "CONNECT web.example.org:443 HTTP/1.1");
    std::string type1 = credentials_of(script.type1, "Proxy-Authorization");
    ASSERT_EQ(http_test::ntlm_type(type1), 1);
    // No "ProxyDomain" attribute: the domain is "dummy" (the message's
    // fixed part and the workstation name come before it).
    EXPECT_NE(type1.find("dummy"), std::string::npos) << http_test::base64(type1);
    EXPECT_EQ(http_test::ntlm_type(credentials_of(script.type3, "Proxy-Authorization")), 3);
    close(client);
    close(server);
  }
}

// A long challenge header is judged whole: the challenge and the length of
// its page may stand past the first 2047 bytes, which a reply buffer keeps.
TEST_F(AuthContext, TheChallengeAndItsBodyLengthCountAnywhereInALongHeader) {
  Init("(-server_name=web)");
  const std::string nonce = "\x10\x20\x30\x40\x50\x60\x70\x80";
  const std::string padding = "X-Padding: " + std::string(2100, 'p') + "\r\n";
  const std::string authenticate = "Proxy-Authenticate: NTLM " + http_test::ntlm_challenge(nonce) + "\r\n";
  const std::string length = "Content-Length: 300\r\n";
  for (const std::string &lines : {authenticate + padding + length, padding + authenticate + length}) {
    test_support::LoopbackPair pair;
    ASSERT_TRUE(
        test_support::send_all(pair.server, "HTTP/1.1 407 x\r\n" + lines + "\r\n" + std::string(300, 'b') + "next"));
    unsigned char read[CHttpAuthContext::kNonceSize];
    EXPECT_EQ(ThrownBy([&] { auth.ReadNtlmChallenge(pair.client, read); }), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(read), sizeof read), nonce);
    test_support::wait_ready(pair.client, pair.client, 1000);
    EXPECT_EQ(test_support::read_available(pair.client), "next");
  }
}

// A proxy that announces more body than it sends and falls silent: the
// skip gives up after the time-out (1 s here) on a blocking socket too, and
// the type-3 CONNECT will tell.
TEST_F(AuthContext, TheChallengeBodySkipEndsWithTheTimeOutOfASilentProxy) {
  Init("(-server_name=web)");
  for (bool nonBlocking : {false, true}) {
    SCOPED_TRACE(nonBlocking ? "non-blocking" : "blocking");
    int client = -1, server = -1;
    test_support::tcp_pair(&client, &server);
    if (nonBlocking) test_support::set_nonblocking(client);
    ASSERT_TRUE(test_support::send_all(server, "HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM " +
                                                   http_test::ntlm_challenge() + "\r\nContent-Length: 300\r\n\r\n" +
                                                   std::string(100, 'b')));
    // Should the skip wait on, the proxy ends the stream after 10 s, so
    // that the test ends.
    std::atomic<bool> skipped{false}, ended{false};
    std::thread proxy([&] {
      for (int i = 0; i < 1000 && !skipped; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!skipped) {
        ended = true;
        shutdown(server, SHUT_WR);
      }
    });
    unsigned char nonce[CHttpAuthContext::kNonceSize];
    EXPECT_EQ(ThrownBy([&] { auth.ReadNtlmChallenge(client, nonce); }), 0);
    skipped = true;
    proxy.join();
    EXPECT_FALSE(ended) << "the skip waited for the proxy past the time-out";
    test_support::set_nonblocking(client);
    EXPECT_EQ(test_support::read_available(client), "");
    close(client);
    close(server);
  }
}

TEST_F(AuthContext, RefusedConnectRaisesWithTheReply) {
  Init("(-server_name=web)", "ProxyUsername = pat\nProxyPassword = pw\n");
  int client = -1, server = -1;
  test_support::tcp_pair(&client, &server);
  // Both replies are 407: the first is the challenge, the second the refusal. The text expected
  // below is the second, so the exception carries the final reply and not the challenge.
  NtlmProxyScript script{0, 407, "", ""};
  std::string text;
  {
    http_test::ScriptedPeer peer(server, std::ref(script));
    EXPECT_EQ(ThrownBy([&] { auth.ConnectWithNtlm(client); }, &text), CHttpAuthContext::kConnectRefused);
  }
  EXPECT_EQ(text, "HTTP/1.1 407 Whatever\r\n\r\n");
  close(client);
  close(server);
}

using AuthContextTinyproxy = AuthContext;

TEST_F(AuthContextTinyproxy, BasicConnectOpensTheTunnelOnlyWithTheRightPassword) {
  test_support::Tinyproxy proxy({"pat", "proxy-pw"});
  http_test::FakeWebServer web;
  const std::string items = "(-server_ip_name=127.0.0.1)(-server_port=" + std::to_string(web.port()) + ")";
  for (const char *password : {"proxy-pw", "wrong"}) {
    SCOPED_TRACE(password);
    // Drops the previous password, so that each pass connects with its own.
    auth.Cleanup();
    Init(items, std::string("ProxyUsername = pat\nProxyPassword = ") + password + "\n");
    int fd = test_support::connect_loopback(proxy.port());
    std::string text;
    int code = ThrownBy([&] { auth.ConnectWithBasic(fd); }, &text);
    if (std::string(password) == "wrong") {
      EXPECT_EQ(code, CHttpAuthContext::kConnectRefused);
      // tinyproxy refuses wrong credentials with 401 (a missing line with 407)
      EXPECT_EQ(text.compare(0, 13, "HTTP/1.0 401 "), 0) << text;
    } else {
      ASSERT_EQ(code, 0) << text;
      // The tunnel reaches the web server: a request through it is answered.
      ASSERT_TRUE(test_support::send_all(fd, "POST /x HTTP/1.1\r\nHost: h\r\nContent-length: 2\r\n\r\nhi"));
      EXPECT_EQ(http_test::read_header(fd), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n");
      // Exactly one request: the CONNECT ended at the proxy, and only the POST sent through the
      // tunnel reached the web server.
      ASSERT_EQ(web.Requests().size(), 1u);
      EXPECT_EQ(web.Requests()[0].body, "hi");
    }
    close(fd);
  }
}

TEST_F(AuthContext, WithoutAnEntryPointTheLibraryCountsAsMissing) {
  os_test_hide_proc_address("webauthz_get_content_length");
  test_support::TempDir other;
  CConduoCommandAnalyzer analyzer("(-server_name=web)");
  // Calls the context directly because the fixture's Init asserts that the library is loaded.
  auth.Init(analyzer);
  // Lifted before the checks, so that the hiding cannot reach a later test whatever their outcome.
  os_test_hide_proc_address(nullptr);
  EXPECT_FALSE(auth.IsLoaded());
  // One missing entry point undoes the whole load, and its pointer stays null.
  EXPECT_EQ(auth.getContentLength, nullptr);
}

}  // namespace
