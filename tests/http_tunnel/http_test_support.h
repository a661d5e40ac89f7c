// Small helpers of the HTTP tunnel tests: attribute files, base64, the NTLM
// messages a proxy or a web server would send, and a peer that plays a
// scripted exchange on one socket from a thread of its own.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "loopback.h"
#include "stage.h"

namespace http_test {

// An attribute file (owner-only, as files with secrets must be).
inline std::string attributes_file(const test_support::TempDir &dir, const std::string &name, const std::string &text) {
  std::string path = dir.file(name);
  test_support::write_file(path, text);
  chmod(path.c_str(), 0600);
  return path;
}

inline std::string base64(const std::string &bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&out[0]),
                          reinterpret_cast<const unsigned char *>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

inline std::string unbase64(const std::string &text) {
  std::string out(3 * (text.size() / 4) + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(&out[0]),
                          reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return "";
  std::size_t pad = 0;
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// The credentials of an authorization line "<name>: <scheme> <base64>",
// decoded; "" when the header lacks the line.
inline std::string credentials_of(const std::string &header, const std::string &name) {
  std::size_t at = header.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at = header.find(' ', at + name.size() + 4);
  std::size_t end = header.find("\r\n", at);
  return unbase64(header.substr(at + 1, end - at - 1));
}

// A type-2 message with the given server challenge and no target
// information, base64-encoded.
inline std::string ntlm_challenge(const std::string &nonce = "\x01\x23\x45\x67\x89\xab\xcd\xef") {
  std::string m("NTLMSSP\0", 8);
  auto le32 = [&m](uint32_t v) {
    for (int i = 0; i < 4; ++i) m.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  le32(2);                   // type
  le32(0), le32(48);         // target name: empty, at the end
  le32(0x00008201);          // unicode, NTLM, always sign
  m += nonce;                // server challenge
  m.append(8, '\0');         // reserved
  le32(0), le32(48);         // target information: empty
  return base64(m);
}

// Which NTLM message an authorization line carries: 1, 2 or 3; 0 for none.
inline int ntlm_type(const std::string &message) {
  if (message.size() < 12 || message.compare(0, 8, std::string("NTLMSSP\0", 8)) != 0) return 0;
  return static_cast<unsigned char>(message[8]);
}

// Reads one header (to the blank line) from a blocking socket; "" when the
// connection ends first or nothing comes within `limitMs`.
inline std::string read_header(int fd, int limitMs = 10000) {
  std::string header;
  char c;
  while (header.size() < 4 || header.compare(header.size() - 4, 4, "\r\n\r\n") != 0) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, limitMs) != 1 || recv(fd, &c, 1, 0) != 1) return "";
    header.push_back(c);
  }
  return header;
}

// Plays the far end of one connection on a thread: the script runs with
// the peer's (blocking) socket; join with Finish before looking at what it
// recorded.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(int fd, std::function<void(int)> script) : thread_([fd, script] { script(fd); }) {}
  ~ScriptedPeer() { Finish(); }
  void Finish() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

}  // namespace http_test
