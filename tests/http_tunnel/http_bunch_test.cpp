// The request bunch: its parts, and the body they make on the wire when the
// parts are sent from the last to the first.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "http_tunnel/http_bunch.h"
#include "platform/memory.h"
#include "xdr_wire.h"

namespace {

using test_support::XdrWire;

std::string part(const CHttpBunch &b, int i) {
  return std::string(static_cast<const char *>(b.GetBuffers()[i]), static_cast<std::size_t>(b.GetLengths()[i]));
}

// What the wire carries: the parts from the last to the first.
std::string wire(const CHttpBunch &b) {
  std::string out;
  for (int i = b.GetCount() - 1; i >= 0; --i) out += part(b, i);
  return out;
}

std::string record(const std::string &sender, uint64_t sequence, const std::vector<std::string> &parts) {
  std::string body = XdrWire::msgHeader(sender, sequence);
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) body += *it;
  return XdrWire{}.i32(static_cast<int32_t>(body.size())).bytes + body;
}

int add(CHttpBunch &b, std::vector<std::string> parts, const char *sender, uint64_t sequence) {
  std::vector<int> lengths;
  std::vector<void *> buffers;
  for (std::string &p : parts) {
    lengths.push_back(static_cast<int>(p.size()));
    buffers.push_back(p.data());
  }
  return b.AddMessage(static_cast<int>(parts.size()), lengths.data(), buffers.data(),
                      const_cast<char *>(sender), sequence);
}

char *heap_text(const char *text) {
  char *copy = static_cast<char *>(qaw_malloc(std::strlen(text) + 1));
  std::strcpy(copy, text);
  return copy;
}

TEST(HttpBunch, OneMessageMakesThreeParts) {
  CHttpBunch b;
  ASSERT_EQ(add(b, {"abc"}, "id", 1), 0);
  ASSERT_EQ(b.GetCount(), 3);
  const std::string header = XdrWire::msgHeader("id", 1);
  EXPECT_EQ(part(b, 0), XdrWire{}.i32(static_cast<int32_t>(header.size() + 3)).bytes);
  EXPECT_EQ(part(b, 1), header);
  EXPECT_EQ(part(b, 2), "abc");
  EXPECT_EQ(b.GetTotal(), static_cast<int>(4 + header.size() + 3));
  b.Free();
}

TEST(HttpBunch, BodyLaysOutHeaderThenRecordsInOrder) {
  CHttpBunch b;
  ASSERT_EQ(add(b, {"a"}, "s1", 1), 0);
  ASSERT_EQ(add(b, {"p0", "p1", "p2"}, "s2", (1ull << 32) + 7), 0);
  ASSERT_EQ(add(b, {}, "s1", 2), 0);  // no parts: the header alone
  const int added = b.GetCount();
  EXPECT_EQ(added, 3 + 5 + 2);
  ASSERT_EQ(b.Finish(const_cast<char *>("section"), const_cast<char *>("acceptor"), 5001), 0);
  EXPECT_EQ(b.GetCount(), added + 1);

  const std::string bunchHeader = XdrWire::opt(3, 7).str("section").str("acceptor").i32(5001).bytes;
  const std::string body =
      bunchHeader + record("s1", 1, {"a"}) + record("s2", (1ull << 32) + 7, {"p0", "p1", "p2"}) + record("s1", 2, {});
  EXPECT_EQ(part(b, b.GetCount() - 1), bunchHeader);
  EXPECT_EQ(wire(b), body);
  EXPECT_EQ(b.GetTotal(), static_cast<int>(body.size()));

  // The HTTP request header goes in front on the wire; the body's size stays.
  const char *request = "POST /ext HTTP/1.1\r\n\r\n";
  EXPECT_EQ(b.AddString(heap_text(request)), static_cast<int>(std::strlen(request)));
  EXPECT_EQ(part(b, b.GetCount() - 2), bunchHeader);
  EXPECT_EQ(wire(b), request + body);
  EXPECT_EQ(b.GetTotal(), static_cast<int>(body.size()));

  // An authenticated resend: a longer header in place of the last part.
  const std::string longer = std::string("POST /ext HTTP/1.1\r\nAuthorization: Basic ") + std::string(300, 'x') + "\r\n\r\n";
  const int count = b.GetCount();
  b.ReplaceLast(longer.c_str());
  EXPECT_EQ(b.GetCount(), count);
  EXPECT_EQ(b.GetTotal(), static_cast<int>(body.size()));
  EXPECT_EQ(wire(b), longer + body);
  b.Free();
  b.Free();  // the arrays are gone: nothing is released twice
}

TEST(HttpBunch, FinishWithoutNamesEncodesEmptyStrings) {
  CHttpBunch b;
  ASSERT_EQ(b.Finish(nullptr, nullptr, 5002), 0);
  ASSERT_EQ(b.GetCount(), 1);
  EXPECT_EQ(part(b, 0), XdrWire::opt(3, 7).str("").str("").i32(5002).bytes);
  b.Reset();
  EXPECT_EQ(b.GetCount(), 0);
  EXPECT_EQ(b.GetTotal(), 0);
  b.Reset();  // on an empty bunch: nothing
}

TEST(HttpBunch, HeaderThatDoesNotFitLeavesTheBunchAsItWas) {
  CHttpBunch b;
  ASSERT_EQ(add(b, {"x"}, "id", 1), 0);
  const std::string before = wire(b);
  const int total = b.GetTotal();

  std::string longSender(130, 's');  // beyond the 128 bytes of a message header
  EXPECT_EQ(add(b, {"y"}, longSender.c_str(), 2), -1);
  std::string longSection(260, 'n');  // beyond the 256 bytes of a bunch header
  EXPECT_EQ(b.Finish(longSection.data(), nullptr, 1), -1);

  EXPECT_EQ(b.GetCount(), 3);
  EXPECT_EQ(b.GetTotal(), total);
  EXPECT_EQ(wire(b), before);
  b.Free();
}

TEST(HttpBunch, FailedAllocationAddsNothing) {
  // Every allocation point of AddMessage in turn: arrays, length, header, parts.
  for (int allowed = 0; allowed < 5; ++allowed) {
    CHttpBunch b;
    ASSERT_EQ(add(b, {"first"}, "id", 1), 0);
    const std::string before = wire(b);
    qaw_test_allocations_left = allowed;
    int result = add(b, {"p0", "p1"}, "id", 2);
    qaw_test_allocations_left = -1;
    EXPECT_EQ(result, -1) << allowed;
    EXPECT_EQ(b.GetCount(), 3) << allowed;
    EXPECT_EQ(wire(b), before) << allowed;
    b.Free();  // the sanitizer build catches what a failure leaked
  }
}

TEST(HttpBunch, AttachMovesTheArraysWithoutCopying) {
  CHttpBunch farSide;
  ASSERT_EQ(add(farSide, {"m"}, "id", 1), 0);
  CHttpBunch lane;
  lane.Attach(farSide.GetCount(), farSide.GetLengths(), farSide.GetBuffers());
  const std::string expected = record("id", 1, {"m"});
  farSide.Attach(0, nullptr, nullptr);
  EXPECT_EQ(farSide.GetCount(), 0);
  EXPECT_EQ(farSide.GetTotal(), 0);
  farSide.Free();  // releases nothing: the lane owns the parts now

  EXPECT_EQ(lane.GetTotal(), static_cast<int>(expected.size()));
  ASSERT_EQ(lane.Finish(nullptr, nullptr, 0), 0);
  EXPECT_EQ(wire(lane).substr(lane.GetLengths()[lane.GetCount() - 1]), expected);
  lane.Reset();
}

}  // namespace
