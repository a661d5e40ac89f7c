// The wait/response loop: epoll for descriptors, a timer map on the
// monotonic clock, and level triggers checked once per pass.
//
// One pass waits once, then dispatches the ready descriptors, the timers
// that are due and the triggers that are set. A wait object removed during
// a pass is marked and kept until the pass ends, so that a callback may
// remove itself or a sibling safely.
//
// Sockets selected on an event (WSAEventSelect) are watched by the socket
// layer with descriptor watches of their own on the loop of the event's
// oldest wait object; the loop tells the socket layer whenever that changes.
//
// A loop destroyed while wait objects are still registered leaves them
// detached: they are never called again, and their owners may still remove
// them (a channel deleted after its loop), which then only frees them. The
// loop's record stays, without its descriptors, until the last of them is
// removed, so that such a removal never reaches freed memory.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <new>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <conduo/response_loop.h>

#include "event.h"
#include "loop_internal.h"
#include "os.h"
#include "socket_events.h"

namespace {

enum class WaitKind { Timer, Event, Trigger, FdWatch, External };

constexpr int kMaxEventsPerPass = 64;

}  // namespace

struct ivo_response_wait_object {
  WaitKind kind;
  ivo_response_loop *loop;
  response_loop_callback_t callback = nullptr;
  void *arg = nullptr;
  bool removed = false;
  bool orphaned = false;  // left registered when its loop was destroyed: freed by its removal
  ivo_response_wait_object *nextRemoved = nullptr;  // removed during the current pass
  // Timer.
  long long intervalMs = 0;
  std::multimap<long long, ivo_response_wait_object *>::iterator due;
  // Event.
  ivo_event *event = nullptr;
  ivo_response_wait_object *nextOnEvent = nullptr;  // the event's next wait object
  // Trigger.
  ivo_response_trigger *trigger = nullptr;
  // Descriptor watch.
  int fd = -1;
  uint32_t fdEvents = 0;  // 0: not in the epoll set
  loop_fd_ready_fn ready = nullptr;
  // Descriptor watch and external wait.
  void *context = nullptr;
  loop_detached_fn detached = nullptr;

  ivo_response_wait_object(WaitKind k, ivo_response_loop *l) : kind(k), loop(l) {}
};

struct ivo_response_trigger {
  std::atomic<bool> set{false};
  std::mutex lock;                          // guards `loops`
  std::vector<ivo_response_loop *> loops;   // loops to wake when the trigger is set
};

struct ivo_response_loop {
  int epollFd = -1;
  int wakeFd = -1;
  std::atomic<bool> stopRequested{false};
  // True while the loop may block in epoll_wait: only then does a trigger
  // set from another thread need to write the wake descriptor.
  std::atomic<bool> mayBlock{false};
  bool inPass = false;
  bool destroying = false;  // no new wait objects; removals are only marked
  bool destroyed = false;   // only orphaned wait objects are left in `waits`
  std::unordered_set<ivo_response_wait_object *> waits;
  std::multimap<long long, ivo_response_wait_object *> timers;
  std::vector<ivo_response_wait_object *> triggers;  // removed ones leave it when they are freed
  ivo_response_wait_object *removedInPass = nullptr;

  // The wake descriptor is watched edge-triggered: every write is a new
  // edge, so the loop never reads it, which saves a system call per wake.
  // (Its counter would need 2^64 wakes to fill.)
  void wake() {
    uint64_t one = 1;
    ssize_t ignored = write(wakeFd, &one, sizeof one);
    (void)ignored;
  }
};

namespace {

ivo_response_wait_object *new_wait(ivo_response_loop *loop, WaitKind kind, response_loop_callback_t callback,
                                   void *arg) {
  if (loop->destroying) return nullptr;
  auto *wait = new (std::nothrow) ivo_response_wait_object(kind, loop);
  if (!wait) return nullptr;
  wait->callback = callback;
  wait->arg = arg;
  try {
    loop->waits.insert(wait);
  } catch (...) {
    delete wait;
    return nullptr;
  }
  return wait;
}

void forget_wait(ivo_response_wait_object *wait) {
  ivo_response_loop *loop = wait->loop;
  if (wait->kind == WaitKind::Trigger) {
    auto &list = loop->triggers;
    list.erase(std::remove(list.begin(), list.end(), wait), list.end());
  }
  loop->waits.erase(wait);
  delete wait;
}

bool watch_fd(ivo_response_wait_object *wait, int fd, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = wait;
  return epoll_ctl(wait->loop->epollFd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void link_event_wait(ivo_response_wait_object *wait) {
  ivo_response_wait_object **slot = &wait->event->waits;
  while (*slot) slot = &(*slot)->nextOnEvent;
  *slot = wait;
}

void unlink_event_wait(ivo_response_wait_object *wait) {
  for (ivo_response_wait_object **slot = &wait->event->waits; *slot; slot = &(*slot)->nextOnEvent) {
    if (*slot == wait) {
      *slot = wait->nextOnEvent;
      break;
    }
  }
  wait->nextOnEvent = nullptr;
}

// Takes a wait object out of everything that could call it again.
void detach_wait(ivo_response_wait_object *wait) {
  ivo_response_loop *loop = wait->loop;
  switch (wait->kind) {
    case WaitKind::Timer:
      loop->timers.erase(wait->due);
      break;
    case WaitKind::Event:
      epoll_ctl(loop->epollFd, EPOLL_CTL_DEL, wait->event->readFd, nullptr);
      unlink_event_wait(wait);
      if (wait->event->sockets) socket_events_rehome(wait->event);
      break;
    case WaitKind::FdWatch:
      if (wait->fdEvents) epoll_ctl(loop->epollFd, EPOLL_CTL_DEL, wait->fd, nullptr);
      if (wait->detached) wait->detached(wait->context, wait);
      break;
    case WaitKind::External:
      if (wait->detached) wait->detached(wait->context, wait);
      break;
    case WaitKind::Trigger: {
      auto &list = loop->triggers;
      bool stillWatched = std::any_of(list.begin(), list.end(), [&](ivo_response_wait_object *w) {
        return w != wait && !w->removed && w->trigger == wait->trigger;
      });
      if (!stillWatched) {
        std::lock_guard<std::mutex> guard(wait->trigger->lock);
        auto &loops = wait->trigger->loops;
        loops.erase(std::remove(loops.begin(), loops.end(), loop), loops.end());
      }
      break;
    }
  }
}

void dispatch_fd(ivo_response_wait_object *wait, uint32_t events, int &called) {
  if (wait->removed) return;
  if (wait->kind == WaitKind::FdWatch) {
    if (!wait->fdEvents) return;  // left the epoll set earlier in this pass
    wait->ready(wait->context, events);
    ++called;
    return;
  }
  ivo_event *event = wait->event;
  if (!event->manualReset && !event_consume(event)) return;
  wait->callback(wait->arg);
  ++called;
}

// The loop announces that it may block before it looks at its triggers
// for the last time, and a setter sets the trigger before it looks at that
// announcement (both sequentially consistent): so either the loop sees the
// trigger set and does not block, or the setter sees the loop may block and
// wakes it.
int next_timeout(ivo_response_loop *loop, int timeoutMs) {
  loop->mayBlock.store(true, std::memory_order_seq_cst);
  for (ivo_response_wait_object *t : loop->triggers)
    if (!t->removed && t->trigger->set.load(std::memory_order_seq_cst)) return 0;
  if (loop->timers.empty()) return timeoutMs;
  long long untilDue = loop->timers.begin()->first - os_monotonic_ms();
  if (untilDue <= 0) return 0;
  if (timeoutMs < 0 || untilDue < timeoutMs) return static_cast<int>(std::min<long long>(untilDue, INT32_MAX));
  return timeoutMs;
}

}  // namespace

extern "C" {

ivo_response_loop_t *ivo_response_loop_create(void) {
  auto *loop = new (std::nothrow) ivo_response_loop;
  if (!loop) return nullptr;
  loop->epollFd = epoll_create1(EPOLL_CLOEXEC);
  loop->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.ptr = nullptr;  // the wake descriptor
  if (loop->epollFd < 0 || loop->wakeFd < 0 || epoll_ctl(loop->epollFd, EPOLL_CTL_ADD, loop->wakeFd, &ev) != 0) {
    if (loop->epollFd >= 0) close(loop->epollFd);
    if (loop->wakeFd >= 0) close(loop->wakeFd);
    delete loop;
    return nullptr;
  }
  return loop;
}

void ivo_response_loop_destroy(ivo_response_loop_t *loop) {
  if (!loop) return;
  // Detaching may tell the socket layer, which removes its own watches of
  // this loop: they are only marked while the set is walked.
  loop->destroying = true;
  for (ivo_response_wait_object *wait : loop->waits) {
    if (wait->removed) continue;
    detach_wait(wait);
    wait->removed = true;
    // A descriptor watch's owner was told by its detach hook and forgets
    // it; every other wait object's handle is still held by its owner.
    wait->orphaned = !(wait->kind == WaitKind::FdWatch && wait->detached);
  }
  for (auto it = loop->waits.begin(); it != loop->waits.end();) {
    if ((*it)->orphaned) {
      ++it;
      continue;
    }
    delete *it;
    it = loop->waits.erase(it);
  }
  loop->timers.clear();
  loop->triggers.clear();
  loop->removedInPass = nullptr;
  close(loop->epollFd);
  close(loop->wakeFd);
  loop->epollFd = loop->wakeFd = -1;  // while the record stays, a late stop writes to no reused descriptor
  loop->destroyed = true;
  if (loop->waits.empty()) delete loop;
}

int ivo_response_loop_run_once(ivo_response_loop_t *loop, int timeoutMs) {
  if (!loop) return -1;
  epoll_event ready[kMaxEventsPerPass];
  int n = epoll_wait(loop->epollFd, ready, kMaxEventsPerPass, next_timeout(loop, timeoutMs));
  loop->mayBlock.store(false, std::memory_order_relaxed);
  if (n < 0) return errno == EINTR ? 0 : -1;

  int called = 0;
  loop->inPass = true;
  for (int i = 0; i < n; ++i) {
    auto *wait = static_cast<ivo_response_wait_object *>(ready[i].data.ptr);
    if (!wait) continue;  // the wake descriptor: nothing to read
    dispatch_fd(wait, ready[i].events, called);
  }

  // Timers due now. A timer is rescheduled before its callback runs, one
  // interval from now, so it cannot fire twice in one pass.
  long long now = os_monotonic_ms();
  while (!loop->timers.empty() && loop->timers.begin()->first <= now) {
    auto node = loop->timers.extract(loop->timers.begin());  // moved, not reallocated
    ivo_response_wait_object *timer = node.mapped();
    node.key() = now + timer->intervalMs;
    timer->due = loop->timers.insert(std::move(node));
    timer->callback(timer->arg);
    ++called;
  }

  // Triggers that are set. Triggers added by these callbacks wait for the
  // next pass; removed ones stay in the list, marked, until the pass ends.
  for (std::size_t i = 0, count = loop->triggers.size(); i < count; ++i) {
    ivo_response_wait_object *t = loop->triggers[i];
    if (t->removed || !t->trigger->set.load(std::memory_order_acquire)) continue;
    t->callback(t->arg);
    ++called;
  }

  loop->inPass = false;
  while (ivo_response_wait_object *wait = loop->removedInPass) {
    loop->removedInPass = wait->nextRemoved;
    forget_wait(wait);
  }
  return called;
}

int ivo_response_loop_run(ivo_response_loop_t *loop) {
  if (!loop) return -1;
  while (!loop->stopRequested.load(std::memory_order_acquire)) {
    if (ivo_response_loop_run_once(loop, -1) < 0) return -1;
  }
  loop->stopRequested.store(false, std::memory_order_release);
  return 0;
}

void ivo_response_loop_stop(ivo_response_loop_t *loop) {
  if (!loop) return;
  loop->stopRequested.store(true, std::memory_order_release);
  loop->wake();
}

ivo_response_handle_t ivo_response_add_timer(ivo_response_loop_t *loop, response_loop_callback_t callback, void *arg,
                                             int intervalMs, int) {
  if (!loop || !callback) return nullptr;
  ivo_response_wait_object *timer = new_wait(loop, WaitKind::Timer, callback, arg);
  if (!timer) return nullptr;
  timer->intervalMs = intervalMs < 1 ? 1 : intervalMs;
  try {
    timer->due = loop->timers.emplace(os_monotonic_ms() + timer->intervalMs, timer);
  } catch (...) {
    forget_wait(timer);
    return nullptr;
  }
  return timer;
}

ivo_response_handle_t ivo_response_add_win32_event(ivo_response_loop_t *loop, response_loop_callback_t callback,
                                                   void *arg, ivo_event_t *event, int) {
  if (!loop || !callback || !event) return nullptr;
  ivo_response_wait_object *wait = new_wait(loop, WaitKind::Event, callback, arg);
  if (!wait) return nullptr;
  wait->event = event;
  if (!watch_fd(wait, event->readFd, EPOLLIN)) {
    forget_wait(wait);
    return nullptr;
  }
  link_event_wait(wait);
  if (event->sockets) socket_events_rehome(event);
  return wait;
}

ivo_response_trigger_t *ivo_response_trigger_create(int) { return new (std::nothrow) ivo_response_trigger; }

ivo_response_handle_t ivo_response_add_trigger(ivo_response_loop_t *loop, response_loop_callback_t callback, void *arg,
                                               ivo_response_trigger_t *trigger, int) {
  if (!loop || !callback || !trigger) return nullptr;
  ivo_response_wait_object *wait = new_wait(loop, WaitKind::Trigger, callback, arg);
  if (!wait) return nullptr;
  wait->trigger = trigger;
  try {
    loop->triggers.push_back(wait);
    std::lock_guard<std::mutex> guard(trigger->lock);
    if (std::find(trigger->loops.begin(), trigger->loops.end(), loop) == trigger->loops.end())
      trigger->loops.push_back(loop);
  } catch (...) {
    wait->removed = true;
    forget_wait(wait);
    return nullptr;
  }
  return wait;
}

// Set and reset are sequentially consistent: a thread that resets and then
// rereads a count of its own (the link list does) must not have the reset
// overtake a producer's set that followed its count change.
// A loop that is running will look at the trigger before it blocks again
// (next_timeout): only a loop that may block is woken, which spares a
// system call on most sets of a busy stream.
void ivo_response_trigger_set(ivo_response_trigger_t *trigger) {
  if (!trigger || trigger->set.exchange(true, std::memory_order_seq_cst)) return;
  std::lock_guard<std::mutex> guard(trigger->lock);
  for (ivo_response_loop *loop : trigger->loops)
    if (loop->mayBlock.load(std::memory_order_seq_cst)) loop->wake();
}

void ivo_response_trigger_reset(ivo_response_trigger_t *trigger) {
  if (trigger) trigger->set.store(false, std::memory_order_seq_cst);
}

void ivo_response_trigger_destroy(ivo_response_trigger_t *trigger) { delete trigger; }

int ivo_response_remove_wait_object(ivo_response_handle_t wait) {
  if (!wait) return -1;
  if (wait->orphaned) {
    ivo_response_loop *loop = wait->loop;
    if (!loop->destroyed) {
      wait->orphaned = false;  // removed by a detach hook: the destroy frees it
      return 0;
    }
    loop->waits.erase(wait);
    delete wait;
    if (loop->waits.empty()) delete loop;
    return 0;
  }
  if (wait->removed) return -1;
  detach_wait(wait);
  wait->removed = true;
  ivo_response_loop *loop = wait->loop;
  if (loop->destroying) return 0;  // the destroy frees every wait object
  if (loop->inPass) {
    wait->nextRemoved = loop->removedInPass;
    loop->removedInPass = wait;
  } else {
    forget_wait(wait);
  }
  return 0;
}

}  // extern "C"

ivo_response_handle_t loop_add_fd_watch(ivo_response_loop_t *loop, int fd, uint32_t events, loop_fd_ready_fn ready,
                                        void *context, loop_detached_fn detached) {
  if (!loop || !ready || fd < 0) return nullptr;
  ivo_response_wait_object *wait = new_wait(loop, WaitKind::FdWatch, nullptr, nullptr);
  if (!wait) return nullptr;
  wait->fd = fd;
  wait->ready = ready;
  wait->context = context;
  if (events && !watch_fd(wait, fd, events)) {
    forget_wait(wait);
    return nullptr;
  }
  wait->fdEvents = events;
  wait->detached = detached;
  return wait;
}

int loop_modify_fd_watch(ivo_response_handle_t wait, uint32_t events) {
  if (!wait || wait->removed || wait->kind != WaitKind::FdWatch) return -1;
  if (events == wait->fdEvents) return 0;
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = wait;
  int op = !events ? EPOLL_CTL_DEL : wait->fdEvents ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (epoll_ctl(wait->loop->epollFd, op, wait->fd, &ev) != 0) return -1;
  wait->fdEvents = events;
  return 0;
}

ivo_response_handle_t loop_add_external_wait(ivo_response_loop_t *loop, response_loop_callback_t callback, void *arg,
                                             loop_detached_fn detached, void *context) {
  if (!loop || !callback) return nullptr;
  ivo_response_wait_object *wait = new_wait(loop, WaitKind::External, callback, arg);
  if (!wait) return nullptr;
  wait->detached = detached;
  wait->context = context;
  return wait;
}

bool loop_fire_wait(ivo_response_handle_t wait) {
  if (!wait || wait->removed || !wait->callback) return false;
  wait->callback(wait->arg);
  return true;
}

ivo_response_loop_t *loop_of_wait(ivo_response_handle_t wait) { return wait ? wait->loop : nullptr; }
