// Runs a program with completion rings refused, the way a container's system-call filter
// refuses them: io_uring_setup fails with EPERM, everything else goes through. The server
// must then serve on readiness with the same bytes and lines, which is how its socket tests
// and the fault campaign check that path. Sets SERVICE_TEST_RINGS=refused for tests that
// want to know.
//
// Built a second time with REFUSE_ENTERING as without_ring_entry: then a ring can be set up
// and registered with, but io_uring_enter fails with EPERM, as under a filter that lists
// only the first two calls. The server must find that out before it serves, and serve on
// readiness all the same.
//
//   without_rings PROGRAM [ARGS...]
//   without_ring_entry PROGRAM [ARGS...]
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#if defined(__x86_64__)
#define OWN_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define OWN_AUDIT_ARCH AUDIT_ARCH_AARCH64
#else
#error "without_rings: unknown architecture"
#endif

#if defined(REFUSE_ENTERING)
#define REFUSED_CALL __NR_io_uring_enter
#define LAUNCHER "without_ring_entry"
#else
#define REFUSED_CALL __NR_io_uring_setup
#define LAUNCHER "without_rings"
#endif

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: " LAUNCHER " PROGRAM [ARGS...]\n", stderr);
        return 2;
    }
    sock_filter filter[] = {
        // Calls of another architecture's numbering are let through untouched.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, OWN_AUDIT_ARCH, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, REFUSED_CALL, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        std::perror(LAUNCHER ": seccomp");
        return 2;
    }
    (void)::setenv("SERVICE_TEST_RINGS", "refused", 1);
    ::execv(argv[1], argv + 1);
    std::perror(LAUNCHER ": exec");
    return 2;
}
