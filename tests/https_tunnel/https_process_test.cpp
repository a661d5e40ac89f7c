// The HTTPS conversation between two processes with tinyproxy in between:
// this test is A (the mode-1 server, then the client on B's info string), a
// child process is B (the client through the proxy, then the mode-2
// server), synchronous and asynchronous with SSL. Bodies of megabytes go
// both ways, each checked whole by its receiver, which answers with a
// receipt; A ending the connection reaches B's owner.
#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>

#include "../fullduplex/fd_messages.h"
#include "child_process.h"
#include "https_fixture.h"
#include "proxies.h"
#include "tinyproxy.h"
#include "test_certs.h"

namespace {

using https_test::Inbox;
using test_support::ChildProcess;
using test_support::TestCerts;

constexpr std::size_t kBig = 4 * 1000 * 1000;

class HttpsProcesses : public https_test::HttpsTest {
 protected:
  static void SetUpTestSuite() { TestCerts::Get().TrustTestAuthority(); }  // the child inherits it

  // B with `flags` (-1 synchronous) against this side as A.
  void Converse(int flags) {
    const TestCerts &certs = TestCerts::Get();
    setenv("CONDUO_ATTRIBUTES_FILE", Attributes("default.ini", "SSL = True\n").c_str(), 1);
    Inbox *a = ServeHttps("(-configure_path=" +
                          Attributes("server.ini", "PrivateKeyFileName = " + certs.serverKey() +
                                                       "\nCertificateFileName = " + certs.serverCert() + "\n") +
                          ")");
    ASSERT_NE(a->server, nullptr);
    test_support::Tinyproxy proxy({}, {ofwPort});
    // The inner server by the address its certificate carries.
    std::string ia = Info(a);
    const std::string key = "[-server_ip_name=";
    std::size_t at = ia.find(key);
    ASSERT_NE(at, std::string::npos);
    ia.replace(at + key.size(), ia.find(']', at) - at - key.size(), "127.0.0.1");

    const std::string bString = WithConfig(ia, ProxyAttributes(proxy.port(), "ServerAuthentication = Medium\n"));
    ChildProcess b({HTTPS_PEER, bString, std::to_string(flags), std::to_string(kBig)});
    // This loop runs meanwhile: B's SSL handshake needs A's answers.
    std::string ib;
    RunUntil([&] {
      const std::string &out = b.Output();
      std::size_t at = out.find("ib "), end = out.find('\n', at);
      if (at != std::string::npos && end != std::string::npos) ib = out.substr(at + 3, end - at - 3);
      return !ib.empty() || out.find("https_peer:") != std::string::npos;
    });
    ASSERT_FALSE(ib.empty()) << b.Output();
    ASSERT_TRUE(HttpsHelloRead(ib)) << b.Output();
    conduo_client_t *aClient = Open(ib);
    ASSERT_NE(aClient, nullptr);

    // B's big body first, then the receipts of what this side sends.
    ASSERT_TRUE(ReceiveCount(a, 1)) << b.Output();
    EXPECT_TRUE(a->messages[0] == fd_test::make_body(kBig, 1)) << a->messages[0].size();
    const std::vector<std::string> bodies = {fd_test::make_body(1, 2), fd_test::make_body(kBig, 3),
                                             fd_test::make_body(70000, 4)};
    std::vector<std::string> receipts;
    for (const std::string &body : bodies) {
      EXPECT_EQ(conduo_post_message(aClient, body.data(), static_cast<int>(body.size())), 0);
      receipts.push_back(fd_test::receipt(body.data(), body.size()));
    }
    ASSERT_TRUE(ReceiveCount(a, 1 + bodies.size())) << b.Output();
    EXPECT_EQ(std::vector<std::string>(a->messages.begin() + 1, a->messages.end()), receipts);

    // Ending the connection here reaches B's owner.
    Delete(a);
    EXPECT_TRUE(b.WaitFor("closed")) << b.Output();
    int status = b.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << b.Output();
    EXPECT_TRUE(errors.empty()) << errors[0].code << " " << errors[0].text;
  }
};

TEST_F(HttpsProcesses, ASynchronousClientBehindTheProxy) { Converse(-1); }

TEST_F(HttpsProcesses, AnAsynchronousClientWithSslBehindTheProxy) { Converse(1 | 4); }

}  // namespace
