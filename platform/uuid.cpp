/*
 * Turns 16 random bytes into base64 text in a qaw_malloc buffer, which the caller hands back to
 * orvo_uuid_generate_free.
 */
#include "uuid.h"

#include <uuid/uuid.h>

#include "memory.h"

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+_";
}

char *orvo_uuid_generate_alloc() {
  uuid_t bytes;
  uuid_generate_random(bytes);
  // 5 groups of 4 characters, 2 more, two '=' and the terminator: 25.
  char *text = static_cast<char *>(qaw_malloc(25));
  if (!text) return nullptr;
  char *out = text;
  // 16 bytes: five groups of three, then one byte with its padding.
  for (int i = 0; i < 15; i += 3) {
    unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    *out++ = kAlphabet[(v >> 18) & 63];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = kAlphabet[(v >> 6) & 63];
    *out++ = kAlphabet[v & 63];
  }
  // Split into 6 and 2 bits: 0xFF gives indexes 63 and 48, "_w".
  unsigned last = bytes[15];
  *out++ = kAlphabet[last >> 2];
  *out++ = kAlphabet[(last & 3) << 4];
  *out++ = '=';
  *out++ = '=';
  *out = '\0';
  return text;
}

void orvo_uuid_generate_free(char *uuid) { qaw_free(uuid); }
