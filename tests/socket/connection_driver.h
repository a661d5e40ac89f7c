// Drives a receive parser the way a server connection does: each read
// lands in a cleared 10000-byte buffer, then the receive state machine
// (new message, mid message, mid size, and the HTTP dispatch by parse state)
// runs over it until the bytes are used up. Used by the parser tests and the
// fuzzers in place of a socket.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "socket/connection_data.h"
#include "socket/http_connection_data.h"
#include "socket/tcp_connection_data.h"

namespace test_support {

struct ParsedMessage {
  std::string bytes;
  int flag;
  bool operator==(const ParsedMessage &o) const { return bytes == o.bytes && flag == o.flag; }
};

class ConnectionDriver {
 public:
  static constexpr int kBufferSize = 10000;

  explicit ConnectionDriver(bool http) : http_(http) {
    if (http) {
      httpData_ = new CHttpConnectionData;
      data_.reset(httpData_);
    } else {
      data_.reset(new CTcpConnectionData);
    }
  }

  // One read of `bytes` (at most kBufferSize; longer input is cut into reads).
  void Feed(const char *bytes, std::size_t n) {
    while (n > 0 && !closed) {
      std::size_t part = n < static_cast<std::size_t>(kBufferSize) ? n : kBufferSize;
      Read(bytes, static_cast<int>(part));
      bytes += part;
      n -= part;
    }
  }
  void Feed(const std::string &bytes) { Feed(bytes.data(), bytes.size()); }

  CConnectionData &data() { return *data_; }

  std::vector<ParsedMessage> messages;
  bool parseError = false;  // the connection would report -59893 and close
  bool broken = false;      // the parser gave up: the connection closes
  bool closed = false;

 private:
  enum State { kNewMessage = 1, kMidMessage = 2, kMidSize = 3 };

  void Read(const char *bytes, int n) {
    std::memset(buffer_, 0, sizeof buffer_);
    data_->readPtr = buffer_;
    data_->ResetBuffer();
    if (state_ != kMidMessage) data_->messageSize = 0;
    std::memcpy(buffer_, bytes, static_cast<std::size_t>(n));
    data_->available = n;
    hasData_ = true;
    while (hasData_ && !closed) {
      if (ProcessBuffer()) messages.push_back({std::string(data_->message, data_->messageSize), data_->GetMessageFlag()});
      if (data_->IsBroken()) broken = closed = true;
    }
  }

  int ProcessBuffer() {
    if (!hasData_) return 0;
    int result = http_ ? HttpDispatch() : Step();
    if (!http_ && data_->available <= 0) hasData_ = false;
    return result;
  }

  int Step() {
    if (state_ == kNewMessage && !data_->IsSizeAvailable()) {
      state_ = kMidSize;
      if (http_) httpData_->ResetSizeScan();
    }
    switch (state_) {
      case kNewMessage:
        data_->AppendSizeData(1);
        return SizeKnown();
      case kMidMessage:
        if (data_->IsRestAvailable()) {
          data_->AppendMessageData(2);
          data_->CompleteMessage(2);
          state_ = kNewMessage;
          return 1;
        }
        data_->AppendMessageData(1);
        return 0;
      case kMidSize:
        if (!data_->IsSizeAvailable()) {
          data_->AppendSizeData(2);
          return 0;
        }
        data_->AppendSizeData(3);
        return SizeKnown();
    }
    return 0;
  }

  int SizeKnown() {
    data_->ComputeMessageSize();
    if (data_->IsEndOfBody()) {
      httpData_->ClearHeaderData();
      state_ = kNewMessage;
      return 0;
    }
    if (data_->IsWholeMessageAvailable()) {
      data_->CompleteMessage(1);
      state_ = kNewMessage;
      return 1;
    }
    data_->BeginMessage();
    state_ = kMidMessage;
    return 0;
  }

  int HttpDispatch() {
    int result = 0;
    switch (httpData_->GetParseState()) {
      case CHttpConnectionData::kHeader:
        if (!httpData_->ScanHeaderEnd()) {
          httpData_->AppendHeaderData(2);
        } else {
          httpData_->AppendHeaderData(3);
          httpData_->ClassifyHeader();
          httpData_->DeliverHeader();
          state_ = kNewMessage;
          result = httpData_->GetParseState() != CHttpConnectionData::kHeader;
        }
        break;
      case CHttpConnectionData::kChunked:
        result = Step();
        if (result) data_->messageSize -= 2;  // without the chunk's CR LF
        break;
      case CHttpConnectionData::kContentLength:
        result = Step();
        break;
      case CHttpConnectionData::kBodyEnd:
        httpData_->SkipBodyEnd();
        break;
      default:
        parseError = closed = true;
        hasData_ = false;
        return 0;
    }
    if (data_->available <= 0) hasData_ = false;
    return result;
  }

  bool http_;
  std::unique_ptr<CConnectionData> data_;
  CHttpConnectionData *httpData_ = nullptr;
  int state_ = kNewMessage;
  bool hasData_ = false;
  char buffer_[kBufferSize];
};

}  // namespace test_support
