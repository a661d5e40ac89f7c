// CHttpConnectionData: cuts a stream of HTTP responses into messages for a
// server connection in HTTP mode: each response's header block (status line
// to the empty line) is one message; then its body, one message for a
// Content-Length above 0, one per chunk (without its CR LF) for a chunked
// body. An interim "100 Continue" response is dropped.
//
// Input from the wire is bounded: a header block over 1023 bytes, a chunk
// size line over 255 bytes, a negative or oversized Content-Length or chunk
// size all end in parse state 4, which the connection reports as a parsing
// error and closes.
#pragma once

#include <cstddef>

#include "runtime/qnew.h"
#include "socket/connection_data.h"

// The body being assembled; the buffer is reused and only grows, with the
// bytes that arrive (reserve_body): a size from the wire alone never costs
// more than 64 KiB.
class CHttpMessageData : public QNew {
 public:
  ~CHttpMessageData();
  int remaining = 0;
  char *buffer = nullptr;
  std::size_t capacity = 0;
};

// The chunk-size line being collected.
class CHttpMessageSizeData {
 public:
  static constexpr int kLineLimit = 255;
  char line[kLineLimit + 1] = {};
  int flag = 0;  // the message flag: never set for HTTP
  int stored = 0;
  int scanned = 0;  // bytes examined by the line-end scan, stored ones included
};

// The header block being collected.
class CHttpMessageHeaderData {
 public:
  static constexpr int kBlockLimit = 1023;
  char block[kBlockLimit + 1] = {};
  int stored = 0;
  int scanned = 0;  // bytes examined by the header-end scan; 0 after delivery
};

class CHttpConnectionData : public CConnectionData,
                            public CHttpMessageData,
                            public CHttpMessageSizeData,
                            public CHttpMessageHeaderData {
 public:
  enum ParseState : int {
    kHeader = 1,
    kChunked = 2,
    kContentLength = 3,
    kNoBodyLength = 4,  // also every bound crossed: a parsing error at the next byte
    kBodyEnd = 6,       // the CR LF after the last chunk is not wholly consumed yet
  };

  int BeginMessage() override;
  int ResetBuffer() override;
  void AppendMessageData(int kind) override;
  void AppendSizeData(int kind) override;
  void CompleteMessage(int kind) override;
  int ComputeMessageSize() override;
  int IsWholeMessageAvailable() override;
  int IsRestAvailable() override;
  int IsSizeAvailable() override;
  int GetMessageFlag() override;
  void ClearMessageFlag() override;
  int IsEndOfBody() override;

  // The connection's HTTP dispatch.
  int GetParseState() const { return parseState; }
  // 1 once the available bytes complete the header block; consumes nothing.
  int ScanHeaderEnd();
  // Kind 1: the scanned bytes; kind 2: all available; kind 3: the scanned
  // bytes not yet stored.
  void AppendHeaderData(int kind);
  void ClassifyHeader();
  void DeliverHeader();
  void ResetSizeScan();
  void ClearHeaderData();
  // Parse state 6: consumes what is still missing of the final CR LF, as far
  // as it is available; parse state 1 once it is all consumed.
  void SkipBodyEnd();

  int parseState = kHeader;
  int headerEndState = 0;
  int lineEndState = 0;
  int bodyEndMissing = 0;  // bytes of the final CR LF still to skip

 private:
  bool StoreBody(int stored, int n);
  void ParseChunkSize();
  void ClearSizeLine();
};

// The Content-Length of a NUL-terminated header block, from a
// "Content-Length:" at the start of a header line; 0 without one. False
// for a value that is negative or above INT32_MAX - 2.
bool http_get_content_length(const char *block, int *length);
// Skips white space, then reads up to maxDigits hexadecimal digits (any
// number when maxDigits <= 0) into *out. Returns the characters consumed, or
// -1 when only white space is left (*out is then 0). *overflow: the value
// went above INT32_MAX - 2.
int http_parse_hex(const char *text, long long *out, int maxDigits, bool *overflow);
