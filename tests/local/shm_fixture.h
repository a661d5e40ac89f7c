// What the shared-memory tests share: the peer program, a fixture with a
// server thread and its servers and clients, and a receiver that checks
// the numbered messages of writer processes (shm_messages.h).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <conduo/conduo.h>

#include "shm_messages.h"
#include "test_transport.h"

extern char **environ;

namespace shm_test {

// Runs the peer program; its pid, and its standard output in `output` when
// asked for.
inline pid_t spawn_peer(const std::vector<std::string> &args, int *output = nullptr) {
  std::vector<char *> argv{const_cast<char *>(SHM_PEER)};
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipeFds[2] = {-1, -1};
  if (output) {
    if (pipe(pipeFds) != 0) return -1;
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  }
  pid_t pid = -1;
  if (posix_spawn(&pid, SHM_PEER, &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (output) {
    close(pipeFds[1]);
    *output = pipeFds[0];
  }
  return pid;
}

inline int exit_status(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline std::string read_line(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// Takes every waiting message from `server` and checks it: intact, and the
// next one in order for its writer.
struct Arrivals {
  conduo_server_t *server = nullptr;
  int longest = kLongest;
  std::map<int, int> next;  // writer: the number of its next message
  int received = 0;
  int bad = 0;
  int notifies = 0;

  static int Take(void *arg) {
    auto *a = static_cast<Arrivals *>(arg);
    ++a->notifies;
    char *data = nullptr;
    for (int n; (n = conduo_receive_message_ex(a->server, &data)) >= 0;) {
      int writer, seq;
      if (!parse_message(data, n, &writer, &seq, a->longest) || seq != a->next[writer]) {
        ++a->bad;
        continue;
      }
      ++a->next[writer];
      ++a->received;
    }
    return 0;
  }
  int From(int writer) const {
    auto found = next.find(writer);
    return found == next.end() ? 0 : found->second;
  }
};

class ShmChannel : public test_support::LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    StartThread();
  }
  void TearDown() override {
    for (conduo_client_t *c : clients) conduo_close_client(c);
    for (conduo_server_t *s : servers) conduo_delete_server(s);
    LoopTest::TearDown();
  }

  // A server name of this test alone.
  std::string Name(const std::string &stem = "t") {
    return stem + std::to_string(getpid()) + "_" + std::to_string(++names);
  }
  conduo_server_t *Serve(const std::string &string, unsigned type = 2, int maxMsgSize = 0, int maxMsgsNum = 0) {
    conduo_server_t *s = conduo_create_server(type, string.c_str(), maxMsgSize, maxMsgsNum, &notified,
                                              test_support::count_notify, &errors, test_support::record_error);
    if (s) servers.push_back(s);
    return s;
  }
  // A server whose messages `arrivals` takes and checks.
  conduo_server_t *ServeInto(Arrivals *arrivals, const std::string &name, int maxMsgSize = 0, int maxMsgsNum = 0) {
    conduo_server_t *s = conduo_create_server(2, ("(-server_name=" + name + ")").c_str(), maxMsgSize, maxMsgsNum,
                                              arrivals, Arrivals::Take, &errors, test_support::record_error);
    if (s) servers.push_back(s);
    arrivals->server = s;
    return s;
  }
  conduo_client_t *Open(const std::string &info) {
    conduo_client_t *c = conduo_open_client(info.c_str(), &errors, test_support::record_error);
    if (c) clients.push_back(c);
    return c;
  }
  void Forget(conduo_server_t *s) { servers.erase(std::find(servers.begin(), servers.end(), s)); }
  void Forget(conduo_client_t *c) { clients.erase(std::find(clients.begin(), clients.end(), c)); }
  int Post(conduo_client_t *c, const std::string &text) {
    return conduo_post_message(c, text.data(), static_cast<int>(text.size()));
  }
  std::vector<std::string> Drain(conduo_server_t *s) {
    std::vector<std::string> got;
    char *data = nullptr;
    for (int n; (n = conduo_receive_message_ex(s, &data)) >= 0;) got.emplace_back(data, static_cast<std::size_t>(n));
    return got;
  }
  // Runs the loop until the notify callback has come, then takes what waits.
  std::vector<std::string> Receive(conduo_server_t *s) {
    int before = notified;
    EXPECT_TRUE(RunUntil([&] { return notified > before; }));
    return Drain(s);
  }
  static std::string MappingOf(const std::string &name) { return "Global\\pfchan_sm_mapping_object_" + name; }

  std::vector<conduo_server_t *> servers;
  std::vector<conduo_client_t *> clients;
  int names = 0;
};

}  // namespace shm_test
