/*
 * Cuts an HTTP byte stream into header blocks and bodies, with parseState deciding which steps
 * apply. A header is scanned to its blank line, stored in block and classified; a body then
 * follows by Content-Length or chunk by chunk, and the state returns to kHeader. The scans only
 * count bytes, and the append steps copy and consume them, so a line or block may be split over
 * several reads. An unusable length, an overlong line or block, or a failed allocation leads to
 * kNoBodyLength, where the scans find nothing and the append steps take nothing.
 */
#include "socket/http_connection_data.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/memory.h"

namespace {

constexpr long long kSizeLimit = INT32_MAX - 2;  // a chunk's size + 2 (its CR LF) still fits messageSize

// The first occurrence of `text` that starts a header line of the block.
const char *find_header(const char *block, const char *text) {
  // A match at the very start of the block or in the middle of a line is passed over, and the
  // search resumes one character later. The comparison is case-sensitive.
  for (const char *at = std::strstr(block, text); at; at = std::strstr(at + 1, text))
    if (at > block && at[-1] == '\n') return at;
  return nullptr;
}

bool is_hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The caller has checked the digit with is_hex_digit. Setting bit 0x20 turns capitals into small
// letters, so 'B' and 'b' both give 11.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

}  // namespace

// A missing header counts as length 0 and succeeds. False means a negative value or one above
// kSizeLimit, and leaves *length at 0.
bool http_get_content_length(const char *block, int *length) {
  *length = 0;
  const char *at = find_header(block, "Content-Length:");
  if (!at) return true;
  const char *end = std::strchr(at, '\r');
  if (!end) end = at + std::strlen(at);
  // Past the first blank of the line (right after the colon when the line
  // has none), then past any further blanks.
  const char *value = std::find(at, end, ' ');
  value = value == end ? at + std::strlen("Content-Length:") : value + 1;
  while (value < end && *value == ' ') ++value;
  // Eleven characters and a closing zero: a ten-digit length fits whole, and eleven digits without
  // leading zeros are already above kSizeLimit.
  char digits[12] = {};
  std::memcpy(digits, value, static_cast<std::size_t>(std::min<long>(end - value, 11)));
  long long parsed = std::strtoll(digits, nullptr, 10);  // as atoi: sign, leading digits
  if (parsed < 0 || parsed > kSizeLimit) return false;
  *length = static_cast<int>(parsed);
  return true;
}

// Returns the characters passed, leading blanks included, or -1 for blank text. "1A3;x" gives 419
// and returns 3. A maxDigits of 0 or less sets no limit.
int http_parse_hex(const char *text, long long *out, int maxDigits, bool *overflow) {
  *out = 0;
  *overflow = false;
  const char *p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  if (!*p) return -1;
  // After an overflow the digits are still counted but no longer added, so *out cannot wrap
  // however long the number is.
  for (int digits = 0; is_hex_digit(*p) && (maxDigits <= 0 || digits < maxDigits); ++digits, ++p) {
    if (!*overflow) {
      *out = *out * 16 + hex_value(*p);
      if (*out > kSizeLimit) *overflow = true;
    }
  }
  return static_cast<int>(p - text);
}

CHttpMessageData::~CHttpMessageData() { qaw_free(buffer); }

int CHttpConnectionData::BeginMessage() {
  if (parseState == kNoBodyLength) return 0;
  // Zeroed first, so that a failed StoreBody leaves nothing to wait for. With messageSize 100 and
  // 30 bytes available, remaining becomes 70 and 30 is returned.
  CHttpMessageData::remaining = 0;
  int n = available;
  if (!StoreBody(0, n)) return 0;
  CHttpMessageData::remaining = messageSize - n;
  return n;
}

// Copies n more bytes of the body after the `stored` ones, with the zero
// that always follows them, and consumes them.
bool CHttpConnectionData::StoreBody(int stored, int n) {
  // Summed as size_t because two large int values could overflow. The buffer gets one byte more
  // than held for the zero.
  const auto held = static_cast<std::size_t>(stored) + static_cast<std::size_t>(n);
  if (!reserve_body(&buffer, &capacity, held + 1, static_cast<std::size_t>(messageSize))) {
    broken = 1;  // the old buffer stays; nothing more is parsed
    parseState = kNoBodyLength;
    return false;
  }
  std::memcpy(buffer + stored, readPtr, static_cast<std::size_t>(n));
  buffer[held] = '\0';
  Consume(n);
  return true;
}

int CHttpConnectionData::ResetBuffer() {
  message = nullptr;
  available = 0;
  return 0;
}

void CHttpConnectionData::AppendMessageData(int kind) {
  if (parseState == kNoBodyLength || !buffer) return;
  int n = kind == 1 ? available : kind == 2 ? CHttpMessageData::remaining : 0;
  // Bounded by both counts, so bytes of the next message stay unread and the copy cannot pass the
  // announced body.
  n = std::min({n, available, CHttpMessageData::remaining});
  if (n <= 0) return;
  // What is already stored is the size less the remainder: with 100 announced and 70 remaining,
  // the piece goes to offset 30.
  if (StoreBody(messageSize - CHttpMessageData::remaining, n)) CHttpMessageData::remaining -= n;
}

// scanned counts the line's characters seen over all reads, stored those already copied. If "1A"
// comes first and CR LF in the next read, kind 2 stores 2, then the scan reaches 4 and kind 3
// takes the missing 2.
void CHttpConnectionData::AppendSizeData(int kind) {
  if (parseState == kContentLength || parseState == kNoBodyLength) return;
  int n = 0;
  if (kind == 1) {
    n = CHttpMessageSizeData::scanned;
    CHttpMessageSizeData::scanned = 0;
  } else if (kind == 2) {
    n = available;
  } else if (kind == 3) {
    n = CHttpMessageSizeData::scanned - CHttpMessageSizeData::stored;
    CHttpMessageSizeData::scanned = 0;
  }
  n = std::min(n, available);
  if (n <= 0) return;
  if (CHttpMessageSizeData::stored + n > kLineLimit) {  // the scan stops before this
    parseState = kNoBodyLength;
    return;
  }
  std::memcpy(line + CHttpMessageSizeData::stored, readPtr, static_cast<std::size_t>(n));
  CHttpMessageSizeData::stored += n;
  line[CHttpMessageSizeData::stored] = '\0';
  Consume(n);
}

void CHttpConnectionData::CompleteMessage(int kind) {
  if (parseState == kNoBodyLength) return;
  if (kind == 1) {
    // Lent straight from the connection's buffer without a copy, so unlike an assembled body it
    // has no zero after it.
    message = readPtr;
    Consume(messageSize);
  } else if (kind == 2) {
    message = buffer;
  }
  // A Content-Length body is the last of its HTTP message, so the next bytes are a header. In
  // chunked state the next chunk's size line follows instead.
  if (parseState == kContentLength) {
    ClearHeaderData();
    parseState = kHeader;
  }
}

int CHttpConnectionData::ComputeMessageSize() {
  if (parseState == kContentLength) {
    // Reads the stored header again, so block must not be cleared between classification and this
    // call.
    http_get_content_length(block, &messageSize);  // checked when the header was classified
    ClearSizeLine();
  } else if (parseState != kNoBodyLength) {
    ParseChunkSize();
  }
  return messageSize;
}

// Turns the stored size line into messageSize: "1A" with its CR LF has stored 4, is cut to two
// digits, gives 26 and so a messageSize of 28.
void CHttpConnectionData::ParseChunkSize() {
  int stored = CHttpMessageSizeData::stored;
  if (stored >= 2) line[stored - 2] = '\0';  // cut before the CR LF
  long long size = 0;
  bool overflow = false;
  http_parse_hex(line, &size, stored - 2, &overflow);
  // Only after the parse, since this empties line.
  ClearSizeLine();
  if (overflow) {
    parseState = kNoBodyLength;
    messageSize = 0;
    return;
  }
  messageSize = static_cast<int>(size) + 2;  // the data and the CR LF that ends it
}

void CHttpConnectionData::ClearSizeLine() {
  CHttpMessageSizeData::stored = CHttpMessageSizeData::scanned = 0;
  flag = 0;
  line[0] = '\0';
}

int CHttpConnectionData::IsWholeMessageAvailable() { return parseState != kNoBodyLength && available >= messageSize; }

int CHttpConnectionData::IsRestAvailable() {
  return parseState != kNoBodyLength && available >= CHttpMessageData::remaining;
}

// Looks for the CR LF without consuming anything. The scan starts at readPtr on each call, so
// after a 0 the caller must take the bytes with AppendSizeData kind 2, or they would be counted
// twice.
int CHttpConnectionData::IsSizeAvailable() {
  // The length already lies in the header block; no further bytes are needed.
  if (parseState == kContentLength) return 1;
  if (parseState == kNoBodyLength) return 0;
  const char *p = readPtr;
  for (int i = 0; i < available; ++i) {
    char c = p[i];
    ++CHttpMessageSizeData::scanned;
    if (lineEndState == 1 && c == '\n') {
      lineEndState = 0;
      return 1;
    }
    // Kept between calls, so a CR at the end of one read pairs with an LF at the start of the
    // next. A second CR keeps the state at 1.
    lineEndState = c == '\r' ? 1 : 0;
    if (CHttpMessageSizeData::scanned >= kLineLimit) {  // no room left for the line's end
      parseState = kNoBodyLength;
      return 0;
    }
  }
  return 0;
}

int CHttpConnectionData::GetMessageFlag() { return flag; }

void CHttpConnectionData::ClearMessageFlag() { flag = 0; }

int CHttpConnectionData::IsEndOfBody() {
  if (parseState == kNoBodyLength) return 0;
  if (messageSize == 0) {  // a Content-Length of 0
    parseState = kHeader;
    return 1;
  }
  // A chunk size of 0 plus its CR LF gives 2. The state is tested too, because a Content-Length of
  // 2 is an ordinary body.
  if (parseState == kChunked && messageSize == 2) {  // the last chunk
    parseState = kHeader;
    int n = std::min(available, 2);
    Consume(n);
    bodyEndMissing = 2 - n;
    // If only the CR has arrived, one byte is still missing and SkipBodyEnd must drop it before
    // the next header is scanned.
    if (bodyEndMissing) parseState = kBodyEnd;
    return 1;
  }
  return 0;
}

// headerEndState is how much of CR LF CR LF has matched, kept across reads. On success, scanned is
// the length of the whole block, blank line included.
int CHttpConnectionData::ScanHeaderEnd() {
  if (parseState == kNoBodyLength) return 0;
  const char *p = readPtr;
  for (int i = 0; i < available; ++i) {
    char c = p[i];
    ++CHttpMessageHeaderData::scanned;
    switch (headerEndState) {
      case 0: headerEndState = c == '\r' ? 1 : 0; break;
      case 1: headerEndState = c == '\n' ? 2 : 0; break;
      case 2: headerEndState = c == '\r' ? 3 : 0; break;
      case 3:
        headerEndState = 0;
        if (c == '\n') return 1;
        break;
    }
    if (CHttpMessageHeaderData::scanned >= kBlockLimit) {  // no room left for the end
      parseState = kNoBodyLength;
      return 0;
    }
  }
  return 0;
}

// Takes the same kinds as AppendSizeData, but leaves scanned alone, because DeliverHeader still
// needs it as the block's length.
void CHttpConnectionData::AppendHeaderData(int kind) {
  if (parseState == kNoBodyLength) return;
  int n = kind == 1   ? CHttpMessageHeaderData::scanned
          : kind == 2 ? available
          : kind == 3 ? CHttpMessageHeaderData::scanned - CHttpMessageHeaderData::stored
                      : 0;
  n = std::min(n, available);
  if (n <= 0) return;
  if (CHttpMessageHeaderData::stored + n > kBlockLimit) {  // the scan stops before this
    parseState = kNoBodyLength;
    return;
  }
  std::memcpy(block + CHttpMessageHeaderData::stored, readPtr, static_cast<std::size_t>(n));
  CHttpMessageHeaderData::stored += n;
  block[CHttpMessageHeaderData::stored] = '\0';
  Consume(n);
}

// The order of the tests decides: an interim response is dropped before its headers count, and
// chunked encoding wins over a Content-Length in the same block.
void CHttpConnectionData::ClassifyHeader() {
  if (parseState == kNoBodyLength) return;
  int length = 0;
  if (std::strstr(block, "100 Continue")) {
    parseState = kHeader;
    ClearHeaderData();  // the interim response is dropped
  } else if (find_header(block, "Transfer-Encoding: chunked")) {
    parseState = kChunked;
  } else if (find_header(block, "Content-Length:")) {
    // An unusable value is refused here, which lets ComputeMessageSize ignore the result of its
    // own call.
    parseState = http_get_content_length(block, &length) ? kContentLength : kNoBodyLength;
  } else if (std::strstr(block, "Content-Type: Velorix/chunked")) {
    parseState = kChunked;
  } else {
    parseState = kNoBodyLength;
  }
  ClearSizeLine();
  lineEndState = 0;
}

// Lends block itself, not a copy, so the message lasts only until the block is cleared or written
// again. The text stays in place because ComputeMessageSize may still read its Content-Length.
void CHttpConnectionData::DeliverHeader() {
  message = block;
  messageSize = CHttpMessageHeaderData::scanned;
  CHttpMessageHeaderData::scanned = 0;
}

void CHttpConnectionData::ResetSizeScan() {
  lineEndState = 0;
  CHttpMessageSizeData::scanned = 0;
}

void CHttpConnectionData::ClearHeaderData() {
  CHttpMessageHeaderData::stored = CHttpMessageHeaderData::scanned = 0;
  block[0] = '\0';
}

// Drops the rest of the last chunk's CR LF by count, over several calls if need be; the state
// stays as it is until nothing is missing.
void CHttpConnectionData::SkipBodyEnd() {
  int n = std::min(available, bodyEndMissing);
  Consume(n);
  bodyEndMissing -= n;
  if (!bodyEndMissing) parseState = kHeader;
}
