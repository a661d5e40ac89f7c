// The request lane through a real tinyproxy: absolute-form POSTs, a web
// server's demand relayed with "Via:", and the
// CONNECT tunnel with SSL (real OpenSSL on both ends) to a scripted web
// server, with and without proxy credentials, a refused CONNECT, a scripted
// proxy whose reply header is long, the keep-alive of a registration lane
// inside the tunnel, and proxy credentials in a file that is refused. The
// stage's
// settings give "ssl_tunnel_send_message_time" 100 ms.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include "config/comm_attributes.h"
#include "http_lane_fixture.h"
#include "loopback.h"
#include "relay_proxy.h"
#include "test_certs.h"
#include "tinyproxy.h"

namespace {

using http_test::credentials_of;
using http_test::FakeWebServer;
using http_test::header_line;
using http_test::request_line;
using test_support::Tinyproxy;

class HttpLaneProxy : public http_test::LaneTest {
 protected:
  static void SetUpTestSuite() { test_support::TestCerts::Get().TrustTestAuthority(); }
  void TearDown() override {
    LaneTest::TearDown();
    if (tls) SSL_CTX_free(tls);
  }
  // The web server's TLS side: the test authority's certificate for localhost.
  SSL_CTX *ServerTls() {
    const test_support::TestCerts &certs = test_support::TestCerts::Get();
    tls = SSL_CTX_new(TLS_server_method());
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(tls, certs.serverCert().c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(tls, certs.serverKey().c_str(), SSL_FILETYPE_PEM), 1);
    return tls;
  }
  void ThroughProxy(const Tinyproxy &proxy, const std::string &more = "") {
    Attributes("Proxy = True\nProxyName = 127.0.0.1\nProxyPort = " + std::to_string(proxy.port()) + "\n" + more);
  }

  SSL_CTX *tls = nullptr;
};

TEST_F(HttpLaneProxy, PostsReachTheWebServerThroughTheProxy) {
  Tinyproxy proxy;
  FakeWebServer web;
  ThroughProxy(proxy);
  ASSERT_TRUE(Make(OwnerString("127.0.0.1", web.port())));
  ASSERT_TRUE(Connected());
  for (int i = 1; i <= 2; ++i) {
    ASSERT_EQ(Post("message " + std::to_string(i), static_cast<uint64_t>(i)), 0);
    ASSERT_TRUE(Answered(i));
  }
  EXPECT_EQ(owner->messages, (std::vector<std::string>{"OK", "OK"}));
  std::vector<http_test::Request> requests = web.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(request_line(requests[0].header), "POST /ext/mod_qdrv_wrap.dll?type=nd HTTP/1.1");
  EXPECT_EQ(requests[1].body.substr(requests[1].body.size() - 9), "message 2");
  EXPECT_TRUE(errors.empty()) << errors[0].code << " " << errors[0].text;
}

TEST_F(HttpLaneProxy, WebServerDemandRelayedByTheProxyGetsTheWebServerCredentials) {
  Tinyproxy proxy;
  FakeWebServer web;
  http_test::Reply demand;
  demand.bytes = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"w\"\r\nContent-Length: 2\r\n\r\nno";
  web.Script({demand});
  ThroughProxy(proxy, "ServerUsername = sam\nServerPassword = web-pw\n");
  ASSERT_TRUE(Make(OwnerString("127.0.0.1", web.port())));
  ASSERT_TRUE(Connected());
  ASSERT_EQ(Post("data"), 0);
  ASSERT_TRUE(Answered(1));
  EXPECT_EQ(Lane()->AuthMode(), CHttpAuthContext::kModeServerViaProxy);
  std::vector<http_test::Request> requests = web.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(credentials_of(requests[1].header, "Authorization"), "sam:web-pw");
  EXPECT_EQ(requests[1].body, requests[0].body);
}

TEST_F(HttpLaneProxy, SslThroughTheConnectTunnel) {
  for (bool credentials : {false, true}) {
    SCOPED_TRACE(credentials);
    std::unique_ptr<Tinyproxy> proxy =
        credentials ? std::make_unique<Tinyproxy>(Tinyproxy::Options{"pat", "proxy-pw"}) : std::make_unique<Tinyproxy>();
    FakeWebServer web(tls ? tls : ServerTls());
    ThroughProxy(*proxy, "SSL = True\nProxyUsername = pat\nProxyPassword = proxy-pw\n");
    errors.clear();
    ASSERT_TRUE(Make(OwnerString("localhost", web.port())));
    ASSERT_TRUE(Connected()) << (errors.empty() ? "" : errors[0].text);
    // Without credentials the proxy's demand made the lane connect again.
    EXPECT_EQ(Lane()->AuthStep(), credentials ? 2 : 0);
    ASSERT_EQ(Post("secret data"), 0);
    ASSERT_TRUE(Answered(1));
    std::vector<http_test::Request> requests = web.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // Inside the tunnel the request keeps the proxy form.
    EXPECT_EQ(request_line(requests[0].header),
              "POST http://localhost:" + std::to_string(web.port()) + "/ext/mod_qdrv_wrap.dll?type=nd HTTP/1.1");
    EXPECT_EQ(requests[0].body.substr(requests[0].body.size() - 11), "secret data");
    EXPECT_TRUE(errors.empty()) << errors[0].code << " " << errors[0].text;
    Drop();
  }
}

// The SSL handshake follows the proxy's 200 on the same connection: the
// whole header must be gone first, however long (up to the cap).
TEST_F(HttpLaneProxy, TheConnectReplyIsReadToItsEndWhateverItsLength) {
  const std::string longHeader =
      "HTTP/1.1 200 Connection established\r\nX-Padding: " + std::string(3000, 'a') + "\r\n\r\n";
  const std::string overTheCap =
      "HTTP/1.1 200 Connection established\r\nX-Padding: " + std::string(64 * 1024, 'a') + "\r\n\r\n";
  struct Row {
    const char *name;
    const std::string &header;
    std::size_t pieceSize;
  };
  for (const Row &row : {Row{"3 KB", longHeader, 0}, Row{"3 KB in writes of 7 bytes", longHeader, 7},
                         Row{"over the cap", overTheCap, 0}}) {
    SCOPED_TRACE(row.name);
    errors.clear();
    FakeWebServer web(tls ? tls : ServerTls());
    test_support::RelayProxy proxy(row.header, web.port(), row.pieceSize);
    Attributes("Proxy = True\nSSL = True\nProxyName = 127.0.0.1\nProxyPort = " + std::to_string(proxy.port()) + "\n");
    ASSERT_TRUE(Make(OwnerString("localhost", web.port())));
    if (&row.header == &overTheCap) {
      ASSERT_TRUE(RunUntil([&] { return !owner->events.empty(); }));
      EXPECT_EQ(owner->events, std::vector<int>{4});
      ASSERT_EQ(errors.size(), 1u) << Reports().substr(0, 300);
      EXPECT_EQ(errors[0].code, -59881);
      EXPECT_NE(errors[0].text.find(": HTTP/1.1 200 Connection established ("), std::string::npos)
          << errors[0].text.substr(0, 200);
    } else {
      ASSERT_TRUE(Connected()) << Reports().substr(0, 300);
      ASSERT_EQ(Post("secret data"), 0);
      ASSERT_TRUE(Answered(1));
      EXPECT_EQ(web.Requests().size(), 1u);
      EXPECT_TRUE(errors.empty()) << errors[0].code << " " << errors[0].text;
    }
    EXPECT_EQ(proxy.Requests().size(), 1u);
    Drop();
  }
}

TEST_F(HttpLaneProxy, RegistrationLaneKeepsTheTunnelAlive) {
  Tinyproxy proxy;
  FakeWebServer web(ServerTls());
  ThroughProxy(proxy, "SSL = True\n");
  ASSERT_TRUE(Make(OwnerString("localhost", web.port()), CHttpOneWayChannel::kRegistrationFlag));
  ASSERT_TRUE(Connected());
  ASSERT_EQ(Post("registration"), 0);
  ASSERT_TRUE(Answered(1));
  EXPECT_EQ(owner->registered, 1);
  EXPECT_TRUE(Lane()->IsKeepAliveArmed());
  // Every 100 ms the five bytes "dummy" go into the tunnel.
  ASSERT_TRUE(Requests(web, 3));
  for (std::size_t i = 1; i < 3; ++i) EXPECT_EQ(web.Requests()[i].header.substr(0, 5), "dummy");
}

TEST_F(HttpLaneProxy, RefusedConnectWithoutASchemeFailsTheConnect) {
  Tinyproxy proxy({}, {1});  // CONNECT to port 1 only
  FakeWebServer web;
  ThroughProxy(proxy, "SSL = True\n");
  ASSERT_TRUE(Make(OwnerString("localhost", web.port())));
  ASSERT_TRUE(RunUntil([&] { return !owner->events.empty(); }));
  EXPECT_EQ(owner->events, std::vector<int>{4});
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].code, -59876);
  EXPECT_NE(errors[0].text.find("403"), std::string::npos) << errors[0].text;  // the proxy's reply
  EXPECT_EQ(errors[1].code, -59881);
}

// Proxy credentials in a file that others may reach: the lane is not
// opened at all. Nothing reaches the proxy (not even a connection) and
// nothing goes to the web server directly in its place.
TEST_F(HttpLaneProxy, ARefusedCredentialsFileFailsTheOpenAndNothingReachesTheProxy) {
  uint16_t port = 0;
  const int proxy = test_support::listen_loopback(&port);
  ASSERT_GE(proxy, 0);
  test_support::set_nonblocking(proxy);
  FakeWebServer web;
  for (mode_t mode : {0644, 0640, 0620, 0602, 0606}) {
    SCOPED_TRACE(mode);
    errors.clear();
    Attributes("Proxy = True\nProxyName = 127.0.0.1\nProxyPort = " + std::to_string(port) +
               "\nProxyUsername = pat\nProxyPassword = proxy-pw\n");
    chmod(configurePath.c_str(), mode);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Make(OwnerString("127.0.0.1", web.port())));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Codes(), std::vector<int>{-59883});
    EXPECT_TRUE(HasReport(-59883, kCommAttributesRefused));
    EXPECT_NE(log.find(configurePath + " is not used"), std::string::npos) << log;
    EXPECT_EQ(log.find("proxy-pw"), std::string::npos) << log;
    Drop();
  }
  for (int pass = 0; pass < 20; ++pass) ivo_response_loop_run_once(loop, 5);
  EXPECT_LT(accept(proxy, nullptr, nullptr), 0) << "a connection reached the proxy";
  EXPECT_EQ(web.Connections(), 0);
  close(proxy);
}

}  // namespace
