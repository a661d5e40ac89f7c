// What the fuzzers of the proxy readers share: the shape of an input, the
// process settings that bound every wait, and the model of a reply header
// read against which each reader is checked.
//
// An input begins with a byte of switches (bit 0: the reader's socket is
// non-blocking; bit 1: the proxy falls silent after its script instead of
// closing; the other bits are the fuzzer's own), then a count k and k
// bytes that give the sizes of the pieces, taken in turn until the script
// is cut in kMaxPieces pieces (a byte below 128 is 1 to 128 bytes, one of
// 128 or more (b - 127) x 512 bytes, up to 65024).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <conduo/command_analyzer.h>
#include <conduo/conduo.h>

#include "http_tunnel/http_auth_context.h"
#include "https_tunnel/proxy_tunnel.h"
#include "piece_feeder.h"
#include "platform/config_store.h"
#include "runtime/conduo_context.h"
#include "runtime/pf_chan_exception.h"
#include "socket/proxy_reply.h"

namespace proxy_fuzz {

// Aborts, naming the line of the property that failed.
inline void check(bool holds, const char *file = __builtin_FILE(), int line = __builtin_LINE()) {
  if (holds) return;
  std::fprintf(stderr, "%s:%d: a property failed\n", file, line);
  std::abort();
}

constexpr int kReadFailed = -59941;
constexpr int kNoReply = -59943;
constexpr int kNotSent = -59944;
constexpr int kRefused = -59945;
constexpr std::size_t kMaxPieces = 256;  // a piece costs a hand-over between two threads
constexpr std::size_t kReplyBuffer = 2048;  // what the tunnel and the lane give the reader

struct Switches {
  explicit Switches(std::uint8_t byte) : nonBlocking(byte & 1), silent(byte & 2), own(byte >> 2) {}
  test_support::PieceFeeder::End End() const {
    return silent ? test_support::PieceFeeder::End::Silent : test_support::PieceFeeder::End::Closed;
  }
  const bool nonBlocking;
  const bool silent;
  const unsigned own;  // the fuzzer's own bits
};

// The front of an input, taken byte by byte; 0 once it is used up.
class Input {
 public:
  Input(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::vector<std::size_t> Pieces() {
    std::vector<std::uint8_t> sizes(Byte());
    for (std::uint8_t &b : sizes) b = Byte();
    std::vector<std::size_t> pieces;
    for (std::size_t i = 0; !sizes.empty() && i < kMaxPieces - 1; ++i) {
      const std::uint8_t b = sizes[i % sizes.size()];
      pieces.push_back(b < 128 ? b + 1u : (b - 127u) * 512u);
    }
    return pieces;
  }
  std::string Rest() {
    std::string rest(reinterpret_cast<const char *>(data_ + at_), size_ - at_);
    at_ = size_;
    return rest;
  }

 private:
  const std::uint8_t *data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Two stores of process settings, swapped in by the script's end. A script
// fed in pieces never leaves a reader waiting longer than the feeder takes
// to write the next piece (microseconds), so 2 s is never reached; after a
// silent script the wait is a poll ("0"), and a reader that wants more
// gives up at once.
class ProxyTimeOut {
 public:
  ProxyTimeOut() {
    check(conduo_pp_init() == 0);
    fed_ = g_configStore;
    config_add_mscmd_line(fed_, "-proxy_connection_time_out 2");
    silent_ = new_config();
    config_add_mscmd_line(silent_, "-proxy_connection_time_out 0");
  }
  void Use(bool silent) { g_configStore = silent ? silent_ : fed_; }
  static int Ms(bool silent) { return silent ? 0 : 2000; }

 private:
  config_handle fed_ = nullptr;
  config_handle silent_ = nullptr;
};

// The readers under test, made once: the tunnel of an HTTPS client and the
// authentication context of an HTTP lane, both for target.example:443.
struct Readers {
  Readers() { lane.Init(analyzer); }
  ProxyTimeOut timeOut;
  CConduoCommandAnalyzer analyzer{"(-server_name=target.example)(-server_port=443)"};
  CProxyTunnel tunnel{analyzer};
  CHttpAuthContext lane;
};

// The reply header that a reader should take from `stream` at `from`: the
// code it ends with and the bytes it takes. The header ends with the CR LF
// CR LF of the detector, where a CR out of turn starts it again.
struct HeaderRead {
  int code = 0;
  std::size_t taken = 0;
};

inline HeaderRead expected_header(const std::string &stream, std::size_t from, bool silent) {
  int state = 0;
  for (std::size_t i = from; i < stream.size() && i - from < static_cast<std::size_t>(kProxyReplyHeaderCap); ++i) {
    const char c = stream[i];
    if (state == 3 && c == '\n') return {0, i + 1 - from};
    state = (state == 0 || state == 2) && c == '\r' ? state + 1 : state == 1 && c == '\n' ? 2 : 0;
  }
  if (stream.size() - from >= static_cast<std::size_t>(kProxyReplyHeaderCap))
    return {kRefused, static_cast<std::size_t>(kProxyReplyHeaderCap)};
  return {silent ? kNoReply : kReadFailed, stream.size() - from};
}

// The text a caller sees in a buffer of `size` bytes after the reader took
// `header`: its start, cut at the first NUL.
inline std::string kept_text(const std::string &header, std::size_t size) {
  const std::string kept = header.substr(0, size - 1);
  return kept.substr(0, kept.find('\0'));
}

// The refusal of a header past the cap names the status line of what was kept.
inline std::string refusal_text(const std::string &kept) {
  return kept.substr(0, kept.find_first_of("\r\n")) + " (a reply header longer than 65536 bytes)";
}

// Runs one reader call: the code it threw (0 for none) and the text.
inline int thrown_by(const std::function<void()> &step, std::string *text) {
  try {
    step();
  } catch (const CPfChanException &e) {
    *text = e.text;
    return e.code;
  }
  return 0;
}

}  // namespace proxy_fuzz
