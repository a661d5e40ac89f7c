// Winsock's re-enabling rules over the socket layer's state of one socket,
// as a table: each row selects network events on a socket in some kind and
// life, then feeds it what the kernel reports and the calls a program
// makes, and says after each step what was recorded, what the socket is
// watched for, and what a recv or send is handed.
#include "platform/socket_event_state.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>

#include <string>
#include <vector>

namespace {

using Kind = SocketEventState::Kind;
using Life = SocketEventState::Life;

enum class Op {
  Observe,        // epoll reported `events`, with the socket's error `code`
  Recv,           // a recv that returned bytes
  RecvEnd,        // a recv that returned 0
  RecvPeekEnd,    // the same with MSG_PEEK
  RecvNothing,    // a recv that would block
  Send,           // the error a send meets
  BlockedSend,    // a send that would block
  Accept,         // an accept that succeeded, or failed but for resources
  AcceptLacking,  // an accept that failed for want of descriptors
  ConnectStart,   // a non-blocking connect started
  ConnectEnd,     // with `code` (0: connected)
  Select,         // WSAEventSelect anew with the row's mask
  Rest,           // a wake-up that recorded nothing on a hung-up socket
  Take,           // WSAEnumNetworkEvents
};

constexpr long kUnchecked = -1;

struct Step {
  Op op;
  uint32_t events = 0;
  int code = 0;
  long recorded = 0;           // what the step recorded (Observe, ConnectEnd) or took (Take)
  int handed = 0;              // the error a recv or send is handed
  long interest = kUnchecked;  // the epoll conditions watched after the step
  int closeError = 0;          // Take: the error code of FD_CLOSE
  int connectError = 0;        // Take: the error code of FD_CONNECT
};

struct Rule {
  const char *name;
  Kind kind;
  Life life;
  long mask;
  std::vector<Step> steps;
};

Step observe(uint32_t events, long recorded, long interest = kUnchecked, int code = 0) {
  return {Op::Observe, events, code, recorded, 0, interest};
}
Step call(Op op, int handed = 0, long interest = kUnchecked) { return {op, 0, 0, 0, handed, interest}; }
Step connect_end(int code, long recorded, long interest = kUnchecked) {
  return {Op::ConnectEnd, 0, code, recorded, 0, interest};
}
Step take(long recorded, int closeError = 0, int connectError = 0) {
  return {Op::Take, 0, 0, recorded, 0, kUnchecked, closeError, connectError};
}

constexpr uint32_t IN = EPOLLIN, OUT = EPOLLOUT, PRI = EPOLLPRI, ERR = EPOLLERR, HUP = EPOLLHUP, RDHUP = EPOLLRDHUP;
constexpr int kReset = 10054;

const Rule kRules[] = {
    {"readIsArmedAgainByARecv", Kind::Stream, Life::Open, FD_READ | FD_CLOSE,
     {observe(IN, FD_READ, RDHUP), observe(IN, 0), call(Op::Send), call(Op::BlockedSend, 0, RDHUP),
      call(Op::Recv, 0, IN | RDHUP), observe(IN, FD_READ), take(FD_READ), take(0)}},
    {"theEndOfTheStreamEndsRead", Kind::Stream, Life::Open, FD_READ | FD_CLOSE,
     {observe(IN | RDHUP, FD_READ | FD_CLOSE, 0), call(Op::RecvEnd, 0, 0), observe(IN | RDHUP, 0),
      call(Op::Select, 0, RDHUP), observe(IN | RDHUP, FD_CLOSE)}},
    {"closeIsRecordedOnceAndReadOnlyAfterARecv", Kind::Stream, Life::Open, FD_READ | FD_CLOSE,
     {observe(RDHUP, FD_CLOSE, IN), observe(IN | RDHUP, FD_READ, 0), call(Op::Recv, 0, IN),
      observe(IN | RDHUP, FD_READ), take(FD_READ | FD_CLOSE)}},
    {"writeAfterSelectThenOnlyAfterAWouldBlockSend", Kind::Stream, Life::Open, FD_WRITE,
     {observe(OUT, FD_WRITE, 0), observe(OUT, 0), call(Op::Recv, 0, 0), call(Op::BlockedSend, 0, OUT),
      observe(OUT, FD_WRITE, 0)}},
    {"outOfBandIsArmedAgainByARecv", Kind::Stream, Life::Open, FD_READ | FD_OOB,
     {observe(IN | PRI, FD_READ | FD_OOB, 0), observe(PRI, 0), call(Op::Recv, 0, IN | PRI), observe(PRI, FD_OOB)}},
    {"acceptIsArmedAgainByAnAccept", Kind::Listener, Life::Idle, FD_ACCEPT,
     {observe(IN, FD_ACCEPT, 0), observe(IN, 0), call(Op::Accept, 0, IN), observe(IN, FD_ACCEPT)}},
    {"anAcceptWithoutDescriptorsLeavesAcceptUnarmed", Kind::Listener, Life::Idle, FD_ACCEPT,
     {observe(IN, FD_ACCEPT, 0), call(Op::AcceptLacking, 0, 0), observe(IN, 0), call(Op::AcceptLacking, 0, 0),
      call(Op::Accept, 0, IN), observe(IN, FD_ACCEPT)}},
    {"connectOnceThenWrite", Kind::Stream, Life::Idle, FD_CONNECT | FD_WRITE | FD_READ | FD_CLOSE,
     {observe(OUT | HUP, 0, 0), call(Op::ConnectStart, 0, OUT), connect_end(0, FD_CONNECT, IN | OUT | RDHUP),
      observe(OUT, FD_WRITE, IN | RDHUP), take(FD_CONNECT | FD_WRITE), call(Op::BlockedSend, 0, IN | OUT | RDHUP)}},
    {"aFailedConnectRecordsItsErrorAndNothingElse", Kind::Stream, Life::Idle,
     FD_CONNECT | FD_WRITE | FD_READ | FD_CLOSE,
     {call(Op::ConnectStart), connect_end(10061, FD_CONNECT, 0), observe(OUT | ERR | HUP, 0, 0),
      call(Op::BlockedSend, 0, 0), take(FD_CONNECT, 0, 10061)}},
    {"connectIsNotRecordedUnselected", Kind::Stream, Life::Idle, FD_READ,
     {call(Op::ConnectStart, 0, 0), connect_end(0, 0, IN), observe(IN, FD_READ)}},
    {"selectingAnewClearsTheRecordAndArmsEverything", Kind::Stream, Life::Open, FD_READ | FD_WRITE | FD_CLOSE,
     {observe(IN | OUT | RDHUP, FD_READ | FD_WRITE | FD_CLOSE, 0), call(Op::Select, 0, IN | OUT | RDHUP), take(0),
      observe(IN | OUT, FD_READ | FD_WRITE)}},
    // A reset that came after bytes: recorded at once, handed to the reader
    // only after the bytes, once; a send meets it at once.
    {"aResetComesAfterTheBytesBeforeIt", Kind::Stream, Life::Open, FD_READ | FD_CLOSE,
     {observe(IN | ERR | HUP | RDHUP, FD_READ | FD_CLOSE, 0, kReset), take(FD_READ | FD_CLOSE, kReset),
      call(Op::Send, kReset), call(Op::Recv, 0, IN), call(Op::Recv), call(Op::RecvPeekEnd, kReset, 0),
      call(Op::RecvEnd, kReset), call(Op::RecvEnd, 0), call(Op::Send, 0)}},
    {"aResetFoundByARecvThatWouldBlock", Kind::Stream, Life::Open, FD_READ | FD_CLOSE,
     {observe(ERR | HUP, FD_READ | FD_CLOSE, 0, kReset), call(Op::RecvNothing, kReset, 0), call(Op::RecvNothing, 0)}},
    {"aDatagramErrorComesBeforeTheNextDatagram", Kind::Datagram, Life::Idle, FD_READ | FD_WRITE | FD_CLOSE,
     {observe(IN | ERR | OUT, FD_READ | FD_WRITE, 0, 10061), call(Op::Recv, 10061, IN), call(Op::Recv),
      call(Op::RecvEnd, 0, IN), observe(IN | RDHUP, FD_READ)}},
    {"aHungUpSocketWithNothingToRecordRestsUntilSomethingIsArmed", Kind::Stream, Life::Open, FD_WRITE | FD_OOB,
     {observe(OUT | HUP, FD_WRITE, PRI), observe(HUP, 0), call(Op::Rest, 0, 0), call(Op::Recv, 0, 0),
      call(Op::BlockedSend, 0, OUT | PRI), observe(OUT | HUP, FD_WRITE, PRI)}},
    {"nothingSelectedNothingWatched", Kind::Stream, Life::Open, 0,
     {observe(IN | OUT | RDHUP | PRI, 0, 0), call(Op::Recv, 0, 0), call(Op::BlockedSend, 0, 0)}},
};

class WinsockRules : public ::testing::TestWithParam<Rule> {};

TEST_P(WinsockRules, StepByStep) {
  const Rule &rule = GetParam();
  SocketEventState state(rule.kind, rule.life);
  state.Select(rule.mask);
  int number = 0;
  for (const Step &step : rule.steps) {
    SCOPED_TRACE("step " + std::to_string(++number));
    long recorded = 0;
    int handed = 0;
    int errors[FD_MAX_EVENTS] = {};
    switch (step.op) {
      case Op::Observe:
        recorded = state.Observe(step.events, step.code);
        break;
      case Op::Recv:
      case Op::RecvEnd: {
        // As sock_recv: an error before the kernel is asked still re-arms.
        int before = state.ErrorBeforeRecv();
        int after = state.AfterRecv(!before && step.op == Op::RecvEnd).error;
        handed = before ? before : after;
        break;
      }
      case Op::RecvPeekEnd:
        handed = state.AfterRecv(true, false, true).error;
        break;
      case Op::RecvNothing:
        handed = state.AfterRecv(false, true).error;
        break;
      case Op::Send:
        handed = state.ErrorBeforeSend();
        break;
      case Op::BlockedSend:
        state.AfterBlockedSend();
        break;
      case Op::Accept:
        state.AfterAccept(true);
        break;
      case Op::AcceptLacking:
        state.AfterAccept(false);
        break;
      case Op::ConnectStart:
        state.ConnectStarted();
        break;
      case Op::ConnectEnd:
        recorded = state.ConnectEnded(step.code, false);
        break;
      case Op::Select:
        state.Select(rule.mask);
        break;
      case Op::Rest:
        state.Rest();
        break;
      case Op::Take:
        recorded = state.Take(errors);
        EXPECT_EQ(errors[FD_CLOSE_BIT], step.closeError);
        EXPECT_EQ(errors[FD_CONNECT_BIT], step.connectError);
        break;
    }
    EXPECT_EQ(recorded, step.recorded);
    EXPECT_EQ(handed, step.handed);
    if (step.interest != kUnchecked) {
      EXPECT_EQ(state.Interest(), static_cast<uint32_t>(step.interest));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, WinsockRules, ::testing::ValuesIn(kRules),
                         [](const auto &info) { return std::string(info.param.name); });

// The loop's connect watch takes FD_CONNECT whether or not it is selected.
TEST(SocketEventState, AConnectWatchTakesTheConnectUnselected) {
  SocketEventState state(Kind::Stream, Life::Idle);
  state.ConnectStarted();
  EXPECT_EQ(state.ConnectEnded(0, true), FD_CONNECT);
  int errors[FD_MAX_EVENTS];
  EXPECT_EQ(state.Take(errors), FD_CONNECT);
  EXPECT_EQ(state.life(), Life::Open);
}

// A connection reset before the layer first looked at it comes with its
// error already taken from the kernel: its bytes are still read first.
TEST(SocketEventState, AConnectionFoundResetReadsItsBytesFirst) {
  SocketEventState state(Kind::Stream, Life::Open, kReset);
  state.Select(FD_READ | FD_CLOSE);
  EXPECT_EQ(state.Observe(IN | HUP), FD_READ | FD_CLOSE);
  int errors[FD_MAX_EVENTS];
  state.Take(errors);
  EXPECT_EQ(errors[FD_CLOSE_BIT], kReset);
  EXPECT_EQ(state.ErrorBeforeRecv(), 0);
  EXPECT_EQ(state.AfterRecv(false).error, 0);
  EXPECT_EQ(state.AfterRecv(true).error, kReset);
  EXPECT_EQ(state.life(), Life::Ended);
}

}  // namespace
