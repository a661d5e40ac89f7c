// The proxy reply header reader, called as the HTTPS tunnel, the HTTP lane
// and their shared reader are, on a socket fed by a scripted proxy in the
// pieces the input cuts (proxy_script.h). Whatever the bytes and the cuts:
// the reader takes the header up to its blank line and not one byte more,
// or the first 64 KiB of a longer one and refuses it with its status line,
// or all there is when the stream ends or falls silent first; the buffer
// holds the start of what was taken, terminated, and nothing is written
// past it; every failure has the code of its cause.
//
// After the input's switches (bits 2 and 3: 0 or 3 the shared reader, 1 the
// tunnel's, 2 the lane's) comes a byte that picks the buffer size, then the
// pieces and the proxy's bytes.
#include <cstring>
#include <memory>

#include "proxy_script.h"

namespace {

using namespace proxy_fuzz;

constexpr std::size_t kBufferSizes[] = {kReplyBuffer, 1, 2, 17, 1024, kReplyBuffer - 1, kReplyBuffer + 1, 4096};

Readers *readers = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  readers = new Readers;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  Input input(data, size);
  const Switches switches(input.Byte());
  const bool silent = switches.silent;
  const unsigned entry = switches.own & 3;
  const std::size_t bufferSize = kBufferSizes[input.Byte() % 8];
  const std::vector<std::size_t> pieces = input.Pieces();
  const std::string stream = input.Rest();

  readers->timeOut.Use(silent);
  test_support::PieceFeeder feeder(stream, pieces, switches.End(), switches.nonBlocking);
  // Exactly the size given, so that a write past it is caught.
  std::unique_ptr<char[]> buffer(new char[bufferSize]);
  char *const reply = buffer.get();
  const int replySize = static_cast<int>(bufferSize);
  int length = -1;
  std::string text;
  const int code = thrown_by(
      [&] {
        switch (entry) {
          case 1: length = readers->tunnel.ReadResponseHeaders(feeder.reader(), reply, replySize); break;
          case 2: readers->lane.ReadProxyReply(feeder.reader(), reply, replySize); break;
          default:
            length = read_proxy_reply_header(feeder.reader(), reply, replySize, ProxyTimeOut::Ms(silent));
            break;
        }
      },
      &text);
  const std::string left = feeder.Finish();

  const HeaderRead expected = expected_header(stream, 0, silent);
  check(code == expected.code);
  // Not a byte past the header's end (or past the cap) left the socket.
  check(left == stream.substr(expected.taken));
  const std::size_t kept = std::min(expected.taken, bufferSize - 1);
  check(std::memcmp(reply, stream.data(), kept) == 0 && reply[kept] == '\0');
  if (code == 0 && entry != 2) check(length == static_cast<int>(expected.taken));
  if (code == kRefused)
    check(text == refusal_text(kept_text(stream, bufferSize)));
  else
    check(text.empty());
  return 0;
}
