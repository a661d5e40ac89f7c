/*
 * Runs a program with its stdin, stdout and stderr on pipes, so a test can feed it and wait for
 * what it prints. ReadSome appends whatever arrives to one buffer, which Output returns and
 * WaitFor searches, so text once read stays there for later calls. Reaping the child sets pid_ to
 * -1, which turns later Kill and Wait calls into no-ops.
 */
#include "child_process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace test_support {

namespace {
long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}
}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string> &argv) {
  int in[2], out[2];
  // Close-on-exec keeps the parent's ends out of the child, which would otherwise hold its own
  // stdin open and never see it end.
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    throw std::runtime_error("pipe failed");
  }
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  // While this copy stayed open, read could not return 0 after the child ends.
  close(out[1]);
  in_ = in[1];
  out_ = out[0];
  if (pid_ < 0) throw std::runtime_error("fork failed");
  fcntl(out_, F_SETFL, fcntl(out_, F_GETFL) | O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
  Kill();
}

void ChildProcess::Kill() {
  // kill with -1 would signal every process it may reach.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void ChildProcess::Write(const std::string &text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(in_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("cannot write to the child");
    done += static_cast<std::size_t>(n);
  }
}

void ChildProcess::CloseInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

bool ChildProcess::ReadSome(int waitMs) {
  pollfd p{out_, POLLIN, 0};
  if (poll(&p, 1, waitMs) <= 0) return true;
  char buffer[4096];
  ssize_t n = read(out_, buffer, sizeof buffer);
  if (n > 0) output_.append(buffer, static_cast<std::size_t>(n));
  // False means end of output or a real read error; a timeout gives true, so callers check the
  // clock or the buffer's growth.
  return n != 0 && !(n < 0 && errno != EAGAIN && errno != EINTR);
}

const std::string &ChildProcess::Output() {
  while (true) {
    std::size_t before = output_.size();
    if (!ReadSome(0) || output_.size() == before) break;
  }
  return output_;
}

bool ChildProcess::WaitFor(const std::string &text, int limitMs) {
  long long end = now_ms() + limitMs;
  while (output_.find(text) == std::string::npos) {
    long long left = end - now_ms();
    if (left <= 0 || !ReadSome(static_cast<int>(left))) return output_.find(text) != std::string::npos;
  }
  return true;
}

// Returns the raw waitpid status: exit code 3 comes back as 768. A negative limit blocks without a
// deadline; 0 polls once, then kills.
int ChildProcess::Wait(int limitMs) {
  int status = 0;
  if (pid_ <= 0) return status;
  for (long long end = now_ms() + limitMs; limitMs >= 0;) {
    pid_t ended = waitpid(pid_, &status, WNOHANG);
    if (ended != 0) {
      if (ended == pid_) pid_ = -1;
      return status;
    }
    if (now_ms() >= end) {
      kill(pid_, SIGKILL);
      break;
    }
    usleep(5000);
  }
  if (waitpid(pid_, &status, 0) == pid_) pid_ = -1;
  return status;
}

}  // namespace test_support
