// The HTTP tunnel end to end, every end made through the C interface on
// this thread: the web-server side's primary server (type 12, state 1),
// the test web server with its extension, and the far side opened from the
// primary server's info string; then the web-server side's secondary client
// on the far receiver's info string. Directly and through a real tinyproxy.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "child_process.h"
#include "http_far_fixture.h"
#include "http_test_support.h"
#include "loopback.h"
#include "stage.h"
#include "tinyproxy.h"

namespace {

using http_test::Async;
using http_test::Inbox;

const std::string kAdded("CLIENT_CONNECTION_STRING_ADDED_TO_HASH_TABLE", 45);
const std::string kGoingDown("HTTP_SECONDARY_CLIENT_IS_GOING_DOWN", 36);

std::string numbered(int n) {
  return "message " + std::to_string(n) + std::string(static_cast<std::size_t>(n * 37), '.');
}

class HttpTunnel : public http_test::HttpTunnelTest {
 protected:
  void SetUp() override {
    HttpTunnelTest::SetUp();
    uint16_t ndPort = test_support::closed_port(), dummyPort = test_support::closed_port();
    while (dummyPort == ndPort) dummyPort = test_support::closed_port();
    webSide = Serve(12, "(-http_nd_port=" + std::to_string(ndPort) + ")(-http_dummy_port=" + std::to_string(dummyPort) +
                            ")(-web_server_name=127.0.0.1)(-http_port=" + std::to_string(web.Port()) + ")");
    ASSERT_NE(webSide->server, nullptr);
    webInfo = http_test::info_of(webSide->server);
  }

  // Both far ends on `string` (the web side's info string and what the far
  // owner adds), the client connected: the receiver is registered.
  void OpenFarSide(const std::string &string) {
    far = Serve(12, string);
    ASSERT_NE(far->server, nullptr);
    farInfo = http_test::info_of(far->server);
    sender = OpenAsync(string);
    ASSERT_NE(sender->client, nullptr);
    ASSERT_TRUE(Connected(sender));
  }

  // Messages one way and the other, and the notices of the web-server side.
  void Converse() {
    // Far to web: some while a request is outstanding, so that they go in
    // bunches; one of three parts.
    std::vector<std::string> sent;
    web.HoldDataAnswers(true);
    for (int i = 0; i < 5; ++i) {
      sent.push_back(numbered(i));
      ASSERT_EQ(Post(sender, sent.back()), 0);
    }
    char a[] = "part0", b[] = "part1", c[] = "part2";
    void *parts[] = {a, b, c};
    int lengths[] = {5, 5, 5};
    ASSERT_EQ(conduo_post_message_ex(sender->client, 0, 3, lengths, parts), 0);
    sent.push_back("part2part1part0");
    web.HoldDataAnswers(false);
    for (int i = 5; i < 40; ++i) {
      sent.push_back(numbered(i));
      ASSERT_EQ(Post(sender, sent.back()), 0);
    }
    ASSERT_TRUE(ReceiveCount(webSide, sent.size()));
    EXPECT_EQ(webSide->messages, sent);
    EXPECT_LT(web.DataRequests().size(), sent.size());  // some went together

    // Web to far: the registration's notice came first.
    ASSERT_TRUE(ReceiveCount(far, 1));
    EXPECT_EQ(far->messages[0], kAdded);
    Async *back = OpenAsync(farInfo);
    ASSERT_NE(back->client, nullptr);
    ASSERT_TRUE(Connected(back));
    const std::vector<std::string> replies = {"first", std::string(20000, 'r'), "last"};
    for (const std::string &m : replies) ASSERT_EQ(Post(back, m), 0);
    ASSERT_TRUE(ReceiveCount(far, 1 + replies.size()));
    EXPECT_EQ(std::vector<std::string>(far->messages.begin() + 1, far->messages.end()), replies);

    // Closing the web side's client tells the far receiver.
    Close(back);
    ASSERT_TRUE(ReceiveCount(far, 2 + replies.size()));
    EXPECT_EQ(far->messages.back(), kGoingDown);
    EXPECT_TRUE(errors.empty()) << errors[0].code << " " << errors[0].text;
  }

  Inbox *webSide = nullptr;  // the web-server side's primary server
  std::string webInfo;
  Inbox *far = nullptr;
  std::string farInfo;
  Async *sender = nullptr;
};

TEST_F(HttpTunnel, MessagesCrossBothWaysDirectly) {
  OpenFarSide(webInfo);
  Converse();
  for (const http_test::ReceivedRequest &r : web.Requests()) {
    EXPECT_EQ(r.requestLine.compare(0, 6, "POST /"), 0) << r.requestLine;
  }
}

TEST_F(HttpTunnel, MessagesCrossBothWaysThroughTinyproxy) {
  test_support::Tinyproxy proxy;
  test_support::TempDir dir;
  const std::string attributes = http_test::attributes_file(
      dir, "attributes.ini", "Proxy = True\nProxyName = 127.0.0.1\nProxyPort = " + std::to_string(proxy.port()) + "\n");
  OpenFarSide(webInfo + "(-configure_path=" + attributes + ")");
  Converse();
  // Every request came through the proxy, in the proxy's form.
  const std::vector<http_test::ReceivedRequest> requests = web.Requests();
  ASSERT_FALSE(requests.empty());
  for (const http_test::ReceivedRequest &r : requests) {
    EXPECT_NE(r.header.find("Via: "), std::string::npos) << r.header;
  }
}

TEST_F(HttpTunnel, TwoReceiversAreKeptApart) {
  OpenFarSide(webInfo);
  Inbox *otherFar = Serve(12, webInfo + "(-user_extra_data=other)");
  ASSERT_NE(otherFar->server, nullptr);
  Async *otherSender = OpenAsync(webInfo + "(-user_extra_data=other)");
  ASSERT_TRUE(Connected(otherSender));
  // Each sender's numbering starts at 1: neither holds the other back.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(Post(i % 2 ? sender : otherSender, numbered(i)), 0);
  }
  ASSERT_TRUE(ReceiveCount(webSide, 10));
  std::vector<std::string> odd, even;
  for (const std::string &m : webSide->messages) {
    const int n = std::atoi(m.c_str() + 8);
    (n % 2 ? odd : even).push_back(m);
  }
  EXPECT_EQ(odd, (std::vector<std::string>{numbered(1), numbered(3), numbered(5), numbered(7), numbered(9)}));
  EXPECT_EQ(even, (std::vector<std::string>{numbered(0), numbered(2), numbered(4), numbered(6), numbered(8)}));

  // The web side writes to one receiver only.
  Async *back = OpenAsync(http_test::info_of(otherFar->server));
  ASSERT_TRUE(Connected(back));
  ASSERT_EQ(Post(back, "for the other"), 0);
  ASSERT_TRUE(ReceiveCount(otherFar, 2));
  EXPECT_EQ(otherFar->messages[1], "for the other");
  ASSERT_TRUE(ReceiveCount(far, 1));
  Spin();
  EXPECT_EQ(far->messages, std::vector<std::string>{kAdded});
  EXPECT_TRUE(errors.empty()) << errors[0].code << " " << errors[0].text;
}

// The web-server side in a process of its own, as it runs in a deployment:
// the far owner passes its receiver's info string through the tunnel as its
// first message, the other process opens its client on it and echoes.
class HttpTunnelProcesses : public http_test::HttpTunnelTest {};

TEST_F(HttpTunnelProcesses, TheWebSideEchoesWhatTheFarSidePosts) {
  uint16_t ndPort = test_support::closed_port(), dummyPort = test_support::closed_port();
  while (dummyPort == ndPort) dummyPort = test_support::closed_port();
  test_support::ChildProcess peer(
      {HTTP_WEB_PEER, std::to_string(ndPort), std::to_string(dummyPort), std::to_string(web.Port())});
  ASSERT_TRUE(peer.WaitFor("\n")) << peer.Output();
  const std::string line = peer.Output().substr(0, peer.Output().find('\n'));
  ASSERT_EQ(line.compare(0, 5, "info "), 0) << line;
  const std::string webInfo = line.substr(5);

  Inbox *far = Serve(12, webInfo);
  ASSERT_NE(far->server, nullptr);
  Async *sender = OpenAsync(webInfo);
  ASSERT_TRUE(Connected(sender));
  ASSERT_EQ(Post(sender, http_test::info_of(far->server)), 0);
  std::vector<std::string> expected = {kAdded};
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(Post(sender, numbered(i)), 0);
    expected.push_back("echo:" + numbered(i));
  }
  ASSERT_TRUE(ReceiveCount(far, expected.size())) << peer.Output();
  EXPECT_EQ(far->messages, expected);

  ASSERT_EQ(Post(sender, "bye"), 0);
  ASSERT_TRUE(ReceiveCount(far, expected.size() + 1)) << peer.Output();
  EXPECT_EQ(far->messages.back(), kGoingDown);
  EXPECT_TRUE(peer.WaitFor("done"));
  EXPECT_EQ(peer.Wait(), 0) << peer.Output();
  EXPECT_TRUE(errors.empty()) << errors[0].code << " " << errors[0].text;
}

}  // namespace
