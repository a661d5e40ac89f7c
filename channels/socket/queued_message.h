// The send-queue records of the asynchronous clients (plain TCP and full
// duplex): a message, or the rest of one, waiting until its socket takes
// bytes again.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/uio.h>

struct CQueuedMessagePart {
  char *data;      // the private copy; NULL for an empty slot
  int32_t length;  // bytes in the copy
  int32_t sent;    // bytes of it already sent

  const char *GetUnsent() const { return data + sent; }
  int32_t Unsent() const { return length - sent; }
};

// Parts leave from the highest index down to 0, the order of a frame: a
// message queued whole has buffers[0] .. buffers[count-1] at the indexes 0
// .. count-1 and, when its length field has still to go, those 4 bytes at
// index count.
//
// A record is one block from qaw_malloc that holds the record, its part
// array and the copies: queueing a message costs one allocation, and
// Destroy one qaw_free. Only bytes still to send are copied.
struct CQueuedMessage {
  CQueuedMessagePart *parts;  // in the record's block; NULL for no parts
  int32_t count;
  int32_t current;            // the part being sent; parts leave from here down to 0
  CQueuedMessage *next;       // the next record of its list

  // A record of `count` empty parts (no array for 0 or less), `current` at
  // count - 1, with room for `bytes` bytes of copies; NULL when out of
  // memory.
  static CQueuedMessage *Create(int count, std::size_t bytes);
  // The rest of a frame: its slots `top` .. 0, where slot `count` is the
  // 4-byte length field `prefix` and the slots below are the parts, with
  // `sent` bytes of slot `top` gone. NULL when out of memory.
  static CQueuedMessage *CreateFromFrame(int count, const int *lengths, const void *const *buffers,
                                         const char *prefix, int top, int sent);
  static void Destroy(CQueuedMessage *message);

  // Part `index` gets a copy of the bytes of `data` from `sent` to `length`,
  // those still to send (its `length` counts them, its `sent` starts at 0);
  // NULL data leaves the part empty. All copies together fit the room
  // given to Create.
  void SetPart(const void *data, int length, int sent, int index);
  // `current` := index, and `bytes` more of part `index` are sent.
  void SetProgress(int index, int bytes);

  // Appends the unsent bytes of the parts, from `current` down and
  // skipping empty ones, to `out`, at most `room` entries: the entries used.
  int Gather(iovec *out, int room) const;
  // Counts up to `bytes` as sent, from `current` down: the bytes taken,
  // fewer than `bytes` when the record is sent first.
  std::size_t Advance(std::size_t bytes);
  bool IsSent() const;
  std::size_t UnsentBytes() const;

 private:
  char *spare;  // where the next copy goes
};

// A FIFO of records, linked through `next`: appending and dropping the
// front never allocate. Owns its records.
class CQueuedMessageList {
 public:
  CQueuedMessageList() = default;
  CQueuedMessageList(const CQueuedMessageList &) = delete;
  CQueuedMessageList &operator=(const CQueuedMessageList &) = delete;
  ~CQueuedMessageList() { Clear(); }

  bool Empty() const { return head == nullptr; }
  std::size_t Size() const { return size; }
  CQueuedMessage *Front() const { return head; }
  void PushBack(CQueuedMessage *message);
  void DropFront();  // destroys the oldest record
  void Clear();      // destroys every record
  std::size_t UnsentBytes() const;
  // The unsent bytes of the records, oldest first, in at most `room`
  // entries: the entries used (several records go out in one call).
  int Gather(iovec *out, int room) const;
  // Counts `bytes` as sent from the oldest record on and destroys every
  // record sent whole: how many went.
  std::size_t Consume(std::size_t bytes);

 private:
  CQueuedMessage *head = nullptr;
  CQueuedMessage *tail = nullptr;
  std::size_t size = 0;
};
