// Which version of each host-dependent function this build compiles: this system's choice
// (Linux, with glibc where the C library matters) or the plain POSIX one beside it. A build
// with SERVICE_POSIX_ONLY takes the POSIX versions on Linux too, so that what a port starts
// from has run the server's socket tests. Only the files that keep both versions include it.
#pragma once

#if defined(__linux__) && !defined(SERVICE_POSIX_ONLY)
#define SERVICE_LINUX 1
#else
#define SERVICE_LINUX 0
#endif

// The allocator calls and the GNU strerror_r belong to glibc, not to the kernel.
#if SERVICE_LINUX && defined(__GLIBC__)
#define SERVICE_GLIBC 1
#else
#define SERVICE_GLIBC 0
#endif
