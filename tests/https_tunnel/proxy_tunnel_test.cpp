// The proxy tunnel on a connected loopback pair whose far end plays the
// proxy: the CONNECT requests it writes (target, port, authorization
// lines, the NTLM domain), the reply reader (where a header block ends,
// what stays in the socket, a full buffer, a closed or silent proxy), and
// an authentication library that lacks an entry point.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <sys/socket.h>
#include <string>
#include <thread>

#include <conduo/command_analyzer.h>

#include "https_fixture.h"
#include "https_tunnel/proxy_tunnel.h"
#include "platform/library.h"
#include "proxies.h"
#include "runtime/pf_chan_exception.h"

namespace {

using https_test::reply;

// The info string of a mode-1 HTTPS server whose inner server has `items`.
std::string https_info(const std::string &items) {
  CConnectionStringBuilder inner;
  inner.AddServerType(8);
  CConnectionStringBuilder outer;
  outer.AddServerType(9);
  // The outer string gets no host or port of its own, so a target the tunnel finds there can only
  // come from the nested string.
  outer.AddExtraCmdLine((inner.GetString() + items + "(-server_fd_primary=2)").c_str());
  outer.AddServerFd(2);
  return outer.GetString();
}

class ProxyTunnel : public https_test::HttpsTest {
 protected:
  void TearDown() override {
    os_test_hide_proc_address(nullptr);
    HttpsTest::TearDown();
  }
  // What the proxy end has been sent (the requests), without waiting.
  std::string Sent() { return test_support::read_available(pair.server); }
  // The next `count` requests, waited for (Nagle may hold a second one back
  // until the first is acknowledged), at most 5 s.
  std::string SentRequests(int count) {
    std::string sent;
    auto requests = [&sent] {
      int n = 0;
      for (std::size_t at = 0; (at = sent.find("\r\n\r\n", at)) != std::string::npos; at += 4) ++n;
      return n;
    };
    for (int i = 0; i < 500 && requests() < count; ++i) {
      test_support::wait_ready(pair.server, pair.server, 10);
      sent += Sent();
    }
    return sent;
  }
  // Runs `step`; the code of the CPfChanException it threw, 0 for none.
  template <typename Step>
  int CodeOf(Step step, std::string *text = nullptr) {
    try {
      step();
    } catch (const CPfChanException &failure) {
      if (text) *text = failure.text;
      return failure.code;
    }
    return 0;
  }
  std::string ClientString(const std::string &attributes) {
    return WithConfig(https_info("(-server_ip_name=127.0.0.1)(-server_port=9000)"), attributes);
  }

  test_support::LoopbackPair pair;
  // SendPlainConnect gets this array without a length, so it must have the tunnel's own size.
  char buffer[CProxyTunnel::kBufferSize];
};

// Each of the first three rows lacks the item that won in the row before: the address goes before
// the full name, and the full name before the short one.
TEST_F(ProxyTunnel, ThePlainConnectNamesTheInnerServerOfTheNestedString) {
  struct Row {
    const char *items;
    const char *target;  // host:port as the request line carries it
  };
  const std::string ofw = std::to_string(ofwPort);
  const Row rows[] = {
      {"(-server_name=alpha)(-server_full_name=alpha.example.org)(-server_ip_name=10.1.1.1)(-server_port=9000)",
       "10.1.1.1:9000"},
      {"(-server_name=alpha)(-server_full_name=alpha.example.org)(-server_port=9000)", "alpha.example.org:9000"},
      {"(-server_name=alpha)(-server_port=65535)", "alpha:65535"},
      // No port anywhere: the port the mode-1 servers listen on.
      {"(-server_ip_name=10.1.1.1)", nullptr},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.items);
    CProxyTunnel tunnel(CConduoCommandAnalyzer(https_info(row.items).c_str()));
    const std::string target = row.target ? row.target : "10.1.1.1:" + ofw;
    const std::string host = target.substr(0, target.find(':'));
    ASSERT_TRUE(test_support::send_all(pair.server, reply("200 Connection established")));
    EXPECT_TRUE(tunnel.SendPlainConnect(pair.client, buffer));
    EXPECT_EQ(Sent(), "CONNECT " + target + " HTTP/1.1\r\nHost: " + host + "\r\nProxy-Connection: Keep-Alive\r\n\r\n");
    EXPECT_STREQ(buffer, "HTTP/1.1 200 Connection established\r\n\r\n");
  }
}

// The buffer links the two calls: SendPlainConnect leaves the refusal in it, and DemandedScheme
// reads the scheme from there. The first row offers both schemes, and NTLM wins.
TEST_F(ProxyTunnel, ARefusalIsNotOpenAndNamesTheSchemeItDemands) {
  CProxyTunnel tunnel(CConduoCommandAnalyzer(ClientString(ProxyAttributes(1)).c_str()));
  struct Row {
    std::string reply;
    int scheme;  // 0 NTLM, 1 Basic, -1 neither
  };
  const Row rows[] = {
      {reply("407 Proxy Authentication Required", "Proxy-Authenticate: NTLM\r\nProxy-Authenticate: Basic realm=x\r\n"), 0},
      {reply("407 Proxy Authentication Required", "Proxy-Authenticate: Basic realm=\"x\"\r\n"), 1},
      {reply("403 Forbidden", "Content-Length: 0\r\n"), -1},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.reply);
    ASSERT_TRUE(test_support::send_all(pair.server, row.reply));
    EXPECT_FALSE(tunnel.SendPlainConnect(pair.client, buffer));
    Sent();
    std::string text;
    // For the 403 row DemandedScheme throws, so the inner comparison with -1 is never reached and
    // the code and text are checked instead.
    int code = CodeOf([&] { EXPECT_EQ(static_cast<int>(tunnel.DemandedScheme(buffer)), row.scheme); }, &text);
    if (row.scheme < 0) {
      EXPECT_EQ(code, -59945);
      EXPECT_EQ(text, row.reply);  // the reply header is the failure's text
    } else {
      EXPECT_EQ(code, 0);
    }
  }
}

TEST_F(ProxyTunnel, TheReplyReadStopsAfterTheBlankLineOfTheHeader) {
  CProxyTunnel tunnel(CConduoCommandAnalyzer(ClientString(ProxyAttributes(1)).c_str()));
  struct Row {
    const char *name;
    std::string header;  // what the read returns
    std::string after;   // what stays in the socket
  };
  // In the second row the detector's states after X run CR 1, LF 2, CR 3, CR 0, LF 0, CR 1, LF 2,
  // CR 3, LF 4. The CR that resets it does not count as a new start, so the end comes one CR LF
  // later.
  const Row rows[] = {
      {"established, then channel bytes", "HTTP/1.1 200 Connection established\r\n\r\n", std::string("\0\0\0\x19xyz", 7)},
      // The second CR meets the detector in state 3 and starts it again.
      {"CR LF CR CR LF CR LF is no end", "X\r\n\r\r\n\r\n\r\n", "REST"},
      {"bare LFs are no end", "HTTP/1.1 200\n\n\r\n\r\n", "after"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(test_support::send_all(pair.server, row.header + row.after));
    // The first row returns 39, the length of the header with its blank line, and leaves 7 bytes.
    // Those are the channel's, and a read that took them along would lose them for the next
    // reader.
    EXPECT_EQ(tunnel.ReadResponseHeaders(pair.client, buffer, sizeof buffer), static_cast<int>(row.header.size()));
    EXPECT_EQ(std::string(buffer), row.header);
    EXPECT_EQ(test_support::read_available(pair.client), row.after);
  }
}

TEST_F(ProxyTunnel, AHeaderLongerThanTheBufferIsReadToItsEndAndItsStartKept) {
  CProxyTunnel tunnel(CConduoCommandAnalyzer(ClientString(ProxyAttributes(1)).c_str()));
  const std::string header = "HTTP/1.1 407 x\r\nX-Long: " + std::string(3000, 'a') + "\r\n\r\n";
  ASSERT_TRUE(test_support::send_all(pair.server, header + "next"));
  EXPECT_EQ(tunnel.ReadResponseHeaders(pair.client, buffer, sizeof buffer), static_cast<int>(header.size()));
  EXPECT_EQ(std::strlen(buffer), sizeof buffer - 1);
  EXPECT_EQ(std::string(buffer), header.substr(0, sizeof buffer - 1));
  EXPECT_EQ(test_support::read_available(pair.client), "next");
}

TEST_F(ProxyTunnel, AProxyThatClosesInTheHeaderFailsTheReadWithWhatCame) {
  CProxyTunnel tunnel(CConduoCommandAnalyzer(ClientString(ProxyAttributes(1)).c_str()));
  ASSERT_TRUE(test_support::send_all(pair.server, "HTTP/1.1 200 Conn"));
  // Closing only the sending direction gives the tunnel an end of stream right after the 17 bytes,
  // while the pair itself stays open.
  shutdown(pair.server, SHUT_WR);
  EXPECT_EQ(CodeOf([&] { tunnel.ReadResponseHeaders(pair.client, buffer, sizeof buffer); }), -59941);
  EXPECT_STREQ(buffer, "HTTP/1.1 200 Conn");
}

TEST_F(ProxyTunnel, NtlmSendsTypeOneWithTheDummyDomainThenAnswersTheChallenge) {
  CProxyTunnel tunnel(CConduoCommandAnalyzer(
      ClientString(ProxyAttributes(1, "ProxyDomain =\nProxyUsername = walter\nProxyPassword = Pa55-word\n")).c_str()));
  // Both replies are queued at once, so the handshake succeeds only if reading the challenge stops
  // exactly at the end of its header.
  ASSERT_TRUE(test_support::send_all(
      pair.server, reply("407 Proxy Authentication Required", "Proxy-Authenticate: NTLM " + https_test::ntlm_challenge() + "\r\n") +
                       reply("200 Connection established")));
  tunnel.NtlmHandshake(pair.client);

  const std::string sent = Sent();
  // The search starts at 1 to pass over the first request's own CONNECT at 0.
  const std::size_t second = sent.find("CONNECT", 1);
  ASSERT_NE(second, std::string::npos) << sent;
  const std::string type1 = https_test::ntlm_token(sent.substr(0, second));
  const std::string type3 = https_test::ntlm_token(sent.substr(second));
  ASSERT_GT(type1.size(), 12u);
  // The ninth byte, after the zero-terminated signature, is the low byte of the message type: 1
  // here, 3 in the answer to the challenge.
  EXPECT_EQ(type1.substr(0, 9), std::string("NTLMSSP\0\1", 9));
  EXPECT_NE(type1.find("dummy"), std::string::npos) << "no dummy domain in the type-1 message";
  ASSERT_GT(type3.size(), 12u);
  EXPECT_EQ(type3.substr(0, 9), std::string("NTLMSSP\0\3", 9));
  // The challenge sets the unicode flag, so the user name travels as two bytes a letter, low byte
  // first: 12 bytes for "walter".
  EXPECT_NE(type3.find(std::string("w\0a\0l\0t\0e\0r\0", 12)), std::string::npos);
  EXPECT_EQ(sent.find("Pa55-word"), std::string::npos);  // the password itself never travels
  // Both requests carry the same target line.
  EXPECT_EQ(sent.compare(0, 40, sent, second, 40), 0);
}

// The challenge usually comes with a page: its body must leave the socket,
// or the type-3 reply would be read from the middle of it.
TEST_F(ProxyTunnel, NtlmReadsTheChallengesBodyBeforeTheTypeThreeReply) {
  CProxyTunnel tunnel(CConduoCommandAnalyzer(
      ClientString(ProxyAttributes(1, "ProxyUsername = walter\nProxyPassword = Pa55-word\n")).c_str()));
  const std::string established = reply("200 Connection established");
  const std::string channel("\0\0\0\x19xyz", 7);
  // No body, a short one, and one larger than the reply buffer, which a 3028-byte header already
  // overfills; the last cannot be drained in a single buffer's worth.
  for (std::size_t size : {std::size_t{0}, std::size_t{300}, std::size_t{5000}}) {
    SCOPED_TRACE(size);
    const std::string challenge =
        reply("407 Proxy Authentication Required", "Proxy-Authenticate: NTLM " + https_test::ntlm_challenge() +
                                                       "\r\nContent-Length: " + std::to_string(size) + "\r\n");
    ASSERT_TRUE(test_support::send_all(pair.server, challenge + std::string(size, 'b') + established + channel));
    std::string text;
    EXPECT_EQ(CodeOf([&] { tunnel.NtlmHandshake(pair.client); }, &text), 0) << text;
    // Exactly the channel bytes remain: with too little of the body read the second reply would
    // not parse, and with too much these 7 bytes would be gone.
    EXPECT_EQ(test_support::read_available(pair.client), channel);
    Sent();
  }
}

// The challenge and the length of its page are taken from the whole
// header, however far into it they stand (not only from its first 2047
// bytes, which a caller's buffer keeps).
TEST_F(ProxyTunnel, NtlmFindsTheChallengeAndItsBodyLengthAnywhereInALongHeader) {
  CProxyTunnel tunnel(CConduoCommandAnalyzer(
      ClientString(ProxyAttributes(1, "ProxyUsername = walter\nProxyPassword = Pa55-word\n")).c_str()));
  const std::string padding = "X-Padding: " + std::string(2100, 'p') + "\r\n";
  const std::string authenticate = "Proxy-Authenticate: NTLM " + https_test::ntlm_challenge() + "\r\n";
  const std::string length = "Content-Length: 300\r\n";
  const std::string channel("\0\0\0\x19xyz", 7);
  struct Row {
    const char *name;
    std::string lines;
  };
  for (const Row &row : {Row{"the length past 2047 bytes", authenticate + padding + length},
                         Row{"both past 2047 bytes", padding + authenticate + length}}) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(test_support::send_all(pair.server, reply("407 Proxy Authentication Required", row.lines) +
                                                        std::string(300, 'b') + reply("200 Connection established") +
                                                        channel));
    std::string text;
    EXPECT_EQ(CodeOf([&] { tunnel.NtlmHandshake(pair.client); }, &text), 0) << text;
    EXPECT_EQ(test_support::read_available(pair.client), channel);
    const std::string sent = SentRequests(2);
    const std::size_t second = sent.find("CONNECT", 1);
    ASSERT_NE(second, std::string::npos) << sent;
    EXPECT_EQ(https_test::ntlm_token(sent.substr(second)).substr(0, 9), std::string("NTLMSSP\0\3", 9));
  }
}

TEST_F(ProxyTunnel, AHandshakeWhoseLastReplyIsNot200FailsWithThatReply) {
  CProxyTunnel tunnel(CConduoCommandAnalyzer(
      ClientString(ProxyAttributes(1, "ProxyUsername = walter\nProxyPassword = wrong\n")).c_str()));
  const std::string refusal = reply("407 Proxy Authentication Required", "Proxy-Authenticate: NTLM\r\n");
  ASSERT_TRUE(test_support::send_all(
      pair.server, reply("407 Proxy Authentication Required", "Proxy-Authenticate: NTLM " + https_test::ntlm_challenge() + "\r\n") +
                       refusal));
  std::string text;
  EXPECT_EQ(CodeOf([&] { tunnel.NtlmHandshake(pair.client); }, &text), -59945);
  // The text is that of the last reply, not of the challenge before it, though both are 407.
  EXPECT_EQ(text, refusal);

  // Drops the two NTLM requests, so that the search at the end sees the Basic request alone.
  Sent();
  const std::string basicRefusal = reply("407 Proxy Authentication Required", "Proxy-Authenticate: Basic realm=x\r\n");
  ASSERT_TRUE(test_support::send_all(pair.server, basicRefusal));
  EXPECT_EQ(CodeOf([&] { tunnel.BasicHandshake(pair.client); }, &text), -59945);
  EXPECT_EQ(text, basicRefusal);
  // base64("walter:wrong")
  EXPECT_NE(Sent().find("\r\nProxy-Authorization: Basic d2FsdGVyOndyb25n\r\n\r\n"), std::string::npos);
}

TEST_F(ProxyTunnel, AMissingEntryPointOrServerFailsBeforeAnythingIsSent) {
  struct Row {
    const char *hidden;
    bool ntlm;  // the NTLM handshake, else the plain CONNECT
  };
  // The first entry point is missed by the plain CONNECT, the other three by the NTLM handshake.
  // No reply is queued, since the call has to fail before it would read one.
  for (const Row &row : {Row{"webauthz_get_response_status", false}, Row{"webauthz_get_ntlm_challenge", true},
                         Row{"webauthz_create_ntlm_type_3_response_header_ex", true},
                         Row{"webauthz_get_content_length", true}}) {
    SCOPED_TRACE(row.hidden);
    os_test_hide_proc_address(row.hidden);  // looked up when the tunnel is built
    // Built outside CodeOf: a missing entry point must not fail the constructor, only the later
    // call that needs it.
    CProxyTunnel tunnel(CConduoCommandAnalyzer(ClientString(ProxyAttributes(1)).c_str()));
    os_test_hide_proc_address(nullptr);
    std::string text;
    // The cast gives both arms of the conditional the type void.
    EXPECT_EQ(CodeOf([&] { row.ntlm ? tunnel.NtlmHandshake(pair.client) : (void)tunnel.SendPlainConnect(pair.client, buffer); },
                     &text),
              -59945);
    EXPECT_NE(text.find(row.hidden), std::string::npos) << text;
  }
  {
    // A string that names no server at all.
    CProxyTunnel tunnel(CConduoCommandAnalyzer("(-server_type=9)(-server_fd_primary=2)"));
    // Without a nested string there is no host, which has a code of its own, -59944, apart from
    // the -59945 of a missing entry point.
    EXPECT_EQ(tunnel.TargetHost(), nullptr);
    EXPECT_EQ(CodeOf([&] { tunnel.SendPlainConnect(pair.client, buffer); }), -59944);
  }
  // Nothing was drained in the rounds above, so this one check covers them all.
  EXPECT_EQ(Sent(), "");
}

TEST_F(ProxyTunnel, TheInnerStringLeadsToTheProxyAndCarriesTheClientsSettings) {
  const std::string attributes = ProxyAttributes(3128);
  CProxyTunnel tunnel(CConduoCommandAnalyzer(
      (https_info("(-server_ip_name=10.1.1.1)(-server_port=9000)") + "(-use_default_configuration_path)(-ClientNumber=3)(-configure_path=" +
       attributes + ")")
          .c_str()));
  CConnectionStringBuilder inner;
  tunnel.BuildInnerConnectionString(&inner, 100, 7);
  EXPECT_EQ(std::string(inner.GetString()),
            "(-server_ip_name=127.0.0.1)(-server_port=3128)(-server_fd_primary=2)(-server_type=8)"
            "(-allowed_msg_size=100)(-allowed_msgs_num=7)(-proxy_configuration_on)(-tcp_tunnel_configuration_on)"
            "(-use_default_configuration_path)(-configure_path=" +
                attributes + ")(-ClientNumber=3)");
}

// ---- with the settings' own values ----

class ProxyTunnelSilent : public ProxyTunnel {
 protected:
  // Set in the constructor because SetUp writes the settings file; a value assigned in the test
  // body would come too late.
  ProxyTunnelSilent() { extraSettings = "proxy_connection_time_out = 1\n"; }
};

TEST_F(ProxyTunnelSilent, AProxySilentPastTheTimeOutFailsTheRead) {
  CProxyTunnel tunnel(CConduoCommandAnalyzer(ClientString(ProxyAttributes(1)).c_str()));
  // The setting is in seconds, the result in milliseconds.
  EXPECT_EQ(CProxyTunnel::ReplyTimeOutMs(), 1000);
  EXPECT_EQ(CodeOf([&] { tunnel.ReadResponseHeaders(pair.client, buffer, sizeof buffer); }), -59943);
  // The buffer is a valid empty string even when not one byte came.
  EXPECT_STREQ(buffer, "");
  // Silent in the middle of the header: the wait for each byte is bounded.
  ASSERT_TRUE(test_support::send_all(pair.server, "HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(CodeOf([&] { tunnel.ReadResponseHeaders(pair.client, buffer, sizeof buffer); }), -59943);
  // The second read starts the buffer afresh, and what arrived before the time-out stays readable
  // in it.
  EXPECT_STREQ(buffer, "HTTP/1.1 200 OK\r\n");
}

class ProxyTunnelLongTimeOut : public ProxyTunnel {
 protected:
  // Seconds whose milliseconds do not fit an int (wrapped, they would be 704).
  ProxyTunnelLongTimeOut() { extraSettings = "proxy_connection_time_out = 4294968\n"; }
};

TEST_F(ProxyTunnelLongTimeOut, AVeryLongTimeOutStillWaitsForTheReply) {
  CProxyTunnel tunnel(CConduoCommandAnalyzer(ClientString(ProxyAttributes(1)).c_str()));
  const std::string header = reply("200 Connection established");
  // A second thread must send the reply, because the read blocks this one.
  std::thread late([&] {
    // 1500 ms lies beyond the 704 ms of a wrapped value, so such a time-out would fail the read
    // before the reply is sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    test_support::send_all(pair.server, header);
  });
  std::string text;
  int stored = 0;
  EXPECT_EQ(CodeOf([&] { stored = tunnel.ReadResponseHeaders(pair.client, buffer, sizeof buffer); }, &text), 0);
  // CodeOf catches the tunnel's failure, so the join is reached then too; destroying a thread that
  // is still joinable would end the process.
  late.join();
  EXPECT_EQ(stored, static_cast<int>(header.size()));
  EXPECT_EQ(std::string(buffer), header);
}

class ProxyTunnelNoOfwPort : public ProxyTunnel {
 protected:
  // Makes SetUp leave OFWPort out of the settings file.
  ProxyTunnelNoOfwPort() { writeOfwPort = false; }
};

TEST_F(ProxyTunnelNoOfwPort, WithoutAnyPortTheTargetIs443) {
  // The nested string names a host but no port, and the settings have none either, so only the
  // built-in 443 is left.
  CProxyTunnel tunnel(CConduoCommandAnalyzer(https_info("(-server_name=alpha)").c_str()));
  EXPECT_EQ(tunnel.TargetPort(), 443);
  EXPECT_STREQ(tunnel.TargetHost(), "alpha");
}

}  // namespace
