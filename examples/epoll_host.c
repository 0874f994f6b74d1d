/* A host with an event loop of its own: the window's descriptor sits in an
 * epoll set next to a timerfd.  A client sends a packet on every tick, the
 * server side of the same process sends each one back, and the program ends
 * after five answers.  Nothing here blocks except epoll_wait.
 *
 *   tamvex_example_epoll
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "tamvex.h"

enum { ANSWERS_WANTED = 5, TICKS_ALLOWED = 50, TICK_MS = 100 };

/* A loopback port that was free a moment ago, so the example never collides
 * with a server already running here. */
static int free_port(void) {
    struct sockaddr_in sa = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    socklen_t size = sizeof sa;
    int fd = socket(AF_INET, SOCK_STREAM, 0), port = 0;
    if (fd >= 0 && bind(fd, (struct sockaddr *)&sa, sizeof sa) == 0 &&
        getsockname(fd, (struct sockaddr *)&sa, &size) == 0)
        port = ntohs(sa.sin_port);
    if (fd >= 0) close(fd);
    return port;
}

int main(void) {
    if (!DriverStart(0)) {
        fprintf(stderr, "DriverStart failed: run as root, grant CAP_NET_RAW or allow ping sockets\n");
        return 1;
    }
    VekWindow window = VekCreateWindow();
    char name[32], server[32];
    int port = free_port();
    snprintf(name, sizeof name, "echo.%d", port);
    snprintf(server, sizeof server, "127.0.0.1.%d", port);
    uint8_t listener = NB3K_RegisterAsServer(window, name, 0);
    /* Asynchronous, so that the loop never waits inside the library: the
     * outcome arrives as MSG_CONNECT_DONE or MSG_CONNECT_FAILED. */
    uint8_t client = listener ? NB3K_ConnectToServer(window, server, "ticker", OPT_ASYNC) : 0;

    int ep = epoll_create1(EPOLL_CLOEXEC);
    int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    struct itimerspec every = {.it_interval = {0, TICK_MS * 1000000L}, .it_value = {0, TICK_MS * 1000000L}};
    timerfd_settime(timer, 0, &every, NULL);
    /* Level-triggered: the window's descriptor stays readable while any
     * message waits, so a loop that drains it can never miss one. */
    struct epoll_event ev = {.events = EPOLLIN, .data.fd = VekWindowFd(window)};
    epoll_ctl(ep, EPOLL_CTL_ADD, ev.data.fd, &ev);
    ev.data.fd = timer;
    epoll_ctl(ep, EPOLL_CTL_ADD, timer, &ev);

    int connected = 0, sent = 0, answers = 0, ticks = 0, failed = client == 0;
    while (!failed && answers < ANSWERS_WANTED && ticks < TICKS_ALLOWED) {
        struct epoll_event ready[2];
        int n = epoll_wait(ep, ready, 2, -1);
        for (int i = 0; i < n; ++i) {
            if (ready[i].data.fd == timer) {
                uint64_t expirations;
                if (read(timer, &expirations, sizeof expirations) > 0) ++ticks;
                if (connected && sent == answers) { /* one packet in flight at a time */
                    char packet[32];
                    int length = snprintf(packet, sizeof packet, "tick %d", ++sent);
                    if (NB3K_SendPacket(client, length, packet) != 1) failed = 1;
                }
                continue;
            }
            VekMessage m;
            while (VekGetMessage(window, &m, 0) == 1) { /* take all that waits */
                uint8_t channel = m.wParam & 0xFF, owner = (m.wParam >> 8) & 0xFF;
                uint16_t length = m.wParam >> 16;
                if (m.message == MSG_CONNECT_DONE) connected = 1;
                if (m.message == MSG_CONNECT_FAILED || m.message == MSG_LINK_LOST) failed = 1;
                if (m.message == MSG_DATA && owner == listener) /* the server side */
                    NB3K_SendPacket(channel, length, (const void *)m.lParam);
                if (m.message == MSG_DATA && channel == client) {
                    printf("answer %d: %.*s\n", ++answers, (int)length, (const char *)m.lParam);
                    fflush(stdout);
                }
                VekFree(m.wParam, (void *)m.lParam);
            }
        }
    }
    close(timer);
    close(ep);
    if (client) NB3K_EndTCP(client);
    if (listener) NB3K_EndTCP(listener);
    VekDestroyWindow(window);
    DriverEnd();
    printf("%d of %d answers in %d ticks\n", answers, ANSWERS_WANTED, ticks);
    return answers == ANSWERS_WANTED ? 0 : 1;
}
