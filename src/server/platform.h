// Everything the server asks of the host beyond standard C++, one small group of
// functions per concern. platform.cc holds, for each function, this system's choice (Linux,
// with glibc where the C library matters) right beside a plain POSIX version, so a port
// reads and changes one file. Building with SERVICE_POSIX_ONLY compiles the POSIX versions
// on Linux as well, which is how they are tested here. The rest of src/server calls only
// these functions, and the readiness back-end (server/readiness.h), for anything the systems
// do differently.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace server::platform {

// --- Pages of buffers at rest --------------------------------------------------------------
[[nodiscard]] std::size_t PageSize();
// The whole pages inside [data, data + size) go back to the system now; the memory stays
// mapped and reads as zeros until written again. Where the system offers only advice, it
// may keep them.
void ReleasePages(void* data, std::size_t size);

// --- Socket options and accepted sockets ------------------------------------------------
// One option of a socket, best effort: a socket that refuses an option still serves.
void SetOption(int fd, int level, int name, int value);
// Keep-alive probes (15 s idle, 15 s apart) and no-delay for every accepted connection.
// Where accepted sockets inherit the listener's options, they are set once on the listener
// and TuneAcceptedSocket does nothing; elsewhere each accepted socket gets them itself.
void TuneListeningSocket(int fd);
void TuneAcceptedSocket(int fd);

// --- Error text -----------------------------------------------------------------------
// The system's description of an error number, on one line (no trailing line end).
[[nodiscard]] std::string ErrorText(int err);

// --- Opening and accepting: non-blocking, close-on-exec -----------------------------------
// A TCP socket of the given family, non-blocking and closed on exec; -1 with errno on failure.
[[nodiscard]] int OpenStreamSocket(int family);
// One connection from the listening socket, non-blocking and closed on exec; -1 with errno
// on failure (EAGAIN when none waits). blocking: the socket stays blocking, for a completion
// ring, which never blocks on it (and might take a non-blocking one's EAGAIN for an answer).
[[nodiscard]] int Accept(int listen_fd, bool blocking = false);
// The system call Accept names in accept error texts.
[[nodiscard]] const char* AcceptCallName();
// Makes an open descriptor non-blocking and closed on exec, for the POSIX versions, where the
// call that opens it cannot; false (errno set) when it cannot.
[[nodiscard]] bool MakeNonBlockingCloseOnExec(int fd);

// --- Sending without SIGPIPE ---------------------------------------------------------------
// A client that has gone must cost only its own connection, never the process. Once, before
// the first connection: whatever the process as a whole needs for that.
void PrepareSending();
// send(2) that reports a vanished peer as EPIPE and raises no signal. close_follows: the
// connection is closed right after this, so where the system allows the tail of these bytes
// waits for the close and leaves in one segment with the FIN.
[[nodiscard]] ssize_t Send(int fd, const void* data, std::size_t size, bool close_follows);

}  // namespace server::platform
