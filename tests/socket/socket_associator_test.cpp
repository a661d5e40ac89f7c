// CSocketAssociator on real loopback sockets and a real loop.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <conduo/response_loop.h>

#include "loopback.h"
#include "platform/last_error.h"
#include "platform/sockets.h"
#include "runtime/debug_log.h"
#include "runtime/pf_chan_exception.h"
#include "socket/socket_associator.h"
#include "stage.h"

namespace {

using A = CSocketAssociator;

// Runs a CSocketAssociator through registration, dispatch, detachment and destruction on loopback
// TCP sockets, checking its fields as well as its callbacks. Registrations pass a Probe as the
// callback's argument; the shared callback appends the probe's name to the log and may then act on
// the associator. Tests turn the loop until a condition on the log or the fields holds, then
// compare the names in order. The associator does not own its socket, so descriptors are closed
// apart from it, and the loop has to outlive both. The socket's blocking mode tells whether
// anything is selected, since a selection makes it nonblocking.
bool is_nonblocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// An associator that says when it is gone.
class Watched : public CSocketAssociator {
 public:
  Watched(SOCKET s, ivo_response_loop_t *loop, bool *gone) : CSocketAssociator(s, loop), gone_(gone) {}
  ~Watched() override { *gone_ = true; }

 private:
  // Written from the destructor, so the flag must outlive the associator; the fixture's `gone`
  // does.
  bool *gone_;
};

class Associator : public ::testing::Test {
 protected:
  // The argument a registration carries. The associator keeps its address, so a probe must stay in
  // place for as long as a callback can run.
  struct Probe {
    Associator *test;
    std::string name;
    // What the callback does besides noting its call.
    enum { Note, ReadAll, DeleteAssociator, UnregisterRead } action = Note;
  };

  void SetUp() override { ASSERT_NE(loop = ivo_response_loop_create(), nullptr); }
  void TearDown() override {
    if (associator) delete associator;
    // Through the socket layer, so that no record of a selected socket
    // outlives it and meets the next socket on the same number.
    for (int fd : fds) closesocket(fd);
    ivo_response_loop_destroy(loop);
  }

  // A connected pair; the associator watches `server`.
  void make_pair() {
    test_support::tcp_pair(&client, &server);
    fds.push_back(client);
    fds.push_back(server);
    associator = new Watched(server, loop, &gone);
  }

  static int callback(void *arg) {
    auto *probe = static_cast<Probe *>(arg);
    Associator *t = probe->test;
    t->log.push_back(probe->name);
    switch (probe->action) {
      case Probe::Note:
        break;
      case Probe::ReadAll: {
        char buffer[256];
        while (sock_recv(t->associator->socket, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
        break;
      }
      case Probe::DeleteAssociator:
        t->associator->RequestDestruction();  // deferred: the dispatch holds it
        t->associator = nullptr;
        break;
      case Probe::UnregisterRead:
        EXPECT_EQ(t->associator->Unregister(A::READ), 0);
        break;
    }
    return 0;
  }

  Probe *probe(const std::string &name, decltype(Probe::action) action = Probe::Note) {
    // Held by unique_ptr so that growth of the vector moves the pointers and not the probes;
    // addresses already given to Register stay valid.
    probes.push_back(std::make_unique<Probe>(Probe{this, name, action}));
    return probes.back().get();
  }

  int reg(int kind, const std::string &name, decltype(Probe::action) action = Probe::Note) {
    return associator->Register(kind, callback, probe(name, action));
  }

  // Gives up after 500 passes. A failed ASSERT returns from this helper alone, so the calling test
  // runs on with its own checks.
  template <typename Done>
  void run_until(Done done) {
    for (int i = 0; i < 500 && !done(); ++i) ASSERT_GE(ivo_response_loop_run_once(loop, 20), 0);
    ASSERT_TRUE(done());
  }
  // For showing that nothing more happens: a fixed number of passes with no condition, after which
  // the log is compared.
  void run_passes(int n) {
    for (int i = 0; i < n; ++i) ivo_response_loop_run_once(loop, 10);
  }

  ivo_response_loop_t *loop = nullptr;
  A *associator = nullptr;
  bool gone = false;
  int client = -1, server = -1;
  // Closed by TearDown. A test that closes one itself has to take it out, or the number is closed
  // twice, perhaps after a new socket has received it.
  std::vector<int> fds;
  std::vector<std::string> log;
  std::vector<std::unique_ptr<Probe>> probes;
};

// READ and READ_SEND share one mask, FD_READ | FD_CLOSE. Removing the first must leave the mask
// alone while the second still needs it; removing the second clears the mask, the binding and the
// nonblocking mode.
TEST_F(Associator, SharedMasksAreSelectedOnceAndKeptWhileAPartnerHoldsThem) {
  make_pair();
  ASSERT_EQ(reg(A::READ, "READ", Probe::ReadAll), 0);
  ASSERT_EQ(reg(A::READ_SEND, "READ_SEND"), 0);
  EXPECT_EQ(associator->networkEvents, FD_READ | FD_CLOSE);
  run_until([&] { return associator->eventWaitObject != nullptr; });

  ASSERT_EQ(associator->Unregister(A::READ), 0);
  EXPECT_EQ(associator->networkEvents, FD_READ | FD_CLOSE);
  // READ, whose probe would have drained the socket, is gone, so one arrival should produce the
  // name READ_SEND alone.
  ASSERT_TRUE(test_support::send_all(client, "a"));
  run_until([&] { return log.size() == 1; });
  EXPECT_EQ(log, std::vector<std::string>{"READ_SEND"});

  ASSERT_EQ(associator->Unregister(A::READ_SEND), 0);
  EXPECT_EQ(associator->networkEvents, 0);
  EXPECT_EQ(associator->kinds, 0);
  EXPECT_EQ(associator->eventWaitObject, nullptr);  // unbound again
  EXPECT_FALSE(is_nonblocking(server));             // blocking again once nothing is selected
  // With nothing registered this byte must go unnoticed: the log keeps the one entry from "a".
  ASSERT_TRUE(test_support::send_all(client, "b"));
  run_passes(3);
  EXPECT_EQ(log.size(), 1u);
}

TEST_F(Associator, APartnerKindAddsNoNewSelection) {
  // A new selection would arm FD_WRITE again and call the writers once more.
  make_pair();
  // The first selection on a writable socket reports FD_WRITE once, which gives the log its first
  // entry.
  ASSERT_EQ(reg(A::WRITE_RECV, "WRITE_RECV"), 0);
  run_until([&] { return log.size() == 1; });
  ASSERT_EQ(reg(A::WRITE, "WRITE"), 0);
  run_passes(3);
  EXPECT_EQ(log, std::vector<std::string>{"WRITE_RECV"});
  // A kind with a mask of its own does select anew, and both writers see it.
  ASSERT_EQ(reg(A::READ, "READ"), 0);
  // The log grows from 1 to 3 entries through the renewed FD_WRITE. READ is absent because the
  // client has sent nothing.
  run_until([&] { return log.size() == 3; });
  EXPECT_EQ(log, (std::vector<std::string>{"WRITE_RECV", "WRITE", "WRITE_RECV"}));
}

// A first registration only starts a timer; selecting the events and binding to the loop wait
// until it fires. A further registration before that selects at once, but the binding still comes
// from the timer.
TEST_F(Associator, TheFirstRegistrationBindsThroughTheTimer) {
  make_pair();
  ASSERT_TRUE(test_support::send_all(client, "early"));
  ASSERT_EQ(reg(A::READ, "READ", Probe::ReadAll), 0);
  EXPECT_NE(associator->timerWaitObject, nullptr);
  EXPECT_EQ(associator->eventWaitObject, nullptr);
  EXPECT_FALSE(is_nonblocking(server));  // nothing selected yet

  ASSERT_EQ(reg(A::WRITE, "WRITE"), 0);  // before the timer: selected at once
  EXPECT_TRUE(is_nonblocking(server));
  // Data was sent before the binding existed, so this also shows that an early arrival is not
  // lost.
  run_until([&] { return log.size() == 2; });
  EXPECT_EQ(associator->timerWaitObject, nullptr);
  EXPECT_NE(associator->eventWaitObject, nullptr);
  EXPECT_EQ(log, (std::vector<std::string>{"WRITE", "READ"}));  // the combined mask

  // The last kind unbinds; the next first registration binds anew.
  ASSERT_EQ(associator->Unregister(A::WRITE), 0);
  ASSERT_EQ(associator->Unregister(A::READ), 0);
  EXPECT_EQ(associator->eventWaitObject, nullptr);
  ASSERT_EQ(reg(A::READ, "READ again"), 0);
  EXPECT_NE(associator->timerWaitObject, nullptr);
  ASSERT_TRUE(test_support::send_all(client, "late"));
  run_until([&] { return log.size() == 3; });
  EXPECT_EQ(log.back(), "READ again");
}

// Covers three ways to end up with two wait objects: unregistering before the timer fires,
// registering again while it is pending, and binding twice.
TEST_F(Associator, APendingBindingNeverLeavesTwoWaitObjects) {
  make_pair();
  ASSERT_EQ(reg(A::READ, "READ"), 0);
  ASSERT_EQ(associator->Unregister(A::READ), 0);  // before the timer fired
  EXPECT_EQ(associator->timerWaitObject, nullptr);
  run_passes(3);
  EXPECT_EQ(associator->eventWaitObject, nullptr);  // nothing bound with an empty mask

  ASSERT_EQ(reg(A::READ, "READ", Probe::ReadAll), 0);
  ivo_response_handle_t timer = associator->timerWaitObject;
  ASSERT_EQ(reg(A::ERROR, "ERROR"), 0);
  // The same handle as before: the second registration joins the pending timer and does not start
  // another.
  EXPECT_EQ(associator->timerWaitObject, timer);
  ASSERT_TRUE(test_support::send_all(client, "x"));
  run_until([&] { return log.size() == 1; });
  ivo_response_handle_t bound = associator->eventWaitObject;
  ASSERT_NE(bound, nullptr);
  // A binding that runs again replaces the wait object instead of adding one.
  A::BindEvent(associator);
  EXPECT_NE(associator->eventWaitObject, nullptr);
  ASSERT_TRUE(test_support::send_all(client, "y"));
  run_until([&] { return log.size() == 2; });
  // Extra passes give a leftover wait object the chance to report "y" again; the log must stay at
  // one entry for "x" and one for "y".
  run_passes(2);
  EXPECT_EQ(log.size(), 2u);
}

// A failed removal is reported by Unregister as -1, but the kind and the handle are cleared all
// the same, so a later registration starts afresh.
TEST_F(Associator, UnregisterForgetsAWaitObjectTheLoopRefusedToRemove) {
  make_pair();
  ASSERT_EQ(reg(A::READ, "READ", Probe::ReadAll), 0);
  run_until([&] { return associator->eventWaitObject != nullptr; });
  // Inside a pass, the loop keeps a removed wait object's memory, and a
  // second removal answers -1.
  struct Inside {
    // Lives on the test's stack and is the timer's argument, so the timer has to be gone before
    // the test returns; its callback removes it first thing.
    A *associator;
    int result = 0;
    ivo_response_handle_t timer = nullptr;
  } inside{associator};
  inside.timer = ivo_response_add_timer(
      loop,
      [](void *arg) {
        auto *in = static_cast<Inside *>(arg);
        ivo_response_remove_wait_object(in->timer);
        // Removed behind the associator's back, while its field still holds the handle. Unregister
        // then makes the second removal, the one that fails.
        ivo_response_remove_wait_object(in->associator->eventWaitObject);
        in->result = in->associator->Unregister(A::READ);
        return 0;
      },
      &inside, 1, 0);
  run_until([&] { return associator->kinds == 0; });
  EXPECT_EQ(inside.result, -1);
  EXPECT_EQ(associator->eventWaitObject, nullptr);

  // Proves the recovery: a new registration binds again, and "z" is logged once, not once for each
  // of two bindings.
  ASSERT_EQ(reg(A::READ, "READ", Probe::ReadAll), 0);
  ASSERT_TRUE(test_support::send_all(client, "z"));
  run_until([&] { return log.size() == 1; });
  run_passes(2);
  EXPECT_EQ(log.size(), 1u);
}

// `kinds` is the order of registration and `expected` the order of calls; they differ so that the
// test can tell them apart. `name` becomes part of the test's name, where GoogleTest wants letters
// and digits.
struct OrderCase {
  const char *name;
  std::vector<int> kinds;
  std::vector<std::string> expected;
};

class DispatchOrder : public Associator, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(DispatchOrder, OneWakeUpCallsTheKindsInTheirOrder) {
  // A client whose connect completes, can write and has data waiting, all
  // before the loop first looks: one wake-up with all three.
  uint16_t port = 0;
  int listener = test_support::listen_loopback(&port);
  fds.push_back(listener);
  SOCKET s = sock_socket(AF_INET, SOCK_STREAM, 0);
  fds.push_back(s);
  associator = new Watched(s, loop, &gone);
  const char *names[] = {"", "CONNECT", "WRITE", "", "READ", "", "", "", "ERROR"};
  for (int kind : GetParam().kinds) {
    std::string name = kind == A::WRITE_RECV ? "WRITE_RECV" : kind == A::READ_SEND ? "READ_SEND" : names[kind];
    ASSERT_EQ(reg(kind, name), 0);
  }
  sockaddr_in address = test_support::loopback_address(port);
  ASSERT_EQ(sock_connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address), SOCKET_ERROR);
  ASSERT_EQ(WSAGetLastError(), 10035);
  int accepted = test_support::accept_one(listener);
  ASSERT_GE(accepted, 0);
  fds.push_back(accepted);
  ASSERT_TRUE(test_support::send_all(accepted, "hello"));
  usleep(5000);
  run_until([&] { return !log.empty(); });
  EXPECT_EQ(log, GetParam().expected);
}

// "all" registers CONNECT last and still expects it first. In "errorNotDue" ERROR is registered
// but nothing has failed, so it must not appear.
INSTANTIATE_TEST_SUITE_P(
    Kinds, DispatchOrder,
    ::testing::Values(OrderCase{"all",
                                {A::READ_SEND, A::WRITE_RECV, A::READ, A::WRITE, A::CONNECT},
                                {"CONNECT", "WRITE", "READ", "WRITE_RECV", "READ_SEND"}},
                      OrderCase{"some", {A::READ_SEND, A::CONNECT}, {"CONNECT", "READ_SEND"}},
                      OrderCase{"errorNotDue", {A::ERROR, A::READ, A::CONNECT}, {"CONNECT", "READ"}}),
    [](const auto &info) { return std::string(info.param.name); });

struct FailureCase {
  const char *name;
  bool withError;
  std::vector<std::string> expected;
};

class FailedConnect : public Associator, public ::testing::WithParamInterface<FailureCase> {};

// With ERROR registered, a refused connect calls it and nothing else. Without it, READ and
// READ_SEND are called instead, and CONNECT and WRITE stay silent in both cases.
TEST_P(FailedConnect, GoesToErrorAloneOrElseToTheReaders) {
  SOCKET s = sock_socket(AF_INET, SOCK_STREAM, 0);
  fds.push_back(s);
  associator = new Watched(s, loop, &gone);
  ASSERT_EQ(reg(A::CONNECT, "CONNECT"), 0);
  if (GetParam().withError) {
    ASSERT_EQ(reg(A::ERROR, "ERROR"), 0);
  }
  ASSERT_EQ(reg(A::READ, "READ"), 0);
  ASSERT_EQ(reg(A::READ_SEND, "READ_SEND"), 0);
  ASSERT_EQ(reg(A::WRITE, "WRITE"), 0);
  sockaddr_in address = test_support::loopback_address(test_support::closed_port());
  // The result is left unchecked: the refusal counts only as the loop reports it.
  sock_connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address);
  run_until([&] { return !log.empty(); });
  run_passes(3);  // and nothing more: a failed connect does not spin
  EXPECT_EQ(log, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FailedConnect,
                         ::testing::Values(FailureCase{"withError", true, {"ERROR"}},
                                           FailureCase{"withoutError", false, {"READ", "READ_SEND"}}),
                         [](const auto &info) { return std::string(info.param.name); });

// An urgent byte counts as an error condition here, so READ stays silent although it is
// registered.
TEST_F(Associator, OutOfBandDataGoesToErrorAlone) {
  make_pair();
  ASSERT_EQ(reg(A::READ, "READ"), 0);
  ASSERT_EQ(reg(A::ERROR, "ERROR"), 0);
  ASSERT_EQ(send(client, "!", 1, MSG_OOB), 1);
  run_until([&] { return !log.empty(); });
  EXPECT_EQ(log, std::vector<std::string>{"ERROR"});
}

TEST_F(Associator, DeletionInsideACallbackStopsTheDispatchAndLeavesTheSocketOpen) {
  make_pair();
  ASSERT_EQ(reg(A::WRITE, "WRITE", Probe::DeleteAssociator), 0);
  ASSERT_EQ(reg(A::READ, "READ"), 0);
  ASSERT_EQ(reg(A::WRITE_RECV, "WRITE_RECV"), 0);
  ASSERT_TRUE(test_support::send_all(client, "data"));
  usleep(2000);
  run_until([&] { return gone; });
  EXPECT_EQ(log, std::vector<std::string>{"WRITE"});
  EXPECT_TRUE(is_open(server));
  char buffer[8];
  EXPECT_EQ(recv(server, buffer, sizeof buffer, MSG_DONTWAIT), 4);
  run_passes(2);  // the event's wait object went with it
}

// The dispatch has to look at the current registrations before each call. READ_SEND is still
// called, although READ, with the same mask, has just gone.
TEST_F(Associator, UnregisteringALaterKindInsideACallbackSkipsIt) {
  make_pair();
  ASSERT_EQ(reg(A::WRITE, "WRITE", Probe::UnregisterRead), 0);
  ASSERT_EQ(reg(A::READ, "READ"), 0);
  ASSERT_EQ(reg(A::READ_SEND, "READ_SEND"), 0);
  ASSERT_TRUE(test_support::send_all(client, "data"));
  usleep(2000);
  run_until([&] { return !log.empty(); });
  EXPECT_EQ(log, (std::vector<std::string>{"WRITE", "READ_SEND"}));
}

TEST_F(Associator, OnceDetachedNothingIsBoundOrSelected) {
  make_pair();
  ASSERT_EQ(reg(A::READ, "READ"), 0);
  ASSERT_NE(associator->timerWaitObject, nullptr);
  associator->Detach();
  EXPECT_EQ(associator->timerWaitObject, nullptr);

  // The socket is closed and its number goes to a new socket at once.
  uint16_t port = 0;
  int listener = test_support::listen_loopback(&port);
  fds.push_back(listener);
  int number = server;
  closesocket(server);
  fds.erase(std::find(fds.begin(), fds.end(), server));
  int fresh = test_support::connect_loopback(port);
  int peer = test_support::accept_one(listener);
  fds.push_back(peer);
  fds.push_back(fresh);
  ASSERT_EQ(fresh, number);

  EXPECT_EQ(reg(A::WRITE, "WRITE"), 0);
  EXPECT_EQ(associator->Unregister(A::READ), 0);
  ASSERT_TRUE(test_support::send_all(peer, "not yours"));
  run_passes(3);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(associator->eventWaitObject, nullptr);
  EXPECT_FALSE(is_nonblocking(fresh));  // never selected
  unsigned long blocking = 0;
  EXPECT_EQ(ioctlsocket(fresh, FIONBIO, &blocking), 0);
}

// Register takes exactly one kind: 3 combines CONNECT (1) and WRITE (2), and 0 names none.
// Unregister answers 0 if the value overlaps nothing registered, and -1 if it overlaps without
// being a kind.
TEST_F(Associator, KindValuesThatAreNoKind) {
  make_pair();
  EXPECT_EQ(associator->Register(3, callback, probe("3")), -1);
  EXPECT_EQ(associator->Register(64, callback, probe("64")), -1);
  EXPECT_EQ(associator->Register(0, callback, probe("0")), -1);
  EXPECT_EQ(associator->kinds, 0);
  EXPECT_EQ(associator->timerWaitObject, nullptr);
  EXPECT_EQ(associator->Unregister(3), 0);  // overlaps nothing
  EXPECT_EQ(associator->Unregister(A::WRITE), 0);
  ASSERT_EQ(reg(A::CONNECT, "CONNECT"), 0);
  // 3 & CONNECT is 1, an overlap, so the value is refused and CONNECT stays registered.
  EXPECT_EQ(associator->Unregister(3), -1);
  EXPECT_EQ(associator->kinds, A::CONNECT);
  ASSERT_EQ(associator->Unregister(A::CONNECT), 0);
  ASSERT_EQ(reg(A::WRITE, "WRITE"), 0);
  EXPECT_EQ(associator->Unregister(3), -1);
}

TEST_F(Associator, NotifyPinsAroundTheOwnersNotification) {
  make_pair();
  associator->Notify();  // nothing stored: nothing happens
  EXPECT_FALSE(gone);
  struct Seen {
    A *associator;
    int code = 0;
  } seen{associator};
  associator->SetNotification(
      [](void *data, int code) {
        auto *s = static_cast<Seen *>(data);
        s->code = code;
        // Asks for destruction from inside the notification. The pin held by Notify puts it off
        // until the callback has returned, so Notify does not go on in a deleted object.
        s->associator->RequestDestruction();
      },
      &seen);
  associator->Notify();
  EXPECT_EQ(seen.code, 1);
  EXPECT_TRUE(gone);  // deleted as the pin was released
  associator = nullptr;
  EXPECT_TRUE(is_open(server));
}

TEST_F(Associator, ClearedNotificationIsNotCalled) {
  make_pair();
  int calls = 0;
  associator->SetNotification([](void *data, int) { ++*static_cast<int *>(data); }, &calls);
  associator->ClearNotification();
  associator->Notify();
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(associator->notifyCallback, nullptr);
  EXPECT_EQ(associator->notifyData, nullptr);
}

TEST_F(Associator, TraceLines) {
  test_support::TempDir dir;
  std::string path = dir.file("trace.txt");
  debug_log_open(path.c_str());
  // The severity is global to the process; the old value is kept and put back for the tests that
  // follow.
  int severity = g_debugSeverity.exchange(5);
  make_pair();
  ASSERT_EQ(reg(A::READ, "READ", Probe::ReadAll), 0);
  ASSERT_TRUE(test_support::send_all(client, "t"));
  run_until([&] { return log.size() == 1; });
  ASSERT_EQ(associator->Unregister(A::READ), 0);
  // Deleted here and not in TearDown, because "Destroyed." has to be written before the log is
  // closed.
  delete associator;
  associator = nullptr;
  g_debugSeverity = severity;
  debug_log_close();
  EXPECT_EQ(test_support::read_file(path),
            "Socket Associator: Created.\n"
            "Socket Associator: Register READ.\n"
            "Socket Associator: Woke up on event.\n"
            "Socket Associator: Calling user on READ.\n"
            "Socket Associator: Unregister READ.\n"
            "Socket Associator: Destroyed.\n");
}

// In a child: with no descriptor left, the event cannot be created.
void construct_without_descriptors() {
  int next = dup(0);  // the lowest free descriptor
  close(next);
  // The limit is one above the highest number allowed. If `next` is 5, descriptors 0 to 4 are
  // taken and 5 is refused, so the next one asked for fails.
  rlimit limit{static_cast<rlim_t>(next), static_cast<rlim_t>(next)};
  setrlimit(RLIMIT_NOFILE, &limit);
  int code = 0;
  try {
    CSocketAssociator a(0, nullptr);
  } catch (const CPfChanException &e) {
    code = e.code;
  }
  // An exit status keeps only eight bits, so -59924 could not come through; it is reduced to 0 or
  // 1. _exit also skips the exit handlers, which would run without descriptors.
  _exit(code == -59924 ? 0 : 1);
}

TEST(AssociatorCreation, NoEventMeansMinus59924) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' own checks need descriptors too, and misreport without.
  GTEST_SKIP() << "runs in the plain build";
#endif
  // Needs a process of its own, since the lowered limit would starve the tests that follow.
  EXPECT_EXIT(construct_without_descriptors(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
