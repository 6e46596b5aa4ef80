// lock_holder <vid> <pid>: takes the device lock for these hex IDs, prints
// "locked", "busy <holder>" or "failed <why>", then holds it until its
// standard input closes.
#include "core/device/device_lock.h"
#include "core/device/models.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: lock_holder <vid> <pid>\n");
        return 2;
    }
    const device::DeviceLockResult lock =
        device::acquireDeviceLock(device::parseHex(QString::fromLocal8Bit(argv[1])),
                                  device::parseHex(QString::fromLocal8Bit(argv[2])));
    if (lock.acquired)
        std::printf("locked\n");
    else if (!lock.problem.isEmpty())
        std::printf("failed %s\n", lock.problem.toLocal8Bit().constData());
    else
        std::printf("busy %s\n", lock.holder.toLocal8Bit().constData());
    std::fflush(stdout);
    // The parent ends the hold by closing our input (or by killing us).
    while (std::fgetc(stdin) != EOF) {
    }
    return 0;
}
