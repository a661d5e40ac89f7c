// Any text as a proxy's or web server's reply, and any text or bytes as an
// NTLM challenge: no crash, no read outside the text, outputs always
// terminated within their size, and answers that agree with each other
// and with the size of the output.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <openssl/evp.h>

#include "webauthz.h"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

constexpr int kLarge = 16384;  // holds any line the library writes
constexpr unsigned char kUntouched = 0xa5;

// A heap text of exactly the input and its terminator, so that a read past
// it is caught. An inner NUL ends it early, as it would for any caller.
std::unique_ptr<char[]> text_of(const std::uint8_t *data, std::size_t size) {
  std::unique_ptr<char[]> text(new char[size + 1]);
  std::memcpy(text.get(), data, size);
  text[size] = '\0';
  return text;
}

// An output of exactly `size` bytes (one untouched byte when size is 0,
// which no writer may touch).
struct Output {
  explicit Output(int size) : size(size), bytes(new char[size ? size : 1]) {
    std::memset(bytes.get(), kUntouched, static_cast<std::size_t>(size ? size : 1));
  }
  int size;
  std::unique_ptr<char[]> bytes;
  char *get() { return bytes.get(); }
  // What every writer promises: a length within the size and a terminator
  // right after it, or -1 and the empty text; a size of 0 is left alone.
  void check_written(int n) {
    if (size == 0) {
      check(n == -1 && static_cast<unsigned char>(bytes[0]) == kUntouched);
      return;
    }
    if (n < 0) {
      check(n == -1 && bytes[0] == '\0');
      return;
    }
    check(n < size && bytes[n] == '\0' && std::strlen(bytes.get()) == static_cast<std::size_t>(n));
  }
};

// The sizes around a result of length n: too small by far, just too small,
// just large enough.
int sizes_around(int n, int out[5]) {
  int count = 0;
  for (int size : {0, 1, n / 2, n, n + 1})
    if (size >= 0) out[count++] = size;
  return count;
}

void fuzz_reply(const char *reply) {
  int status = webauthz_get_response_status(reply);
  check(status == -1 || (status >= 0 && status <= 999));

  int proxyNtlm = webauthz_is_proxy_ntlm_auth_required(reply);
  int proxyBasic = webauthz_is_proxy_basic_auth_required(reply);
  int serverNtlm = webauthz_is_server_ntlm_auth_required(reply);
  int serverBasic = webauthz_is_server_basic_auth_required(reply);
  for (int demand : {proxyNtlm, proxyBasic, serverNtlm, serverBasic}) check(demand == 0 || demand == 1);
  if (proxyNtlm || proxyBasic) check(status == 407);
  if (serverNtlm || serverBasic) check(status == 401);

  check(webauthz_get_content_length(reply) >= 0);

  Output large(kLarge);
  int n = webauthz_get_ntlm_challenge(reply, large.get(), large.size);
  large.check_written(n);
  // A challenge is a piece of the reply, copied as it stands.
  if (n > 0) check(std::strstr(reply, large.get()) != nullptr);

  int sizes[5];
  int count = sizes_around(n < 0 ? 16 : n, sizes);
  for (int i = 0; i < count; ++i) {
    Output small(sizes[i]);
    int m = webauthz_get_ntlm_challenge(reply, small.get(), small.size);
    small.check_written(m);
    // The same challenge whenever it fits, and only then.
    if (n >= 0 && n < small.size) {
      check(m == n && std::strcmp(small.get(), large.get()) == 0);
    } else {
      check(m == -1);
    }
  }
}

bool is_header_line(const char *line, int forProxy) {
  const char *prefix = forProxy ? "Proxy-Authorization: NTLM " : "Authorization: NTLM ";
  std::size_t length = std::strlen(line);
  return std::strncmp(line, prefix, std::strlen(prefix)) == 0 && length > std::strlen(prefix) + 2 &&
         std::strcmp(line + length - 2, "\r\n") == 0;
}

// One challenge text; `raw` is the message it encodes when the caller
// made it from bytes (its server challenge lies at offset 24), else null.
void fuzz_challenge(const char *challenge, const std::string *raw) {
  unsigned char nonce[8];
  int got = webauthz_get_ntlm_nonce(challenge, nonce, sizeof nonce);
  check(got == -1 || got == 8);
  if (got == 8 && raw) check(raw->size() >= 32 && std::memcmp(nonce, raw->data() + 24, 8) == 0);
  unsigned char shortNonce[7];
  check(webauthz_get_ntlm_nonce(challenge, shortNonce, sizeof shortNonce) == -1);

  int forProxy = challenge[0] & 1;
  int lengths[2];
  for (int useTargetInfo : {0, 1}) {
    Output large(kLarge);
    int n = webauthz_create_ntlm_type_3_response_header_ex(forProxy, "user", "password", "HOST", "DOMAIN", challenge,
                                                           large.get(), large.size, useTargetInfo);
    large.check_written(n);
    lengths[useTargetInfo] = n;
    if (n >= 0) check(is_header_line(large.get(), forProxy));

    int sizes[5];
    int count = sizes_around(n < 0 ? 64 : n, sizes);
    for (int i = 0; i < count; ++i) {
      Output small(sizes[i]);
      int m = webauthz_create_ntlm_type_3_response_header_ex(forProxy, "user", "password", "HOST", "DOMAIN",
                                                             challenge, small.get(), small.size, useTargetInfo);
      small.check_written(m);
      // The client challenge is random, the length is not.
      check(m == (n >= 0 && n < small.size ? n : -1));
    }
  }
  // Without target information, every type-2 message is answered, and only
  // those; with it, the message must be sound in more ways.
  check((lengths[0] >= 0) == (got == 8));
  if (lengths[1] >= 0) check(lengths[0] >= 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  auto text = text_of(data, size);
  fuzz_reply(text.get());
  fuzz_challenge(text.get(), nullptr);

  // The bytes themselves as the decoded message, so that the parser of
  // type-2 messages sees every shape, not only the few that are base64 text.
  if (size <= 3000) {
    std::unique_ptr<char[]> encoded(new char[(size + 2) / 3 * 4 + 1]);
    EVP_EncodeBlock(reinterpret_cast<unsigned char *>(encoded.get()), data, static_cast<int>(size));
    std::string raw(reinterpret_cast<const char *>(data), size);
    fuzz_challenge(encoded.get(), &raw);
  }
  return 0;
}
