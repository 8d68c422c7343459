// LD_PRELOAD shim for bench/heap_release.py: counts the process's malloc_trim calls by
// appending one line per call to the file named in TRIM_LOG, then makes the real call.
// Build: cc -O2 -shared -fPIC -o trim_count.so bench/trim_count.c -ldl
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdlib.h>
#include <unistd.h>

int malloc_trim(size_t pad) {
    static int (*real)(size_t) = NULL;
    if (real == NULL) {
        real = (int (*)(size_t))dlsym(RTLD_NEXT, "malloc_trim");
    }
    const char* log = getenv("TRIM_LOG");
    if (log != NULL) {
        int fd = open(log, O_WRONLY | O_APPEND | O_CREAT, 0644);
        if (fd >= 0) {
            (void)!write(fd, "t\n", 2);
            close(fd);
        }
    }
    return real != NULL ? real(pad) : 0;
}
