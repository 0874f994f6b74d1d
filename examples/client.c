/* The smallest useful tamvex client: it connects to a server, sends one
 * packet, prints the answer and closes.  The exit status tells whether the
 * answer was the packet itself, as the example server sends it.
 *
 *   tamvex_example_client localhost.7000 "hello"
 */
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "tamvex.h"

int main(int argc, char **argv) {
    const char *server = argc > 1 ? argv[1] : "localhost.7000";
    const char *text = argc > 2 ? argv[2] : "hello";
    if (!DriverStart(0)) {
        fprintf(stderr, "DriverStart failed: run as root, grant CAP_NET_RAW or allow ping sockets\n");
        return 1;
    }
    VekWindow window = VekCreateWindow();
    /* Synchronous: returns once the server's host answered an ICMP echo and
     * the handshake is done, or 0 after a failure. */
    uint8_t channel = NB3K_ConnectToServer(window, server, "example", 0);
    if (channel == 0) {
        fprintf(stderr, "could not connect to %s\n", server);
        VekDestroyWindow(window);
        DriverEnd();
        return 1;
    }
    printf("connected to %s on channel %u\n", server, channel);
    int32_t length = (int32_t)strlen(text);
    int ok = NB3K_SendPacket(channel, length, text) == 1;

    int answered = 0;
    while (ok && !answered) {
        VekMessage m;
        if (VekGetMessage(window, &m, 5000) != 1) break; /* nothing within 5 s */
        if (m.message == MSG_DATA) {
            uint16_t got = m.wParam >> 16;
            const char *bytes = (const char *)m.lParam;
            printf("answer: %u bytes: ", got);
            for (uint16_t i = 0; i < got; ++i) putchar(isprint((unsigned char)bytes[i]) ? bytes[i] : '?');
            putchar('\n');
            answered = got == length && memcmp(bytes, text, got) == 0 ? 1 : -1;
        } else if (m.message == MSG_LINK_LOST) {
            ok = 0;
        }
        VekFree(m.wParam, (void *)m.lParam);
    }
    NB3K_EndTCP(channel);
    VekDestroyWindow(window);
    DriverEnd();
    return answered == 1 ? 0 : 1;
}
