// The TCP channel between processes: the server in this test and its
// clients in child processes, the reverse, and a stress run of eight
// writers at once. Every message is checked byte for byte and its place in
// its writer's stream.
#include <gtest/gtest.h>

#include <csignal>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <conduo/conduo.h>
#include <conduo/response_loop.h>

#include "tcp_messages.h"
#include "test_transport.h"

extern char **environ;

namespace {

using test_support::record_error;

// A run of the peer program, killed if the test leaves it running.
class Peer {
 public:
  explicit Peer(const std::vector<std::string> &args, bool captureOutput = false) {
    std::vector<char *> argv{const_cast<char *>(TCP_PEER)};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipeFds[2] = {-1, -1};
    if (captureOutput && pipe(pipeFds) == 0) {
      posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
      posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    }
    if (posix_spawn(&pid_, TCP_PEER, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pipeFds[1] >= 0) close(pipeFds[1]);
    output_ = pipeFds[0];
  }
  ~Peer() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) close(output_);
  }
  bool started() const { return pid_ > 0; }
  // The exit status once the program has ended, else -1 (never waits).
  int Poll() {
    if (status_ < 0 && pid_ > 0) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return status_;
  }
  int Wait() {
    if (status_ < 0 && pid_ > 0) {
      int status = 0;
      if (waitpid(pid_, &status, 0) == pid_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return status_;
  }
  std::string ReadLine() {
    std::string line;
    char c;
    while (output_ >= 0 && read(output_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  int output_ = -1;
};

class TcpProcesses : public test_support::LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    StartThread();
  }
  void TearDown() override {
    if (server) conduo_delete_server(server);
    LoopTest::TearDown();
  }

  // Takes every waiting message, checking it against its writer's stream.
  static int OnNotify(void *arg) {
    auto *self = static_cast<TcpProcesses *>(arg);
    char *data;
    for (int n; (n = conduo_receive_message_ex(self->server, &data)) >= 0;) {
      int writer, seq;
      if (!tcp_test::check_message(data, n, &writer, &seq) || writer < 0 ||
          writer >= static_cast<int>(self->next.size()) || seq != self->next[static_cast<std::size_t>(writer)]) {
        ++self->bad;
        continue;
      }
      ++self->next[static_cast<std::size_t>(writer)];
      ++self->received;
    }
    return 0;
  }

  void Serve(int writers) {
    next.assign(static_cast<std::size_t>(writers), 0);
    server = conduo_create_server(0, "", 0, 0, this, OnNotify, &errors, record_error);
    ASSERT_NE(server, nullptr);
  }

  // Runs the loop until `count` messages came and every peer has ended, or
  // the peers ended and nothing more comes.
  void ReceiveFrom(const std::vector<Peer *> &peers, long count) {
    for (long pass = 0; pass < 10000000; ++pass) {
      int ran = ivo_response_loop_run_once(loop, 100);
      bool ended = true;
      for (Peer *p : peers) ended = p->Poll() >= 0 && ended;
      if (ended && (received >= count || ran == 0)) break;
    }
    for (Peer *p : peers) EXPECT_EQ(p->Wait(), 0);
  }

  conduo_server_t *server = nullptr;
  std::vector<int> next;  // the next seq of each writer
  long received = 0;
  long bad = 0;
};

TEST_F(TcpProcesses, AClientInAnotherProcess) {
  Serve(1);
  Peer writer({"post", conduo_get_server_info_string(server), "0", "3000", "12", "30000"});
  ASSERT_TRUE(writer.started());
  ReceiveFrom({&writer}, 3000);
  EXPECT_EQ(received, 3000);
  EXPECT_EQ(bad, 0);
  EXPECT_TRUE(errors.empty());
}

TEST_F(TcpProcesses, AServerInAnotherProcess) {
  Peer serving({"serve", "3000"}, true);
  ASSERT_TRUE(serving.started());
  const std::string info = serving.ReadLine();
  ASSERT_EQ(info.rfind("(-server_type=0)", 0), 0u) << info;
  conduo_client_t *client = conduo_open_client(info.c_str(), &errors, record_error);
  ASSERT_NE(client, nullptr);
  std::string message;
  for (int seq = 0; seq < 3000; ++seq) {
    tcp_test::make_message(message, 0, seq, tcp_test::message_size(0, seq, 12, 30000));
    ASSERT_EQ(conduo_post_message(client, message.data(), static_cast<int>(message.size())), 0) << seq;
  }
  EXPECT_EQ(serving.ReadLine(), "received 3000");
  EXPECT_EQ(serving.Wait(), 0);
  conduo_close_client(client);
  EXPECT_TRUE(errors.empty());
}

// Eight writers at once, each 100,000 messages of 1 KiB to 64 KiB: every
// message arrives intact, and in order within its writer's stream.
TEST_F(TcpProcesses, EightWritersAtOnce) {
  constexpr int kWriters = 8;
  constexpr int kMessages = 100000;
  Serve(kWriters);
  const std::string info = conduo_get_server_info_string(server);
  std::vector<Peer *> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.push_back(new Peer({"post", info, std::to_string(w), std::to_string(kMessages), "1024", "65536"}));
  for (Peer *p : writers) ASSERT_TRUE(p->started());
  ReceiveFrom(writers, static_cast<long>(kWriters) * kMessages);
  for (Peer *p : writers) delete p;
  EXPECT_EQ(received, static_cast<long>(kWriters) * kMessages);
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(next, std::vector<int>(kWriters, kMessages));
  EXPECT_TRUE(errors.empty());
}

}  // namespace
