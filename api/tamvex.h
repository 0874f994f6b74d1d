/* tamvex: message-oriented TCP channels for a host application.
 *
 * Ownership of buffers: a notification's buffer (lParam) belongs to the host
 * from the moment the notification is posted until the host hands wParam and
 * lParam back with VekFree, exactly once.  When a post fails, the library
 * releases the buffer itself.  Buffers still held when DriverEnd runs are
 * released with the library's receive heap and must not be given back.
 */
#ifndef TAMVEX_H
#define TAMVEX_H

#include <stdint.h>

#if defined(TAMVEX_BUILDING)
#define TAMVEX_API __attribute__((visibility("default")))
#else
#define TAMVEX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef uintptr_t VekWindow;            /* host window handle; 0 names no window */
typedef struct VekMessage {
    uint32_t  message;                  /* one of the MSG_ codes */
    uint32_t  wParam;                   /* bits 0-7 channel, 8-15 owner byte, 16-31 length */
    uintptr_t lParam;                   /* buffer address, 0 when the notification has none */
} VekMessage;

#define MSG_CLIENT_JOINED  1125
#define MSG_DATA           1126
#define MSG_LINK_LOST      1127
#define MSG_CONNECT_DONE   1130
#define MSG_CONNECT_FAILED 1131
#define MSG_RAW_ACCEPTED   1135

#define OPT_RAW   1
#define OPT_ASYNC 2

/* Starts the library; 1 when ready, 0 on failure.  An interval of 500 ms or
 * less selects 2000 ms. */
TAMVEX_API int32_t  DriverStart(int32_t idleIntervalMs);
/* Closes every channel and releases the library's state. */
TAMVEX_API void     DriverEnd(void);
/* Bytes the channel may still queue before sending is held back. */
TAMVEX_API uint32_t IdleBuffer(int32_t channel);
/* Closes a channel; returns when its thread has ended. */
TAMVEX_API void     NB3K_EndTCP(int32_t channel);
/* Gives back the buffer of a notification, with the wParam it came with. */
TAMVEX_API void     VekFree(uint32_t wParam, void *buffer);
/* Opens a channel to "host.port" (or a host whose service names the port);
 * returns the channel number, 0 on failure. */
TAMVEX_API uint8_t  NB3K_ConnectToServer(VekWindow hostWindow, const char *serverText,
                                         const char *channelName, int32_t options);
/* Opens a channel to a dotted IPv4 address and port. */
TAMVEX_API uint8_t  NB3K_IpConnectToServer(VekWindow hostWindow, const char *peerText,
                                           const char *address, int32_t port,
                                           const char *channelName, int32_t options);
/* Registers a listening channel on the port after the name's last '.'. */
TAMVEX_API uint8_t  NB3K_RegisterAsServer(VekWindow hostWindow, const char *channelName,
                                          int32_t options);
/* Queues one packet (at most 31999 bytes); 1 when queued, 0 when refused.
 * The data is copied; the caller's buffer is free when the call returns.
 * May block up to 10 s while the channel has too much queued. */
TAMVEX_API int32_t  NB3K_SendPacket(int32_t channel, int32_t length, const void *data);

/* Host windows: this platform's stand-in for posted window messages.
 * VekGetMessage returns 1 when a message was taken, 0 on time-out (a negative
 * timeout waits without limit), -1 when the window does not exist or was
 * destroyed while waiting.  VekWindowFd is readable while messages wait. */
TAMVEX_API VekWindow VekCreateWindow(void);
TAMVEX_API void      VekDestroyWindow(VekWindow window);
TAMVEX_API int32_t   VekGetMessage(VekWindow window, VekMessage *out, int32_t timeoutMs);
TAMVEX_API int32_t   VekWindowFd(VekWindow window);

#ifdef __cplusplus
}
#endif

#endif /* TAMVEX_H */
