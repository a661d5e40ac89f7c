/*
 * Drives a response loop and counts the callbacks it makes for timers, events, triggers and a
 * connecting socket. Most tests run single passes, whose return value is the number of callbacks
 * made, or negative on failure; others let the loop run until it is stopped. Callbacks also act on
 * the loop from inside, removing their own or another wait object or stopping the run, and second
 * threads set events and triggers to wake it. Wait handles belong to the tests, which remove those
 * that no callback has removed, even after the loop itself is gone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <conduo/response_loop.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "loopback.h"

namespace {

class Loop : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(loop = ivo_response_loop_create(), nullptr); }
  void TearDown() override { ivo_response_loop_destroy(loop); }

  // Runs passes until `done` holds; each pass may wait up to 100 ms.
  template <typename Done>
  void run_until(Done done, int maxPasses = 1000) {
    // A pass may end without the awaited callback, so the condition is checked again before each
    // one. The limit on passes turns a callback that does not come into a failure instead of an
    // endless test.
    for (int i = 0; i < maxPasses && !done(); ++i) ASSERT_GE(ivo_response_loop_run_once(loop, 100), 0);
    ASSERT_TRUE(done());
  }

  ivo_response_loop_t *loop = nullptr;
};

// Tells count_call what to do besides counting. `sibling` points to the test's own handle
// variable, so clearing it through the pointer also tells the test which handle is already gone.
struct Counter {
  int calls = 0;
  ivo_response_handle_t self = nullptr;     // removed when `removeAt` is reached
  ivo_response_handle_t *sibling = nullptr;  // removed on the first call
  int removeAt = 0;
};

// Removal happens while the loop is still inside this callback, the case these tests are about.
// Each handle is set to null after its removal, so a later call does not remove it again.
int count_call(void *arg) {
  auto *c = static_cast<Counter *>(arg);
  ++c->calls;
  if (c->sibling && *c->sibling) {
    EXPECT_EQ(ivo_response_remove_wait_object(*c->sibling), 0);
    *c->sibling = nullptr;
  }
  if (c->self && c->calls == c->removeAt) {
    EXPECT_EQ(ivo_response_remove_wait_object(c->self), 0);
    c->self = nullptr;
  }
  return 0;
}

TEST_F(Loop, TimerRepeatsUntilRemoved) {
  Counter c;
  ivo_response_handle_t timer = ivo_response_add_timer(loop, count_call, &c, 1, 0);
  ASSERT_NE(timer, nullptr);
  run_until([&] { return c.calls >= 5; });
  EXPECT_EQ(ivo_response_remove_wait_object(timer), 0);
  int seen = c.calls;
  // Each pass may wait 5 ms, longer than the timer's 1 ms period, so a timer that was still
  // registered would be called here and change the count.
  for (int i = 0; i < 3; ++i) ivo_response_loop_run_once(loop, 5);
  EXPECT_EQ(c.calls, seen);
}

TEST_F(Loop, TimerRemovesItselfInsideItsCallback) {
  Counter c;
  c.removeAt = 3;
  c.self = ivo_response_add_timer(loop, count_call, &c, 1, 0);
  ASSERT_NE(c.self, nullptr);
  run_until([&] { return c.calls >= 3; });
  for (int i = 0; i < 5; ++i) ivo_response_loop_run_once(loop, 3);
  EXPECT_EQ(c.calls, 3);
}

TEST_F(Loop, CallbackRemovesASiblingDueInTheSamePass) {
  // Two timers due in the same pass: whichever runs first removes the other,
  // which must then not be called, though it was due.
  Counter a, b;
  ivo_response_handle_t ha = ivo_response_add_timer(loop, count_call, &a, 5, 0);
  ivo_response_handle_t hb = ivo_response_add_timer(loop, count_call, &b, 5, 0);
  // The siblings are set only after both timers exist, as each points to the handle of the other.
  // No callback can run before that, because callbacks run only inside a pass.
  a.sibling = &hb;
  b.sibling = &ha;
  std::this_thread::sleep_for(std::chrono::milliseconds(10));  // both are due now
  ASSERT_EQ(ivo_response_loop_run_once(loop, 0), 1);
  EXPECT_EQ(a.calls + b.calls, 1);
  // The callback that ran set the other's handle to null, so whichever is left is the one still to
  // be removed.
  ivo_response_remove_wait_object(ha ? ha : hb);
}

TEST_F(Loop, EventCallbackRemovesAnEventReadyInTheSamePass) {
  // The first argument selects manual reset and the second the initial state, so both events are
  // signalled before the pass and remain so.
  ivo_event_t *e1 = ivo_event_create(1, 1);
  ivo_event_t *e2 = ivo_event_create(1, 1);
  Counter a, b;
  ivo_response_handle_t h1 = ivo_response_add_win32_event(loop, count_call, &a, e1, 0);
  ivo_response_handle_t h2 = ivo_response_add_win32_event(loop, count_call, &b, e2, 0);
  a.sibling = &h2;
  b.sibling = &h1;
  ASSERT_EQ(ivo_response_loop_run_once(loop, 100), 1);  // both were ready; one removed the other
  ivo_response_remove_wait_object(h1 ? h1 : h2);
  ivo_event_close(e1);
  ivo_event_close(e2);
}

TEST_F(Loop, AutoResetEventRunsOncePerSignal) {
  ivo_event_t *event = ivo_event_create(0, 0);
  ASSERT_NE(event, nullptr);
  Counter c;
  ivo_response_handle_t wait = ivo_response_add_win32_event(loop, count_call, &c, event, 0);
  ASSERT_NE(wait, nullptr);
  // A pass with timeout 0 does not wait, so it shows that an event created unset calls nothing.
  EXPECT_EQ(ivo_response_loop_run_once(loop, 0), 0);
  ASSERT_EQ(ivo_event_set(event), 0);
  ASSERT_EQ(ivo_event_set(event), 0);  // two sets before a wait are one signal
  EXPECT_EQ(ivo_response_loop_run_once(loop, 100), 1);
  EXPECT_EQ(ivo_response_loop_run_once(loop, 0), 0);
  EXPECT_EQ(c.calls, 1);
  ivo_response_remove_wait_object(wait);
  ivo_event_close(event);
}

TEST_F(Loop, ManualResetEventStaysSignalledUntilReset) {
  ivo_event_t *event = ivo_event_create(1, 1);
  ASSERT_NE(event, nullptr);
  Counter c;
  ivo_response_handle_t wait = ivo_response_add_win32_event(loop, count_call, &c, event, 0);
  EXPECT_EQ(ivo_response_loop_run_once(loop, 100), 1);
  EXPECT_EQ(ivo_response_loop_run_once(loop, 100), 1);
  // Neither the loop nor the callback resets the event. Without this call the next pass would call
  // back a third time.
  ASSERT_EQ(ivo_event_reset(event), 0);
  EXPECT_EQ(ivo_response_loop_run_once(loop, 0), 0);
  EXPECT_EQ(c.calls, 2);
  ivo_response_remove_wait_object(wait);
  ivo_event_close(event);
}

TEST_F(Loop, EventSetFromAnotherThreadWakesTheLoop) {
  ivo_event_t *event = ivo_event_create(0, 0);
  Counter c;
  ivo_response_handle_t wait = ivo_response_add_win32_event(loop, count_call, &c, event, 0);
  // The set may come before the loop waits or during the wait; in both cases the signal is kept
  // and gives one call.
  std::thread setter([&] { ivo_event_set(event); });
  run_until([&] { return c.calls == 1; });
  setter.join();
  ivo_response_remove_wait_object(wait);
  ivo_event_close(event);
}

// A trigger whose callback resets it and counts the calls.
struct CountingTrigger {
  explicit CountingTrigger(ivo_response_loop_t *loop) : trigger(ivo_response_trigger_create(1)) {
    wait = ivo_response_add_trigger(loop, Call, this, trigger, 0);
  }
  // The wait object goes before the trigger it watches. The loop holds this object's address as
  // the callback argument, so the struct must stay in place while it is registered.
  ~CountingTrigger() {
    ivo_response_remove_wait_object(wait);
    ivo_response_trigger_destroy(trigger);
  }
  static int Call(void *arg) {
    auto *self = static_cast<CountingTrigger *>(arg);
    // The reset comes before the count. The setting thread waits for the count before it sets the
    // trigger again; counted first, that next set could fall before the reset and be wiped out,
    // and the wake would be lost.
    ivo_response_trigger_reset(self->trigger);
    ++self->calls;
    return 0;
  }
  ivo_response_trigger_t *trigger;
  ivo_response_handle_t wait = nullptr;
  // Atomic because the setting thread reads it while the loop's thread counts.
  std::atomic<int> calls{0};
};

TEST_F(Loop, TriggerSetFromAnotherThreadWakesRunOnce) {
  CountingTrigger t(loop);
  ASSERT_NE(t.wait, nullptr);
  EXPECT_EQ(ivo_response_loop_run_once(loop, 0), 0);  // not set: nothing to do
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ivo_response_trigger_set(t.trigger);
  });
  // An indefinite wait: only the trigger can end it.
  while (t.calls.load() == 0) ASSERT_GE(ivo_response_loop_run_once(loop, -1), 0);
  setter.join();
  EXPECT_EQ(t.calls.load(), 1);
}

// Wake after wake, each set from another thread while the loop waits ends
// that wait with the trigger's callback, not the pass's timeout.
TEST_F(Loop, EveryTriggerSetFromAnotherThreadEndsTheWait) {
  CountingTrigger t(loop);
  ASSERT_NE(t.wait, nullptr);
  constexpr int kWakes = 200;
  std::thread setter([&] {
    for (int i = 0; i < kWakes; ++i) {
      while (t.calls.load() != i) std::this_thread::yield();  // the previous wake was served
      // The short sleep gives the loop time to enter its wait, so that the set has to end a wait
      // and is not merely found at the start of a pass.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      ivo_response_trigger_set(t.trigger);
    }
  });
  for (int i = 0; i < kWakes; ++i) {
    // A pass that returns without the callback is tolerated twice more. The 5 s timeout is far
    // longer than a wake takes, and the check that follows names the wake that was lost.
    for (int pass = 0; pass < 3 && t.calls.load() == i; ++pass) ASSERT_GE(ivo_response_loop_run_once(loop, 5000), 0);
    ASSERT_EQ(t.calls.load(), i + 1) << "wake " << i << " was lost";
  }
  setter.join();
}

TEST_F(Loop, TriggerThatStaysSetDoesNotStarveTimersOrEvents) {
  // count_call does not reset this trigger, so it is due in each pass and the passes do not block.
  // They are therefore very short, and the limit is raised to 1000000 to leave the 2 ms timer
  // enough real time for three calls.
  ivo_response_trigger_t *trigger = ivo_response_trigger_create(1);
  ivo_response_trigger_set(trigger);
  Counter onTrigger, onTimer, onEvent;
  ivo_event_t *event = ivo_event_create(0, 1);
  ivo_response_handle_t t = ivo_response_add_trigger(loop, count_call, &onTrigger, trigger, 0);
  ivo_response_handle_t tm = ivo_response_add_timer(loop, count_call, &onTimer, 2, 0);
  ivo_response_handle_t ev = ivo_response_add_win32_event(loop, count_call, &onEvent, event, 0);
  run_until([&] { return onTimer.calls >= 3 && onEvent.calls == 1; }, 1000000);
  EXPECT_GT(onTrigger.calls, 3);
  ivo_response_remove_wait_object(t);
  ivo_response_remove_wait_object(tm);
  ivo_response_remove_wait_object(ev);
  ivo_response_trigger_destroy(trigger);
  ivo_event_close(event);
}

TEST_F(Loop, TriggerRemovedByAnotherCallbackInTheSamePassIsNotCalled) {
  ivo_response_trigger_t *trigger = ivo_response_trigger_create(0);
  ivo_response_trigger_set(trigger);
  Counter first, second;
  ivo_response_handle_t h2 = nullptr;
  // Both wait objects watch the same trigger, so both are due in the one pass. The test relies on
  // the one added first being called first: it removes h2, and the pass reports one callback
  // instead of two.
  first.sibling = &h2;
  ivo_response_handle_t h1 = ivo_response_add_trigger(loop, count_call, &first, trigger, 0);
  h2 = ivo_response_add_trigger(loop, count_call, &second, trigger, 0);
  ASSERT_EQ(ivo_response_loop_run_once(loop, 0), 1);
  EXPECT_EQ(second.calls, 0);
  ivo_response_remove_wait_object(h1);
  ivo_response_trigger_destroy(trigger);
}

TEST_F(Loop, StopFromAnotherThreadEndsRun) {
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ivo_response_loop_stop(loop);
  });
  EXPECT_EQ(ivo_response_loop_run(loop), 0);
  stopper.join();
}

TEST_F(Loop, StopInsideACallbackEndsRunAfterThePass) {
  struct Stopper {
    ivo_response_loop_t *loop;
    int calls = 0;
  } s{loop};
  ivo_response_handle_t timer = ivo_response_add_timer(
      loop,
      [](void *arg) {
        auto *st = static_cast<Stopper *>(arg);
        if (++st->calls == 3) ivo_response_loop_stop(st->loop);
        return 0;
      },
      &s, 1, 0);
  EXPECT_EQ(ivo_response_loop_run(loop), 0);
  // Exactly 3 shows that the run ended with the pass in which the stop was asked for; a further
  // pass could have called the timer again.
  EXPECT_EQ(s.calls, 3);
  ivo_response_remove_wait_object(timer);
}

TEST_F(Loop, IdlePassReturnsAfterItsTimeoutWithNothingCalled) {
  EXPECT_EQ(ivo_response_loop_run_once(loop, 10), 0);
}

// A loop destroyed under its wait objects leaves them detached: nothing
// calls them any more, a trigger set or an event signalled afterwards
// reaches nothing, and their owners remove them later (as a channel deleted
// after its loop does), in any order with the trigger and the event.
TEST_F(Loop, DestroyLeavesWaitObjectsDetachedForTheirOwnersToRemove) {
  ivo_response_trigger_t *trigger = ivo_response_trigger_create(1);
  ivo_event_t *event = ivo_event_create(0, 0);
  uint16_t port = 0;
  int listener = test_support::listen_loopback(&port);
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Counter c;
  std::vector<ivo_response_handle_t> waits = {
      ivo_response_add_timer(loop, count_call, &c, 1, 0),
      ivo_response_add_trigger(loop, count_call, &c, trigger, 0),
      ivo_response_add_win32_event(loop, count_call, &c, event, 0),
      ivo_response_add_win32_socket(loop, count_call, &c, s, 6, 0, 0),
  };
  for (ivo_response_handle_t wait : waits) ASSERT_NE(wait, nullptr);
  sockaddr_in address = test_support::loopback_address(port);
  // Adding the watch has made the socket non-blocking, so connect returns at once with its work
  // still under way, and the loop is destroyed while the connect is watched.
  ASSERT_NE(connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  ivo_response_trigger_set(trigger);
  ASSERT_EQ(ivo_event_set(event), 0);
  ivo_response_loop_destroy(loop);
  loop = nullptr;

  // The trigger is still set from before. Resetting it first makes the next set a real change of
  // state, the kind that would wake a loop.
  ivo_response_trigger_reset(trigger);
  ivo_response_trigger_set(trigger);  // must not reach the destroyed loop
  // The event is closed before its wait object is removed and the trigger is destroyed after its
  // own, so both orders are covered.
  ivo_event_close(event);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the timer is overdue, the connect done
  for (ivo_response_handle_t wait : waits) EXPECT_EQ(ivo_response_remove_wait_object(wait), 0);
  ivo_response_trigger_destroy(trigger);
  EXPECT_EQ(c.calls, 0);
  close(s);
  close(listener);
  // A new loop takes the place of the destroyed one, for TearDown to destroy.
  loop = ivo_response_loop_create();
}

// The connect watch, through the exported interface only: a plain
// non-blocking connect, accepted or refused, calls back exactly once.
TEST_F(Loop, SocketWatchCallsBackOnceWhenTheConnectEnds) {
  for (bool refused : {false, true}) {
    uint16_t port = 0;
    int listener = -1;
    if (refused) {
      port = test_support::closed_port();
    } else {
      listener = test_support::listen_loopback(&port);
    }
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Counter c;
    ivo_response_handle_t watch = ivo_response_add_win32_socket(loop, count_call, &c, s, 6, 0, 0);
    ASSERT_NE(watch, nullptr);
    // The socket was created without SOCK_NONBLOCK, so the flag found here was set by adding the
    // watch. That is why the watch must be added before connect.
    EXPECT_TRUE(fcntl(s, F_GETFL) & O_NONBLOCK);
    sockaddr_in address = test_support::loopback_address(port);
    ASSERT_NE(connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(errno, EINPROGRESS);
    run_until([&] { return c.calls == 1; });
    // The socket stays connected or failed after the callback, so a watch that was still active
    // could report it again in these passes.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ivo_response_loop_run_once(loop, 10), 0) << refused;
    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(ivo_response_remove_wait_object(watch), 0);
    close(s);
    if (listener >= 0) close(listener);
  }
  Counter c;
  EXPECT_EQ(ivo_response_add_win32_socket(loop, count_call, &c, 0, 1, 0, 0), nullptr);  // only code 6
}

// Functions that return a handle answer null and those that return a status answer a negative
// number; the ones without a result must simply return.
TEST(LoopArguments, NullLoopAndNullObjectsAreRefused) {
  Counter c;
  EXPECT_EQ(ivo_response_add_timer(nullptr, count_call, &c, 1, 0), nullptr);
  EXPECT_EQ(ivo_response_add_win32_event(nullptr, count_call, &c, nullptr, 0), nullptr);
  EXPECT_EQ(ivo_response_add_trigger(nullptr, count_call, &c, nullptr, 0), nullptr);
  EXPECT_LT(ivo_response_remove_wait_object(nullptr), 0);
  EXPECT_LT(ivo_response_loop_run_once(nullptr, 0), 0);
  EXPECT_LT(ivo_response_loop_run(nullptr), 0);
  ivo_response_loop_stop(nullptr);
  ivo_response_loop_destroy(nullptr);
  ivo_response_trigger_set(nullptr);
  ivo_response_trigger_reset(nullptr);
  ivo_response_trigger_destroy(nullptr);
  EXPECT_LT(ivo_event_set(nullptr), 0);
  EXPECT_LT(ivo_event_reset(nullptr), 0);
  ivo_event_close(nullptr);

  // With a real loop, the refusals below can only come from the missing event, trigger or
  // callback.
  ivo_response_loop_t *loop = ivo_response_loop_create();
  EXPECT_EQ(ivo_response_add_win32_event(loop, count_call, &c, nullptr, 0), nullptr);
  EXPECT_EQ(ivo_response_add_trigger(loop, count_call, &c, nullptr, 0), nullptr);
  EXPECT_EQ(ivo_response_add_timer(loop, nullptr, &c, 1, 0), nullptr);
  ivo_response_loop_destroy(loop);
}

}  // namespace
