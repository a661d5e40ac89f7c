#include "shared_lock.h"

#include <cerrno>
#include <ctime>

bool shared_lock_init(shared_lock *lock) {
  pthread_mutexattr_t attributes;
  if (pthread_mutexattr_init(&attributes) != 0) return false;
  // Error-checking: a thread that takes a lock it holds is told so
  // (EDEADLK) instead of waiting for itself.
  bool made = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK) == 0 &&
              pthread_mutex_init(&lock->mutex, &attributes) == 0;
  pthread_mutexattr_destroy(&attributes);
  return made;
}

namespace {

// The kind word of a lock that shared_lock_init made (glibc keeps it in the
// mutex). The system picks its code by that word, and its code for other
// kinds assumes what such a lock's creator set up: given another process's
// word it may stop with an assertion or an instruction the processor lacks.
int made_kind() {
  static const int kind = [] {
    shared_lock probe;
    if (!shared_lock_init(&probe)) return -1;
    int made = probe.mutex.__data.__kind;
    pthread_mutex_destroy(&probe.mutex);
    return made;
  }();
  return kind;
}

// Checked before every call into the system; another process that changes
// the word in the instant between is beyond what a check can catch.
bool of_our_shape(const shared_lock *lock) {
  return __atomic_load_n(&lock->mutex.__data.__kind, __ATOMIC_RELAXED) == made_kind();
}

SharedLockTaken taken(int result) {
  switch (result) {
    case 0:
      return SharedLockTaken::Yes;
    case EOWNERDEAD:
      return SharedLockTaken::FromTheDead;
    case EBUSY:
    case ETIMEDOUT:
      return SharedLockTaken::Busy;
    case EDEADLK:
      return SharedLockTaken::Mine;
    default:
      return SharedLockTaken::Unusable;
  }
}

}  // namespace

SharedLockTaken shared_lock_take(shared_lock *lock, int waitMs) {
  if (!of_our_shape(lock)) return SharedLockTaken::Unusable;
  // A try never marks the lock as waited for, which would cost its holder
  // a system call to release it.
  int tried = pthread_mutex_trylock(&lock->mutex);
  if (tried != EBUSY || waitMs <= 0) return taken(tried);
  timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += waitMs / 1000;
  until.tv_nsec += (waitMs % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_nsec -= 1000000000L;
    ++until.tv_sec;
  }
  return taken(pthread_mutex_clocklock(&lock->mutex, CLOCK_MONOTONIC, &until));
}

void shared_lock_mended(shared_lock *lock) { pthread_mutex_consistent(&lock->mutex); }

bool shared_lock_release(shared_lock *lock) {
  return of_our_shape(lock) && pthread_mutex_unlock(&lock->mutex) == 0;
}

bool shared_lock_is_sound(const shared_lock *lock) { return of_our_shape(lock); }

bool shared_lock_held_by_the_living(shared_lock *lock) {
  if (!of_our_shape(lock)) return false;
  // A wait until a moment long past: it fails at once, without a system
  // call, and unlike pthread_mutex_trylock it leaves a lock that was given
  // up unmended unusable for everyone, not looking held by the caller.
  const timespec past{-1, 0};
  switch (taken(pthread_mutex_clocklock(&lock->mutex, CLOCK_MONOTONIC, &past))) {
    case SharedLockTaken::Busy:
    case SharedLockTaken::Mine:
      return true;
    case SharedLockTaken::Yes:
    case SharedLockTaken::FromTheDead:  // released unmended: unusable from now on
      shared_lock_release(lock);
      return false;
    case SharedLockTaken::Unusable:
      return false;
  }
  return false;
}
