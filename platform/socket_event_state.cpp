#include "socket_event_state.h"

#include <sys/epoll.h>

namespace {

struct Rule {
  long event;
  uint32_t asks;     // the epoll conditions watched while the event is armed
  uint32_t records;  // the reported conditions that record it
};

// FD_CONNECT is recorded by the connect's end, which the layer learns from
// the socket's error once epoll reports the socket writable or failed.
constexpr Rule kRules[] = {
    {FD_READ, EPOLLIN, EPOLLIN | EPOLLHUP | EPOLLERR},
    {FD_OOB, EPOLLPRI, EPOLLPRI},
    {FD_WRITE, EPOLLOUT, EPOLLOUT},
    {FD_CLOSE, EPOLLRDHUP, EPOLLRDHUP | EPOLLHUP | EPOLLERR},
    {FD_ACCEPT, EPOLLIN, EPOLLIN},
    {FD_CONNECT, EPOLLOUT, 0},
};

int bit_of(long event) { return __builtin_ctzl(static_cast<unsigned long>(event)); }

}  // namespace

long SocketEventState::Live() const {
  switch (kind_) {
    case Kind::Listener:
      return FD_ACCEPT;
    case Kind::Datagram:
      return FD_READ | FD_OOB | FD_WRITE;
    case Kind::Stream:
      break;
  }
  switch (life_) {
    case Life::Open:
      return FD_READ | FD_OOB | FD_WRITE | FD_CLOSE;
    case Life::Ended:
      return FD_OOB | FD_WRITE | FD_CLOSE;
    case Life::Connecting:
      return FD_CONNECT;
    case Life::Idle:
    case Life::Failed:
      break;
  }
  return 0;
}

void SocketEventState::Select(long mask) {
  selected_ = armed_ = mask;
  recorded_ = 0;
  for (int &error : errors_) error = 0;
  resting_ = false;
}

long SocketEventState::Take(int errors[FD_MAX_EVENTS]) {
  long taken = recorded_;
  for (int i = 0; i < FD_MAX_EVENTS; ++i) {
    errors[i] = errors_[i];
    errors_[i] = 0;
  }
  recorded_ = 0;
  return taken;
}

uint32_t SocketEventState::Interest() const {
  if (resting_) return 0;
  long live = selected_ & armed_ & Live();
  uint32_t interest = 0;
  for (const Rule &rule : kRules) {
    if (live & rule.event) interest |= rule.asks;
  }
  return interest;
}

long SocketEventState::Record(long event, int error) {
  recorded_ |= event;
  errors_[bit_of(event)] = error;
  armed_ &= ~event;
  return event;
}

long SocketEventState::Observe(uint32_t events, int socketError) {
  if (socketError) pendingError_ = socketError;
  long live = selected_ & armed_ & Live();
  long now = 0;
  for (const Rule &rule : kRules) {
    if ((live & rule.event) && (events & rule.records))
      now |= Record(rule.event, rule.event == FD_CLOSE ? pendingError_ : 0);
  }
  return now;
}

bool SocketEventState::Arm(long events) {
  if (!events) return false;
  armed_ |= events;
  resting_ = false;
  return true;
}

SocketEventState::RecvVerdict SocketEventState::Reenable(long again, bool endOfStream, bool wouldBlock, bool peek) {
  int error = 0;
  if (kind_ == Kind::Stream && pendingError_ && (endOfStream || wouldBlock)) {
    // Nothing more can come after a stream's error: it takes the place of
    // what the kernel says once the bytes before it have been read.
    error = pendingError_;
    if (!peek) pendingError_ = 0;
    endOfStream = true;
  }
  bool ends = endOfStream && kind_ == Kind::Stream && life_ == Life::Open;  // an empty datagram ends nothing
  if (ends) life_ = Life::Ended;
  bool armed = Arm(again);
  return {error, armed || ends};
}

bool SocketEventState::AfterBlockedSend() { return Arm(selected_ & FD_WRITE & ~armed_); }

bool SocketEventState::AfterAccept(bool rearm) { return rearm && Arm(selected_ & FD_ACCEPT & ~armed_); }

void SocketEventState::ConnectStarted() {
  life_ = Life::Connecting;
  armed_ |= selected_ & FD_CLOSE;  // a new connection's end is recorded anew
  resting_ = false;
}

long SocketEventState::ConnectEnded(int code, bool watched) {
  life_ = code ? Life::Failed : Life::Open;
  long now = 0;
  if ((selected_ & armed_ & FD_CONNECT) || watched) now = Record(FD_CONNECT, code);
  armed_ &= ~FD_CONNECT;
  if (!code) armed_ |= selected_ & FD_WRITE;  // FD_WRITE follows a connect
  return now;
}

void SocketEventState::Listening() {
  kind_ = Kind::Listener;
  life_ = Life::Idle;
}

int SocketEventState::ErrorBeforeSend() { return kind_ == Kind::Stream ? pendingError_ : TakeError(); }
