/*
 * Implements unnamed events on a non-blocking eventfd, whose descriptor is readable while its
 * counter is above zero. Creation fills the record with this kind's operations, and the public
 * set, reset and close calls go through those pointers, so they work for other kinds too.
 */
#include "event.h"
#include "socket_events.h"

#include <cstdint>
#include <new>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

int eventfd_set(ivo_event *event) {
  // Each set adds one to the counter, but a single read takes the whole count: three sets before a
  // wait give one signal.
  uint64_t one = 1;
  return write(event->writeFd, &one, sizeof one) == static_cast<ssize_t>(sizeof one) ? 0 : -1;
}

bool eventfd_consume(ivo_event *event) {
  uint64_t count;
  return read(event->readFd, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
}

int eventfd_reset(ivo_event *event) {
  eventfd_consume(event);  // nothing to read means already reset
  return 0;
}

// Both descriptor fields hold the same eventfd, so it is closed once.
void eventfd_close(ivo_event *event) { close(event->readFd); }

}  // namespace

extern "C" {

ivo_event_t *ivo_event_create(int manualReset, int initiallySet) {
  int fd = eventfd(initiallySet ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return nullptr;
  auto *event = new (std::nothrow) ivo_event;
  if (!event) {
    close(fd);
    return nullptr;
  }
  event->readFd = event->writeFd = fd;
  event->manualReset = manualReset != 0;
  event->set = eventfd_set;
  event->reset = eventfd_reset;
  event->consume = eventfd_consume;
  event->close = eventfd_close;
  return event;
}

int ivo_event_set(ivo_event_t *event) { return event ? event->set(event) : -1; }

int ivo_event_reset(ivo_event_t *event) { return event ? event->reset(event) : -1; }

void ivo_event_close(ivo_event_t *event) {
  if (!event) return;
  // Done first, while the record and its descriptor still exist.
  if (event->sockets) socket_events_event_closed(event);  // their selections end with it
  event->close(event);
  delete event;
}

}  // extern "C"
