/* A C host for the Python package's tests: connects to a framed listener
 * as "cpeer", sends one packet of each size below with a known pattern, and
 * checks that the server answers each, in order, with every byte inverted.
 * The Python side checks what it received against the same pattern.
 *
 *   tamvex_py_c_peer PORT
 *
 * Exit status: 0 when every answer was exact, 1 otherwise.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tamvex.h"

/* Mirrored in python/tests/test_interop.py. */
static const int kSizes[] = {0, 1, 2, 255, 256, 1000, 1500, 4096, 31999};
enum { kCount = sizeof kSizes / sizeof kSizes[0], kMax = 31999 };

static unsigned char PatternByte(int packet, int index) {
    return (unsigned char)((packet * 131 + index * 7 + (index >> 8)) & 0xFF);
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: tamvex_py_c_peer PORT\n");
        return 2;
    }
    char server[64];
    snprintf(server, sizeof server, "localhost.%s", argv[1]);
    if (!DriverStart(0)) {
        fprintf(stderr, "c_peer: DriverStart failed\n");
        return 1;
    }
    VekWindow window = VekCreateWindow();
    uint8_t channel = NB3K_ConnectToServer(window, server, "cpeer", 0);
    if (channel == 0) {
        fprintf(stderr, "c_peer: could not connect to %s\n", server);
        VekDestroyWindow(window);
        DriverEnd();
        return 1;
    }
    static unsigned char packet[kMax];
    int ok = 1;
    for (int i = 0; i < kCount && ok; ++i) {
        for (int j = 0; j < kSizes[i]; ++j) packet[j] = PatternByte(i, j);
        ok = NB3K_SendPacket(channel, kSizes[i], packet) == 1;
        if (!ok) fprintf(stderr, "c_peer: packet %d was refused\n", i);
    }
    int answers = 0;
    while (ok && answers < kCount) {
        VekMessage m;
        if (VekGetMessage(window, &m, 20000) != 1) {
            fprintf(stderr, "c_peer: no answer %d within 20 s\n", answers);
            ok = 0;
            break;
        }
        if (m.message == MSG_DATA) {
            int length = (int)(m.wParam >> 16);
            const unsigned char *bytes = (const unsigned char *)m.lParam;
            if (length != kSizes[answers]) {
                fprintf(stderr, "c_peer: answer %d has %d bytes, not %d\n", answers, length, kSizes[answers]);
                ok = 0;
            }
            for (int j = 0; ok && j < length; ++j) {
                if (bytes[j] != (unsigned char)~PatternByte(answers, j)) {
                    fprintf(stderr, "c_peer: answer %d differs at byte %d\n", answers, j);
                    ok = 0;
                }
            }
            ++answers;
        } else if (m.message == MSG_LINK_LOST) {
            fprintf(stderr, "c_peer: the link was lost after %d answers\n", answers);
            ok = 0;
        }
        VekFree(m.wParam, (void *)m.lParam);
    }
    if (ok) printf("c_peer: %d answers, every byte as expected\n", answers);
    NB3K_EndTCP(channel);
    VekDestroyWindow(window);
    DriverEnd();
    return ok ? 0 : 1;
}
