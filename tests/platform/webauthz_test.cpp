// libwebauthz through its entry points, loaded as the library loads it:
// reply status and scheme demands, Basic lines (RFC 7617), NTLM type 1 and
// type 3 read back field by field, malformed and truncated challenges,
// short output buffers, calls from many threads, and a real proxy
// (tinyproxy) that demands Basic credentials and takes ours. The NTLMv2
// computations are checked against MS-NLMP's published example.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <openssl/evp.h>

#include "loopback.h"
#include "ntlm.h"
#include "platform/library.h"
#include "tinyproxy.h"
#include "webauthz.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The entry points, looked up by name in the staged library.
struct Api {
  decltype(&webauthz_get_response_status) status;
  decltype(&webauthz_is_proxy_ntlm_auth_required) proxyNtlm;
  decltype(&webauthz_is_proxy_basic_auth_required) proxyBasic;
  decltype(&webauthz_is_server_ntlm_auth_required) serverNtlm;
  decltype(&webauthz_is_server_basic_auth_required) serverBasic;
  decltype(&webauthz_create_basic_response_header) basic;
  decltype(&webauthz_create_ntlm_type_1_response_header) type1;
  decltype(&webauthz_get_ntlm_challenge) challenge;
  decltype(&webauthz_get_ntlm_nonce) nonce;
  decltype(&webauthz_get_content_length) contentLength;
  decltype(&webauthz_create_ntlm_type_3_response_header) type3;
  decltype(&webauthz_create_ntlm_type_3_response_header_ex) type3ex;
};

class Webauthz : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    library = os_load_library(WEBAUTHZ_LIBRARY_FILE);
    if (!library) return;
    os_get_proc_address(library, "webauthz_get_response_status", &api.status);
    os_get_proc_address(library, "webauthz_is_proxy_ntlm_auth_required", &api.proxyNtlm);
    os_get_proc_address(library, "webauthz_is_proxy_basic_auth_required", &api.proxyBasic);
    os_get_proc_address(library, "webauthz_is_server_ntlm_auth_required", &api.serverNtlm);
    os_get_proc_address(library, "webauthz_is_server_basic_auth_required", &api.serverBasic);
    os_get_proc_address(library, "webauthz_create_basic_response_header", &api.basic);
    os_get_proc_address(library, "webauthz_create_ntlm_type_1_response_header", &api.type1);
    os_get_proc_address(library, "webauthz_get_ntlm_challenge", &api.challenge);
    os_get_proc_address(library, "webauthz_get_ntlm_nonce", &api.nonce);
    os_get_proc_address(library, "webauthz_get_content_length", &api.contentLength);
    os_get_proc_address(library, "webauthz_create_ntlm_type_3_response_header", &api.type3);
    os_get_proc_address(library, "webauthz_create_ntlm_type_3_response_header_ex", &api.type3ex);
  }
  static void TearDownTestSuite() {
    os_unload_library(library);
    library = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(library, nullptr) << WEBAUTHZ_LIBRARY_FILE " was not loaded from the library's folder";
    void *const *entries = reinterpret_cast<void *const *>(&api);
    for (std::size_t i = 0; i < sizeof api / sizeof(void *); ++i) ASSERT_NE(entries[i], nullptr) << "entry " << i;
  }

  static os_library_t library;
  static Api api;
};
os_library_t Webauthz::library = nullptr;
Api Webauthz::api = {};

// ---- helpers: bytes, base64, NTLM messages read back --------------------

Bytes from_hex(const char *hex) {
  Bytes out;
  for (const char *p = hex; p[0] && p[1];) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    out.push_back(static_cast<unsigned char>(std::stoi(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return out;
}

std::string b64(const Bytes &bytes) {
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Bytes unb64(const std::string &text) {
  Bytes out(text.size() / 4 * 3 + 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

Bytes utf16(const std::u16string &text) {
  Bytes out;
  for (char16_t c : text) {
    out.push_back(static_cast<unsigned char>(c & 0xff));
    out.push_back(static_cast<unsigned char>(c >> 8));
  }
  return out;
}

Bytes ascii(const std::string &text) { return Bytes(text.begin(), text.end()); }

uint32_t get32(const Bytes &b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// The payload a security buffer at `at` points to, checked against the message.
Bytes field(const Bytes &message, std::size_t at) {
  EXPECT_LE(at + 8, message.size());
  if (at + 8 > message.size()) return {};
  std::size_t length = message[at] | message[at + 1] << 8;
  std::size_t offset = get32(message, at + 4);
  EXPECT_LE(offset + length, message.size()) << "field at " << at << " points outside the message";
  if (offset + length > message.size()) return {};
  return Bytes(message.begin() + static_cast<long>(offset), message.begin() + static_cast<long>(offset + length));
}

// The message of "<prefix>NTLM <base64>\r\n".
Bytes ntlm_message(const std::string &line, int forProxy, uint32_t type) {
  std::string prefix = forProxy ? "Proxy-Authorization: NTLM " : "Authorization: NTLM ";
  EXPECT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
  EXPECT_GE(line.size(), prefix.size() + 2);
  EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
  if (line.size() < prefix.size() + 2) return {};
  Bytes message = unb64(line.substr(prefix.size(), line.size() - prefix.size() - 2));
  EXPECT_GE(message.size(), 32u);
  if (message.size() < 32) return {};
  EXPECT_EQ(std::memcmp(message.data(), "NTLMSSP\0", 8), 0);
  EXPECT_EQ(get32(message, 8), type);
  return message;
}

struct Type3 {
  Bytes lm, nt, domain, user, host;
  uint32_t flags = 0;
};

Type3 read_type3(const std::string &line, int forProxy = 1) {
  Bytes m = ntlm_message(line, forProxy, 3);
  Type3 t;
  if (m.size() < 64) {
    ADD_FAILURE() << "type-3 message of " << m.size() << " bytes";
    return t;
  }
  t.lm = field(m, 12);
  t.nt = field(m, 20);
  t.domain = field(m, 28);
  t.user = field(m, 36);
  t.host = field(m, 44);
  t.flags = get32(m, 60);
  return t;
}

uint64_t blob_timestamp(const Bytes &nt) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | nt[24 + static_cast<std::size_t>(i)];
  return v;
}

// Recomputes both responses from the credentials and what the message
// carries (client challenge, time stamp) and compares them whole.
void expect_responses(const Type3 &t, const char *user, const char *password, const char *domain,
                      const Bytes &nonce, const Bytes &targetInfo) {
  ASSERT_EQ(t.lm.size(), 24u);
  ASSERT_EQ(t.nt.size(), 16u + 28u + targetInfo.size() + 4u);
  Bytes clientChallenge(t.nt.begin() + 32, t.nt.begin() + 40);
  EXPECT_EQ(Bytes(t.lm.begin() + 16, t.lm.end()), clientChallenge) << "LMv2 and NTLMv2 use one client challenge";
  unsigned char key[webauthz::kKeySize];
  ASSERT_TRUE(webauthz::ntowf_v2(user, password, domain, key));
  Bytes lm(24);
  ASSERT_TRUE(webauthz::lmv2_response(key, nonce.data(), clientChallenge.data(), lm.data()));
  EXPECT_EQ(t.lm, lm);
  Bytes nt(t.nt.size() + 16);
  std::size_t n = webauthz::ntlmv2_response(key, nonce.data(), clientChallenge.data(), blob_timestamp(t.nt),
                                            targetInfo.data(), targetInfo.size(), nt.data(), nt.size());
  nt.resize(n);
  EXPECT_EQ(t.nt, nt);
}

// A type-2 message: 48-byte header, no target name, the target information.
Bytes challenge_message(const Bytes &nonce, uint32_t flags, const Bytes &targetInfo) {
  Bytes m = ascii(std::string("NTLMSSP\0", 8));
  auto u16 = [&](std::size_t v) {
    m.push_back(static_cast<unsigned char>(v));
    m.push_back(static_cast<unsigned char>(v >> 8));
  };
  auto u32 = [&](uint32_t v) {
    u16(v & 0xffff);
    u16(v >> 16);
  };
  u32(2);
  u16(0), u16(0), u32(48);  // target name
  u32(flags);
  m.insert(m.end(), nonce.begin(), nonce.end());
  m.insert(m.end(), 8, 0);
  u16(targetInfo.size()), u16(targetInfo.size()), u32(48);
  m.insert(m.end(), targetInfo.begin(), targetInfo.end());
  return m;
}

Bytes av_pair(uint16_t id, const Bytes &value) {
  Bytes p = {static_cast<unsigned char>(id), static_cast<unsigned char>(id >> 8),
             static_cast<unsigned char>(value.size()), static_cast<unsigned char>(value.size() >> 8)};
  p.insert(p.end(), value.begin(), value.end());
  return p;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kEol = av_pair(0, {});

// MS-NLMP's NTLMv2 example: the server challenge, the target information
// of its challenge message, and that whole message.
const Bytes kServerChallenge = from_hex("0123456789abcdef");
const Bytes kClientChallenge = from_hex("aaaaaaaaaaaaaaaa");
const Bytes kExampleTargetInfo = from_hex(
    "02000c0044006f006d00610069006e00"
    "01000c005300650072007600650072000000 0000");
const Bytes kExampleChallenge = from_hex(
    "4e544c4d53535000020000000c000c0038000000"
    "33828ae20123456789abcdef0000000000000000"
    "2400240044000000060070170000000f"
    "530065007200760065007200"
    "02000c0044006f006d00610069006e00"
    "01000c0053006500720076006500720000000000");

constexpr uint32_t kUnicode = 0x1, kOem = 0x2, kNtlm = 0x200, kDomainSupplied = 0x1000,
                   kWorkstationSupplied = 0x2000, kTargetInfo = 0x800000;

// ---- the NTLMv2 computations against the published example --------------

TEST(NtlmExample, KeysAndResponsesMatchThePublishedValues) {
  unsigned char key[webauthz::kKeySize];
  ASSERT_TRUE(webauthz::ntowf_v2("User", "Password", "Domain", key));
  EXPECT_EQ(Bytes(key, key + 16), from_hex("0c868a403bfd7a93a3001ef22ef02e3f"));

  Bytes lm(24);
  ASSERT_TRUE(webauthz::lmv2_response(key, kServerChallenge.data(), kClientChallenge.data(), lm.data()));
  EXPECT_EQ(lm, from_hex("86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa"));

  Bytes nt(200);
  std::size_t n = webauthz::ntlmv2_response(key, kServerChallenge.data(), kClientChallenge.data(), 0,
                                            kExampleTargetInfo.data(), kExampleTargetInfo.size(), nt.data(),
                                            nt.size());
  nt.resize(n);
  Bytes blob = concat({from_hex("0101000000000000 0000000000000000"), kClientChallenge, from_hex("00000000"),
                       kExampleTargetInfo, from_hex("00000000")});
  EXPECT_EQ(nt, concat({from_hex("68cd0ab851e51c96aabc927bebef6a1c"), blob}));

  // The user name is upper-cased, the domain is not.
  unsigned char other[webauthz::kKeySize];
  ASSERT_TRUE(webauthz::ntowf_v2("USER", "Password", "Domain", other));
  EXPECT_EQ(Bytes(other, other + 16), Bytes(key, key + 16));
  ASSERT_TRUE(webauthz::ntowf_v2("User", "Password", "DOMAIN", other));
  EXPECT_NE(Bytes(other, other + 16), Bytes(key, key + 16));
}

TEST(NtlmExample, ResponseThatDoesNotFitIsRefused) {
  unsigned char key[webauthz::kKeySize] = {};
  Bytes nt(16 + 28 + kExampleTargetInfo.size() + 3);
  EXPECT_EQ(webauthz::ntlmv2_response(key, kServerChallenge.data(), kClientChallenge.data(), 0,
                                      kExampleTargetInfo.data(), kExampleTargetInfo.size(), nt.data(), nt.size()),
            0u);
}

// ---- reading replies ----------------------------------------------------

TEST_F(Webauthz, StatusOfTheStatusLine) {
  const struct {
    const char *reply;
    int status;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", 200},
      {"HTTP/1.0 407 Proxy Authentication Required\r\nServer: x\r\n\r\n", 407},
      {"HTTP/1.1 200 Connection established\r\n\r", 200},  // the lane's cut header
      {"HTTP/1.1 401", 401},
      {"HTTP/1.1 401\r\n", 401},
      {"http/1.1 502 Bad Gateway\n", 502},
      {"HTTP/2 204 \r\n", 204},
      {"HTTP/1.1  404  Not Found\r\n", 404},
      {"", -1},
      {"HTTP/1.1 20 OK\r\n", -1},
      {"HTTP/1.1 2000 OK\r\n", -1},
      {"HTTP/1.1 2x0 OK\r\n", -1},
      {"HTTP/1.1200 OK\r\n", -1},
      {"HTTP/ 200 OK\r\n", -1},
      {"HTTP/1. 200 OK\r\n", -1},
      {" HTTP/1.1 200 OK\r\n", -1},
      {"ICY 200 OK\r\n", -1},
      {"Content-Length: 5\r\n\r\nHTTP/1.1 200 OK", -1},
  };
  for (const auto &c : cases) EXPECT_EQ(api.status(c.reply), c.status) << c.reply;
  EXPECT_EQ(api.status(nullptr), -1);
}

TEST_F(Webauthz, DemandedSchemes) {
  const struct {
    const char *reply;
    int proxyNtlm, proxyBasic, serverNtlm, serverBasic;
  } cases[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\n\r\n", 1, 0, 0, 0},
      {"HTTP/1.1 407 x\r\nproxy-authenticate: basic realm=\"p\"\r\n\r\n", 0, 1, 0, 0},
      {"HTTP/1.1 407 x\r\nPROXY-AUTHENTICATE:ntlm\r\n\r\n", 1, 0, 0, 0},
      // Several schemes on one line, or one per line.
      {"HTTP/1.1 407 x\r\nProxy-Authenticate: Negotiate, NTLM, Basic realm=\"p\"\r\n\r\n", 1, 1, 0, 0},
      {"HTTP/1.1 407 x\r\nProxy-Authenticate: Negotiate\r\nVia: 1.1 p\r\nProxy-Authenticate: NTLM\r\n"
       "Proxy-Authenticate: Basic realm=\"p\"\r\n\r\n",
       1, 1, 0, 0},
      {"HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM TlRMTVNTUAACAAAA\r\n\r\n", 1, 0, 0, 0},
      {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: NTLM\r\n\r\n", 0, 0, 1, 0},
      {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"w\"\r\nVia: 1.1 proxy\r\n\r", 0, 0, 0, 1},
      {"HTTP/1.0 401 Unauthorized\nWWW-Authenticate: Negotiate\nWWW-Authenticate: NTLM\n\n", 0, 0, 1, 0},
      // A scheme name inside a quoted string or a parameter is none.
      {"HTTP/1.1 401 x\r\nWWW-Authenticate: Basic realm=\"NTLM, here\"\r\n\r\n", 0, 0, 0, 1},
      {"HTTP/1.1 401 x\r\nWWW-Authenticate: Digest realm=\"r\", NTLM=1, qop=\"auth\"\r\n\r\n", 0, 0, 0, 0},
      {"HTTP/1.1 401 x\r\nWWW-Authenticate: NTLMv2, Basicx\r\n\r\n", 0, 0, 0, 0},
      // The header of the other party, another status, another header name.
      {"HTTP/1.1 407 x\r\nWWW-Authenticate: NTLM\r\nWWW-Authenticate: Basic\r\n\r\n", 0, 0, 0, 0},
      {"HTTP/1.1 401 x\r\nProxy-Authenticate: NTLM\r\nProxy-Authenticate: Basic\r\n\r\n", 0, 0, 0, 0},
      {"HTTP/1.1 200 OK\r\nProxy-Authenticate: NTLM\r\nWWW-Authenticate: Basic\r\n\r\n", 0, 0, 0, 0},
      {"HTTP/1.1 407 x\r\nX-Proxy-Authenticate: NTLM\r\nProxy-Authenticate-Info: Basic\r\n\r\n", 0, 0, 0, 0},
      // What follows the header's blank line is the body.
      {"HTTP/1.1 407 x\r\nContent-Length: 28\r\n\r\nProxy-Authenticate: NTLM\r\n\r\n", 0, 0, 0, 0},
      {"HTTP/1.1 407 x\r\n", 0, 0, 0, 0},
      {"Proxy-Authenticate: NTLM\r\n\r\n", 0, 0, 0, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(api.proxyNtlm(c.reply) != 0, c.proxyNtlm != 0) << c.reply;
    EXPECT_EQ(api.proxyBasic(c.reply) != 0, c.proxyBasic != 0) << c.reply;
    EXPECT_EQ(api.serverNtlm(c.reply) != 0, c.serverNtlm != 0) << c.reply;
    EXPECT_EQ(api.serverBasic(c.reply) != 0, c.serverBasic != 0) << c.reply;
  }
  EXPECT_EQ(api.proxyNtlm(nullptr), 0);
  EXPECT_EQ(api.serverBasic(nullptr), 0);
}

TEST_F(Webauthz, ContentLength) {
  const struct {
    const char *reply;
    int length;
  } cases[] = {
      {"HTTP/1.1 407 x\r\nContent-Length: 300\r\n\r\n", 300},
      {"HTTP/1.1 407 x\r\nServer: s\r\ncontent-length:0\r\n\r", 0},
      {"HTTP/1.1 407 x\nCONTENT-LENGTH:   2147483647  \n\n", 2147483647},
      {"HTTP/1.1 407 x\r\n\r\n", 0},
      {"HTTP/1.1 407 x\r\nContent-Length: 2147483648\r\n\r\n", 0},
      {"HTTP/1.1 407 x\r\nContent-Length: 99999999999999999999999\r\n\r\n", 0},
      {"HTTP/1.1 407 x\r\nContent-Length: -5\r\n\r\n", 0},
      {"HTTP/1.1 407 x\r\nContent-Length: 12abc\r\n\r\n", 0},
      {"HTTP/1.1 407 x\r\nContent-Length:\r\n\r\n", 0},
      {"HTTP/1.1 407 x\r\nX-Content-Length: 7\r\n\r\n", 0},
      {"HTTP/1.1 407 x\r\n\r\nContent-Length: 7\r\n", 0},
  };
  for (const auto &c : cases) EXPECT_EQ(api.contentLength(c.reply), c.length) << c.reply;
  EXPECT_EQ(api.contentLength(nullptr), 0);
}

TEST_F(Webauthz, ChallengeOfTheReply) {
  const std::string example = b64(kExampleChallenge);
  const struct {
    std::string reply;
    std::string challenge;  // empty: none
  } cases[] = {
      {"HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM " + example + "\r\nContent-Length: 0\r\n\r\n", example},
      {"HTTP/1.1 401 x\r\nWWW-Authenticate: Negotiate, ntlm " + example + "\r\n\r", example},
      {"HTTP/1.1 407 x\r\nProxy-Authenticate: Basic realm=\"a\"\r\nProxy-Authenticate: NTLM  TlRM==  \r\n\r\n",
       "TlRM=="},
      // A 401 that passed a proxy may carry both: the web server's counts.
      {"HTTP/1.1 401 x\r\nProxy-Authenticate: NTLM UFJPWFk=\r\nWWW-Authenticate: NTLM U0VSVkVS\r\n\r\n", "U0VSVkVS"},
      {"HTTP/1.1 407 x\r\nWWW-Authenticate: NTLM U0VSVkVS\r\nProxy-Authenticate: NTLM UFJPWFk=\r\n\r\n", "UFJPWFk="},
      {"HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM\r\n\r\n", ""},
      {"HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM abc def\r\n\r\n", ""},
      {"HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM realm=\"x\"\r\n\r\n", ""},
      {"HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM =abc\r\n\r\n", ""},
      {"HTTP/1.1 407 x\r\nProxy-Authenticate: Basic TlRM\r\n\r\n", ""},
      {"HTTP/1.1 407 x\r\n\r\nProxy-Authenticate: NTLM TlRM\r\n", ""},
  };
  for (const auto &c : cases) {
    char out[2048];
    std::memset(out, 'x', sizeof out);
    int n = api.challenge(c.reply.c_str(), out, sizeof out);
    EXPECT_EQ(std::string(out), c.challenge) << c.reply;
    EXPECT_EQ(n, c.challenge.empty() ? -1 : static_cast<int>(c.challenge.size())) << c.reply;
  }

  // The output holds the text and its terminator, or nothing.
  std::string reply = "HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM " + example + "\r\n\r\n";
  std::vector<char> out(example.size() + 1, 'x');
  EXPECT_EQ(api.challenge(reply.c_str(), out.data(), static_cast<int>(out.size())), static_cast<int>(example.size()));
  EXPECT_EQ(std::string(out.data()), example);
  std::fill(out.begin(), out.end(), 'x');
  EXPECT_EQ(api.challenge(reply.c_str(), out.data(), static_cast<int>(example.size())), -1);
  EXPECT_EQ(out[0], '\0');
  EXPECT_EQ(api.challenge(reply.c_str(), out.data(), 0), -1);
  EXPECT_EQ(api.challenge(reply.c_str(), nullptr, 10), -1);
  EXPECT_EQ(api.challenge(nullptr, out.data(), 10), -1);
}

TEST_F(Webauthz, NonceOfAChallenge) {
  unsigned char nonce[8] = {};
  ASSERT_EQ(api.nonce(b64(kExampleChallenge).c_str(), nonce, 8), 8);
  EXPECT_EQ(Bytes(nonce, nonce + 8), kServerChallenge);

  // Padding may be left out; a short output buffer is refused.
  std::string unpadded = b64(from_hex("4e544c4d5353500002000000000000003000000001020000fedcba9876543210"));
  EXPECT_EQ(unpadded.back(), '=');
  while (unpadded.back() == '=') unpadded.pop_back();
  ASSERT_EQ(api.nonce(unpadded.c_str(), nonce, 16), 8);
  EXPECT_EQ(Bytes(nonce, nonce + 8), from_hex("fedcba9876543210"));
  EXPECT_EQ(api.nonce(b64(kExampleChallenge).c_str(), nonce, 7), -1);
  EXPECT_EQ(api.nonce(b64(kExampleChallenge).c_str(), nullptr, 8), -1);
}

// Outside input that is no type-2 message: every reader says -1 and reads
// nothing outside the text (the sanitizer builds watch that).
TEST_F(Webauthz, MalformedChallengesAreRefused) {
  Bytes type1 = kExampleChallenge;
  type1[8] = 1;
  Bytes signature = kExampleChallenge;
  signature[0] = 'M';
  const std::string example = b64(kExampleChallenge);
  const std::string cases[] = {
      "",
      "!!!!!!!!",
      example.substr(0, example.size() - 1) + "!",
      example + "=",
      "=" + example,
      example.substr(0, 5),  // a length no base64 text has
      example + " ",
      b64(type1),
      b64(signature),
      b64(Bytes(kExampleChallenge.begin(), kExampleChallenge.begin() + 31)),
      std::string(8000, 'A'),  // longer than any message read
  };
  for (const std::string &text : cases) {
    unsigned char nonce[8];
    EXPECT_EQ(api.nonce(text.c_str(), nonce, 8), -1) << text;
    char out[2048];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(api.type3ex(1, "u", "p", "h", "d", text.c_str(), out, sizeof out, 1), -1) << text;
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(api.type3ex(1, "u", "p", "h", "d", text.c_str(), out, sizeof out, 0), -1) << text;
  }
  char out[2048];
  EXPECT_EQ(api.type3ex(1, "u", "p", "h", "d", nullptr, out, sizeof out, 1), -1);
  unsigned char nonce[8];
  EXPECT_EQ(api.nonce(nullptr, nonce, 8), -1);
}

// Every truncation of a challenge: the nonce needs the first 32 bytes, the
// target information needs the whole message its fields describe.
TEST_F(Webauthz, TruncatedChallenges) {
  for (std::size_t size = 0; size <= kExampleChallenge.size(); ++size) {
    std::string text = b64(Bytes(kExampleChallenge.begin(), kExampleChallenge.begin() + static_cast<long>(size)));
    unsigned char nonce[8];
    EXPECT_EQ(api.nonce(text.c_str(), nonce, 8), size >= 32 ? 8 : -1) << size;
    char out[2048];
    bool whole = size == kExampleChallenge.size();
    EXPECT_EQ(api.type3ex(0, "u", "p", "h", "d", text.c_str(), out, sizeof out, 1) > 0, whole) << size;
    EXPECT_EQ(api.type3ex(0, "u", "p", "h", "d", text.c_str(), out, sizeof out, 0) > 0, size >= 32) << size;
  }
}

TEST_F(Webauthz, TargetInformationThatPointsOutsideItsMessage) {
  const Bytes nonce = from_hex("1122334455667788");
  Bytes longPair = concat({av_pair(2, utf16(u"D")), kEol});
  longPair[2] = 40;  // a pair longer than the field
  Bytes offsetOutside = challenge_message(nonce, kUnicode | kNtlm | kTargetInfo, kExampleTargetInfo);
  offsetOutside[44] = 200;
  Bytes lengthOutside = challenge_message(nonce, kUnicode | kNtlm | kTargetInfo, kExampleTargetInfo);
  lengthOutside[40] = 0xff;
  Bytes shortHeader = Bytes(kExampleChallenge.begin(), kExampleChallenge.begin() + 44);  // flag set, no fields
  const Bytes cases[] = {
      challenge_message(nonce, kUnicode | kNtlm | kTargetInfo, av_pair(2, utf16(u"Domain"))),  // no end pair
      challenge_message(nonce, kUnicode | kNtlm | kTargetInfo, longPair),
      challenge_message(nonce, kUnicode | kNtlm | kTargetInfo, from_hex("0200")),
      offsetOutside,
      lengthOutside,
      shortHeader,
  };
  for (const Bytes &message : cases) {
    std::string text = b64(message);
    char out[2048];
    EXPECT_EQ(api.type3ex(1, "u", "p", "h", "d", text.c_str(), out, sizeof out, 1), -1) << text;
    // Without the target information the same message is answered.
    EXPECT_GT(api.type3ex(1, "u", "p", "h", "d", text.c_str(), out, sizeof out, 0), 0) << text;
    unsigned char got[8];
    EXPECT_EQ(api.nonce(text.c_str(), got, 8), 8);
  }
}

// ---- writing authorization lines -----------------------------------------

TEST_F(Webauthz, BasicLines) {
  const struct {
    int forProxy;
    const char *user, *password, *line;
  } cases[] = {
      {0, "Aladdin", "open sesame", "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"},
      {1, "Aladdin", "open sesame", "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"},
      {0, "test", "123\xc2\xa3", "Authorization: Basic dGVzdDoxMjPCow==\r\n"},  // UTF-8, as RFC 7617 asks
      {1, "", "", "Proxy-Authorization: Basic Og==\r\n"},
      {1, nullptr, nullptr, "Proxy-Authorization: Basic Og==\r\n"},  // missing credentials are empty ones
      {0, "u", "pass:with:colons", "Authorization: Basic dTpwYXNzOndpdGg6Y29sb25z\r\n"},
  };
  for (const auto &c : cases) {
    char out[2048];
    int n = api.basic(c.forProxy, c.user, c.password, out, sizeof out);
    EXPECT_EQ(std::string(out), c.line);
    EXPECT_EQ(n, static_cast<int>(std::strlen(c.line)));
  }
  // A colon in the user name would move the split between name and password.
  char out[2048] = "x";
  EXPECT_EQ(api.basic(0, "a:b", "c", out, sizeof out), -1);
  EXPECT_EQ(out[0], '\0');
  EXPECT_EQ(api.basic(0, std::string(600, 'u').c_str(), "p", out, sizeof out), -1);
}

// Every writer fills an output just large enough for the line and its
// terminator, and refuses one byte less, leaving the empty text.
TEST_F(Webauthz, OutputBuffersTooSmall) {
  const std::string challenge = b64(kExampleChallenge);
  const unsigned char *nonce = kServerChallenge.data();
  const struct {
    const char *name;
    std::function<int(char *, int)> write;
  } writers[] = {
      {"basic", [](char *o, int s) { return api.basic(1, "Aladdin", "open sesame", o, s); }},
      {"type 1", [](char *o, int s) { return api.type1(1, "WORKSTATION", "dummy", o, s); }},
      {"type 3", [&](char *o, int s) { return api.type3(0, "User", "Password", "HOST", "Domain", nonce, 8, o, s); }},
      {"type 3 ex",
       [&](char *o, int s) { return api.type3ex(1, "User", "Password", "HOST", "Domain", challenge.c_str(), o, s, 1); }},
  };
  for (const auto &w : writers) {
    std::vector<char> out(4096, 'x');
    int length = w.write(out.data(), static_cast<int>(out.size()));
    ASSERT_GT(length, 0) << w.name;
    std::string line(out.data());
    EXPECT_EQ(static_cast<int>(line.size()), length) << w.name;
    EXPECT_EQ(line.substr(line.size() - 2), "\r\n") << w.name;

    std::fill(out.begin(), out.end(), 'x');
    EXPECT_EQ(w.write(out.data(), length + 1), length) << w.name;
    EXPECT_EQ(std::string(out.data()).size(), line.size()) << w.name;
    EXPECT_EQ(out[static_cast<std::size_t>(length) + 1], 'x') << w.name << ": written past the size given";

    std::fill(out.begin(), out.end(), 'x');
    EXPECT_EQ(w.write(out.data(), length), -1) << w.name;
    EXPECT_EQ(out[0], '\0') << w.name;
    EXPECT_EQ(out[static_cast<std::size_t>(length)], 'x') << w.name;
    EXPECT_EQ(w.write(out.data(), 0), -1) << w.name;
    EXPECT_EQ(w.write(nullptr, 4096), -1) << w.name;
  }
}

TEST_F(Webauthz, NtlmType1NamesWorkstationAndDomain) {
  char out[2048];
  ASSERT_GT(api.type1(1, "myhost", "dummy", out, sizeof out), 0);
  Bytes m = ntlm_message(out, 1, 1);
  ASSERT_GE(m.size(), 32u);
  uint32_t flags = get32(m, 12);
  EXPECT_EQ(flags & (kUnicode | kNtlm | kDomainSupplied | kWorkstationSupplied),
            kUnicode | kNtlm | kDomainSupplied | kWorkstationSupplied);
  EXPECT_EQ(field(m, 16), ascii("dummy"));
  EXPECT_EQ(field(m, 24), ascii("myhost"));

  // Without names the fields are empty and not announced.
  ASSERT_GT(api.type1(0, nullptr, "", out, sizeof out), 0);
  m = ntlm_message(out, 0, 1);
  ASSERT_GE(m.size(), 32u);
  EXPECT_EQ(get32(m, 12) & (kDomainSupplied | kWorkstationSupplied), 0u);
  EXPECT_TRUE(field(m, 16).empty());
  EXPECT_TRUE(field(m, 24).empty());

  EXPECT_EQ(api.type1(1, std::string(600, 'h').c_str(), "d", out, sizeof out), -1);
}

TEST_F(Webauthz, NtlmType3AnswersTheNonce) {
  char out[2048];
  uint64_t before = webauthz::filetime_now();
  ASSERT_GT(api.type3(1, "User", "Password", "COMPUTER", "Domain", kServerChallenge.data(), 8, out, sizeof out), 0);
  uint64_t after = webauthz::filetime_now();
  Type3 t = read_type3(out);
  EXPECT_EQ(t.user, utf16(u"User"));
  EXPECT_EQ(t.domain, utf16(u"Domain"));
  EXPECT_EQ(t.host, utf16(u"COMPUTER"));
  EXPECT_EQ(t.flags & (kUnicode | kNtlm), kUnicode | kNtlm);
  expect_responses(t, "User", "Password", "Domain", kServerChallenge, {});
  // The time stamp is the clock's (Windows time: 100 ns since 1601).
  ASSERT_EQ(t.nt.size(), 48u);
  EXPECT_GE(blob_timestamp(t.nt), before);
  EXPECT_LE(blob_timestamp(t.nt), after);

  // A fresh client challenge for every answer.
  char again[2048];
  ASSERT_GT(api.type3(1, "User", "Password", "COMPUTER", "Domain", kServerChallenge.data(), 8, again, sizeof again), 0);
  Type3 u = read_type3(again);
  ASSERT_EQ(u.nt.size(), 48u);
  EXPECT_NE(Bytes(u.nt.begin() + 32, u.nt.begin() + 40), Bytes(t.nt.begin() + 32, t.nt.begin() + 40));

  // Non-ASCII names travel as UTF-16; missing credentials are empty ones.
  ASSERT_GT(api.type3(0, "J\xc3\xbcrgen", "p\xe2\x82\xac", "h\xc3\xb6st", "D", kServerChallenge.data(), 8, out,
                      sizeof out),
            0);
  t = read_type3(out, 0);
  EXPECT_EQ(t.user, utf16(u"J\u00fcrgen"));
  EXPECT_EQ(t.host, utf16(u"h\u00f6st"));
  expect_responses(t, "J\xc3\xbcrgen", "p\xe2\x82\xac", "D", kServerChallenge, {});
  ASSERT_GT(api.type3(1, nullptr, nullptr, nullptr, nullptr, kServerChallenge.data(), 8, out, sizeof out), 0);
  t = read_type3(out);
  EXPECT_TRUE(t.user.empty());
  expect_responses(t, "", "", "", kServerChallenge, {});

  // The nonce is 8 bytes, no other size.
  EXPECT_EQ(api.type3(1, "u", "p", "h", "d", kServerChallenge.data(), 7, out, sizeof out), -1);
  EXPECT_EQ(out[0], '\0');
  EXPECT_EQ(api.type3(1, "u", "p", "h", "d", nullptr, 8, out, sizeof out), -1);
  EXPECT_EQ(api.type3(1, "u", std::string(600, 'p').c_str(), "h", "d", kServerChallenge.data(), 8, out, sizeof out),
            -1);
}

TEST_F(Webauthz, NtlmType3CarriesTheTargetInformation) {
  char out[2048];
  const std::string example = b64(kExampleChallenge);

  // With the target information: the challenge's, unchanged, in the blob.
  ASSERT_GT(api.type3ex(1, "User", "Password", "COMPUTER", "Domain", example.c_str(), out, sizeof out, 1), 0);
  Type3 t = read_type3(out);
  expect_responses(t, "User", "Password", "Domain", kServerChallenge, kExampleTargetInfo);
  EXPECT_EQ(t.flags & kTargetInfo, kTargetInfo);

  // Without it: an empty list, as for the bare nonce.
  ASSERT_GT(api.type3ex(0, "User", "Password", "COMPUTER", "Domain", example.c_str(), out, sizeof out, 0), 0);
  t = read_type3(out, 0);
  expect_responses(t, "User", "Password", "Domain", kServerChallenge, {});

  // A server's time stamp replaces the clock's.
  const Bytes nonce = from_hex("8877665544332211");
  const Bytes stamp = from_hex("0090d336b734d101");
  Bytes info = concat({av_pair(2, utf16(u"CORP")), av_pair(7, stamp), av_pair(1, utf16(u"PROXY")), kEol});
  std::string challenge = b64(challenge_message(nonce, kUnicode | kNtlm | kTargetInfo | 0x80000, info));
  ASSERT_GT(api.type3ex(1, "alice", "secret", "ws", "CORP", challenge.c_str(), out, sizeof out, 1), 0);
  t = read_type3(out);
  expect_responses(t, "alice", "secret", "CORP", nonce, info);
  ASSERT_GE(t.nt.size(), 32u);
  EXPECT_EQ(Bytes(t.nt.begin() + 24, t.nt.begin() + 32), stamp);
  ASSERT_GT(api.type3ex(1, "alice", "secret", "ws", "CORP", challenge.c_str(), out, sizeof out, 0), 0);
  t = read_type3(out);
  ASSERT_GE(t.nt.size(), 32u);
  EXPECT_NE(Bytes(t.nt.begin() + 24, t.nt.begin() + 32), stamp);

  // A server that offers only OEM gets the names as they are.
  challenge = b64(challenge_message(nonce, kOem | kNtlm, {}));
  ASSERT_GT(api.type3ex(1, "alice", "secret", "ws", "CORP", challenge.c_str(), out, sizeof out, 1), 0);
  t = read_type3(out);
  EXPECT_EQ(t.user, ascii("alice"));
  EXPECT_EQ(t.domain, ascii("CORP"));
  EXPECT_EQ(t.host, ascii("ws"));
  EXPECT_EQ(t.flags & (kUnicode | kOem), kOem);
  expect_responses(t, "alice", "secret", "CORP", nonce, {});
}

// Any thread may call the library, the first calls included (they set up
// its OpenSSL context).
TEST_F(Webauthz, CallsFromManyThreads) {
  const std::string challenge = b64(kExampleChallenge);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&challenge] {
      for (int round = 0; round < 20; ++round) {
        char out[2048];
        if (api.type3ex(1, "User", "Password", "COMPUTER", "Domain", challenge.c_str(), out, sizeof out, 1) <= 0) {
          ADD_FAILURE() << "type 3 failed";
          return;
        }
        expect_responses(read_type3(out), "User", "Password", "Domain", kServerChallenge, kExampleTargetInfo);
        unsigned char nonce[8];
        EXPECT_EQ(api.nonce(challenge.c_str(), nonce, 8), 8);
      }
    });
  }
  for (std::thread &t : threads) t.join();
}

// ---- a real proxy ---------------------------------------------------------

// Reads one reply header (up to the blank line) or what came before the
// connection ended, waiting at most 10 s in all.
std::string read_reply(int fd) {
  std::string reply;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (reply.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char c;
    if (recv(fd, &c, 1, 0) <= 0) break;
    reply += c;
  }
  return reply;
}

std::string connect_through(uint16_t proxy, uint16_t target, const std::string &authorization) {
  int fd = test_support::connect_loopback(proxy);
  if (fd < 0) return {};
  std::string request = "CONNECT 127.0.0.1:" + std::to_string(target) +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nProxy-Connection: Keep-Alive\r\n" + authorization + "\r\n";
  std::string reply = test_support::send_all(fd, request) ? read_reply(fd) : "";
  close(fd);
  return reply;
}

TEST_F(Webauthz, RealProxyDemandsBasicAndTakesOurLine) {
  test_support::Tinyproxy proxy({"conduo", "s3cret-pw"});
  ASSERT_NE(proxy.port(), 0);
  uint16_t target = 0;
  int listener = test_support::listen_loopback(&target);
  ASSERT_GE(listener, 0);

  std::string refused = connect_through(proxy.port(), target, "");
  EXPECT_EQ(api.status(refused.c_str()), 407) << refused;
  EXPECT_TRUE(api.proxyBasic(refused.c_str())) << refused;
  EXPECT_FALSE(api.proxyNtlm(refused.c_str())) << refused;

  char line[2048];
  ASSERT_GT(api.basic(1, "conduo", "s3cret-pw", line, sizeof line), 0);
  std::string opened = connect_through(proxy.port(), target, line);
  EXPECT_EQ(api.status(opened.c_str()), 200) << opened << proxy.log();

  ASSERT_GT(api.basic(1, "conduo", "wrong", line, sizeof line), 0);
  std::string wrong = connect_through(proxy.port(), target, line);
  EXPECT_NE(api.status(wrong.c_str()), 200) << wrong;
  close(listener);
}

}  // namespace
