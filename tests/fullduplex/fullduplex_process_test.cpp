// A full-duplex conversation between two processes: this test as the side
// that listens and a child process as the side that connects, and the
// other way round. Bodies of several megabytes go both ways, each checked
// whole by its receiver, which answers with a receipt; ending the
// connection on one side reaches the other side's owner.
#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>

#include "child_process.h"
#include "fd_messages.h"
#include "fullduplex_fixture.h"

namespace {

using fd_test::Inbox;
using test_support::ChildProcess;

constexpr std::size_t kBig = 6 * 1000 * 1000;

// The rest of the output line that starts with `prefix`.
std::string line_after(ChildProcess &child, const std::string &prefix) {
  if (!child.WaitFor(prefix)) return "";
  for (int i = 0; i < 100; ++i) {
    const std::string &out = child.Output();
    std::size_t at = out.find(prefix);
    std::size_t end = out.find('\n', at);
    if (end != std::string::npos) return out.substr(at + prefix.size(), end - at - prefix.size());
    child.WaitFor("\n", 100);
  }
  return "";
}

int exit_status(ChildProcess &child) {
  int status = child.Wait();
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::string> bodies_to_send() {
  return {fd_test::make_body(1, 2), fd_test::make_body(10000, 3), fd_test::make_body(kBig, 4),
          fd_test::make_body(70000, 5)};
}

void post_all(conduo_client_t *client, const std::vector<std::string> &bodies) {
  for (const std::string &body : bodies)
    EXPECT_EQ(conduo_post_message(client, body.data(), static_cast<int>(body.size())), 0);
}

std::vector<std::string> receipts_of(const std::vector<std::string> &bodies) {
  std::vector<std::string> receipts;
  for (const std::string &body : bodies) receipts.push_back(fd_test::receipt(body.data(), body.size()));
  return receipts;
}

class FullDuplexProcesses : public fd_test::FullDuplexTest {};

TEST_F(FullDuplexProcesses, ThisSideListensTheChildConnects) {
  Inbox *a = Serve("(-server_port=0)");
  ASSERT_NE(a->server, nullptr);
  ChildProcess b({FD_PEER, "connect", Info(a), std::to_string(kBig)});
  const std::string ib = line_after(b, "ib ");
  ASSERT_FALSE(ib.empty()) << b.Output();
  ASSERT_TRUE(HelloRead(ib));
  conduo_client_t *aClient = Open(ib);
  ASSERT_NE(aClient, nullptr);
  std::vector<int> notified;
  conduo_register_client_notification(
      aClient, [](void *data, int code) { static_cast<std::vector<int> *>(data)->push_back(code); }, &notified);

  // B's big body first, then the receipts of what this side sends.
  ASSERT_TRUE(ReceiveCount(a, 1));
  EXPECT_TRUE(a->messages[0] == fd_test::make_body(kBig, 1)) << a->messages[0].size();
  const std::vector<std::string> bodies = bodies_to_send();
  post_all(aClient, bodies);
  ASSERT_TRUE(ReceiveCount(a, 1 + bodies.size())) << b.Output();
  EXPECT_EQ(std::vector<std::string>(a->messages.begin() + 1, a->messages.end()), receipts_of(bodies));

  // Ending the connection here reaches B's owner.
  Delete(a);
  EXPECT_TRUE(b.WaitFor("closed")) << b.Output();
  EXPECT_EQ(exit_status(b), 0) << b.Output();
  EXPECT_EQ(notified, std::vector<int>{1});  // the server went outright: its connection ended
  EXPECT_TRUE(errors.empty());
}

TEST_F(FullDuplexProcesses, TheChildListensThisSideConnects) {
  ChildProcess a({FD_PEER, "listen"});
  const std::string ia = line_after(a, "ia ");
  ASSERT_FALSE(ia.empty()) << a.Output();
  conduo_client_t *bClient = Open(ia);
  ASSERT_NE(bClient, nullptr);
  Inbox *b = Serve(ia);
  ASSERT_NE(b->server, nullptr);
  a.Write(Info(b) + "\n");
  ASSERT_TRUE(a.WaitFor("paired")) << a.Output();

  LoopIsIdle();  // the secondary server selects the shared socket: posts meet a non-blocking socket
  const std::vector<std::string> bodies = bodies_to_send();
  post_all(bClient, bodies);
  ASSERT_TRUE(ReceiveCount(b, bodies.size())) << a.Output();
  EXPECT_EQ(b->messages, receipts_of(bodies));

  Close(bClient);
  EXPECT_TRUE(a.WaitFor("closed")) << a.Output();
  EXPECT_EQ(exit_status(a), 0) << a.Output();
  EXPECT_TRUE(errors.empty());
}

}  // namespace
