// The thread channel table of full-duplex connections: the associators of
// the calling thread's connections, under the primary client's converted
// connection string or under the uuid of an accepted connection's hello, so
// that the two ends of one process share one socket. Used on its thread
// only; it copies its keys and does not own its values.
//
// Each associator stands under at most one key, kept in its tableKey. When a
// key is added again the newer associator takes the entry; an associator
// removes the entry only while it is its own, so letting go of an older one
// never takes a newer one's entry away.
#pragma once

class CSocketAssociator;

// Whether the calling thread has a table (conduo_pt_init made one).
bool channel_table_exists();
// Enters `associator` under `key` and sets its tableKey; false when the
// thread has no table or memory ran out (nothing changed then).
bool channel_table_add(const char *key, CSocketAssociator *associator);
// The associator under `key`, or NULL (also for a NULL key or no table).
CSocketAssociator *channel_table_find(const char *key);
// Takes the associator's entry out of the table when the entry is its own,
// and clears its tableKey.
void channel_table_remove(CSocketAssociator *associator);
// A holder lets go of its share: the count drops by one (never below 0); the
// holder that brings it to 0 removes the entry and destroys the associator,
// later when a callback is running on it.
void release_associator_share(CSocketAssociator *associator);
