/* The codec companion of the driver.
 *
 * The driver loads this library at start-up and looks up three entry points
 * by name, but never calls them: they are reserved entry points of the codec
 * companion, kept so that the driver's start-up contract (the companion must
 * be loadable) holds.  Each one is the identity transform: it copies `length`
 * bytes from `in` to `out` and returns the number of bytes written. */
#include <stddef.h>
#include <string.h>

static int copy_through(const void *in, void *out, int length) {
    if (length <= 0 || in == NULL || out == NULL) return 0;
    if (in != out) memmove(out, in, (size_t)length);
    return length;
}

int DES_stream_crypt(const void *in, void *out, int length, const void *key) {
    (void)key;
    return copy_through(in, out, length);
}

int compress(const void *in, void *out, int length) { return copy_through(in, out, length); }

int expand(const void *in, void *out, int length) { return copy_through(in, out, length); }
