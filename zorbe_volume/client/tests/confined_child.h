// Running a piece of a test in a confined child process: one made by
// fork(), that may first confine itself (a seccomp filter refusing the
// newer file-system calls, a plain user) before it makes any thread.
#ifndef ZORBE_VOLUME_CLIENT_TESTS_CONFINED_CHILD_H_
#define ZORBE_VOLUME_CLIENT_TESTS_CONFINED_CHILD_H_

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <exception>
#include <format>
#include <functional>
#include <iterator>
#include <string>

namespace zorbe::volume::test {

// Runs `body` in a child made by fork() and returns the text it gives back,
// or why the child ended without one (its alarm ends it if it hangs). The
// test process has no other thread when it forks, and the child makes its
// own only after `body` has confined it, so that they all inherit that.
inline std::string in_child(const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    ::alarm(60);
    std::string out;
    try {
      out = body();
    } catch (const std::exception& e) {
      out = std::string("exception: ") + e.what();
    }
    for (std::size_t sent = 0; sent < out.size();) {
      const ssize_t n = ::write(pipe_fds[1], out.data() + sent, out.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    out += std::format(" [child ended by signal {}]", WIFSIGNALED(status) ? WTERMSIG(status) : -1);
  }
  return out;
}

// A seccomp filter on the calling thread, inherited by the threads it makes
// afterwards, that answers with `err` what a kernel or a sandbox without
// these calls would refuse: openat2, fchmodat2, and utimensat on a handle
// itself (AT_EMPTY_PATH). "" when it is in force.
inline std::string refuse_newer_calls(int err) {
  constexpr std::uint32_t kArgs3 = offsetof(struct seccomp_data, args) + 3 * sizeof(std::uint64_t);
  struct sock_filter filter[] = {
      /* 0 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      /* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 6),
      /* 2 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      /* 3 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 5, 0),
      /* 4 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fchmodat2, 4, 0),
      /* 5 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_utimensat, 0, 2),
      /* 6 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArgs3),  // the flags, low half
      /* 7 */ BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, AT_EMPTY_PATH, 1, 0),
      /* 8 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      /* 9 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(err) & SECCOMP_RET_DATA)),
  };
  struct sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return "no_new_privs refused";
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) return "seccomp refused";
  struct open_how how {};
  how.flags = O_PATH;
  errno = 0;
  if (::syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how) != -1 || errno != err) return "filter not in force";
  return "";
}

}  // namespace zorbe::volume::test

#endif  // ZORBE_VOLUME_CLIENT_TESTS_CONFINED_CHILD_H_
