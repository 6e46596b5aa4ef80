/* A small SDK library for the binding's own tests: a few operations only, with
 * results no real call would give by chance. */
#include <string.h>

#if defined(_WIN32)
#define EXPORT __declspec(dllexport)
#else
#define EXPORT __attribute__((visibility("default")))
#endif

EXPORT int initialize(void) { return 0; }
EXPORT int openPort(void) { return 7; }
EXPORT int AT_USB_Get_iManufacturer(char *buf, int size)
{
    static const char text[] = "binding-test";
    int length = (int)(sizeof text - 1);
    if (size < length)
        return -2;
    memcpy(buf, text, (size_t)length);
    return length;
}
