/*
 * Launches a Python child with its stdin and stdout on pipes, learns its port from the first line
 * it prints, and ends it later by closing the stdin pipe. The constructor settles arguments and
 * environment before it spawns, and afterwards keeps only the write end of stdin. It calls stop()
 * itself when the spawn or the announcement fails, because the destructor does not run for an
 * object whose constructor throws.
 */
#include "zorbe/testing/fake_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zorbe::testing {
namespace {

std::filesystem::path from_env(const char* name, const char* configured) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset.
  return value != nullptr && *value != '\0' ? value : configured;
}

// "A=1=2" gives "A"; an entry without '=' is returned whole, since find() then yields npos.
std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

std::filesystem::path source_dir() { return from_env("ZORBE_SOURCE_DIR", ZORBE_TESTING_SOURCE_DIR); }
std::filesystem::path binary_dir() { return from_env("ZORBE_BINARY_DIR", ZORBE_TESTING_BINARY_DIR); }

FakeProcess::FakeProcess(std::string_view program, std::vector<std::string> args, std::vector<std::string> env) {
  args.insert(args.begin(), {"python3", (source_dir() / "testing" / "fakes" / program).string()});
  // Placed first so that a PYTHONPATH given by the caller comes later and wins.
  env.insert(env.begin(), "PYTHONPATH=" + (binary_dir() / "pyproto").string());
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    bool replaced = false;
    for (const auto& entry : env) replaced = replaced || name_of(entry) == name_of(*e);
    if (!replaced) environment.emplace_back(*e);
  }
  // Later entries of `env` win over earlier ones of the same name.
  for (std::size_t i = 0; i < env.size(); ++i) {
    bool overridden = false;
    for (std::size_t j = i + 1; j < env.size(); ++j) overridden = overridden || name_of(env[j]) == name_of(env[i]);
    if (!overridden) environment.push_back(env[i]);
  }

  // Close-on-exec, so that a second fake never inherits the first one's
  // stdin and keeps it alive; dup2 onto 0 and 1 clears the flag there.
  int in_pipe[2];
  int out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  std::vector<char*> argv;
  // argv and envp point into the strings of `args` and `environment`, which must not change until
  // the spawn is done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  stdin_ = in_pipe[1];
  if (rc != 0) {
    // The pid is unspecified after a failed spawn; -1 makes stop() close the pipe and skip waiting
    // and killing.
    pid_ = -1;
    ::close(out_pipe[0]);
    stop();
    throw std::runtime_error("cannot start python3");
  }
  // The parent has already closed its copy of the write end, so a child that dies without a
  // newline ends this loop with end of file instead of blocking it.
  std::string line;
  char c;
  while (::read(out_pipe[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out_pipe[0]);
  if (!line.starts_with("PORT ")) {
    stop();
    throw std::runtime_error(std::string(program) + " did not start: " + line);
  }
  // "PORT 8123" gives 8123.
  port_ = std::stoi(line.substr(5));
}

// stdin is closed before the wait because that is what tells the child to end.
void FakeProcess::stop() {
  if (stdin_ >= 0) {
    ::close(stdin_);
    stdin_ = -1;
  }
  if (pid_ <= 0) return;
  // 200 rounds of 10 ms make the two seconds; waitpid returns 0 while the child still runs.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      // Once reaped, the pid may be reused by another process, so it must not be waited for or
      // killed again.
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // sin_port stays 0, which lets the kernel pick a free port; getsockname then reads it back.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

std::size_t thread_count() {
  std::size_t n = 0;
  // Linux lists one entry here per thread.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace zorbe::testing
