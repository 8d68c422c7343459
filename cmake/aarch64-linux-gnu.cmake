# 64-bit Arm Linux with Debian's cross compiler (g++-aarch64-linux-gnu). The C and C++
# runtimes come with the compiler under /usr/aarch64-linux-gnu; GoogleTest comes from Debian's
# own arm64 packages (multiarch, /usr/lib/aarch64-linux-gnu), found through
# CMAKE_LIBRARY_ARCHITECTURE.
# The test programs run under qemu's user-mode emulator, so ctest and the test discovery work
# on this machine as they do natively.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Programs are the build machine's; libraries and packages only the target's, so a native
# GoogleTest can never be linked by mistake.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# The emulator takes the loader from the cross toolchain's runtimes (-L), but the loader then
# reads the build machine's library cache, which lists Debian's multiarch arm64 libraries too
# (installed for the package's dependencies). Those come from another build of the C library
# than the toolchain's loader, and a loader and libc of different builds share private data
# laid out differently: the first new thread then hangs in the libc. The search path keeps
# loader and libraries from one build, the one the programs were linked against.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu
    -E LD_LIBRARY_PATH=/usr/aarch64-linux-gnu/lib)
