// path_swapper <a> <b> <milliseconds>: swaps the two names (renameat2 with
// RENAME_EXCHANGE) again and again for that long, as someone racing a program
// that looks at a path and then opens it would; prints the count of swaps.
// Linux only.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: path_swapper <a> <b> <milliseconds>\n");
        return 2;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atol(argv[3]));
    long swaps = 0;
    while (std::chrono::steady_clock::now() < end) {
        for (int i = 0; i < 100; ++i, ++swaps) {
            if (::syscall(SYS_renameat2, AT_FDCWD, argv[1], AT_FDCWD, argv[2], RENAME_EXCHANGE) != 0) {
                std::fprintf(stderr, "path_swapper: %s <-> %s: %s\n", argv[1], argv[2], std::strerror(errno));
                return 1;
            }
        }
    }
    std::printf("%ld\n", swaps);
    return 0;
}
