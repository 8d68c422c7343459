/* The practical ceiling for a server on one core: a single-threaded epoll server that parses
 * nothing. It finds where each request head ends (the blank line, CRLF CRLF), answers every
 * head with the same fixed bytes (the service's reply to GET /teiler/12, with a fixed date of
 * the same length), and writes all the replies of one read in one write. Whatever a real
 * server does on top of this (parsing, routing, the divisors, framing, the clock) is what it
 * pays over this server's figures under the same load.
 *
 * usage: fixed_reply [port]   (default 8082; listens on 127.0.0.1; ends on SIGINT/SIGTERM)
 */
#define _GNU_SOURCE
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

static const char kReply[] =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: application/json\r\n"
    "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
    "Content-Length: 35\r\n"
    "\r\n"
    "{\"Wert\":12,\"Teiler\":[1,2,3,4,6,12]}";
#define REPLY_BYTES (sizeof kReply - 1)
#define READ_BYTES (64 * 1024)

/* One per connection. matched counts how much of CRLF CRLF the last bytes seen were, so a
 * head end split across reads is still found, without keeping any of the request. out holds
 * replies the socket did not take yet; while any wait, nothing more is read. */
struct conn {
    int fd;
    int matched;
    int writing; /* watched for EPOLLOUT rather than EPOLLIN */
    char* out;
    size_t out_len, out_sent, out_cap;
};

static char read_buf[READ_BYTES];
static char* reply_buf;
static size_t reply_buf_cap;

static void die(const char* what) {
    perror(what);
    exit(1);
}

static void drop(struct conn* c) {
    close(c->fd);
    free(c->out);
    free(c);
}

/* Counts the head ends in buf, carrying the partial match over from the last read. */
static size_t count_heads(struct conn* c, const char* buf, size_t n) {
    static const char kEnd[] = "\r\n\r\n";
    size_t heads = 0;
    int m = c->matched;
    for (size_t i = 0; i < n; ++i) {
        if (buf[i] == kEnd[m]) {
            if (++m == 4) {
                ++heads;
                m = 0;
            }
        } else {
            m = buf[i] == '\r' ? 1 : 0;
        }
    }
    c->matched = m;
    return heads;
}

/* Sends what waits; 0 when all went, 1 when the socket is full, -1 when the client is gone. */
static int flush(struct conn* c) {
    while (c->out_sent < c->out_len) {
        ssize_t w = send(c->fd, c->out + c->out_sent, c->out_len - c->out_sent, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno == EAGAIN ? 1 : -1;
        }
        c->out_sent += (size_t)w;
    }
    c->out_len = c->out_sent = 0;
    return 0;
}

static void keep(struct conn* c, const char* bytes, size_t n) {
    if (c->out_cap < n) {
        c->out = realloc(c->out, n);
        if (c->out == NULL) {
            die("realloc");
        }
        c->out_cap = n;
    }
    memcpy(c->out, bytes, n);
    c->out_len = n;
    c->out_sent = 0;
}

/* Reads until the socket is empty, answering each read's heads with one write. Returns 1
 * when output waits for the socket, 0 when the connection waits for input, -1 when it ends. */
static int serve(struct conn* c) {
    for (;;) {
        ssize_t r = recv(c->fd, read_buf, sizeof read_buf, 0);
        if (r == 0) {
            return -1;
        }
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno == EAGAIN ? 0 : -1;
        }
        size_t heads = count_heads(c, read_buf, (size_t)r);
        size_t len = heads * REPLY_BYTES;
        if (reply_buf_cap < len) {
            reply_buf = realloc(reply_buf, len);
            if (reply_buf == NULL) {
                die("realloc");
            }
            reply_buf_cap = len;
        }
        for (size_t i = 0; i < heads; ++i) {
            memcpy(reply_buf + i * REPLY_BYTES, kReply, REPLY_BYTES);
        }
        size_t sent = 0;
        while (sent < len) {
            ssize_t w = send(c->fd, reply_buf + sent, len - sent, MSG_NOSIGNAL);
            if (w < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (errno != EAGAIN) {
                    return -1;
                }
                keep(c, reply_buf + sent, len - sent);
                return 1;
            }
            sent += (size_t)w;
        }
        if ((size_t)r < sizeof read_buf) {
            return 0; /* a short read: the socket is empty, skip the read that says so */
        }
    }
}

static void on_signal(int sig) {
    (void)sig;
    _exit(0);
}

int main(int argc, char** argv) {
    int port = argc > 1 ? atoi(argv[1]) : 8082;
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);

    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (lfd < 0) {
        die("socket");
    }
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(lfd, (struct sockaddr*)&addr, sizeof addr) < 0) {
        die("bind");
    }
    if (listen(lfd, 65535) < 0) {
        die("listen");
    }
    int ep = epoll_create1(0);
    if (ep < 0) {
        die("epoll_create1");
    }
    struct epoll_event ev = {.events = EPOLLIN, .data.ptr = NULL};
    if (epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev) < 0) {
        die("epoll_ctl");
    }
    fprintf(stderr, "fixed_reply on 127.0.0.1:%d\n", port);

    struct epoll_event events[256];
    for (;;) {
        int n = epoll_wait(ep, events, 256, -1);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            die("epoll_wait");
        }
        for (int i = 0; i < n; ++i) {
            struct conn* c = events[i].data.ptr;
            if (c == NULL) {
                int fd;
                while ((fd = accept4(lfd, NULL, NULL, SOCK_NONBLOCK)) >= 0) {
                    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    c = calloc(1, sizeof *c);
                    if (c == NULL) {
                        die("calloc");
                    }
                    c->fd = fd;
                    struct epoll_event cev = {.events = EPOLLIN | EPOLLRDHUP, .data.ptr = c};
                    if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &cev) < 0) {
                        die("epoll_ctl");
                    }
                }
                continue;
            }
            int state;
            if (c->out_len != 0) {
                /* Waiting to write: read again only once the replies so far have gone. */
                state = flush(c);
                if (state == 0) {
                    state = serve(c);
                }
            } else {
                state = serve(c);
            }
            if (state < 0) {
                drop(c); /* closing takes the socket out of the epoll set */
                continue;
            }
            /* The watch changes only when what the connection waits for does: a request and
             * its reply cost one read and one write, nothing else. */
            if ((state == 1) != c->writing) {
                c->writing = state == 1;
                struct epoll_event cev = {.events = c->writing ? EPOLLOUT : EPOLLIN | EPOLLRDHUP,
                                          .data.ptr = c};
                if (epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &cev) < 0) {
                    die("epoll_ctl");
                }
            }
        }
    }
}
