// A lock that lives in memory which several processes map, and that the
// death of its holder does not leave held: the next taker is told that the
// holder died, mends what the lock guards, and goes on. Every wait is
// bounded. Built on a process-shared robust mutex.
//
// A holder releases the lock on the thread that took it, and before the
// memory is unmapped: the system keeps a list of each thread's held locks
// in that memory.
#pragma once

#include <pthread.h>

struct shared_lock {
  pthread_mutex_t mutex;
};

enum class SharedLockTaken {
  Yes,          // held now
  FromTheDead,  // held now; its last holder died holding it: mend, then shared_lock_mended
  Busy,         // someone else holds it, and the wait ran out
  Mine,         // its word names the caller as its holder: not waited for
  Unusable,     // given up for good (a holder that died was never mended), or not a lock
};

// Makes a free lock in `lock`, which must be in memory the processes share.
bool shared_lock_init(shared_lock *lock);
// Whether the lock has the shape that shared_lock_init gives; one of another
// shape (another process wrote it) is never used: taking it answers
// Unusable, releasing it false, and it has no living holder.
bool shared_lock_is_sound(const shared_lock *lock);
// Takes the lock, waiting at most `waitMs` (0 only tries).
SharedLockTaken shared_lock_take(shared_lock *lock, int waitMs);
// After FromTheDead, once what the lock guards is whole again.
void shared_lock_mended(shared_lock *lock);
// False when the caller does not hold the lock, or when another process
// changed its word or shape while the caller held it: the system may then
// still count it among the caller's held locks, so its memory must stay
// mapped for as long as the thread lives.
bool shared_lock_release(shared_lock *lock);
// Whether a living thread holds the lock. A lock whose holder died is made
// unusable on the way, so that it answers false quickly from then on. For
// a lock that is held long, such as a server's while it serves: asking may
// cost the holder a system call when it releases the lock.
bool shared_lock_held_by_the_living(shared_lock *lock);
