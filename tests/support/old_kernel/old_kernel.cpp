// Runs a command as on a kernel older than 5.3: a seccomp filter, inherited by everything the command starts,
// makes pidfd_open, pidfd_send_signal, clone3 and close_range fail with ENOSYS, as such a kernel answers them.
//   old_kernel PROGRAM [ARGS...]
// The filter is a few BPF instructions written here rather than built with libseccomp: it then needs no package
// in the cross and oldest-system builds, and the four numbers are the same on every architecture since 5.1.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

#if defined(__x86_64__)
constexpr unsigned NATIVE_ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned NATIVE_ARCH = AUDIT_ARCH_AARCH64;
#else
#error "the old-kernel double knows x86_64 and aarch64"
#endif

// The unified numbers of the calls that came with 5.1 and later (asm-generic and x86_64 alike).
constexpr unsigned PIDFD_SEND_SIGNAL = 424;
constexpr unsigned PIDFD_OPEN = 434;
constexpr unsigned CLONE3 = 435;
constexpr unsigned CLOSE_RANGE = 436;
#ifdef SYS_pidfd_open
static_assert(SYS_pidfd_send_signal == PIDFD_SEND_SIGNAL && SYS_pidfd_open == PIDFD_OPEN);
#endif
#ifdef SYS_close_range
static_assert(SYS_clone3 == CLONE3 && SYS_close_range == CLOSE_RANGE);
#endif

constexpr sock_filter statement(unsigned short code, unsigned k) { return {code, 0, 0, k}; }
constexpr sock_filter jump_if(unsigned k, unsigned char if_true, unsigned char if_false) {
  return {BPF_JMP | BPF_JEQ | BPF_K, if_true, if_false, k};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: old_kernel PROGRAM [ARGS...]\n");
    return 2;
  }
  const sock_filter program[] = {
      // Calls of another ABI (i386 or x32 on x86_64) carry other numbers: they pass unchanged.
      statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      jump_if(NATIVE_ARCH, 0, 5),
      statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      jump_if(PIDFD_SEND_SIGNAL, 4, 0),
      jump_if(PIDFD_OPEN, 3, 0),
      jump_if(CLONE3, 2, 0),
      jump_if(CLOSE_RANGE, 1, 0),
      statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
  };
  const sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]),
                          const_cast<sock_filter*>(program)};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
    std::fprintf(stderr, "old_kernel: cannot install the seccomp filter: %s\n", std::strerror(errno));
    return 125;
  }
  ::execvp(argv[1], argv + 1);
  std::fprintf(stderr, "old_kernel: %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
