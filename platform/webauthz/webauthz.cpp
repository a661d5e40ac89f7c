// The entry points of libwebauthz.so: reading what a proxy or web server
// answered, and writing authorization header lines. A reply is outside
// input: it is read as text up to its terminator or the end of its header,
// whatever it claims.
#include "webauthz.h"

#include <climits>
#include <cstring>
#include <strings.h>

#include <openssl/crypto.h>

#include "ntlm.h"

#define WEBAUTHZ_API extern "C" __attribute__((visibility("default")))

namespace {

using webauthz::kMaxMessage;
using webauthz::kMaxTextBytes;
using webauthz::kNonceSize;

struct Span {
  const char *data = nullptr;
  std::size_t size = 0;
  bool equals_nocase(const char *text) const {
    return std::strlen(text) == size && strncasecmp(data, text, size) == 0;
  }
};

bool is_space(char c) { return c == ' ' || c == '\t'; }

Span trim(const char *begin, const char *end) {
  while (begin < end && is_space(*begin)) ++begin;
  while (end > begin && is_space(end[-1])) --end;
  return {begin, static_cast<std::size_t>(end - begin)};
}

// The header lines after the status line, up to the blank line that ends
// the header (a body is never looked at) or the end of the text. Lines end
// in LF or CR LF; a line without a colon is skipped.
class HeaderLines {
 public:
  explicit HeaderLines(const char *reply) : at_(reply ? std::strchr(reply, '\n') : nullptr) {
    if (at_) ++at_;
  }
  bool next(Span *name, Span *value) {
    while (at_ && *at_) {
      const char *begin = at_;
      const char *end = std::strchr(begin, '\n');
      at_ = end ? end + 1 : nullptr;
      if (!end) end = begin + std::strlen(begin);
      if (end > begin && end[-1] == '\r') --end;
      if (end == begin) break;  // the blank line
      const char *colon = static_cast<const char *>(std::memchr(begin, ':', static_cast<std::size_t>(end - begin)));
      if (!colon) continue;
      *name = {begin, static_cast<std::size_t>(colon - begin)};
      *value = trim(colon + 1, end);
      return true;
    }
    at_ = nullptr;
    return false;
  }

 private:
  const char *at_;
};

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         (c && std::strchr("!#$%&'*+-.^_`|~", c));
}

// RFC 7235's token68, the form a base64 NTLM message takes.
bool is_token68(Span s) {
  std::size_t i = 0;
  auto letter = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c && std::strchr("-._~+/", c));
  };
  while (i < s.size && letter(s.data[i])) ++i;
  if (i == 0) return false;
  while (i < s.size && s.data[i] == '=') ++i;
  return i == s.size;
}

// Looks for `scheme` among the challenges of an authenticate header value:
// "Negotiate, NTLM", "Basic realm=\"a, b\", NTLM TlRM...". The value is cut
// at commas outside quoted strings; an element that starts with a token not
// followed by "=" names a scheme, the rest of it is that challenge's data.
bool find_scheme(Span value, const char *scheme, Span *data) {
  const char *p = value.data;
  const char *end = value.data + value.size;
  while (p < end) {
    const char *begin = p;
    bool quoted = false;
    for (; p < end && (quoted || *p != ','); ++p) {
      if (quoted && *p == '\\' && p + 1 < end)
        ++p;
      else if (*p == '"')
        quoted = !quoted;
    }
    Span element = trim(begin, p);
    if (p < end) ++p;  // the comma
    std::size_t n = 0;
    while (n < element.size && is_token_char(element.data[n])) ++n;
    if (n == 0) continue;
    Span rest = trim(element.data + n, element.data + element.size);
    if (rest.size && rest.data[0] == '=') continue;  // a parameter of the previous challenge
    if (Span{element.data, n}.equals_nocase(scheme)) {
      if (data) *data = rest;
      return true;
    }
  }
  return false;
}

bool demands(const char *reply, int status, const char *header, const char *scheme) {
  if (webauthz_get_response_status(reply) != status) return false;
  HeaderLines lines(reply);
  Span name, value;
  while (lines.next(&name, &value))
    if (name.equals_nocase(header) && find_scheme(value, scheme, nullptr)) return true;
  return false;
}

// The NTLM data of the first "<header>: NTLM <base64>" line.
bool find_ntlm_data(const char *reply, const char *header, Span *data) {
  HeaderLines lines(reply);
  Span name, value;
  while (lines.next(&name, &value))
    if (name.equals_nocase(header) && find_scheme(value, "NTLM", data) && is_token68(*data)) return true;
  return false;
}

int fail(char *out, int outSize) {
  if (out && outSize > 0) out[0] = '\0';
  return -1;
}

// Writes "<Proxy->Authorization: <scheme> base64(message)\r\n".
int write_header(int forProxy, const char *scheme, const unsigned char *message, std::size_t size, char *out,
                 int outSize) {
  if (!out || outSize <= 0) return -1;
  const char *name = forProxy ? "Proxy-Authorization: " : "Authorization: ";
  std::size_t room = static_cast<std::size_t>(outSize);
  std::size_t prefix = std::strlen(name) + std::strlen(scheme) + 1;
  std::size_t encoded = (size + 2) / 3 * 4;
  if (prefix + encoded + 2 + 1 > room) return fail(out, outSize);
  std::strcpy(out, name);
  std::strcat(out, scheme);
  std::strcat(out, " ");
  int n = webauthz::base64_encode(message, size, out + prefix, room - prefix);
  if (n < 0) return fail(out, outSize);
  std::memcpy(out + prefix + n, "\r\n", 3);
  return static_cast<int>(prefix + n + 2);
}

const char *text_or_empty(const char *text) { return text ? text : ""; }

// The decoded type-2 message of a challenge text.
struct DecodedChallenge {
  unsigned char bytes[kMaxMessage];
  webauthz::Challenge challenge;
  bool read(const char *text, bool withTargetInfo) {
    if (!text) return false;
    int n = webauthz::base64_decode(text, std::strlen(text), bytes, sizeof bytes);
    return n > 0 && webauthz::parse_challenge(bytes, static_cast<std::size_t>(n), withTargetInfo, &challenge);
  }
};

int type3_header(int forProxy, webauthz::Type3Input &in, char *out, int outSize) {
  unsigned char clientChallenge[kNonceSize];
  if (!webauthz::random_bytes(clientChallenge, sizeof clientChallenge)) return fail(out, outSize);
  in.clientChallenge = clientChallenge;
  unsigned char message[kMaxMessage];
  std::size_t size = webauthz::type3_message(in, message, sizeof message);
  if (!size) return fail(out, outSize);
  return write_header(forProxy, "NTLM", message, size, out, outSize);
}

}  // namespace

WEBAUTHZ_API int webauthz_get_response_status(const char *reply) {
  if (!reply || strncasecmp(reply, "HTTP/", 5) != 0) return -1;
  const char *p = reply + 5;
  // "1.1", "1.0", or a bare major version.
  if (*p < '0' || *p > '9') return -1;
  while (*p >= '0' && *p <= '9') ++p;
  if (*p == '.') {
    ++p;
    if (*p < '0' || *p > '9') return -1;
    while (*p >= '0' && *p <= '9') ++p;
  }
  if (!is_space(*p)) return -1;
  while (is_space(*p)) ++p;
  int status = 0;
  for (int i = 0; i < 3; ++i, ++p) {
    if (*p < '0' || *p > '9') return -1;
    status = status * 10 + (*p - '0');
  }
  return *p == '\0' || *p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' ? status : -1;
}

WEBAUTHZ_API int webauthz_is_proxy_ntlm_auth_required(const char *reply) {
  return demands(reply, 407, "Proxy-Authenticate", "NTLM");
}

WEBAUTHZ_API int webauthz_is_proxy_basic_auth_required(const char *reply) {
  return demands(reply, 407, "Proxy-Authenticate", "Basic");
}

WEBAUTHZ_API int webauthz_is_server_ntlm_auth_required(const char *reply) {
  return demands(reply, 401, "WWW-Authenticate", "NTLM");
}

WEBAUTHZ_API int webauthz_is_server_basic_auth_required(const char *reply) {
  return demands(reply, 401, "WWW-Authenticate", "Basic");
}

WEBAUTHZ_API int webauthz_create_basic_response_header(int for_proxy, const char *user, const char *password,
                                                       char *out, int out_size) {
  user = text_or_empty(user);
  password = text_or_empty(password);
  std::size_t userLength = std::strlen(user);
  std::size_t passwordLength = std::strlen(password);
  // A user name with a colon cannot be told apart from the password.
  if (userLength > kMaxTextBytes || passwordLength > kMaxTextBytes || std::strchr(user, ':'))
    return fail(out, out_size);
  unsigned char pair[2 * kMaxTextBytes + 1];
  std::memcpy(pair, user, userLength);
  pair[userLength] = ':';
  std::memcpy(pair + userLength + 1, password, passwordLength);
  int n = write_header(for_proxy, "Basic", pair, userLength + 1 + passwordLength, out, out_size);
  OPENSSL_cleanse(pair, sizeof pair);
  return n;
}

WEBAUTHZ_API int webauthz_create_ntlm_type_1_response_header(int for_proxy, const char *host, const char *domain,
                                                             char *out, int out_size) {
  unsigned char message[kMaxMessage];
  std::size_t size = webauthz::type1_message(host, domain, message, sizeof message);
  if (!size) return fail(out, out_size);
  return write_header(for_proxy, "NTLM", message, size, out, out_size);
}

WEBAUTHZ_API int webauthz_get_ntlm_challenge(const char *reply, char *out, int out_size) {
  if (!out || out_size <= 0) return -1;
  // The header of the status first: a 401 relayed by a proxy may carry both.
  bool server = webauthz_get_response_status(reply) == 401;
  Span data;
  if (!find_ntlm_data(reply, server ? "WWW-Authenticate" : "Proxy-Authenticate", &data) &&
      !find_ntlm_data(reply, server ? "Proxy-Authenticate" : "WWW-Authenticate", &data))
    return fail(out, out_size);
  if (data.size >= static_cast<std::size_t>(out_size)) return fail(out, out_size);
  std::memcpy(out, data.data, data.size);
  out[data.size] = '\0';
  return static_cast<int>(data.size);
}

WEBAUTHZ_API int webauthz_get_ntlm_nonce(const char *challenge, unsigned char *out, int out_size) {
  DecodedChallenge decoded;
  if (!out || out_size < static_cast<int>(kNonceSize) || !decoded.read(challenge, false)) return -1;
  std::memcpy(out, decoded.challenge.nonce, kNonceSize);
  return static_cast<int>(kNonceSize);
}

WEBAUTHZ_API int webauthz_get_content_length(const char *reply) {
  HeaderLines lines(reply);
  Span name, value;
  while (lines.next(&name, &value)) {
    if (!name.equals_nocase("Content-Length")) continue;
    // Anything but a plain decimal count that fits is no length.
    long long length = 0;
    for (std::size_t i = 0; i < value.size; ++i) {
      char c = value.data[i];
      if (c < '0' || c > '9') return 0;
      length = length * 10 + (c - '0');
      if (length > INT_MAX) return 0;
    }
    return value.size ? static_cast<int>(length) : 0;
  }
  return 0;
}

WEBAUTHZ_API int webauthz_create_ntlm_type_3_response_header(int for_proxy, const char *user, const char *password,
                                                             const char *host, const char *domain,
                                                             const unsigned char *nonce, int nonce_size, char *out,
                                                             int out_size) {
  if (!nonce || nonce_size != static_cast<int>(kNonceSize)) return fail(out, out_size);
  webauthz::Type3Input in;
  in.user = user;
  in.password = password;
  in.domain = domain;
  in.host = host;
  in.nonce = nonce;
  in.timestamp = webauthz::filetime_now();
  return type3_header(for_proxy, in, out, out_size);
}

WEBAUTHZ_API int webauthz_create_ntlm_type_3_response_header_ex(int for_proxy, const char *user,
                                                                const char *password, const char *host,
                                                                const char *domain, const char *challenge,
                                                                char *out, int out_size, int use_target_info) {
  DecodedChallenge decoded;
  if (!decoded.read(challenge, use_target_info != 0)) return fail(out, out_size);
  const webauthz::Challenge &c = decoded.challenge;
  webauthz::Type3Input in;
  in.user = user;
  in.password = password;
  in.domain = domain;
  in.host = host;
  in.nonce = c.nonce;
  in.targetInfo = c.targetInfo;
  in.targetInfoSize = c.targetInfoSize;
  in.timestamp = c.hasTimestamp ? c.timestamp : webauthz::filetime_now();
  // A server that cannot take Unicode says so by offering only OEM.
  in.unicode = (c.flags & 0x1) || !(c.flags & 0x2);
  in.serverFlags = c.flags;
  return type3_header(for_proxy, in, out, out_size);
}
