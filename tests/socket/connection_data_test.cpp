// The frame parser and the HTTP response parser, driven as a connection
// drives them. Each input is fed whole, split in two at every position (a
// sample of positions for long inputs), and one byte at a time; every
// feeding must give the same messages.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "connection_driver.h"
#include "platform/memory.h"
#include "socket/http_connection_data.h"
#include "frames.h"
#include "socket/message_frame.h"
#include "socket/tcp_connection_data.h"

namespace {

using test_support::ConnectionDriver;
using test_support::ParsedMessage;

using test_support::frame;

// What one feeding produced, copied out of the driver before it is destroyed. The two flags
// exclude each other: the driver sets parseError only for a closed connection whose parser is not
// broken.
struct Outcome {
  std::vector<ParsedMessage> messages;
  bool parseError = false;
  bool broken = false;
};

// Runs one feeding on a fresh driver, so no parser state carries over between feedings. The cuts
// are offsets into the input and must ascend without passing its end, because cut - from is
// unsigned. With cuts {3} and 10 input bytes, the connection gets 3 bytes, then 7.
Outcome parse(bool http, const std::string &input, const std::vector<std::size_t> &cuts) {
  ConnectionDriver driver(http);
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    driver.Feed(input.data() + from, cut - from);
    from = cut;
  }
  // Everything after the last cut, or the whole input when there are no cuts. Once the connection
  // has closed, Feed drops the remaining bytes, so a case may carry input after its error.
  driver.Feed(input.data() + from, input.size() - from);
  return {driver.messages, driver.parseError, driver.broken};
}

// One table row. Rows that end normally omit the last two members; a row that sets only broken
// must still spell out parseError as false before it.
struct Case {
  const char *name;
  std::string input;
  std::vector<ParsedMessage> expected;
  bool parseError = false;
  bool broken = false;
};

void check_every_feeding(bool http, const Case &c) {
  // Compares one outcome with the case and tells the caller whether to go on. The message loop
  // stops at the shorter list, so a wrong count is reported without reading past either vector.
  auto same = [&](const Outcome &o, const std::string &how) {
    EXPECT_EQ(o.messages.size(), c.expected.size()) << how;
    for (std::size_t i = 0; i < o.messages.size() && i < c.expected.size(); ++i) {
      EXPECT_EQ(o.messages[i].bytes, c.expected[i].bytes) << how << ", message " << i;
      EXPECT_EQ(o.messages[i].flag, c.expected[i].flag) << how << ", message " << i;
    }
    EXPECT_EQ(o.parseError, c.parseError) << how;
    EXPECT_EQ(o.broken, c.broken) << how;
    // HasFailure covers the whole running test, so the first bad feeding ends the check instead of
    // repeating the same failure for thousands of cuts.
    return !::testing::Test::HasFailure();
  };
  if (!same(parse(http, c.input, {}), "whole")) return;
  std::size_t n = c.input.size();
  // Up to 3000 bytes every position is tried. A longer input is cut at 1 to 12, which covers the
  // 4-byte frame length and the start of the body, and then at 1009, 2006 and so on in steps of
  // 997.
  std::size_t stride = n <= 3000 ? 1 : 997;
  for (std::size_t cut = 1; cut < n; cut += (cut < 12 || n - cut < 12) ? 1 : stride)
    if (!same(parse(http, c.input, {cut}), "split at " + std::to_string(cut))) return;
  std::vector<std::size_t> bytewise;
  // Cutting at every offset from 1 to n - 1 makes each piece one byte, and each piece costs a
  // socket write and a receive. The 70000 limit still admits the 65537-byte frame with its
  // follower, 65546 bytes in all.
  for (std::size_t i = 1; i < n && n <= 70000; ++i) bytewise.push_back(i);
  if (n <= 70000) same(parse(http, c.input, bytewise), "one byte at a time");
}

// ---- message frames ----

std::vector<Case> frame_cases() {
  std::string big(20000, 'b');
  // A repeating alphabet rather than one letter, so that lost, doubled or shifted bytes change the
  // comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  // One body on each side of 65536, the largest size whose buffer is allocated in full at once.
  std::string whole(65536, 'w'), over(65537, 'o');
  // The number in an expected message is its flag. An empty frame still yields an empty message.
  // Most rows end with a further frame, which shows that the parser consumed exactly the body
  // before it.
  return {
      {"emptyFrame", frame(""), {{"", 0}}},
      {"severalFrames", frame("abc") + frame("") + frame("hello"), {{"abc", 0}, {"", 0}, {"hello", 0}}},
      // The flag stays until it is cleared, also for a later positive length.
      {"negativeLengthSetsTheFlag", frame(-5, "abcde") + frame("xy"), {{"abcde", 1}, {"xy", 1}}},
      {"bodyLongerThanOneRead", frame(big), {{big, 0}}},
      {"bodyOf65536", frame(whole) + frame("z"), {{whole, 0}, {"z", 0}}},
      {"bodyOf65537", frame(over) + frame("z"), {{over, 0}, {"z", 0}}},
      // -2147483648 has no positive counterpart: the stream ends there.
      {"lengthWithoutABodySize", frame("ok") + frame(INT32_MIN, "abc") + frame("lost"), {{"ok", 0}}, false, true},
  };
}

class Frames : public ::testing::TestWithParam<Case> {};

TEST_P(Frames, EveryFeedingGivesTheSameMessages) { check_every_feeding(false, GetParam()); }

// The case name becomes part of the test name, so gtest requires it to be unique within its table
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, Frames, ::testing::ValuesIn(frame_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(FrameLength, EncodesAsBigEndianXdr) {
  char bytes[4];
  frame_length_encode(3, bytes);
  // The explicit length 4 is needed: built from the literal alone, the string would end at its
  // first zero byte and be empty.
  EXPECT_EQ(std::string(bytes, 4), std::string("\0\0\0\3", 4));
  frame_length_encode(-10, bytes);
  // -10 in two's complement is fffffff6, so the sign travels in the top byte and decoding has to
  // restore it.
  EXPECT_EQ(std::string(bytes, 4), "\xff\xff\xff\xf6");
  EXPECT_EQ(frame_length_decode(bytes), -10);
  frame_length_encode(INT32_MAX, bytes);
  EXPECT_EQ(frame_length_decode(bytes), INT32_MAX);
}

TEST(FrameBody, WholeBufferUpTo65536AndGrowthWithWhatArrivesBeyond) {
  struct Step {
    int size;
    // Counts body bytes only; the feeds below add 4 for the length in front of them.
    int firstRead;
    std::vector<std::size_t> capacities;  // after BeginMessage, then after each append
  };
  // A longer body starts with 64 KiB, doubles as its bytes need it, and
  // never gets more than its size and the zero after it.
  for (const Step &s : {Step{65536, 1000, {65537, 65537, 65537}}, Step{65537, 1000, {65537, 65537, 65537}},
                        Step{150000, 60000, {65537, 131074, 131074}}}) {
    ConnectionDriver driver(false);
    // The cast is unchecked and must agree with the false given to the driver, which selects the
    // frame parser.
    auto &data = static_cast<CTcpConnectionData &>(driver.data());
    std::string input = frame(std::string(static_cast<std::size_t>(s.size), 'q'));
    driver.Feed(input.data(), 4 + static_cast<std::size_t>(s.firstRead));
    EXPECT_EQ(data.capacity, s.capacities[0]) << s.size;
    std::size_t at = 4 + static_cast<std::size_t>(s.firstRead);
    // For the 150000-byte body, 60000 bytes fit the first 65537. The next 10000 make 70000, so the
    // buffer doubles to 131074, which also holds the 80000 after that.
    for (std::size_t i = 1; i < s.capacities.size(); ++i, at += 10000) {
      driver.Feed(input.data() + at, 10000);
      EXPECT_EQ(data.capacity, s.capacities[i]) << s.size << ", append " << i;
    }
    driver.Feed(input.data() + at, input.size() - at);
    ASSERT_EQ(driver.messages.size(), 1u);
    EXPECT_EQ(driver.messages[0].bytes.size(), static_cast<std::size_t>(s.size));
    // A further doubling of 131074 would give 262148, but growth is capped at 150001, the body and
    // its zero.
    EXPECT_LE(data.capacity, static_cast<std::size_t>(s.size) + 1);
    EXPECT_EQ(data.buffer[s.size], '\0');  // a zero byte after the assembled body
  }
}

// Calls the parser's steps by hand, in the order a message needs them: length bytes, size, body
// check, completion. A body that lies whole in the read buffer is not copied, so the message is
// valid only as long as that buffer is.
TEST(FrameBody, InPlaceMessagesPointIntoTheReadBuffer) {
  CTcpConnectionData data;
  std::string input = frame("one") + frame("two");
  std::vector<char> buffer(input.begin(), input.end());
  data.readPtr = buffer.data();
  data.available = static_cast<int>(buffer.size());
  for (const char *expected : {"one", "two"}) {
    ASSERT_TRUE(data.IsSizeAvailable());
    data.AppendSizeData(1);
    data.ComputeMessageSize();
    ASSERT_TRUE(data.IsWholeMessageAvailable());
    data.CompleteMessage(1);
    EXPECT_GE(data.message, buffer.data());
    EXPECT_LT(data.message, buffer.data() + buffer.size());
    EXPECT_EQ(std::string(data.message, data.messageSize), expected);
  }
  // Both frames, 14 bytes with their lengths, have been consumed.
  EXPECT_EQ(data.available, 0);
}

TEST(FrameBody, AFailedAllocationEndsTheStreamWithoutWriting) {
  std::string input = frame(std::string(200000, 'm')) + frame("after");
  struct Row {
    // Counts stream bytes, including the 4 of the length, so 5000 means 4996 bytes of body.
    std::size_t firstRead;  // fed before allocations start failing
    int allocationsLeft;
  };
  // The body's first buffer, its first growth, a later growth.
  for (const Row &r : {Row{0, 0}, Row{5000, 0}, Row{5000, 1}}) {
    ConnectionDriver driver(false);
    driver.Feed(input.data(), r.firstRead);
    // The body needs 65537 bytes, then 131074, then 200001. After 5000 bytes the first buffer
    // exists, so 0 makes the first growth fail, and 1 lets that one through and fails the next.
    qaw_test_allocations_left = r.allocationsLeft;
    driver.Feed(input.data() + r.firstRead, input.size() - r.firstRead);
    // The counter is global: it is reset before the checks so that later allocations, in this test
    // and the following ones, do not fail.
    qaw_test_allocations_left = -1;
    EXPECT_TRUE(driver.broken) << r.firstRead << "/" << r.allocationsLeft;
    // The second frame must not appear either; nothing is parsed after the failure.
    EXPECT_TRUE(driver.messages.empty());
  }
}

// ---- HTTP responses ----

std::string header(const std::string &fields) { return "HTTP/1.1 200 OK\r\n" + fields + "\r\n"; }

// A header block is a message of its own, status line and closing blank line included, and the
// body or each chunk follows as another. All carry flag 0.
std::vector<Case> http_cases() {
  std::string h2 = header("Content-Length: 2\r\n");
  std::string body30k(30000, 'c');
  for (std::size_t i = 0; i < body30k.size(); ++i) body30k[i] = static_cast<char>('A' + i % 23);
  std::string h30k = header("Content-Length: 30000\r\n");
  std::string chunked = header("Transfer-Encoding: chunked\r\n");
  std::string both = header("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n");
  std::string velorix = header("Content-Type: Velorix/chunked\r\n");
  std::string blanks = header("Content-Length:   17\r\n");
  // Field names are matched with their exact case, so this header announces no body length and the
  // first byte after it is an error.
  std::string lower = header("content-length: 5\r\n");
  std::string zero = header("Content-Length: 0\r\n");
  std::string noBlank = header("Content-Length:4\r\n");
  std::string fakeLength = header("X-Content-Length: 5\r\n");
  std::string fakeEncoding = header("X-Transfer-Encoding: chunked\r\nContent-Length: 1\r\n");
  // Pads the block to exactly 1023 bytes: without padding it has 47, so 976 letters are added. One
  // byte more would no longer be a boundary test of the accepted side.
  std::string exact = header("X-Pad: " + std::string(1023 - header("X-Pad: \r\nContent-Length: 1\r\n").size(), 'p') +
                             "\r\nContent-Length: 1\r\n");
  std::string tooLong = header("X-Pad: " + std::string(1100, 'p') + "\r\nContent-Length: 1\r\n");
  std::string negative = header("Content-Length: -5\r\n");
  // One above the largest accepted length, 2147483645.
  std::string huge = header("Content-Length: 2147483646\r\n");
  std::string huger = header("Content-Length: 99999999999\r\n");
  // Appended after a body to show that the parser found its end: if it stopped a byte early or
  // late, this header would not come out intact.
  std::string next = header("Content-Length: 2\r\n");
  // Some input yields no message: the 100 Continue block, a body of length 0 and the closing chunk
  // of size 0. A refused length or chunk size comes after its header was delivered, so that header
  // is still expected, while an overlong header gives nothing. These refusals set parseError, not
  // broken.
  return {
      {"continueThenResponse", "HTTP/1.1 100 Continue\r\n\r\n" + h2 + "hi", {{h2, 0}, {"hi", 0}}},
      {"threeBlanksBeforeTheLength", blanks + std::string(17, 'x'), {{blanks, 0}, {std::string(17, 'x'), 0}}},
      {"lengthInLowerCaseIsNotALength", lower + "abcde", {{lower, 0}}, true},
      {"lengthWithoutABlank", noBlank + "abcd" + next + "ok", {{noBlank, 0}, {"abcd", 0}, {next, 0}, {"ok", 0}}},
      {"chunkedWinsOverALength", both + "3\r\nabc\r\n0\r\n\r\n", {{both, 0}, {"abc", 0}}},
      {"velorixMarkerIsChunked", velorix + "2\r\nvv\r\n0\r\n\r\n", {{velorix, 0}, {"vv", 0}}},
      {"chunksOf5And3", chunked + "5\r\naaaaa\r\n3\r\nbbb\r\n0\r\n\r\n" + next + "ok",
       {{chunked, 0}, {"aaaaa", 0}, {"bbb", 0}, {next, 0}, {"ok", 0}}},
      {"chunkExtension", chunked + "1a;name=value\r\n" + std::string(26, 'e') + "\r\n0\r\n\r\n",
       {{chunked, 0}, {std::string(26, 'e'), 0}}},
      {"sizeLineWithoutADigitEndsTheBody", chunked + "zz\r\n\r\n" + next + "ok", {{chunked, 0}, {next, 0}, {"ok", 0}}},
      {"zeroLengthThenTheNextResponse", zero + next + "ok", {{zero, 0}, {next, 0}, {"ok", 0}}},
      {"bodyOver30000Bytes", h30k + body30k, {{h30k, 0}, {body30k, 0}}},
      {"noBodyLengthFailsAtTheNextByte", header("Server: x\r\n") + "x", {{header("Server: x\r\n"), 0}}, true},
      // Only a field that starts a header line counts.
      {"lengthInsideAnotherFieldName", fakeLength + "abcde", {{fakeLength, 0}}, true},
      {"encodingInsideAnotherFieldName", fakeEncoding + "z", {{fakeEncoding, 0}, {"z", 0}}},
      // Bounds of input from the wire.
      {"headerOf1023Bytes", exact + "1", {{exact, 0}, {"1", 0}}},
      {"headerOver1023Bytes", tooLong + "1", {}, true},
      {"sizeLineOver255Bytes", chunked + "5;" + std::string(300, 'x') + "\r\naaaaa\r\n", {{chunked, 0}}, true},
      {"negativeLength", negative + "abcde", {{negative, 0}}, true},
      {"lengthAboveTheLimit", huge + "abc", {{huge, 0}}, true},
      {"lengthBeyondInt32", huger + "abc", {{huger, 0}}, true},
      {"chunkSizeAboveTheLimit", chunked + "7ffffffe\r\nabc", {{chunked, 0}}, true},
      {"chunkSizeBeyondInt32", chunked + "100000000\r\nabc", {{chunked, 0}}, true},
  };
}

class HttpResponses : public ::testing::TestWithParam<Case> {};

// Passing true selects the HTTP parser; the feedings and comparisons are those of the frame cases.
TEST_P(HttpResponses, EveryFeedingGivesTheSameMessages) { check_every_feeding(true, GetParam()); }

INSTANTIATE_TEST_SUITE_P(Table, HttpResponses, ::testing::ValuesIn(http_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(HttpBody, AssembledBodyIsFollowedByAZeroAndItsBufferIsReused) {
  ConnectionDriver driver(true);
  auto &data = static_cast<CHttpConnectionData &>(driver.data());
  std::string first = header("Content-Length: 3000\r\n") + std::string(3000, 'f');
  std::string second = header("Content-Length: 1000\r\n") + std::string(1000, 's');
  // The header takes 41 bytes, so this piece ends 59 bytes into the body and forces it to be
  // assembled in the parser's own buffer.
  driver.Feed(first.substr(0, 100));
  driver.Feed(first.substr(100));
  ASSERT_EQ(driver.messages.size(), 2u);
  EXPECT_EQ(data.buffer[3000], '\0');  // after the assembled body
  char *buffer = data.buffer;
  EXPECT_EQ(data.capacity, 3001u);
  driver.Feed(second.substr(0, 100));
  driver.Feed(second.substr(100));
  ASSERT_EQ(driver.messages.size(), 4u);
  EXPECT_EQ(driver.messages[3].bytes, std::string(1000, 's'));
  EXPECT_EQ(data.buffer, buffer);  // never shrunk, not reallocated for a smaller body
  EXPECT_EQ(data.capacity, 3001u);
  // The zero moves to the end of the shorter body, although older bytes lie behind it in the
  // reused buffer.
  EXPECT_EQ(data.buffer[1000], '\0');
}

TEST(HttpBody, AFailedAllocationEndsTheStream) {
  const std::string body(200000, 'a');
  struct Row {
    std::size_t firstRead;  // body bytes fed before allocations start failing
    int allocationsLeft;
  };
  // The body's first buffer, its first growth, a later growth.
  for (const Row &r : {Row{0, 0}, Row{60000, 0}, Row{60000, 1}}) {
    SCOPED_TRACE(std::to_string(r.firstRead) + "/" + std::to_string(r.allocationsLeft));
    ConnectionDriver driver(true);
    auto &data = static_cast<CHttpConnectionData &>(driver.data());
    // The header is parsed while allocations still work, so its message is there in every row and
    // only the body can fail.
    driver.Feed(header("Content-Length: 200000\r\n") + body.substr(0, r.firstRead));
    qaw_test_allocations_left = r.allocationsLeft;
    driver.Feed(body.substr(r.firstRead));
    qaw_test_allocations_left = -1;
    ASSERT_EQ(driver.messages.size(), 1u);  // the header only
    // Running out of memory counts as broken, unlike a refused length, which the cases above
    // report as a parse error.
    EXPECT_TRUE(driver.broken);
    // A connection that looks only at the parse state reports the error too.
    EXPECT_EQ(data.GetParseState(), CHttpConnectionData::kNoBodyLength);
  }
}

// ---- memory for what a peer announces ----

// The body buffer of the parser, whichever it is.
std::size_t body_capacity(ConnectionDriver &driver, bool http) {
  // Each parser type has its own capacity member, hence the casts. The http argument must be the
  // value the driver was built with.
  return http ? static_cast<CHttpConnectionData &>(driver.data()).capacity
              : static_cast<CTcpConnectionData &>(driver.data()).capacity;
}

// A peer that announces a body of up to 2^31 - 1 bytes and sends 100 gets
// memory for those bytes (within the first 64 KiB), the connection waiting
// for the rest; a size that cannot be represented ends the stream without
// any body buffer.
TEST(BodyMemory, AnAnnouncedSizeAloneReservesNothingLarge) {
  struct Row {
    const char *name;
    bool http;
    std::string announcement;
    // Whether the connection must close, by either kind of error.
    bool refused;
  };
  const std::string chunked = header("Transfer-Encoding: chunked\r\n");
  // The rows sit on both sides of each limit. HTTP sizes are accepted up to 2147483645, which is
  // 7ffffffd in hex; frame lengths are accepted up to 2^31 - 1 with either sign, leaving only
  // -2^31 to refuse.
  const std::vector<Row> rows = {
      {"chunk of 7ffffffc", true, chunked + "7ffffffc\r\n", false},
      {"chunk of 7ffffffd", true, chunked + "7ffffffd\r\n", false},
      {"chunk of 7ffffffe", true, chunked + "7ffffffe\r\n", true},
      {"chunk of 7fffffff", true, chunked + "7fffffff\r\n", true},
      {"chunk of 80000000", true, chunked + "80000000\r\n", true},
      {"chunk of ffffffff", true, chunked + "ffffffff\r\n", true},
      {"length of 2147483645", true, header("Content-Length: 2147483645\r\n"), false},
      {"length of 2147483647", true, header("Content-Length: 2147483647\r\n"), true},
      {"frame of 2^31 - 1", false, frame(INT32_MAX, ""), false},
      {"frame of 2^31 - 2", false, frame(INT32_MAX - 1, ""), false},
      {"scrambled frame of 2^31 - 1", false, frame(-INT32_MAX, ""), false},
      {"frame of -2^31", false, frame(INT32_MIN, ""), true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    for (std::size_t firstRead : {std::size_t{0}, std::size_t{100}}) {
      ConnectionDriver driver(row.http);
      // 300 bytes are far fewer than any accepted size here, so the body stays incomplete and its
      // buffer can be inspected while the connection waits.
      const std::string input = row.announcement + std::string(300, 'x');
      const std::size_t at = row.announcement.size() + firstRead;
      driver.Feed(input.data(), at);  // the announcement, and the first bytes with it or not
      driver.Feed(input.data() + at, input.size() - at);
      EXPECT_EQ(driver.closed, row.refused);
      if (row.refused) {
        EXPECT_EQ(body_capacity(driver, row.http), 0u);
      } else {
        // At least the 300 bytes held and a zero, at most the first 64 KiB and a zero.
        EXPECT_GE(body_capacity(driver, row.http), 301u);
        EXPECT_LE(body_capacity(driver, row.http), 65537u);
      }
      EXPECT_EQ(driver.messages.size(), row.http ? 1u : 0u);  // the header only
    }
  }
}

// A body that really comes in reads of 10000 bytes is grown a few times,
// doubling, never to more than twice what it holds (or 64 KiB), and is
// whole, with a zero after it, at the end.
TEST(BodyMemory, ABodyGrowsByDoublingWithTheBytesThatArrive) {
  constexpr std::size_t kSize = 1 << 20;
  std::string body(kSize, '\0');
  // The period of 23 does not divide the read size of 10000, so a read stored in the wrong place
  // shows up in the final comparison.
  for (std::size_t i = 0; i < kSize; ++i) body[i] = static_cast<char>('a' + i % 23);
  for (bool http : {false, true}) {
    SCOPED_TRACE(http ? "HTTP body" : "frame");
    // Only the announcement; the loop below sends the body. The frame length is therefore written
    // with an empty body.
    const std::string head = http ? header("Content-Length: " + std::to_string(kSize) + "\r\n") : frame(static_cast<int32_t>(kSize), "");
    ConnectionDriver driver(http);
    driver.Feed(head);
    std::vector<std::size_t> capacities;
    std::size_t outOfBounds = 0;  // bytes held when the capacity first left its bounds
    for (std::size_t at = 0; at < kSize; at += 10000) {
      const std::size_t n = std::min<std::size_t>(10000, kSize - at);
      driver.Feed(body.data() + at, n);
      const std::size_t capacity = body_capacity(driver, http);
      const std::size_t held = at + n;
      // At 70000 bytes held, a capacity of 131074 lies between 70001 and 140002. The 65537 in the
      // upper bound admits the first buffer while it is still mostly empty.
      const bool bounded = capacity >= held + 1 && capacity <= std::max<std::size_t>(65537, 2 * (held + 1));
      // Keeps the first violation only; 0 can mean none because at least 10000 bytes are held by
      // then. The last read is left out, as it completes the message.
      if (held < kSize && !bounded && !outOfBounds) outOfBounds = held;
      if (capacities.empty() || capacities.back() != capacity) capacities.push_back(capacity);
    }
    EXPECT_EQ(outOfBounds, 0u) << "capacity " << capacities.back();
    // Doubling with the cap gives 65537, 131074, 262148, 524296 and 1048577. Growing by a fixed
    // amount per read would give far more values.
    EXPECT_LE(capacities.size(), 6u);  // 64 KiB, 128, 256, 512 KiB, 1 MiB and the last byte
    ASSERT_EQ(driver.messages.size(), http ? 2u : 1u);
    // Compared as a truth value, so a mismatch does not print two bodies of a megabyte.
    EXPECT_TRUE(driver.messages.back().bytes == body);
    const char *buffer = http ? static_cast<CHttpConnectionData &>(driver.data()).buffer
                              : static_cast<CTcpConnectionData &>(driver.data()).buffer;
    EXPECT_EQ(buffer[kSize], '\0');
  }
}

// The result is false only for a value out of range. A missing field or one without digits is
// valid with length 0, so true does not mean that a length was announced. Digits are read up to
// the first other character: 12abc gives 12.
TEST(HttpContentLength, Values) {
  struct Row {
    const char *block;
    bool valid;
    int length;
  };
  for (const Row &r : {Row{"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n", true, 12},
                       Row{"HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n", true, 12},
                       Row{"HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n", true, 0},
                       Row{"HTTP/1.1 200 OK\r\nContent-Length: 2147483645\r\n\r\n", true, 2147483645},
                       Row{"HTTP/1.1 200 OK\r\nContent-Length: 2147483646\r\n\r\n", false, 0},
                       Row{"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, 0},
                       Row{"HTTP/1.1 200 OK\r\nX-Content-Length: 7\r\n\r\n", true, 0},
                       Row{"HTTP/1.1 200 OK\r\nContent-Length:", true, 0}}) {
    // Starts at a value no row expects, which proves that the length is written even when the
    // result is false.
    int length = -1;
    EXPECT_EQ(http_get_content_length(r.block, &length), r.valid) << r.block;
    EXPECT_EQ(length, r.length) << r.block;
  }
}

// The count returned includes leading blanks: two blanks and ff give 4. Text of blanks alone gives
// -1, and a first character that is no digit gives 0. A maxDigits of 0 sets no limit, while 2
// stops abc after ab.
TEST(HttpChunkSize, HexDigits) {
  struct Row {
    const char *text;
    int maxDigits;
    int consumed;
    long long value;
    bool overflow;
  };
  for (const Row &r : {Row{"1a", 0, 2, 26, false}, Row{"  ff;x", 0, 4, 255, false}, Row{"abc", 2, 2, 0xab, false},
                       Row{"   ", 0, -1, 0, false}, Row{"zz", 0, 0, 0, false},
                       Row{"7ffffffd", 0, 8, 0x7ffffffd, false}, Row{"7ffffffe", 0, 8, 0x7ffffffe, true}}) {
    long long value = -1;
    bool overflow = false;
    EXPECT_EQ(http_parse_hex(r.text, &value, r.maxDigits, &overflow), r.consumed) << r.text;
    // On overflow only the flag and the count are checked, so callers have to look at the flag
    // before using the value. It is already set at 7ffffffe, the same limit as for Content-Length.
    if (!r.overflow) {
      EXPECT_EQ(value, r.value) << r.text;
    }
    EXPECT_EQ(overflow, r.overflow) << r.text;
  }
}

}  // namespace
