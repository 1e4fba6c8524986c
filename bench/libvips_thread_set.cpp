// Whether making pictures can be caught by the race in libvips's thread set (libvips 8.14): a
// thread of the set that has waited 15 seconds for work leaves, and a task the set hands it in the
// moment between its wait timing out and its leaving is lost (its caller waits for ever) or is
// written into the thread's freed memory. The moment is short, but long for a thread that cannot
// run then: here the set's threads run at idle priority while every core is kept busy, as the
// scan's workers' lowered priority does on a busy machine.
//
//   bench_libvips_thread_set PHOTO [THREADS]
//
// Makes PHOTO's thumbnail on THREADS threads at once (default 16), four times each; then, for ever,
// again each time the set's threads are about to time out (15 s after the last burst, later by a
// few milliseconds more on each round). Prints the set's threads before each round; a round that
// has not ended after 40 s is reported as "lost" with exit status 3. Run it against a build of the
// image layer: with pictures made through libvips's writers it ends "lost" within a few minutes
// (a rotated camera JPEG is the quickest); made on the calling threads, the set has no thread.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "scanning/image.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The threads of libvips's thread set, each put at idle priority; how many there are.
int idle_set_threads() {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != "libvips worker") continue;
        sched_param none{};
        sched_setscheduler(std::atoi(task.path().filename().c_str()), SCHED_IDLE, &none);
        ++count;
    }
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PHOTO [THREADS]\n", argv[0]);
        return 2;
    }
    const std::filesystem::path photo = argv[1];
    const int threads = argc > 2 ? std::atoi(argv[2]) : 16;
    tamrel::setup_image_library();

    std::atomic<int> rounds{0};
    const auto burst = [&] {
        std::vector<std::thread> makers;
        for (int t = 0; t < threads; ++t)
            makers.emplace_back([&] {
                for (int i = 0; i < 4; ++i) {
                    if (!tamrel::make_thumbnail(photo)) {
                        std::fprintf(stderr, "no thumbnail of %s\n", photo.c_str());
                        std::_Exit(2);
                    }
                }
            });
        for (auto& maker : makers) maker.join();
        ++rounds;
    };
    std::thread watch([&] {
        int seen = -1;
        auto since = Clock::now();
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            if (rounds.load() != seen) {
                seen = rounds.load();
                since = Clock::now();
            } else if (Clock::now() - since > std::chrono::seconds(40)) {
                std::printf("lost: round %d has not ended after 40 s\n", seen);
                std::fflush(stdout);
                std::_Exit(3);
            }
        }
    });
    watch.detach();

    burst();
    for (int round = 1;; ++round) {
        const auto ended = Clock::now();
        std::printf("round %d: %d threads in libvips's set\n", round, idle_set_threads());
        std::fflush(stdout);
        // Every core busy from just before the set's threads time out until the burst has ended.
        std::this_thread::sleep_until(ended + std::chrono::milliseconds(14900));
        std::atomic<bool> busy{true};
        std::vector<std::thread> spinners;
        for (unsigned c = 0; c < std::max(1u, std::thread::hardware_concurrency()); ++c)
            spinners.emplace_back([&] {
                while (busy.load(std::memory_order_relaxed)) {
                }
            });
        std::this_thread::sleep_until(ended + std::chrono::milliseconds(15000 + (round * 3) % 30));
        burst();
        busy.store(false);
        for (auto& spinner : spinners) spinner.join();
    }
}
