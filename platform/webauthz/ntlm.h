// NTLM messages and the cryptography behind them (MS-NLMP): the type-1
// negotiation, the reading of a type-2 challenge, and the type-3 answer with
// NTLMv2 and LMv2 responses. Everything here works on caller-owned, fixed
// buffers; nothing keeps a password or a key after a call returns.
#pragma once

#include <cstddef>
#include <cstdint>

namespace webauthz {

constexpr std::size_t kNonceSize = 8;
constexpr std::size_t kKeySize = 16;         // MD4 and HMAC-MD5 output
constexpr std::size_t kMaxMessage = 4096;    // largest NTLM message read or written
constexpr std::size_t kMaxTextBytes = 512;   // a user, password, domain or host, in UTF-8 bytes
constexpr std::size_t kLmv2ResponseSize = 24;

// Base64 (RFC 4648, "=" padding). encode writes a terminated text into
// `out` and returns its length, -1 when it does not fit. decode takes the
// alphabet only (padding may be left out) and returns the byte count, -1
// for anything else or when the bytes do not fit.
int base64_encode(const unsigned char *data, std::size_t size, char *out, std::size_t outSize);
int base64_decode(const char *text, std::size_t length, unsigned char *out, std::size_t outSize);

// What a type-2 message holds, its pieces checked against its size; the
// target information points into the decoded message.
struct Challenge {
  unsigned char nonce[kNonceSize];
  std::uint32_t flags = 0;
  const unsigned char *targetInfo = nullptr;
  std::size_t targetInfoSize = 0;
  bool hasTimestamp = false;
  std::uint64_t timestamp = 0;  // the server's, in 100 ns since 1601 (FILETIME)
};

// Signature, type and server challenge; with `withTargetInfo` also the
// target information (when the flags announce it) and its time stamp. False
// when the bytes are no type-2 message or a field points outside them.
bool parse_challenge(const unsigned char *message, std::size_t size, bool withTargetInfo, Challenge *out);

// The type-1 message naming the workstation and the domain (NULL = empty).
// The message size, 0 when the names are too long.
std::size_t type1_message(const char *host, const char *domain, unsigned char *out, std::size_t outSize);

struct Type3Input {
  const char *user = nullptr;  // NULL = empty
  const char *password = nullptr;
  const char *domain = nullptr;
  const char *host = nullptr;
  const unsigned char *nonce = nullptr;  // kNonceSize bytes
  const unsigned char *targetInfo = nullptr;
  std::size_t targetInfoSize = 0;
  std::uint64_t timestamp = 0;
  const unsigned char *clientChallenge = nullptr;  // kNonceSize bytes
  bool unicode = true;             // names in UTF-16LE, else as given (OEM)
  std::uint32_t serverFlags = ~0u;  // the challenge's flags, to answer in kind
};

// The type-3 message; its size, 0 when the texts are too long or the
// cryptography is not available.
std::size_t type3_message(const Type3Input &in, unsigned char *out, std::size_t outSize);

// NTOWFv2 = LMOWFv2: HMAC-MD5 keyed with MD4(UTF-16LE(password)) over
// UTF-16LE(upper-case(user) + domain).
bool ntowf_v2(const char *user, const char *password, const char *domain, unsigned char key[kKeySize]);
// HMAC-MD5(key, nonce + client challenge) + client challenge.
bool lmv2_response(const unsigned char key[kKeySize], const unsigned char *nonce, const unsigned char *clientChallenge,
                   unsigned char out[kLmv2ResponseSize]);
// NTProofStr + the client blob (version 1, time stamp, client challenge,
// target information); its size, 0 when it does not fit.
std::size_t ntlmv2_response(const unsigned char key[kKeySize], const unsigned char *nonce,
                            const unsigned char *clientChallenge, std::uint64_t timestamp,
                            const unsigned char *targetInfo, std::size_t targetInfoSize, unsigned char *out,
                            std::size_t outSize);

bool random_bytes(unsigned char *out, std::size_t size);
std::uint64_t filetime_now();

}  // namespace webauthz
