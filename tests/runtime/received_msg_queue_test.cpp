// The received-message queue and its records: FIFO order, loans, the two
// pools and their size rules, and the checks on gathered parts.

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/msg_buffer.h"
#include "runtime/received_msg_queue.h"

namespace {

std::string message(int length, char fill) { return std::string(static_cast<std::size_t>(length), fill); }

// ASSERT needs a void function and ends only this helper, so the calling test goes on after a
// failed add.
void add(CReceivedMsgQueue &queue, const std::string &text) {
  ASSERT_TRUE(queue.AddMessage(text.data(), static_cast<int>(text.size())));
}

TEST(ReceivedMsgQueue, MessagesComeOutInArrivalOrder) {
  CReceivedMsgQueue queue;
  add(queue, "first");
  add(queue, "second!");
  add(queue, "");
  EXPECT_EQ(queue.GetNextMessageSize(), 5);
  char *data = nullptr;
  // ReceiveMessageEx lends a pointer into the queue's own record, while ReceiveMessage below
  // copies into the caller's buffer. Both take the message off the front and return its length.
  ASSERT_EQ(queue.ReceiveMessageEx(&data), 5);
  EXPECT_EQ(std::string(data, 5), "first");
  char buffer[16];
  ASSERT_EQ(queue.ReceiveMessage(buffer, sizeof buffer), 7);
  EXPECT_EQ(std::string(buffer, 7), "second!");
  // A message of length 0 is queued and lent like any other.
  EXPECT_EQ(queue.GetNextMessageSize(), 0);
  EXPECT_EQ(queue.ReceiveMessageEx(&data), 0);
  // -11 means an empty queue. It has to differ from 0, which is the valid length of an empty
  // message.
  EXPECT_EQ(queue.GetNextMessageSize(), -11);
}

TEST(ReceivedMsgQueue, AnEmptyQueueAnswersMinus11AndKeepsTheLoan) {
  CReceivedMsgQueue queue;
  char *data = nullptr;
  char buffer[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(queue.ReceiveMessageEx(&data), -11);
  EXPECT_EQ(queue.ReceiveMessage(buffer, sizeof buffer), -11);
  EXPECT_EQ(data, nullptr);
  add(queue, "lent");
  ASSERT_EQ(queue.ReceiveMessageEx(&data), 4);
  EXPECT_EQ(queue.ReceiveMessageEx(&data), -11);
  EXPECT_EQ(std::string(data, 4), "lent");  // still valid: nothing was recycled
  // The lent record is still out: only a loan that succeeds sends the previous one back to a pool.
  EXPECT_EQ(queue.SmallPoolSize(), 0u);
}

// All three messages are of the medium class. Copying the second one frees its record for reuse,
// but the lent first record must not be touched by that or by the arrival after it.
TEST(ReceivedMsgQueue, ALoanStaysValidUntilTheNextLoan) {
  CReceivedMsgQueue queue;
  add(queue, message(300, 'a'));
  add(queue, message(300, 'b'));
  add(queue, message(300, 'c'));
  char *lent = nullptr;
  ASSERT_EQ(queue.ReceiveMessageEx(&lent), 300);
  std::vector<char> copy(300);
  ASSERT_EQ(queue.ReceiveMessage(copy.data(), 300), 300);  // a copy does not end the loan
  queue.AddMessage("x", 1);                                // nor does an arrival
  EXPECT_EQ(std::string(lent, 300), message(300, 'a'));
  EXPECT_EQ(std::string(copy.data(), 300), message(300, 'b'));
}

TEST(ReceivedMsgQueue, ABufferOneByteShortKeepsTheMessage) {
  CReceivedMsgQueue queue;
  add(queue, "0123456789");
  add(queue, "next");
  char buffer[10];
  // The refusal comes before the message is taken off the queue, so the caller can ask for the
  // size and try again with a larger buffer.
  EXPECT_EQ(queue.ReceiveMessage(buffer, 9), -59923);
  EXPECT_EQ(queue.GetNextMessageSize(), 10);
  ASSERT_EQ(queue.ReceiveMessage(buffer, 10), 10);
  EXPECT_EQ(std::string(buffer, 10), "0123456789");
  EXPECT_EQ(queue.GetNextMessageSize(), 4);
}

struct PoolCase {
  int length;
  std::size_t small;   // pool sizes once a record of that length was recycled
  std::size_t medium;
};

class Pools : public ::testing::TestWithParam<PoolCase> {};

TEST_P(Pools, ALoanIsRecycledByItsLengthAndReused) {
  const PoolCase &c = GetParam();
  CReceivedMsgQueue queue;
  add(queue, message(c.length, 'a'));
  add(queue, "end the loan");
  char *first = nullptr;
  char *second = nullptr;
  ASSERT_EQ(queue.ReceiveMessageEx(&first), c.length);
  // The second record is now the one on loan, so it is missing from the pool sizes below.
  ASSERT_EQ(queue.ReceiveMessageEx(&second), 12);  // recycles the first record
  EXPECT_EQ(queue.SmallPoolSize(), c.small);
  EXPECT_EQ(queue.MediumPoolSize(), c.medium);
  // Records above 10240 bytes are not pooled, so there is nothing to reuse, and a length of 0 has
  // no bytes to compare.
  if (c.small + c.medium == 0 || c.length == 0) return;
  // The next arrival of the same class reuses the record and its block.
  add(queue, message(c.length, 'b'));
  char *again = nullptr;
  ASSERT_EQ(queue.ReceiveMessageEx(&again), c.length);
  // The same address shows that the block itself was reused, not just the record.
  EXPECT_EQ(again, first);
  EXPECT_EQ(std::string(again, static_cast<std::size_t>(c.length)), message(c.length, 'b'));
}

TEST_P(Pools, ACopiedMessageIsRecycledByTheSameRule) {
  const PoolCase &c = GetParam();
  CReceivedMsgQueue queue;
  add(queue, message(c.length, 'a'));
  // The extra byte gives the vector real storage for length 0 too. The queue is still told the
  // exact length, so the exact fit is covered as well.
  std::vector<char> buffer(static_cast<std::size_t>(c.length) + 1);
  ASSERT_EQ(queue.ReceiveMessage(buffer.data(), c.length), c.length);
  // No second message is needed here: a copied record is recycled at once, a lent one only by the
  // next loan.
  EXPECT_EQ(queue.SmallPoolSize(), c.small);
  EXPECT_EQ(queue.MediumPoolSize(), c.medium);
}

// Each limit is tried on both sides: 256 is the last small length and 257 the first medium one,
// 10240 the last medium length and 10241 the first that no pool keeps.
INSTANTIATE_TEST_SUITE_P(Boundaries, Pools,
                         ::testing::Values(PoolCase{0, 1, 0}, PoolCase{100, 1, 0}, PoolCase{256, 1, 0},
                                           PoolCase{257, 0, 1}, PoolCase{10240, 0, 1}, PoolCase{10241, 0, 0},
                                           PoolCase{100000, 0, 0}));

TEST(ReceivedMsgQueue, PoolsStopTakingRecordsAtTheirLimits) {
  CReceivedMsgQueue queue;
  const std::size_t medium = CReceivedMsgQueue::kMediumPoolLimit + 5;
  // Everything is queued before anything is taken. Taking in between would let each arrival reuse
  // a pooled record, and the pool would never reach its limit.
  for (std::size_t i = 0; i < medium; ++i) add(queue, message(1000, 'm'));
  char *data = nullptr;
  char buffer[1000];
  // Half go out as loans and the rest as copies, so both ways of recycling count against the
  // limit. The last loan stays out, which leaves limit + 4 records offered to the pool.
  for (std::size_t i = 0; i < medium / 2; ++i) queue.ReceiveMessageEx(&data);
  while (queue.ReceiveMessage(buffer, sizeof buffer) > 0) {
  }
  EXPECT_EQ(queue.MediumPoolSize(), CReceivedMsgQueue::kMediumPoolLimit);

  const std::size_t small = CReceivedMsgQueue::kSmallPoolLimit + 3;
  for (std::size_t i = 0; i < small; ++i) queue.AddMessage("s", 1);
  while (queue.ReceiveMessage(buffer, sizeof buffer) > 0) {
  }
  EXPECT_EQ(queue.SmallPoolSize(), CReceivedMsgQueue::kSmallPoolLimit);
  // Small messages neither draw from the medium pool nor add to it.
  EXPECT_EQ(queue.MediumPoolSize(), CReceivedMsgQueue::kMediumPoolLimit);
}

TEST(ReceivedMsgQueue, RefusesMessagesItCannotCopy) {
  CReceivedMsgQueue queue;
  EXPECT_FALSE(queue.AddMessage("abc", -1));
  EXPECT_FALSE(queue.AddMessage(nullptr, 3));
  // A null pointer is accepted with length 0, as there is nothing to copy.
  EXPECT_TRUE(queue.AddMessage(nullptr, 0));
  EXPECT_EQ(queue.GetNextMessageSize(), 0);
  char *data = nullptr;
  EXPECT_EQ(queue.ReceiveMessageEx(&data), 0);
  EXPECT_EQ(queue.GetNextMessageSize(), -11);
}

// A record filled from its parts, as the link list and the transports do.
class MsgBufferTest : public ::testing::Test {
 protected:
  // Create and Destroy are a pair, and TearDown releases the record even when a test stops early.
  void SetUp() override { buffer = CMsgBuffer::Create(); }
  void TearDown() override { CMsgBuffer::Destroy(buffer); }
  CMsgBuffer *buffer = nullptr;
};

TEST_F(MsgBufferTest, PartsAreAssembledFromTheLastToTheFirst) {
  const void *parts[] = {"AB", "", "CD"};
  const int lengths[] = {2, 0, 2};
  // The lengths 2 + 0 + 2 give 4 bytes: "CD" is placed first, the empty part adds nothing, and
  // "AB" comes last.
  ASSERT_TRUE(buffer->AssembleReversed(7, 3, lengths, parts));
  EXPECT_EQ(std::string(buffer->data, buffer->length), "CDAB");
  EXPECT_EQ(buffer->flags, 7);
  ASSERT_TRUE(buffer->Assign("xyz", 3));
  EXPECT_EQ(std::string(buffer->data, buffer->length), "xyz");
  // Assign resets the flags, so the 7 from the assembly does not stick to the next message.
  EXPECT_EQ(buffer->flags, 0);
  EXPECT_EQ(buffer->capacity, 4);  // the block never shrinks
}

struct PartsCase {
  const char *what;
  int count;
  std::vector<int> lengths;
  bool nullFirstPart;
};

class RefusedParts : public MsgBufferTest, public ::testing::WithParamInterface<PartsCase> {};

TEST_P(RefusedParts, NothingIsCopiedOrAllocated) {
  const PartsCase &c = GetParam();
  // Earlier contents make a partial write visible: data, length and capacity must all survive the
  // refusal.
  ASSERT_TRUE(buffer->Assign("keep", 4));
  static char bytes[16] = "0123456789abcde";
  // Every part points at the same 16 bytes, though some rows claim lengths up to INT_MAX. The
  // lengths must be refused before any byte is read.
  std::vector<const void *> parts(c.lengths.size(), bytes);
  if (c.nullFirstPart) parts[0] = nullptr;
  EXPECT_FALSE(buffer->AssembleReversed(3, c.count, c.lengths.data(), parts.data())) << c.what;
  EXPECT_EQ(buffer->flags, 3);  // the flags are taken in any case
  EXPECT_EQ(std::string(buffer->data, buffer->length), "keep");
  EXPECT_EQ(buffer->capacity, 4);
  // Zero counts as refused here too: a gathered message needs at least one byte, while Assign
  // accepts length 0.
  EXPECT_LE(gathered_message_length(c.count, c.lengths.data(), parts.data()), 0) << c.what;
}

// The lengths -5 and 10 add up to 5, so checking only the total would miss the negative one.
// INT_MAX / 2 + 1 is 1073741824, and two of them make 2147483648, one more than an int holds.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedParts,
    ::testing::Values(PartsCase{"no parts", 0, {}, false}, PartsCase{"negative count", -1, {}, false},
                      PartsCase{"a negative length", 2, {-5, 10}, false},
                      PartsCase{"a NULL part with a length", 2, {3, 2}, true},
                      PartsCase{"a total above INT32_MAX", 2, {INT_MAX, 1}, false},
                      PartsCase{"two halves above INT32_MAX", 3, {INT_MAX / 2 + 1, INT_MAX / 2 + 1, 0}, false},
                      PartsCase{"only empty parts", 2, {0, 0}, false}));

TEST_F(MsgBufferTest, AssignRefusesWhatItCannotCopy) {
  EXPECT_FALSE(buffer->Assign("abc", -1));
  EXPECT_FALSE(buffer->Assign(nullptr, 1));
  // Neither refusal allocated a block for the fresh record.
  EXPECT_EQ(buffer->data, nullptr);
  EXPECT_TRUE(buffer->Assign(nullptr, 0));
  EXPECT_EQ(buffer->length, 0);
  // A NULL part of length 0 is fine.
  const void *parts[] = {nullptr, "x"};
  const int lengths[] = {0, 1};
  EXPECT_EQ(gathered_message_length(2, lengths, parts), 1);
  // A missing array of lengths or parts gives -1 instead of being read.
  EXPECT_EQ(gathered_message_length(2, nullptr, parts), -1);
  EXPECT_EQ(gathered_message_length(2, lengths, nullptr), -1);
}

TEST(MyStlAllocator, RefusesACountWhoseSizeWouldWrap) {
  CMyStlAllocator allocator;
  // With a 64-bit size_t the count is 2^63, and times 2 it wraps to 0. An unchecked product would
  // ask for a tiny block and hand it out as a huge one. The 8-byte case below wraps to 0 as well.
  EXPECT_EQ(allocator.AllocateArray(SIZE_MAX / 2 + 1, 2, nullptr), nullptr);
  EXPECT_EQ(allocator.Allocate(SIZE_MAX / 8 + 1, 8, nullptr), nullptr);
  void *block = allocator.AllocateArray(4, 8, nullptr);
  ASSERT_NE(block, nullptr);
  // Index 31 is the last byte of 4 * 8.
  static_cast<char *>(block)[31] = 1;  // the whole product is there
  allocator.FreeArray(block);
}

}  // namespace
