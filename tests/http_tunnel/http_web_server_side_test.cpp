// The web-server side of the HTTP tunnel through the C interface, with the
// test playing the web server's extension: TCP clients (type 0) writing
// registrations and data records into the primary server's Dummy and ND
// ports, and a TCP server as the target of the reply connection string.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include <unistd.h>

#include <conduo/command_analyzer.h>
#include <conduo/conduo.h>

#include "api/channel_handles.h"
#include "http_tunnel/http_client_entry.h"
#include "http_tunnel/http_primary_server.h"
#include "loopback.h"
#include "runtime/conduo_context.h"
#include "test_transport.h"
#include "xdr_wire.h"

namespace {

using test_support::record_error;
using test_support::XdrWire;

// These notices are compared through with_nul(), because the replies are expected to carry the
// terminating NUL as part of the message.
constexpr char kAdded[] = "CLIENT_CONNECTION_STRING_ADDED_TO_HASH_TABLE";
constexpr char kGoingDown[] = "HTTP_SECONDARY_CLIENT_IS_GOING_DOWN";

// Passing the length explicitly makes the NUL part of the string, so kGoingDown with its 35
// characters gives 36 bytes. Building the string from the pointer alone would drop the NUL, and
// comparisons with a received notice would fail.
std::string with_nul(const char *text) { return std::string(text, std::strlen(text) + 1); }

// A far receiver as the far side would announce it.
struct Receiver {
  std::string uuid;
  std::string info;
};

// The uuid also goes into the info string, so two receivers with different uuids differ in both of
// their table keys.
Receiver receiver(const std::string &uuid) {
  return {uuid, "(-server_type=12)(-server_name=farhost)(-extra_cmd_line=" + uuid + ")(-server_fd_secondary=4)"};
}

// The client table is keyed by the analyzer's form of a connection string, not by the text as
// announced. Tests must pass an info string through here before looking it up with Entry().
std::string normalised(const std::string &connectionString) {
  CConduoCommandAnalyzer analyzer(connectionString.c_str());
  return analyzer.GetConnectionString();
}

std::string payload_of(uint64_t sequence) { return "payload-" + std::to_string(sequence); }

// Plays both ends around one primary server. Register() sends a registration to the dummy port and
// waits for the notice on replyServer, Data() sends numbered records to the ND port, and
// OnNotify() collects what the primary hands to its owner. Nothing arrives by itself: callbacks
// run while a test waits in RunUntil() or runs the loop, so each post needs a wait before its
// effect is checked. A receiver has to be registered before its data is accepted.
class WebServerSide : public test_support::LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    StartThread();
    ndPort = test_support::closed_port();
    // The two inner servers cannot share a port, so another one is drawn while the numbers are
    // equal.
    do dummyPort = test_support::closed_port();
    while (dummyPort == ndPort);
    // Port 0 leaves the choice of a free port to the system. The info string read below is then
    // what registrations carry as their reply string.
    replyServer = conduo_create_server(0, "(-server_port=0)", 0, 0, this, OnReply, &errors, record_error);
    ASSERT_NE(replyServer, nullptr);
    replyString = conduo_get_server_info_string(replyServer);
  }
  // Deletes whatever a test left behind. A test that deletes the primary itself must set it to
  // null or replace it, or it would be deleted a second time here.
  void TearDown() override {
    for (conduo_client_t *c : extension) conduo_close_client(c);
    if (primary) conduo_delete_server(primary);
    if (replyServer) conduo_delete_server(replyServer);
    LoopTest::TearDown();
  }

  // Reads the port members at the time of the call, so a test can change them before it creates
  // the primary.
  std::string Ports() const {
    return "(-http_nd_port=" + std::to_string(ndPort) + ")(-http_dummy_port=" + std::to_string(dummyPort) + ")";
  }
  // Overwrites primary without deleting an earlier one, so the test has to do that first. On
  // failure primary becomes null, which TearDown() accepts.
  conduo_server_t *CreatePrimary(const std::string &extra = "") {
    primary = conduo_create_server(12, (Ports() + extra).c_str(), 0, 0, this, OnNotify, &errors, record_error);
    return primary;
  }
  // The extension's connection to one inner port.
  conduo_client_t *Extension(int port) {
    std::string string = "(-server_type=0)(-server_name=localhost)(-server_port=" + std::to_string(port) + ")";
    conduo_client_t *c = conduo_open_client(string.c_str(), &errors, record_error);
    // The function returns a value, so it cannot use an ASSERT macro; callers get null after a
    // failed open.
    EXPECT_NE(c, nullptr) << string;
    if (c) extension.push_back(c);
    return c;
  }
  void Post(conduo_client_t *c, const std::string &bytes) {
    ASSERT_EQ(conduo_post_message(c, bytes.data(), static_cast<int>(bytes.size())), 0);
  }

  // The layout is a message header with the uuid and sequence 0, a dummy header whose single field
  // is the info string, then the reply string with its NUL.
  static std::string Registration(const Receiver &r, const std::string &reply) {
    return XdrWire::msgHeader(r.uuid, 0) + XdrWire::opt(1, 1).str(r.info).bytes + reply + std::string(1, '\0');
  }
  void Register(const Receiver &r) {
    if (!dummy) dummy = Extension(dummyPort);
    // The count is taken before posting, so a notice from an earlier registration cannot end the
    // wait. Tests look up the entry as soon as this returns.
    std::size_t before = replies.size();
    Post(dummy, Registration(r, replyString));
    ASSERT_TRUE(RunUntil([&] { return replies.size() > before; }));
    EXPECT_EQ(replies.back(), with_nul(kAdded));
  }
  void Data(const std::string &uuid, uint64_t sequence, const std::string &payload) {
    // The connection is opened on first use and then kept, so the records of a test travel over
    // one TCP stream and arrive in the order they were posted.
    if (!nd) nd = Extension(ndPort);
    Post(nd, XdrWire::msgHeader(uuid, sequence) + payload);
  }
  void Send(const std::string &uuid, const std::vector<uint64_t> &order) {
    for (uint64_t s : order) Data(uuid, s, payload_of(s));
  }
  // n is the total since the test began, not an increase. More callbacks than n may have run by
  // the time this returns, so tests that need an exact count check notified again.
  bool AwaitNotified(int n) {
    return RunUntil([&] { return notified >= n; });
  }
  // Uses find(), so looking up an unknown key does not insert it. The pointer is borrowed from the
  // table: closing a secondary client removes the entry, and it must be looked up again after
  // that.
  static http_client_entry_t *Entry(const std::string &key) {
    ThreadTable *table = client_table();
    auto it = table->find(key);
    return it == table->end() ? nullptr : static_cast<http_client_entry_t *>(it->second);
  }

  // Counts the call first, then reads until the server returns a negative length. A call may yield
  // no message, when a record was only stored or was refused, or several, when a gap closes. The
  // hook runs last because it may delete the primary, which must not be read after that.
  static int OnNotify(void *arg) {
    auto *self = static_cast<WebServerSide *>(arg);
    ++self->notified;
    char *data = nullptr;
    for (int n; (n = conduo_receive_message_ex(self->primary, &data)) >= 0;) self->received.emplace_back(data, n);
    if (self->onNotify) self->onNotify();
    return 0;
  }
  static int OnReply(void *arg) {
    auto *self = static_cast<WebServerSide *>(arg);
    char *data = nullptr;
    for (int n; (n = conduo_receive_message_ex(self->replyServer, &data)) >= 0;) self->replies.emplace_back(data, n);
    return 0;
  }

  int ndPort = 0;
  int dummyPort = 0;
  conduo_server_t *primary = nullptr;
  conduo_server_t *replyServer = nullptr;
  std::string replyString;
  // Shortcuts to connections that extension also lists and TearDown() closes. Setting one to null
  // only makes the next Data() or Register() open a new connection.
  conduo_client_t *nd = nullptr;
  conduo_client_t *dummy = nullptr;
  std::vector<conduo_client_t *> extension;
  std::vector<std::string> received;
  std::vector<std::string> replies;
  // Optional extra step at the end of each OnNotify() call.
  std::function<void()> onNotify;
};

// ---- the info string ----

TEST_F(WebServerSide, InfoStringNamesTheSectionOrElseTheAcceptorAndPorts) {
  char host[1025] = {};
  // One byte less than the array is offered, so the zeroed last byte ends the name even if it is
  // cut.
  ASSERT_EQ(gethostname(host, 1024), 0);
  // The negative HTTP port must not show up: the string is expected to hold 80, and 443 for the
  // HTTPS port that was not given.
  ASSERT_NE(CreatePrimary("(-http_port=-3)"), nullptr);
  EXPECT_EQ(conduo_get_server_info_string(primary),
            "(-server_type=12)(-http_acceptor_name=" + std::string(host) + ")" + Ports() + "(-server_name=" + host +
                ")(-http_port=80)(-https_port=443)(-server_fd_primary=2)");
  // Ports() gives the next server the same two ports, so the first server has to release them.
  conduo_delete_server(primary);

  // With a section name the string leaves out the acceptor name and the inner ports. The arguments
  // 64 and 8 appear as the allowed message size and number.
  conduo_server_t *s = conduo_create_server(
      12, (Ports() + "(-http_section_name=sect)(-web_server_name=web)(-http_port=8080)(-https_port=8443)").c_str(),
      64, 8, this, OnNotify, &errors, record_error);
  // Stored before the assertion, so TearDown() also covers this server if the test stops early.
  primary = s;
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(conduo_get_server_info_string(s),
               "(-server_type=12)(-allowed_msg_size=64)(-allowed_msgs_num=8)(-http_section_name=sect)"
               "(-server_name=web)(-http_port=8080)(-https_port=8443)(-server_fd_primary=2)");
  EXPECT_TRUE(errors.empty());
}

TEST_F(WebServerSide, WithoutPortsTheInnerServersTakeTheDefaultPorts) {
  primary = conduo_create_server(12, "", 0, 0, this, OnNotify, &errors, record_error);
  if (!primary) GTEST_SKIP() << "ports 5001 and 5002 are taken on this machine";
  std::string info = conduo_get_server_info_string(primary);
  EXPECT_NE(info.find("(-http_nd_port=5001)(-http_dummy_port=5002)"), std::string::npos) << info;
  // Register() and Data() connect to the ports in these members, so they have to follow the
  // defaults the server took.
  ndPort = 5001;
  dummyPort = 5002;
  Receiver r = receiver("default-ports");
  Register(r);
  Data(r.uuid, 1, "x");
  ASSERT_TRUE(AwaitNotified(1));
  EXPECT_EQ(received, std::vector<std::string>{"x"});
}

TEST_F(WebServerSide, ConstructionFailsWhenAnInnerPortIsTaken) {
  uint16_t taken = 0;
  // The listener stays open while the primary is created, so the ND port really is in use at that
  // moment.
  int listener = test_support::listen_loopback(&taken);
  ASSERT_GE(listener, 0);
  ndPort = taken;
  EXPECT_EQ(CreatePrimary(), nullptr);
  EXPECT_FALSE(errors.empty());  // the inner server's own report
  close(listener);
  EXPECT_TRUE(LoopIsIdle());
}

// ---- registration and ordering ----

TEST_F(WebServerSide, RegistrationEntersTheReceiverUnderBothKeys) {
  ASSERT_NE(CreatePrimary(), nullptr);
  Receiver r = receiver("uuid-A");
  Register(r);
  // Both keys must lead to the same entry object, not to two equal ones.
  http_client_entry_t *byKey = Entry(normalised(r.info));
  ASSERT_NE(byKey, nullptr);
  EXPECT_EQ(Entry(r.uuid), byKey);
  EXPECT_STREQ(byKey->replyString, replyString.c_str());
  EXPECT_EQ(byKey->delivered, 0u);
  EXPECT_EQ(replies, std::vector<std::string>{with_nul(kAdded)});
  EXPECT_EQ(notified, 0);  // the owner is not told of registrations
  EXPECT_TRUE(errors.empty());
}

// One order in which records reach the server. It must hold each number from 1 to its size once,
// because the test expects exactly that sequence.
struct Arrival {
  const char *name;
  std::vector<uint64_t> order;
};

// GoogleTest finds this by its name and signature and prints the name instead of the raw bytes of
// the structure.
void PrintTo(const Arrival &a, std::ostream *os) { *os << a.name; }

// Both ends are included, so range(2, 1025) has 1024 numbers. The end must not be below the start.
std::vector<uint64_t> range(uint64_t from, uint64_t to) {
  std::vector<uint64_t> v(to - from + 1);
  std::iota(v.begin(), v.end(), from);
  return v;
}

std::vector<Arrival> arrivals() {
  std::vector<Arrival> a;
  a.push_back({"inOrder", {1, 2, 3}});
  a.push_back({"oneGap", {1, 3, 2}});
  a.push_back({"gapAtTheStart", {3, 2, 1, 4}});
  // 1025 lands in slot 0; the drain after 1 wraps from 1023 to 0 to find it.
  std::vector<uint64_t> reversed = range(2, 1025);
  // 1025 goes first, while nothing is delivered and it is just within the window. The 1024 stored
  // records then fill the ring until 1 arrives and releases them all.
  std::reverse(reversed.begin(), reversed.end());
  reversed.push_back(1);
  a.push_back({"wrapWhileDraining", reversed});
  // In-order deliveries walk the position up to 1023; 1024 moves it to 0.
  std::vector<uint64_t> walk = {1023, 1025};
  // 1023 and 1025 wait in the ring meanwhile, so it stays in use. After 1022 the stored 1023
  // follows, then 1024 arrives and 1025 is taken from slot 0.
  for (uint64_t s : range(1, 1022)) walk.push_back(s);
  walk.push_back(1024);
  a.push_back({"wrapOnAnInOrderDelivery", walk});
  return a;
}

class Ordering : public WebServerSide, public ::testing::WithParamInterface<Arrival> {};

TEST_P(Ordering, MessagesReachTheOwnerInSequence) {
  ASSERT_NE(CreatePrimary(), nullptr);
  Receiver r = receiver("uuid-order");
  Register(r);
  const std::vector<uint64_t> &order = GetParam().order;
  Send(r.uuid, order);
  ASSERT_TRUE(AwaitNotified(static_cast<int>(order.size())));
  std::vector<std::string> expected;
  for (uint64_t s = 1; s <= order.size(); ++s) expected.push_back(payload_of(s));
  EXPECT_EQ(received, expected);
  // The wait above accepts more calls than asked for, so only this check shows that no extra ones
  // were made.
  EXPECT_EQ(notified, static_cast<int>(order.size()));  // once per message, stored or not
  http_client_entry_t *entry = Entry(r.uuid);
  EXPECT_EQ(entry->delivered, order.size());
  EXPECT_EQ(entry->pending, 0);
  EXPECT_EQ(entry->gapTimer, nullptr);
  EXPECT_TRUE(errors.empty());
}

// The names become part of the test names, so they must be unique and consist of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Arrivals, Ordering, ::testing::ValuesIn(arrivals()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(WebServerSide, GapTimerRunsOnlyWhileAGapIsOpen) {
  ASSERT_NE(CreatePrimary(), nullptr);
  Receiver r = receiver("uuid-gap");
  Register(r);
  http_client_entry_t *entry = Entry(r.uuid);
  Send(r.uuid, {1});
  ASSERT_TRUE(AwaitNotified(1));
  EXPECT_EQ(entry->gapTimer, nullptr);
  EXPECT_EQ(entry->ring, nullptr);  // made on the first gap only
  Send(r.uuid, {3});
  ASSERT_TRUE(AwaitNotified(2));
  EXPECT_NE(entry->gapTimer, nullptr);
  EXPECT_EQ(entry->pending, 1);
  EXPECT_EQ(received.size(), 1u);

  // The gap's time runs out: one report, nothing skipped, no timer left.
  CHttpPrimaryServer::http_primary_reorder_timeout(entry);
  // The handler was called directly on the entry, which spares the test the real waiting time.
  // Record 3 stays stored, because 2 may still come.
  EXPECT_EQ(Codes(), std::vector<int>{-59872});
  EXPECT_EQ(entry->gapTimer, nullptr);
  EXPECT_EQ(entry->pending, 1);
  // The next gap starts a timer again; the stored ones follow the missing one.
  Send(r.uuid, {5});
  ASSERT_TRUE(AwaitNotified(3));
  // Record 3 was already waiting without a timer, so the arrival of another stored record is
  // enough to start one.
  EXPECT_NE(entry->gapTimer, nullptr);
  Send(r.uuid, {2});
  ASSERT_TRUE(AwaitNotified(4));
  // Record 2 goes straight to the owner and draws 3 out of the ring, while 5 stays behind.
  EXPECT_EQ(received, (std::vector<std::string>{payload_of(1), payload_of(2), payload_of(3)}));
  EXPECT_NE(entry->gapTimer, nullptr);  // 4 is still missing
  Send(r.uuid, {4});
  ASSERT_TRUE(AwaitNotified(5));
  EXPECT_EQ(received.size(), 5u);
  EXPECT_EQ(entry->gapTimer, nullptr);
  // Five records have been delivered, yet the position is back at 0 because nothing is pending any
  // more.
  EXPECT_EQ(entry->position, 0);
  // Still the single report from the call above: the second gap closed in time.
  EXPECT_EQ(Codes(), std::vector<int>{-59872});
}

TEST_F(WebServerSide, NumbersOutsideTheWindowAreRefused) {
  ASSERT_NE(CreatePrimary(), nullptr);
  Receiver r = receiver("uuid-window");
  Register(r);
  http_client_entry_t *entry = Entry(r.uuid);
  struct Case {
    uint64_t sequence;
    bool stored;
  };
  // delivered is 0 throughout: 1025 is the farthest number the ring holds.
  const Case cases[] = {{1025, true}, {1026, false}, {0, false}, {~0ull, false}, {1025, false} /* seen */};
  int n = 0;
  for (const Case &c : cases) {
    errors.clear();
    Send(r.uuid, {c.sequence});
    // Refused records also reach the notify callback, so n grows with each case.
    ASSERT_TRUE(AwaitNotified(++n));
    EXPECT_EQ(Codes(), c.stored ? std::vector<int>{} : std::vector<int>{-59873}) << c.sequence;
  }
  EXPECT_EQ(entry->pending, 1);
  EXPECT_TRUE(received.empty());

  // Once 1 is delivered, it is as old as any other: refused as well.
  Send(r.uuid, {1});
  ASSERT_TRUE(AwaitNotified(++n));
  errors.clear();
  Send(r.uuid, {1});
  ASSERT_TRUE(AwaitNotified(++n));
  EXPECT_EQ(Codes(), std::vector<int>{-59873});
  EXPECT_EQ(received, std::vector<std::string>{payload_of(1)});
}

// The records arrive interleaved. b2 waits for b1, but this gap does not hold back a2, so the
// owner sees a1, a2, b1, b2.
TEST_F(WebServerSide, TwoReceiversKeepTheirOwnSequences) {
  ASSERT_NE(CreatePrimary(), nullptr);
  Receiver a = receiver("uuid-one");
  Receiver b = receiver("uuid-two");
  Register(a);
  Register(b);
  Data(a.uuid, 1, "a1");
  Data(b.uuid, 2, "b2");
  Data(a.uuid, 2, "a2");
  Data(b.uuid, 1, "b1");
  ASSERT_TRUE(AwaitNotified(4));
  EXPECT_EQ(received, (std::vector<std::string>{"a1", "a2", "b1", "b2"}));
  EXPECT_EQ(Entry(a.uuid)->delivered, 2u);
  EXPECT_EQ(Entry(b.uuid)->delivered, 2u);
  EXPECT_TRUE(errors.empty());
}

TEST_F(WebServerSide, BadRecordsAreReportedAndDropped) {
  ASSERT_NE(CreatePrimary(), nullptr);
  Receiver r = receiver("uuid-known");
  Register(r);
  struct Case {
    const char *what;
    bool dataPort;
    std::string bytes;
    int code;
  };
  // In the third case the header counts two fields but marks only the first as present, so the
  // sequence is missing. The last one announces a string of 99 bytes with none behind it.
  const Case cases[] = {
      {"unregistered sender", true, XdrWire::msgHeader("uuid-stranger", 1) + "x", -59874},
      {"no header", true, "not xdr", -59893},
      {"no sequence", true, XdrWire::opt(2, 1).str(r.uuid).bytes + "x", -59893},
      {"registration without info string", false, XdrWire::msgHeader("uuid-x", 0) + XdrWire::opt(1, 0).bytes, -59893},
      {"registration cut in its dummy header", false, XdrWire::msgHeader("uuid-x", 0) + XdrWire::opt(1, 1).u32(99).bytes,
       -59893},
  };
  // Data() uses this same connection at the end, which shows that bad records did not cost the
  // sender its channel.
  nd = Extension(ndPort);
  dummy = Extension(dummyPort);
  for (const Case &c : cases) {
    errors.clear();
    Post(c.dataPort ? nd : dummy, c.bytes);
    ASSERT_TRUE(RunUntil([&] { return !errors.empty(); })) << c.what;
    EXPECT_EQ(Codes(), std::vector<int>{c.code}) << c.what;
  }
  // Unlike a refused sequence number, a record dropped here does not call the owner.
  EXPECT_EQ(notified, 0);
  EXPECT_EQ(Entry("uuid-x"), nullptr);
  // The channel goes on working.
  errors.clear();
  Data(r.uuid, 1, "fine");
  ASSERT_TRUE(AwaitNotified(1));
  EXPECT_EQ(received, std::vector<std::string>{"fine"});
  EXPECT_TRUE(errors.empty());
}

TEST_F(WebServerSide, SecondRegistrationOfAReceiverKeepsTheFirstEntry) {
  ASSERT_NE(CreatePrimary(), nullptr);
  Receiver r = receiver("uuid-twice");
  Register(r);
  http_client_entry_t *first = Entry(r.uuid);
  // Posted directly because Register() waits for a notice, and none comes for a repeated
  // registration.
  Post(dummy, Registration(r, replyString));
  ASSERT_TRUE(RunUntil([&] { return !errors.empty(); }));
  EXPECT_EQ(Codes(), std::vector<int>{-59887});
  EXPECT_EQ(Entry(r.uuid), first);
  EXPECT_EQ(Entry(normalised(r.info)), first);
  EXPECT_EQ(replies.size(), 1u);  // no second notice
}

TEST_F(WebServerSide, UnreachableReplyStringIsReportedAndTheEntryStays) {
  ASSERT_NE(CreatePrimary(), nullptr);
  Receiver r = receiver("uuid-lost");
  dummy = Extension(dummyPort);
  std::string unreachable =
      "(-server_type=0)(-server_name=localhost)(-server_port=" + std::to_string(test_support::closed_port()) + ")";
  // Register() would wait in vain here, since the notice cannot reach a port where nobody listens.
  Post(dummy, Registration(r, unreachable));
  ASSERT_TRUE(RunUntil([&] { return std::find(Codes().begin(), Codes().end(), -59871) != Codes().end(); }));
  EXPECT_NE(Entry(r.uuid), nullptr);
  EXPECT_TRUE(replies.empty());
}

TEST_F(WebServerSide, OwnerMayDeleteTheServerFromItsNotifyCallback) {
  ASSERT_NE(CreatePrimary(), nullptr);
  Receiver r = receiver("uuid-delete");
  Register(r);
  // This runs inside the primary's own callback, with two more records on their way. Clearing
  // primary keeps TearDown() from deleting it again.
  onNotify = [this] {
    conduo_delete_server(primary);
    primary = nullptr;
    onNotify = nullptr;
  };
  Send(r.uuid, {1, 2, 3});
  ASSERT_TRUE(AwaitNotified(1));
  // These extra rounds give the remaining two records the chance to cause a callback, which the
  // next check rules out.
  for (int i = 0; i < 20; ++i) ivo_response_loop_run_once(loop, 5);
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(primary, nullptr);
  // The entry stays in the table after the server is gone, but no longer points to it.
  EXPECT_EQ(Entry(r.uuid)->owner, nullptr);
}

TEST_F(WebServerSide, EntriesOutliveTheServerWithoutItsTimer) {
  ASSERT_NE(CreatePrimary(), nullptr);
  Receiver r = receiver("uuid-outlive");
  Register(r);
  Send(r.uuid, {2});
  ASSERT_TRUE(AwaitNotified(1));
  http_client_entry_t *entry = Entry(r.uuid);
  ASSERT_NE(entry->gapTimer, nullptr);
  conduo_delete_server(primary);
  primary = nullptr;
  EXPECT_EQ(entry->owner, nullptr);
  EXPECT_EQ(entry->gapTimer, nullptr);
  EXPECT_EQ(entry->pending, 0);
  EXPECT_EQ(entry->ring, nullptr);

  // A new server takes the receiver's data over.
  ASSERT_NE(CreatePrimary(), nullptr);
  // Data() would otherwise reuse it. The old client is still listed in extension and is closed in
  // TearDown().
  nd = nullptr;  // the old connection went with the old ND server
  Send(r.uuid, {1});
  ASSERT_TRUE(AwaitNotified(2));
  // Record 2, stored under the first server, was dropped with the ring, so 1 is not followed by
  // it.
  EXPECT_EQ(received, std::vector<std::string>{payload_of(1)});
  EXPECT_EQ(entry->owner, server_of(primary));
}

// ---- the secondary client ----

struct ConnectLog {
  std::vector<int> events;
};

int record_connect(void *data, int event) {
  static_cast<ConnectLog *>(data)->events.push_back(event);
  return 0;
}

TEST_F(WebServerSide, SecondaryClientPostsToTheReceiverAndSaysGoodbye) {
  ASSERT_NE(CreatePrimary(), nullptr);
  Receiver r = receiver("uuid-client");
  Register(r);
  // The refusal is signalled by the null result only: the errors list is expected to be empty at
  // the end of the test.
  EXPECT_EQ(conduo_open_client(r.info.c_str(), &errors, record_error), nullptr);  // asynchronous only

  ConnectLog log;
  conduo_client_t *client = conduo_open_async_client(r.info.c_str(), &errors, record_error, &log, record_connect, 0);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(RunUntil([&] { return !log.events.empty(); }));
  EXPECT_EQ(log.events, std::vector<int>{1});
  // The parts go out from last to first, so "tail" before "head-" arrives as "head-tail".
  const char *parts[] = {"tail", "head-"};
  int lengths[] = {4, 5};
  ASSERT_EQ(conduo_post_message_ex(client, 0, 2, lengths, const_cast<void *const *>(reinterpret_cast<const void *const *>(parts))), 0);
  // The first reply is the notice of the registration, so this message is the second.
  ASSERT_TRUE(RunUntil([&] { return replies.size() == 2; }));
  EXPECT_EQ(replies[1], "head-tail");

  conduo_close_client(client);
  // The goodbye is still on its way when the close returns, so the loop has to run before it can
  // be read.
  ASSERT_TRUE(RunUntil([&] { return replies.size() == 3; }));
  EXPECT_EQ(replies[2], with_nul(kGoingDown));
  EXPECT_EQ(replies[2].size(), 36u);
  EXPECT_EQ(Entry(r.uuid), nullptr);
  EXPECT_EQ(Entry(normalised(r.info)), nullptr);
  EXPECT_TRUE(errors.empty());
}

TEST_F(WebServerSide, SecondaryClientNeedsARegisteredReceiver) {
  ASSERT_NE(CreatePrimary(), nullptr);
  Receiver r = receiver("uuid-never");
  ConnectLog log;
  EXPECT_EQ(conduo_open_async_client(r.info.c_str(), &errors, record_error, &log, record_connect, 0), nullptr);
  // The open fails at once for a string that is not in the table, without a connect event.
  EXPECT_EQ(Codes(), std::vector<int>{-59886});
  EXPECT_TRUE(log.events.empty());
}

TEST_F(WebServerSide, SecondaryClientFreesAnEntryWithAGapOpen) {
  ASSERT_NE(CreatePrimary(), nullptr);
  Receiver r = receiver("uuid-gap-close");
  Register(r);
  // Neither record can be delivered without 1, so both are stored and the gap timer runs when the
  // client closes.
  Send(r.uuid, {3, 2});
  ASSERT_TRUE(AwaitNotified(2));
  ASSERT_NE(Entry(r.uuid)->gapTimer, nullptr);
  ConnectLog log;
  conduo_client_t *client = conduo_open_async_client(r.info.c_str(), &errors, record_error, &log, record_connect, 0);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(RunUntil([&] { return !log.events.empty(); }));
  conduo_close_client(client);
  // Checked without running the loop, so the close itself must remove the entry.
  EXPECT_EQ(Entry(r.uuid), nullptr);
  // Data of the receiver is now from a stranger.
  Send(r.uuid, {1});
  // An unknown sender does not cause a notify callback, so the test waits for the error instead.
  ASSERT_TRUE(RunUntil([&] { return !errors.empty(); }));
  EXPECT_EQ(Codes(), std::vector<int>{-59874});
}

}  // namespace
