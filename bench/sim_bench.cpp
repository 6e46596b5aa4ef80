// How long a call of one thread waits behind another thread's use of the
// simulated device: the times the simulator suites assert only as an order
// of events. Also what one SDK call costs, so the price of the state file's
// per-call locking can be read off.
// Usage: uvccap-sim-bench [--calls N]   (default 2000 per figure)
// Runs on a state file of its own in a temporary folder.
#include "simulator_host.h"

#include "simulator/images.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace simtest;
using Clock = std::chrono::steady_clock;

namespace {

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Spread {
    double median = 0, p99 = 0, worst = 0;
};

// Sorts its own copy, so the caller's readings keep their order. With 2000 readings the median is
// the one at index 1000 and p99 the one at index 1980, which leaves 19 slower ones above it. For
// an even count the median is the upper of the two middle values, not their mean. No readings give
// three zeros.
Spread spreadOf(std::vector<double> v)
{
    Spread s;
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    s.median = v[v.size() / 2];
    s.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
    s.worst = v.back();
    return s;
}

void print(const char *what, const Spread &s)
{
    std::printf("%-58s median %8.3f ms  p99 %8.3f ms  worst %8.3f ms\n", what, s.median, s.p99, s.worst);
}

void noProgress(float) {}

} // namespace

int main(int argc, char **argv)
{
    int calls = 2000;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--calls") == 0 && i + 1 < argc) {
            // atoi gives 0 for text that is not a number, and max raises that and negative counts
            // to 1. A trailing --calls without a value fails the test above and ends in the usage
            // message with status 2.
            calls = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: uvccap-sim-bench [--calls N]\n");
            return 2;
        }
    }
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array, not a
    // pointer to a literal.
    char folder[] = "/tmp/uvccap-sim-bench.XXXXXX";
    if (!::mkdtemp(folder)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string state = std::string(folder) + "/bench.state";
    ::setenv("UVCCAP_SIM_STATE", state.c_str(), 1);
    ::unsetenv("UVCCAP_SIM_LATENCY");
    // Comes after the environment changes, which are made while no other thread runs, because
    // setenv must not race with threads that read the environment.
    sim::reloadState();
    sim::reset();

    // One call alone, latencies zero: what the model and the state file cost.
    sim::setLatencies(sim::Latencies::zero());
    if (!openUnit()) {
        std::fprintf(stderr, "cannot open the simulated unit\n");
        return 1;
    }
    {
        std::vector<double> reads, writes, channel;
        // The three calls take turns in one loop, so a change in the machine's load meets all of
        // them. The clock is read anew before each call, which keeps the growth of the vectors out
        // of the figures.
        for (int i = 0; i < calls; ++i) {
            unsigned char byte = 0;
            auto t = Clock::now();
            AT_Get_Current_Input_Source(&byte);
            reads.push_back(msSince(t));
            t = Clock::now();
            // The argument alternates 0, 1, 0, 1, so each call asks for the opposite of the one
            // before.
            AT_Audio_Set_DACHP_Mute(i & 1);
            writes.push_back(msSince(t));
            std::uint8_t v = 0;
            t = Clock::now();
            readReg(kApp, 0x00, &v);
            channel.push_back(msSince(t));
        }
        std::printf("== One call alone, latencies zero ==\n");
        print("read (AT_Get_Current_Input_Source)", spreadOf(reads));
        print("change (AT_Audio_Set_DACHP_Mute)", spreadOf(writes));
        print("channel read (register 0x00 at 0x0D)", spreadOf(channel));
    }

    // A worker on the channel, this thread reading chip state and the MCU.
    sim::Latencies l = sim::Latencies::zero();
    // The heading printed after this block repeats the 0.2 ms and 0.3 ms as plain text, so it has
    // to be changed along with these values.
    l.sdkCall = std::chrono::microseconds(200);
    l.channelTransaction = std::chrono::microseconds(300);
    l.channelPerByte = std::chrono::microseconds(5);
    sim::setLatencies(l);
    openUnit();
    {
        std::atomic<bool> stop{false};
        // Reads and writes back to back without a pause, to keep the channel busy. It captures the
        // locals by reference, so it must be joined before this block ends.
        std::thread worker([&] {
            unsigned char reg = 0x00;
            while (!stop) {
                unsigned char v = 0;
                AT_System_Get_ExternalMCU_cmd(kBus, kApp, 1, &reg, 1, &v);
                unsigned char w[3] = {0x80, 0x12, 0x34};
                AT_System_Send_ExternalMCU_cmd(kBus, 0x50, 3, w);
            }
        });
        std::vector<double> chip, mcu;
        // A quarter of the calls plus one: 2000 gives 501, and --calls 1 still gives one reading.
        for (int i = 0; i < calls / 4 + 1; ++i) {
            unsigned char byte = 0;
            auto t = Clock::now();
            AT_Get_Current_Input_Source(&byte);
            chip.push_back(msSince(t));
            std::uint8_t version = 0;
            t = Clock::now();
            readReg(kApp, 0x02, &version);
            mcu.push_back(msSince(t));
        }
        // The worker looks at the flag only between rounds, so the join also waits for the read
        // and write in progress.
        stop = true;
        worker.join();
        std::printf("== Beside a worker on the channel (call 0.2 ms, transaction 0.3 ms) ==\n");
        print("chip read (no bus)", spreadOf(chip));
        print("channel read (waits for the worker's transaction)", spreadOf(mcu));
    }

    // A call during a burn.
    {
        const std::string image = std::string(folder) + "/bench.img";
        const sim::Bytes bytes = sim::images::makeCaptureImage("LX-40", "V1.50", 10);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the burner opens it.
        std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                                      static_cast<std::streamsize>(bytes.size()));
        // The other latencies set for the worker stay in force, so these chip reads compare with
        // the ones above.
        l.captureBurn = std::chrono::milliseconds(2000);
        sim::setLatencies(l);
        openUnit();
        std::atomic<bool> done{false};
        std::thread burner([&] {
            burnToFlash(image.c_str(), noProgress);
            // Set whatever the burn returned, so a failed burn ends the measuring loop too.
            done = true;
        });
        std::vector<double> during;
        // Gives the burner time to get into the burn before the first reading. If the burn is
        // already over by then, no reading is taken and the line shows zeros.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        while (!done) {
            unsigned char byte = 0;
            const auto t = Clock::now();
            AT_Get_Current_Input_Source(&byte);
            during.push_back(msSince(t));
        }
        burner.join();
        std::printf("== During a 2 s capture burn ==\n");
        print("chip read", spreadOf(during));
        ::unlink(image.c_str());
    }

    // What the simulator's refusals and busy times cost a host.
    {
        sim::Latencies burn = sim::Latencies::zero();
        // A refusal that first sat through the burn time would show as about 5000 ms here.
        burn.captureBurn = std::chrono::seconds(5);
        sim::setLatencies(burn);
        openUnit();
        auto t = Clock::now();
        burnToFlash("/nonexistent.img", noProgress);
        std::printf("== Refusals and busy times ==\n");
        std::printf("%-58s %8.3f ms\n", "burn of a missing image (latency 5 s) fails after", msSince(t));
        sim::reset();
        sim::setLatencies(sim::Latencies::realistic());
        sim::setMcuFamily(0x76);
        openUnit();
        writeReg(kApp, 0x08, 0x01);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        writeReg(kLoader, 0x01, 0x01);
        waitReady(5);
        send(startPacket());
        // Taken after the packet is sent, so the figure covers only the wait. If the loader does
        // not become ready, it is the time until the wait gave up.
        t = Clock::now();
        const bool ready = waitReady(5);
        std::printf("%-58s %8.3f ms%s\n", "boot loader ready after a start packet (erase 120 ms)", msSince(t),
                    ready ? "" : " (never ready)");
    }
    // Anything that may still touch the state file comes before its removal, and rmdir needs the
    // folder empty.
    sim::reset();
    ::unlink(state.c_str());
    ::rmdir(folder);
    return 0;
}
