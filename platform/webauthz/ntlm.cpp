#include "ntlm.h"

#include <cstring>
#include <ctime>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

namespace webauthz {

namespace {

// MD4 lives in OpenSSL's legacy provider. It is loaded into a library
// context of our own, so that the program's default context (and what
// libsekwire.so or the program does with it) never sees legacy algorithms.
class Crypto {
 public:
  static const Crypto *get() {
    static Crypto crypto;
    return crypto.md4_ && crypto.hmac_ ? &crypto : nullptr;
  }

  bool md4(const unsigned char *data, std::size_t size, unsigned char out[kKeySize]) const {
    unsigned int length = 0;
    return EVP_Digest(data, size, out, &length, md4_, nullptr) == 1 && length == kKeySize;
  }

  struct Part {
    const unsigned char *data;
    std::size_t size;
  };
  bool hmac_md5(const unsigned char *key, std::size_t keySize, const Part *parts, std::size_t count,
                unsigned char out[kKeySize]) const {
    EVP_MAC_CTX *mac = EVP_MAC_CTX_new(hmac_);
    if (!mac) return false;
    char digest[] = "MD5";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    bool ok = EVP_MAC_init(mac, key, keySize, params) == 1;
    for (std::size_t i = 0; ok && i < count; ++i) ok = EVP_MAC_update(mac, parts[i].data, parts[i].size) == 1;
    std::size_t length = 0;
    ok = ok && EVP_MAC_final(mac, out, &length, kKeySize) == 1 && length == kKeySize;
    EVP_MAC_CTX_free(mac);
    return ok;
  }

  bool random(unsigned char *out, std::size_t size) const { return RAND_bytes_ex(context_, out, size, 0) == 1; }

 private:
  // OpenSSL is initialised before this object is complete, so its exit
  // handler is registered first and runs after our destructor (also when
  // the library is unloaded before the process ends).
  Crypto() {
    if (OPENSSL_init_crypto(0, nullptr) != 1) return;
    context_ = OSSL_LIB_CTX_new();
    if (!context_) return;
    defaultProvider_ = OSSL_PROVIDER_load(context_, "default");
    legacyProvider_ = OSSL_PROVIDER_load(context_, "legacy");
    if (!defaultProvider_ || !legacyProvider_) return;
    md4_ = EVP_MD_fetch(context_, "MD4", nullptr);
    hmac_ = EVP_MAC_fetch(context_, "HMAC", nullptr);
  }
  ~Crypto() {
    EVP_MAC_free(hmac_);
    EVP_MD_free(md4_);
    if (legacyProvider_) OSSL_PROVIDER_unload(legacyProvider_);
    if (defaultProvider_) OSSL_PROVIDER_unload(defaultProvider_);
    OSSL_LIB_CTX_free(context_);
  }
  Crypto(const Crypto &) = delete;
  Crypto &operator=(const Crypto &) = delete;

  OSSL_LIB_CTX *context_ = nullptr;
  OSSL_PROVIDER *defaultProvider_ = nullptr;
  OSSL_PROVIDER *legacyProvider_ = nullptr;
  EVP_MD *md4_ = nullptr;
  EVP_MAC *hmac_ = nullptr;
};

constexpr unsigned char kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};

// Negotiate flags (MS-NLMP 2.2.2.5).
constexpr std::uint32_t kUnicode = 0x00000001;
constexpr std::uint32_t kOem = 0x00000002;
constexpr std::uint32_t kRequestTarget = 0x00000004;
constexpr std::uint32_t kNtlm = 0x00000200;
constexpr std::uint32_t kOemDomainSupplied = 0x00001000;
constexpr std::uint32_t kOemWorkstationSupplied = 0x00002000;
constexpr std::uint32_t kAlwaysSign = 0x00008000;
constexpr std::uint32_t kExtendedSessionSecurity = 0x00080000;
constexpr std::uint32_t kTargetInfo = 0x00800000;
constexpr std::uint32_t k128 = 0x20000000;
constexpr std::uint32_t k56 = 0x80000000;
// Servers that insist on 128-bit security refuse a negotiation without it.
constexpr std::uint32_t kOffered = kUnicode | kOem | kRequestTarget | kNtlm | kAlwaysSign | kExtendedSessionSecurity |
                                   k128 | k56;

constexpr std::uint16_t kAvEol = 0;
constexpr std::uint16_t kAvTimestamp = 7;

std::uint16_t get16(const unsigned char *p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t get32(const unsigned char *p) { return get16(p) | static_cast<std::uint32_t>(get16(p + 2)) << 16; }
std::uint64_t get64(const unsigned char *p) { return get32(p) | static_cast<std::uint64_t>(get32(p + 4)) << 32; }

// Appends into a fixed buffer; a write that does not fit fails it for good.
class Writer {
 public:
  Writer(unsigned char *data, std::size_t capacity) : data_(data), capacity_(capacity) {}
  void put(const void *bytes, std::size_t size) {
    if (!ok_ || size > capacity_ - size_) {
      ok_ = false;
      return;
    }
    if (size) std::memcpy(data_ + size_, bytes, size);
    size_ += size;
  }
  void u16(std::uint32_t v) {
    unsigned char b[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
    put(b, 2);
  }
  void u32(std::uint32_t v) {
    u16(v & 0xffff);
    u16(v >> 16);
  }
  void u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v));
    u32(static_cast<std::uint32_t>(v >> 32));
  }
  void zeros(std::size_t count) {
    static const unsigned char zero[8] = {};
    while (count) {
      std::size_t n = count < sizeof zero ? count : sizeof zero;
      put(zero, n);
      count -= n;
    }
  }
  // A security buffer (length, allocated length, offset) for a payload
  // field of `size` bytes at `offset`.
  void field(std::size_t size, std::size_t offset) {
    if (size > 0xffff) ok_ = false;
    u16(static_cast<std::uint32_t>(size));
    u16(static_cast<std::uint32_t>(size));
    u32(static_cast<std::uint32_t>(offset));
  }
  bool ok() const { return ok_; }
  std::size_t size() const { return size_; }

 private:
  unsigned char *data_;
  std::size_t capacity_;
  std::size_t size_ = 0;
  bool ok_ = true;
};

const char *text_or_empty(const char *text) { return text ? text : ""; }

// Windows upper-cases names with tables of its own; ASCII and the Latin-1
// letters cover the user names met in practice.
std::uint32_t upper(std::uint32_t c) {
  if (c >= 'a' && c <= 'z') return c - 0x20;
  if (c >= 0xe0 && c <= 0xfe && c != 0xf7) return c - 0x20;
  if (c == 0xff) return 0x178;
  return c;
}

// Decodes one UTF-8 sequence at *p. A byte that starts no valid sequence
// stands for itself (Latin-1), so any text converts.
std::uint32_t next_code_point(const unsigned char *&p) {
  std::uint32_t c = *p++;
  int extra = c >= 0xf0 && c <= 0xf4 ? 3 : c >= 0xe0 ? 2 : c >= 0xc2 && c < 0xe0 ? 1 : 0;
  if (c >= 0xf5) extra = 0;
  if (!extra) return c;
  std::uint32_t value = c & (0x3f >> extra);
  for (int i = 0; i < extra; ++i) {
    if ((p[i] & 0xc0) != 0x80) return c;
    value = value << 6 | (p[i] & 0x3f);
  }
  bool overlong = (extra == 2 && value < 0x800) || (extra == 3 && value < 0x10000);
  if (overlong || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return c;
  p += extra;
  return value;
}

// Appends `text` as UTF-16LE (optionally upper-cased); false when it is
// longer than kMaxTextBytes or does not fit.
bool put_utf16(Writer &w, const char *text, bool upperCase) {
  text = text_or_empty(text);
  if (std::strlen(text) > kMaxTextBytes) return false;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  while (*p) {
    std::uint32_t c = next_code_point(p);
    if (upperCase) c = upper(c);
    if (c >= 0x10000) {
      c -= 0x10000;
      w.u16(0xd800 | c >> 10);
      w.u16(0xdc00 | (c & 0x3ff));
    } else {
      w.u16(c);
    }
  }
  return w.ok();
}

bool put_text(Writer &w, const char *text, bool unicode) {
  text = text_or_empty(text);
  std::size_t length = std::strlen(text);
  if (length > kMaxTextBytes) return false;
  if (unicode) return put_utf16(w, text, false);
  w.put(text, length);
  return w.ok();
}

// A name as it goes into a message, in a buffer of its own.
struct Name {
  unsigned char bytes[2 * kMaxTextBytes];
  std::size_t size = 0;
  bool set(const char *text, bool unicode) {
    Writer w(bytes, sizeof bytes);
    if (!put_text(w, text, unicode)) return false;
    size = w.size();
    return true;
  }
};

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

int base64_encode(const unsigned char *data, std::size_t size, char *out, std::size_t outSize) {
  if (size > kMaxMessage * 4 || !out) return -1;
  std::size_t length = (size + 2) / 3 * 4;
  if (length + 1 > outSize) return -1;
  return EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out), data, static_cast<int>(size));
}

int base64_decode(const char *text, std::size_t length, unsigned char *out, std::size_t outSize) {
  // Padding: at most two "=", only at the end, and none where the
  // alphabet's characters already fill the last group.
  std::size_t chars = length;
  while (chars && length - chars < 2 && text[chars - 1] == '=') --chars;
  if (chars % 4 == 1 || (length != chars && length % 4)) return -1;
  for (std::size_t i = 0; i < chars; ++i)
    if (!is_base64_char(text[i])) return -1;
  std::size_t bytes = chars / 4 * 3 + (chars % 4 ? chars % 4 - 1 : 0);
  if (bytes > outSize || bytes > kMaxMessage) return -1;

  // EVP_DecodeBlock wants whole groups: the text, padded, in a buffer of ours.
  char padded[(kMaxMessage + 2) / 3 * 4 + 4];
  std::size_t groups = (chars + 3) / 4 * 4;
  std::memcpy(padded, text, chars);
  std::memset(padded + chars, '=', groups - chars);
  unsigned char decoded[sizeof padded / 4 * 3];
  int n = EVP_DecodeBlock(decoded, reinterpret_cast<unsigned char *>(padded), static_cast<int>(groups));
  if (n < 0 || static_cast<std::size_t>(n) < bytes) return -1;
  std::memcpy(out, decoded, bytes);
  return static_cast<int>(bytes);
}

bool parse_challenge(const unsigned char *message, std::size_t size, bool withTargetInfo, Challenge *out) {
  if (!message || size < 32 || std::memcmp(message, kSignature, sizeof kSignature) != 0 || get32(message + 8) != 2)
    return false;
  Challenge c;
  c.flags = get32(message + 20);
  std::memcpy(c.nonce, message + 24, kNonceSize);
  // The target information fields follow at 40; a message that announces
  // them and ends before them is broken.
  if (withTargetInfo && (c.flags & kTargetInfo)) {
    if (size < 48) return false;
    std::size_t length = get16(message + 40);
    std::size_t offset = get32(message + 44);
    if (offset > size || length > size - offset) return false;
    const unsigned char *info = message + offset;
    // Pairs up to the end-of-list pair, each inside the field.
    std::size_t at = 0;
    for (;;) {
      if (length - at < 4) return false;
      std::uint16_t id = get16(info + at);
      std::size_t pairLength = get16(info + at + 2);
      if (pairLength > length - at - 4) return false;
      if (id == kAvEol) break;
      if (id == kAvTimestamp && pairLength == 8) {
        c.hasTimestamp = true;
        c.timestamp = get64(info + at + 4);
      }
      at += 4 + pairLength;
    }
    c.targetInfo = info;
    c.targetInfoSize = length;
  }
  *out = c;
  return true;
}

std::size_t type1_message(const char *host, const char *domain, unsigned char *out, std::size_t outSize) {
  Name hostName, domainName;
  if (!hostName.set(host, false) || !domainName.set(domain, false)) return 0;
  std::uint32_t flags = kOffered;
  if (domainName.size) flags |= kOemDomainSupplied;
  if (hostName.size) flags |= kOemWorkstationSupplied;
  constexpr std::size_t kHeader = 32;
  Writer w(out, outSize);
  w.put(kSignature, sizeof kSignature);
  w.u32(1);
  w.u32(flags);
  w.field(domainName.size, kHeader);
  w.field(hostName.size, kHeader + domainName.size);
  w.put(domainName.bytes, domainName.size);
  w.put(hostName.bytes, hostName.size);
  return w.ok() ? w.size() : 0;
}

bool ntowf_v2(const char *user, const char *password, const char *domain, unsigned char key[kKeySize]) {
  const Crypto *crypto = Crypto::get();
  if (!crypto) return false;
  unsigned char secret[2 * kMaxTextBytes];
  Writer pw(secret, sizeof secret);
  unsigned char ntHash[kKeySize];
  bool ok = put_utf16(pw, password, false) && crypto->md4(secret, pw.size(), ntHash);
  OPENSSL_cleanse(secret, sizeof secret);

  unsigned char identity[4 * kMaxTextBytes];
  Writer id(identity, sizeof identity);
  ok = ok && put_utf16(id, user, true) && put_utf16(id, domain, false);
  Crypto::Part part{identity, id.size()};
  ok = ok && crypto->hmac_md5(ntHash, sizeof ntHash, &part, 1, key);
  OPENSSL_cleanse(ntHash, sizeof ntHash);
  if (!ok) OPENSSL_cleanse(key, kKeySize);
  return ok;
}

bool lmv2_response(const unsigned char key[kKeySize], const unsigned char *nonce, const unsigned char *clientChallenge,
                   unsigned char out[kLmv2ResponseSize]) {
  const Crypto *crypto = Crypto::get();
  if (!crypto) return false;
  Crypto::Part parts[] = {{nonce, kNonceSize}, {clientChallenge, kNonceSize}};
  if (!crypto->hmac_md5(key, kKeySize, parts, 2, out)) return false;
  std::memcpy(out + kKeySize, clientChallenge, kNonceSize);
  return true;
}

std::size_t ntlmv2_response(const unsigned char key[kKeySize], const unsigned char *nonce,
                            const unsigned char *clientChallenge, std::uint64_t timestamp,
                            const unsigned char *targetInfo, std::size_t targetInfoSize, unsigned char *out,
                            std::size_t outSize) {
  const Crypto *crypto = Crypto::get();
  if (!crypto || outSize < kKeySize) return 0;
  // The blob ("temp"): versions 1 and 1, six reserved bytes, the time
  // stamp, the client challenge, four reserved bytes, the target
  // information and four closing zero bytes.
  Writer w(out + kKeySize, outSize - kKeySize);
  w.put("\x01\x01", 2);
  w.zeros(6);
  w.u64(timestamp);
  w.put(clientChallenge, kNonceSize);
  w.zeros(4);
  w.put(targetInfo, targetInfoSize);
  w.zeros(4);
  if (!w.ok()) return 0;
  Crypto::Part parts[] = {{nonce, kNonceSize}, {out + kKeySize, w.size()}};
  if (!crypto->hmac_md5(key, kKeySize, parts, 2, out)) return 0;
  return kKeySize + w.size();
}

std::size_t type3_message(const Type3Input &in, unsigned char *out, std::size_t outSize) {
  Name domain, user, host;
  if (!domain.set(in.domain, in.unicode) || !user.set(in.user, in.unicode) || !host.set(in.host, in.unicode))
    return 0;

  unsigned char key[kKeySize];
  if (!ntowf_v2(in.user, in.password, in.domain, key)) return 0;
  unsigned char lm[kLmv2ResponseSize];
  unsigned char nt[kMaxMessage];
  bool ok = lmv2_response(key, in.nonce, in.clientChallenge, lm);
  std::size_t ntSize = ok ? ntlmv2_response(key, in.nonce, in.clientChallenge, in.timestamp, in.targetInfo,
                                            in.targetInfoSize, nt, sizeof nt)
                          : 0;
  OPENSSL_cleanse(key, sizeof key);
  if (!ntSize) return 0;

  // Answer in kind: the character set chosen, the security flags only
  // where the server offered them.
  std::uint32_t flags = kRequestTarget | kNtlm | (in.unicode ? kUnicode : kOem) |
                        (in.serverFlags & (kAlwaysSign | kExtendedSessionSecurity | k128 | k56));
  if (in.targetInfoSize) flags |= kTargetInfo;

  // Header without the optional version and MIC; the payload follows it.
  constexpr std::size_t kHeader = 64;
  std::size_t at = kHeader;
  Writer w(out, outSize);
  w.put(kSignature, sizeof kSignature);
  w.u32(3);
  w.field(sizeof lm, at);
  at += sizeof lm;
  w.field(ntSize, at);
  at += ntSize;
  w.field(domain.size, at);
  at += domain.size;
  w.field(user.size, at);
  at += user.size;
  w.field(host.size, at);
  at += host.size;
  w.field(0, at);  // no session key exchange
  w.u32(flags);
  w.put(lm, sizeof lm);
  w.put(nt, ntSize);
  w.put(domain.bytes, domain.size);
  w.put(user.bytes, user.size);
  w.put(host.bytes, host.size);
  return w.ok() ? w.size() : 0;
}

bool random_bytes(unsigned char *out, std::size_t size) {
  const Crypto *crypto = Crypto::get();
  return crypto && crypto->random(out, size);
}

std::uint64_t filetime_now() {
  // 100 ns intervals since 1601-01-01, the epoch of Windows time stamps.
  constexpr std::uint64_t kUnixEpoch = 116444736000000000ull;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return kUnixEpoch + static_cast<std::uint64_t>(now.tv_sec) * 10000000ull +
         static_cast<std::uint64_t>(now.tv_nsec) / 100;
}

}  // namespace webauthz
