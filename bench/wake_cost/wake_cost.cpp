// What one wake-up of a sleeping thread costs in CPU on this machine: two
// threads hand a byte back and forth through two pipes, each waiting in read()
// for the other, so every hand-over is one sleep and one wake. Prints the
// process's CPU microseconds per wake-up (both threads' work, system calls
// included). A program that works in real time pays this at every wake-up;
// a tool that runs in bulk hardly does.
//
//   wake_cost [ROUND_TRIPS]   (default 20000)
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <unistd.h>

namespace {

double ProcessCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

bool Pass(int from, int to)
{
    char token = 0;
    return read(from, &token, 1) == 1 && write(to, &token, 1) == 1;
}

} // namespace

int main(int argc, char** argv)
{
    const long trips = argc > 1 ? std::atol(argv[1]) : 20000;
    int ping[2], pong[2];
    if (trips <= 0 || pipe(ping) != 0 || pipe(pong) != 0) {
        std::perror("wake_cost");
        return 1;
    }
    bool echoed = true;
    std::thread echo([&] {
        for (long i = 0; i < trips && echoed; ++i)
            echoed = Pass(ping[0], pong[1]);
    });
    const double before = ProcessCpuSeconds();
    bool ok = true;
    char token = 1;
    for (long i = 0; i < trips && ok; ++i)
        ok = write(ping[1], &token, 1) == 1 && read(pong[0], &token, 1) == 1;
    const double spent = ProcessCpuSeconds() - before;
    echo.join();
    if (!ok || !echoed) {
        std::fprintf(stderr, "wake_cost: a pipe failed\n");
        return 1;
    }
    std::printf("%.2f\n", spent / double(2 * trips) * 1e6);
    return 0;
}
