// What the socket layer knows of one socket in Winsock's terms, and every
// rule of WSAEventSelect in one place: which selected network events are
// armed, which are recorded and not yet taken, where a stream is in its
// life, and the error that waits for the socket's reader. It makes no
// system call: the socket layer (socket_events.cpp) tells it what the
// kernel reported and which calls were made, and asks it what to watch,
// what to record and what to hand to recv and send.
//
// The re-enabling rules, per network event:
//
//   event       recorded on (epoll)        while          armed again by
//   FD_READ     IN, HUP, ERR               open stream,   a recv (not after the
//                                          datagram       end of the stream)
//   FD_OOB      PRI                        open stream,   a recv
//                                          datagram
//   FD_WRITE    OUT                        open stream,   a send that would block,
//                                          datagram       a connect that succeeded
//   FD_CLOSE    RDHUP, HUP, ERR            open stream    nothing: once
//   FD_ACCEPT   IN                         listener       an accept, except one that
//                                                         failed for want of resources
//   FD_CONNECT  the connect's end          connecting     nothing: once
//
// WSAEventSelect arms every selected event again and clears the record.
// A recorded event is not armed: its condition leaves the epoll interest
// until the re-enabling call, so a socket that stays readable or writable
// does not wake the loop again and again.
//
// A stream's error (a reset, a time-out) is handed to the reader only
// after the bytes that arrived before it, in place of the end of the
// stream, as the kernel itself orders them; a send meets it at once. A
// datagram socket's error (an ICMP report) comes before the next datagram.
#pragma once

#include <cstdint>

#include "sockets.h"

class SocketEventState {
 public:
  enum class Kind : uint8_t { Datagram, Stream, Listener };
  // A stream's life; a datagram socket and a listener stay Idle.
  enum class Life : uint8_t {
    Idle,        // not connected (yet)
    Connecting,  // a non-blocking connect is under way
    Open,        // connected
    Ended,       // connected, and a recv found the end of the stream
    Failed,      // the connect failed
  };

  explicit SocketEventState(Kind kind = Kind::Stream, Life life = Life::Idle, int pendingError = 0)
      : kind_(kind), life_(life), pendingError_(pendingError) {}

  Kind kind() const { return kind_; }
  Life life() const { return life_; }
  long selected() const { return selected_; }
  long armed() const { return armed_; }
  long recorded() const { return recorded_; }
  // Out of the epoll set: the peer has gone and there is nothing left to record.
  bool resting() const { return resting_; }

  // WSAEventSelect (a mask of 0 ends the selection): clears the record and
  // arms every selected event.
  void Select(long mask);
  // WSAEnumNetworkEvents: the recorded events and their error codes, and
  // the record is cleared.
  long Take(int errors[FD_MAX_EVENTS]);

  // The epoll conditions of the armed events that can be recorded now; 0
  // while resting.
  uint32_t Interest() const;
  // What the kernel reported (epoll events), with the socket's error when
  // EPOLLERR made the layer take it (a Winsock code, 0 for none). Returns
  // the events recorded now.
  long Observe(uint32_t events, int socketError = 0);
  // Whether the layer is to take the socket's error on EPOLLERR now (until
  // a stream is connected, an error belongs to its connect).
  bool TakesSocketErrors() const { return kind_ != Kind::Stream || life_ == Life::Open || life_ == Life::Ended; }
  // A wake-up that recorded nothing on a socket whose peer has gone: it
  // leaves the epoll set until something is armed again.
  void Rest() { resting_ = true; }
  // Something else is to be watched (the loop's connect watch).
  void Wake() { resting_ = false; }

  // What a recv leaves to its caller and to the epoll interest.
  struct RecvVerdict {
    int error;           // to hand the caller in place of the kernel's result, or 0
    bool interestMoved;  // the epoll interest may have changed
  };
  // After the kernel's recv, which returned 0 (`endOfStream`), or found
  // nothing waiting (`wouldBlock`), or else bytes or a failure of its own:
  // re-enables FD_READ and FD_OOB. A stream's error waiting for its reader
  // is handed out in place of the end or of nothing (kept when `peek`).
  // The usual read changes nothing at all.
  RecvVerdict AfterRecv(bool endOfStream, bool wouldBlock = false, bool peek = false) {
    long again = selected_ & (FD_READ | FD_OOB) & ~armed_;
    if (!again && !endOfStream && !wouldBlock) return {0, false};
    return Reenable(again, endOfStream, wouldBlock, peek);
  }

  // A send that would block, and an accept (`rearm`: not one that failed
  // for want of resources): whether the epoll interest may have changed.
  bool AfterBlockedSend();
  bool AfterAccept(bool rearm);
  // A connect was started (or succeeded at once: the next look finds it).
  void ConnectStarted();
  // The connect ended: `code` 0 connected, else its Winsock error.
  // `watched`: the loop's connect watch waits for it, and its owner takes
  // FD_CONNECT whether or not it is selected. Returns the events recorded.
  long ConnectEnded(int code, bool watched);
  void Listening();

  // The error a recv meets before the kernel is asked: a datagram socket's
  // (taken); a stream's comes after its bytes (AfterRecv).
  int ErrorBeforeRecv() { return kind_ == Kind::Stream || !pendingError_ ? 0 : TakeError(); }
  // The error a send meets before it is made; a stream keeps it for its reader.
  int ErrorBeforeSend();

 private:
  // The events that can be recorded in the socket's present kind and life.
  long Live() const;
  long Record(long event, int error);
  bool Arm(long events);
  RecvVerdict Reenable(long again, bool endOfStream, bool wouldBlock, bool peek);
  int TakeError() {
    int error = pendingError_;
    pendingError_ = 0;
    return error;
  }

  Kind kind_;
  Life life_;
  bool resting_ = false;
  int pendingError_;
  long selected_ = 0;
  long armed_ = 0;
  long recorded_ = 0;
  int errors_[FD_MAX_EVENTS] = {};
};
