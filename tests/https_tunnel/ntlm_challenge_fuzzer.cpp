// The NTLM challenge readers with their body skip: the HTTP lane's
// CHttpAuthContext::ReadNtlmChallenge and the HTTPS tunnel's
// CProxyTunnel::NtlmHandshake, on a socket fed by a scripted proxy in the
// pieces the input cuts (proxy_script.h), with the real libwebauthz.so.
// Whatever the bytes and the cuts:
// - the challenge reply is taken to its header's end, then exactly the
//   body its Content-Length announces (all there is when the stream ends or
//   falls silent first), and nothing more; the tunnel then takes the final
//   reply's header and leaves the tunnel's bytes behind it;
// - the challenge and the body's length count wherever they stand in the
//   header;
// - the lane's nonce is the server challenge of the type-2 message that
//   the reply carries, zeros when it carries none;
// - the tunnel's type-3 answer carries the target information of that
//   message and answers its server challenge (its LMv2 response is checked
//   with the empty credentials and the "dummy" domain of the tunnel), and
//   an unusable challenge is answered without an authorization line;
// - every failure has the code of its cause.
//
// After the switches (bit 2: 0 the lane's reader, 1 the tunnel's) and the
// pieces come two bytes (little-endian) with the size n of a type-2
// message, its n bytes, and the proxy's bytes, in which every "$T2$"
// stands for that message in base64, so that the message's fields are
// fuzzed as bytes.
#include <unistd.h>

#include <cstring>
#include <optional>

#include <openssl/evp.h>

#include "ntlm.h"
#include "proxy_script.h"

namespace {

using namespace proxy_fuzz;

constexpr char kMarker[] = "$T2$";
constexpr std::size_t kMaxStream = 100000;  // past the cap, and within what a silent script may hold
constexpr std::uint32_t kUnicode = 0x1;
constexpr std::uint32_t kOem = 0x2;
constexpr std::uint32_t kTargetInfo = 0x00800000;
constexpr char kConnectStart[] =
    "CONNECT target.example:443 HTTP/1.1\r\nHost: target.example\r\nProxy-Connection: Keep-Alive\r\n";
constexpr char kAuthorization[] = "Proxy-Authorization: NTLM ";
constexpr char kDomain[] = "dummy";
constexpr std::size_t kWholeReply = kProxyReplyHeaderCap + 1;  // the challenge's header is judged whole

std::uint32_t get16(const std::string &m, std::size_t at) {
  return static_cast<unsigned char>(m[at]) | static_cast<unsigned char>(m[at + 1]) << 8;
}
std::uint32_t get32(const std::string &m, std::size_t at) { return get16(m, at) | get16(m, at + 2) << 16; }
std::uint64_t get64(const std::string &m, std::size_t at) {
  return get32(m, at) | static_cast<std::uint64_t>(get32(m, at + 4)) << 32;
}

std::string base64(const std::string &bytes) {
  std::string text((bytes.size() + 2) / 3 * 4 + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&text[0]),
                                reinterpret_cast<const unsigned char *>(bytes.data()), static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// Base64 as the library takes it: the alphabet, then at most two "=" that
// complete the last group; no group of one character.
std::optional<std::string> from_base64(const std::string &text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t chars = text.size();
  while (chars > 0 && text.size() - chars < 2 && text[chars - 1] == '=') --chars;
  if (chars % 4 == 1 || (chars != text.size() && text.size() % 4 != 0)) return std::nullopt;
  std::string bytes;
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < chars; ++i) {
    const std::size_t value = alphabet.find(text[i]);
    if (value == std::string::npos) return std::nullopt;
    bits = bits << 6 | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes.push_back(static_cast<char>(bits >> count & 0xff));
    }
  }
  return bytes;
}

// A type-2 message, read by hand from its layout.
struct Challenge {
  bool valid = false;        // signature, type and server challenge there
  bool targetUsable = true;  // no target information, or a closed list inside the message
  std::string nonce = std::string(8, '\0');
  std::uint32_t flags = 0;
  std::string targetInfo;
  std::optional<std::uint64_t> timestamp;
};

Challenge challenge_in(const std::string &text) {
  Challenge c;
  const std::optional<std::string> m = from_base64(text);
  if (!m || m->size() < 32 || m->compare(0, 8, std::string("NTLMSSP\0", 8)) != 0 || get32(*m, 8) != 2) return c;
  c.valid = true;
  c.flags = get32(*m, 20);
  c.nonce = m->substr(24, 8);
  if (!(c.flags & kTargetInfo)) return c;
  c.targetUsable = false;
  if (m->size() < 48) return c;
  const std::size_t length = get16(*m, 40);
  const std::size_t offset = get32(*m, 44);
  if (offset > m->size() || length > m->size() - offset) return c;
  const std::string info = m->substr(offset, length);
  for (std::size_t at = 0; info.size() - at >= 4;) {
    const std::uint32_t id = get16(info, at);
    const std::size_t size = get16(info, at + 2);
    if (size > info.size() - at - 4) break;
    if (id == 0) {
      c.targetUsable = true;
      c.targetInfo = info;
      return c;
    }
    if (id == 7 && size == 8) c.timestamp = get64(info, at + 4);
    at += 4 + size;
  }
  c.timestamp.reset();
  return c;
}

// The lane's entry points are also the oracle's way to the library's parsers.
struct NtlmReaders : Readers {
  unsigned char key[webauthz::kKeySize];
  std::size_t hostLength;
  NtlmReaders() {
    check(lane.IsLoaded());
    check(webauthz::ntowf_v2("", "", kDomain, key));
    char host[1024] = {};
    check(gethostname(host, sizeof host - 1) == 0);
    hostLength = std::strlen(host);
  }
  std::string ChallengeOf(const std::string &reply) {
    char text[kReplyBuffer];
    return lane.getNtlmChallenge(reply.c_str(), text, sizeof text) < 0 ? "" : text;
  }
  long long ContentLength(const std::string &header) {
    return lane.getContentLength(kept_text(header, kWholeReply).c_str());
  }
};

NtlmReaders *readers = nullptr;

// The lane: nonce and skip.
void fuzz_lane(const std::string &stream, test_support::PieceFeeder &feeder, bool silent) {
  unsigned char nonce[CHttpAuthContext::kNonceSize];
  std::memset(nonce, 0x5a, sizeof nonce);
  std::string text;
  const int code = thrown_by([&] { readers->lane.ReadNtlmChallenge(feeder.reader(), nonce); }, &text);
  const std::string left = feeder.Finish();

  const HeaderRead header = expected_header(stream, 0, silent);
  check(code == header.code);
  if (code != 0) {
    check(left == stream.substr(header.taken));
    if (code == kRefused) check(text == refusal_text(kept_text(stream, kWholeReply)));
    return;
  }
  const std::string reply = stream.substr(0, header.taken);
  const Challenge challenge = challenge_in(readers->ChallengeOf(kept_text(reply, kWholeReply)));
  check(std::memcmp(nonce, challenge.valid ? challenge.nonce.data() : std::string(8, '\0').data(), 8) == 0);
  // A short body ends with the stream or the time-out, and is not waited for again.
  const std::size_t body = std::min<std::size_t>(readers->ContentLength(reply), stream.size() - header.taken);
  check(left == stream.substr(header.taken + body));
}

// The type-3 CONNECT's authorization line as the tunnel must write it for
// `challenge`: its length, 0 for none (an unusable challenge, or an answer
// that does not fit the 2048-byte line).
std::size_t type3_line_length(const Challenge &challenge) {
  if (!challenge.valid || !challenge.targetUsable) return 0;
  const bool unicode = (challenge.flags & kUnicode) || !(challenge.flags & kOem);
  const std::size_t message = 64 + 24 + (16 + 28 + challenge.targetInfo.size() + 4) +
                              (unicode ? 2 : 1) * (std::strlen(kDomain) + readers->hostLength);
  const std::size_t line = std::strlen(kAuthorization) + (message + 2) / 3 * 4 + 2;
  return line + 1 > kReplyBuffer ? 0 : line;
}

// The type-3 request: an answer to `challenge`, or none where `lineLength` is 0.
void check_type3(const std::string &request, const Challenge &challenge, std::size_t lineLength) {
  const std::string start = kConnectStart;
  check(request.size() >= start.size() + 2 && request.compare(0, start.size(), start) == 0 &&
        request.compare(request.size() - 2, 2, "\r\n") == 0);
  const std::string line = request.substr(start.size(), request.size() - start.size() - 2);
  check(line.size() == lineLength);
  if (!lineLength) return;
  check(line.compare(0, std::strlen(kAuthorization), kAuthorization) == 0);
  const std::optional<std::string> m =
      from_base64(line.substr(std::strlen(kAuthorization), line.size() - std::strlen(kAuthorization) - 2));
  check(m && m->size() >= 64 && get32(*m, 8) == 3);
  const std::size_t lmSize = get16(*m, 12), lmAt = get32(*m, 16);
  const std::size_t ntSize = get16(*m, 20), ntAt = get32(*m, 24);
  check(lmSize == 24 && lmAt <= m->size() && lmSize <= m->size() - lmAt);
  check(ntSize >= 48 && ntAt <= m->size() && ntSize <= m->size() - ntAt);
  // The LMv2 response answers the server challenge of the message.
  const std::string lm = m->substr(lmAt, lmSize);
  unsigned char expected[webauthz::kLmv2ResponseSize];
  check(webauthz::lmv2_response(readers->key, reinterpret_cast<const unsigned char *>(challenge.nonce.data()),
                                reinterpret_cast<const unsigned char *>(lm.data() + 16), expected));
  check(std::memcmp(expected, lm.data(), sizeof expected) == 0);
  // The blob carries the message's target information, and its time stamp.
  const std::string nt = m->substr(ntAt, ntSize);
  check(nt.substr(44, nt.size() - 48) == challenge.targetInfo);
  if (challenge.timestamp) check(get64(nt, 24) == *challenge.timestamp);
}

// The tunnel: skip, type-3 answer, final reply.
void fuzz_tunnel(const std::string &stream, test_support::PieceFeeder &feeder, bool silent) {
  std::string text;
  const int code = thrown_by([&] { readers->tunnel.NtlmHandshake(feeder.reader()); }, &text);
  std::string requests;
  const std::string left = feeder.Finish(&requests);

  const std::size_t type1End = requests.find("\r\n\r\n");
  check(type1End != std::string::npos && requests.compare(0, std::strlen(kConnectStart), kConnectStart) == 0);
  const std::string type3 = requests.substr(type1End + 4);

  const HeaderRead first = expected_header(stream, 0, silent);
  if (first.code) {
    check(code == first.code && left == stream.substr(first.taken) && type3.empty());
    if (code == kRefused) check(text == refusal_text(kept_text(stream, kWholeReply)));
    return;
  }
  const std::string reply = stream.substr(0, first.taken);
  const long long body = readers->ContentLength(reply);
  if (stream.size() - first.taken < static_cast<std::size_t>(body)) {
    check(code == (silent ? kNoReply : kReadFailed) && left.empty() && type3.empty());
    return;
  }
  const std::size_t at = first.taken + static_cast<std::size_t>(body);
  const Challenge challenge = challenge_in(readers->ChallengeOf(kept_text(reply, kWholeReply)));
  const std::size_t lineLength = type3_line_length(challenge);
  if (std::strlen(kConnectStart) + lineLength + 2 >= kReplyBuffer) {
    check(code == kNotSent && left == stream.substr(at) && type3.empty());
    return;
  }
  check_type3(type3, challenge, lineLength);

  const HeaderRead last = expected_header(stream, at, silent);
  check(left == stream.substr(at + last.taken));
  const std::string kept = kept_text(stream.substr(at, last.taken), kReplyBuffer);
  if (last.code) {
    check(code == last.code);
    if (code == kRefused) check(text == refusal_text(kept));
    return;
  }
  const bool open = readers->lane.getResponseStatus(kept.c_str()) == 200;
  check(code == (open ? 0 : kRefused));
  if (!open) check(text == kept);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  readers = new NtlmReaders;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  Input input(data, size);
  const Switches switches(input.Byte());
  const std::vector<std::size_t> pieces = input.Pieces();
  std::size_t messageSize = input.Byte();
  messageSize |= static_cast<std::size_t>(input.Byte()) << 8;
  std::string rest = input.Rest();
  const std::string message = base64(rest.substr(0, messageSize));
  std::string stream = rest.substr(std::min(messageSize, rest.size()));
  for (std::size_t at = 0; (at = stream.find(kMarker, at)) != std::string::npos; at += message.size())
    stream.replace(at, std::strlen(kMarker), message);
  if (stream.size() > kMaxStream) return 0;

  readers->timeOut.Use(switches.silent);
  test_support::PieceFeeder feeder(stream, pieces, switches.End(), switches.nonBlocking);
  if (switches.own & 1)
    fuzz_tunnel(stream, feeder, switches.silent);
  else
    fuzz_lane(stream, feeder, switches.silent);
  return 0;
}
