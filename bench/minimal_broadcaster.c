/* The baseline a TCP server can hardly beat: the data file read once and
 * cut at '#' (carriage returns dropped), then per block one send to each
 * client, the block's mark on the console (one write, as the minimal
 * replayer's), and one epoll_wait to the pause's deadline in which connections
 * are taken and what clients send is read and thrown away, one recv per
 * ready socket. One registration per socket; a client whose socket does not
 * take a whole block loses the rest. Only for the benchmark:
 *   minimal_broadcaster PORT PAUSE_MS   (Valtorix.dat in the current directory) */
#define _GNU_SOURCE
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "minimal_data.h"

#define MAX_CLIENTS 4096

static long long now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const int port = atoi(argv[1]), pause = atoi(argv[2]);
    static char data[1 << 20];
    const long got = read_data(data, sizeof data);
    if (got < 0) return 1;
    const size_t n = (size_t)got;
    int l = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port),
                            .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    if (bind(l, (struct sockaddr*)&a, sizeof a) != 0 || listen(l, 1024) != 0) return 1;
    int ep = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event ev = {.events = EPOLLIN, .data.fd = l};
    epoll_ctl(ep, EPOLL_CTL_ADD, l, &ev);
    static int clients[MAX_CLIENTS];
    static char sink[65536];
    int live = 0;
    for (;;) {
        size_t from = 0;
        for (size_t i = 0; i <= n; ++i) {
            if (i < n && data[i] != '#') continue;
            const size_t len = i - from;
            if (i == n && len == 0) break; /* the data ends with its last '#' */
            for (int k = 0; k < live; ++k)
                if (clients[k] >= 0 && send(clients[k], data + from, len, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
                    /* what does not fit is lost: no backlog here */
                }
            from = i + 1;
            if (write(1, "+", 1) < 0) return 1;
            const long long deadline = now_ms() + pause;
            for (long long left; (left = deadline - now_ms()) > 0;) {
                struct epoll_event ready[64];
                int r = epoll_wait(ep, ready, 64, (int)left);
                for (int k = 0; k < r; ++k) {
                    const int fd = ready[k].data.fd;
                    if (fd == l) {
                        int s;
                        while (live < MAX_CLIENTS && (s = accept4(l, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
                            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                            struct epoll_event cev = {.events = EPOLLIN, .data.fd = s};
                            epoll_ctl(ep, EPOLL_CTL_ADD, s, &cev);
                            clients[live++] = s;
                        }
                    } else if (recv(fd, sink, sizeof sink, MSG_DONTWAIT) == 0) {
                        epoll_ctl(ep, EPOLL_CTL_DEL, fd, NULL);
                        close(fd);
                        for (int c = 0; c < live; ++c)
                            if (clients[c] == fd) clients[c] = -1;
                    }
                }
            }
        }
    }
}
