// CMsgBuffer: one received message, a private copy of its bytes. Records are
// plain memory from qaw_malloc, pooled and reused by their owners; the data
// block only grows.
#pragma once

#include <cstdint>

// The total of a gathered message's part lengths, summed in 64 bits, or -1
// when the parts cannot be used: a NULL array, a negative length, a NULL
// part with a positive length, or a total above INT32_MAX. 0 for a count
// below 1.
long long gathered_message_length(int count, const int *lengths, const void *const *buffers);

struct CMsgBuffer {
  char *data;        // owned; NULL until first filled
  int32_t length;    // bytes of the message
  int32_t capacity;  // bytes allocated at data
  int32_t flags;     // the flags of the post that made it; 0 after Assign

  // A zeroed record, or NULL when out of memory.
  static CMsgBuffer *Create();
  // Frees the record and its data.
  static void Destroy(CMsgBuffer *buffer);

  // Copies `n` bytes. False, with the record unchanged but for the flags,
  // for a negative length, a NULL source with a positive length, or when
  // the data block cannot grow.
  bool Assign(const void *source, int n);
  // Copies the parts into one message from the last part to the first:
  // parts "AB", "CD" give "CDAB". The flags are taken in any case; false for
  // a count below 1, unusable parts (gathered_message_length), a total of 0,
  // or when the data block cannot grow.
  bool AssembleReversed(int flags, int count, const int *lengths, const void *const *buffers);
  void FreeData();

 private:
  bool Reserve(int n);
};
