/* A stand-in for a device's own SDK library, as a plant installs one: it is
 * not the simulated device (it does not export uvccap_simulated_device). Its
 * lifecycle calls succeed, so a connect goes through; it has no other
 * operation, so every read fails by its missing name. The package suite
 * compiles this file itself; the build makes build/bin/libstandin_sdk.so. */
#define STANDIN_EXPORT __attribute__((visibility("default")))

STANDIN_EXPORT int initialize(void) { return 0; }
STANDIN_EXPORT int setDevice(int a, int b, unsigned int vid, unsigned int pid)
{
    (void)a;
    (void)b;
    (void)vid;
    (void)pid;
    return 0;
}
STANDIN_EXPORT int openPort(void) { return 0; }
STANDIN_EXPORT int closePort(void) { return 0; }
STANDIN_EXPORT int uninitialize(void) { return 0; }
