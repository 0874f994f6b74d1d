/* The smallest useful tamvex server: it listens on the port in its channel
 * name, sends every packet back to the client it came from, and ends when
 * its first client leaves.
 *
 *   tamvex_example_server srv.7000
 */
#include <ctype.h>
#include <stdio.h>

#include "tamvex.h"

/* Names and data come from the network: never print them raw. */
static void print_safe(const char *bytes, unsigned length) {
    for (unsigned i = 0; i < length && bytes[i] != '\0'; ++i)
        putchar(isprint((unsigned char)bytes[i]) ? bytes[i] : '?');
}

int main(int argc, char **argv) {
    const char *name = argc > 1 ? argv[1] : "srv.7000";
    if (!DriverStart(0)) {
        fprintf(stderr, "DriverStart failed: run as root, grant CAP_NET_RAW or allow ping sockets\n");
        return 1;
    }
    VekWindow window = VekCreateWindow();
    uint8_t listener = NB3K_RegisterAsServer(window, name, 0);
    if (listener == 0) {
        fprintf(stderr, "cannot listen as %s: is the port in use?\n", name);
        DriverEnd();
        return 1;
    }
    printf("listening as %s on channel %u\n", name, listener);
    fflush(stdout);

    int served = 0, running = 1;
    while (running) {
        VekMessage m;
        if (VekGetMessage(window, &m, -1) != 1) break;
        uint8_t channel = m.wParam & 0xFF;
        uint16_t length = m.wParam >> 16;
        const char *buffer = (const char *)m.lParam;
        switch (m.message) {
        case MSG_CLIENT_JOINED:
            printf("client '");
            print_safe(buffer, length);
            printf("' joined on channel %u\n", channel);
            break;
        case MSG_DATA: /* framed: the payload, then zero bytes */
            printf("channel %u: %u bytes, sent back\n", channel, length);
            if (NB3K_SendPacket(channel, length, buffer) == 1) ++served;
            break;
        case MSG_LINK_LOST:
            printf("channel %u: the client left\n", channel);
            running = 0;
            break;
        }
        fflush(stdout);
        VekFree(m.wParam, (void *)m.lParam); /* every buffer, exactly once */
    }
    NB3K_EndTCP(listener); /* also closes the channels it accepted */
    VekDestroyWindow(window);
    DriverEnd();
    printf("served %d packet(s)\n", served);
    return 0;
}
