/* A host built against an installed tamvex: it tells which library it runs
 * with, and starts and ends the driver. */
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tamvex.h"

/* The file of the loaded libtamvex, from the process's own map. */
static void print_library(void) {
    char line[4096];
    FILE *maps = fopen("/proc/self/maps", "r");
    if (maps == NULL) return;
    while (fgets(line, sizeof line, maps) != NULL) {
        char *path = strchr(line, '/');
        if (path != NULL && strstr(path, "/libtamvex.so") != NULL) {
            printf("library: %s", path);
            break;
        }
    }
    fclose(maps);
}

static int can_open_icmp(void) {
    int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (fd < 0) fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
    if (fd < 0) return 0;
    close(fd);
    return 1;
}

int main(void) {
    print_library();
    VekWindow window = VekCreateWindow();
    if (window == 0 || VekWindowFd(window) < 0) {
        puts("host: no window");
        return 1;
    }
    if (!DriverStart(0)) {
        if (!can_open_icmp()) {
            puts("SKIP: this process may not open an ICMP socket, which the driver needs");
            return 0;
        }
        puts("host: DriverStart failed");
        return 1;
    }
    DriverEnd();
    VekDestroyWindow(window);
    puts("host: ok");
    return 0;
}
