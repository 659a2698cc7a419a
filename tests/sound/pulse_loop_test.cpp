// The pulse backend's loop: while its owner says nothing is due it leaves
// what arrives unread, yet runs its timers on time and wakes when another
// thread has given it work; once something is due it reads at once, and
// once reading it reads on until nothing waits.
#include "box_watcher.h"
#include "sound/pulse_loop.h"

#include <gtest/gtest.h>
#include <pulse/timeval.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A loop whose owner rests far ahead unless told the reading is due.
struct LoopFixture : ::testing::Test {
    std::atomic<bool> due{false};
    sound::PulseLoop loop{[this](Clock::time_point now) { return due ? now : now + 60s; }};

    void SetUp() override { ASSERT_TRUE(loop.Start()); }
};

TEST_F(LoopFixture, ATimerSetByAnotherThreadRunsOnTimeDuringARest)
{
    std::this_thread::sleep_for(50ms); // the loop is resting, with no timer to wake it
    std::atomic<bool> fired{false};
    loop.Lock();
    pa_mainloop_api* api = loop.Api();
    timeval when{};
    pa_timeval_add(pa_gettimeofday(&when), 100000); // 100 ms from now
    const auto set = Clock::now();
    pa_time_event* event = api->time_new(
        api, &when, [](pa_mainloop_api*, pa_time_event*, const timeval*, void* flag) {
            static_cast<std::atomic<bool>*>(flag)->store(true);
        },
        &fired);
    loop.Unlock();
    EXPECT_TRUE(WaitFor([&] { return fired.load(); }));
    EXPECT_LT(Clock::now() - set, 1s);
    loop.Lock();
    api->time_free(event);
    loop.Unlock();
}

TEST_F(LoopFixture, WhatArrivesWaitsUntilDue)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::atomic<bool> read{false};
    loop.Lock();
    pa_mainloop_api* api = loop.Api();
    pa_io_event* io = api->io_new(
        api, fds[0], PA_IO_EVENT_INPUT,
        [](pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* flag) {
            char c;
            [[maybe_unused]] ssize_t n = ::read(fd, &c, 1);
            static_cast<std::atomic<bool>*>(flag)->store(true);
        },
        &read);
    loop.Unlock();

    ASSERT_EQ(write(fds[1], "x", 1), 1);
    EXPECT_FALSE(WaitFor([&] { return read.load(); }, 300)) << "read during a rest";

    due = true;
    const auto told = Clock::now();
    loop.Kick();
    EXPECT_TRUE(WaitFor([&] { return read.load(); }));
    EXPECT_LT(Clock::now() - told, 1s);

    // Due from now on: the next arrival is read as it comes.
    read = false;
    const auto sent = Clock::now();
    ASSERT_EQ(write(fds[1], "y", 1), 1);
    EXPECT_TRUE(WaitFor([&] { return read.load(); }));
    EXPECT_LT(Clock::now() - sent, 1s);

    loop.Lock();
    api->io_free(io);
    loop.Unlock();
    close(fds[0]);
    close(fds[1]);
}

// The owner's due moves on as soon as the first message is read (as the
// recording's does once it has some of a buffer), yet what had come already
// is read too: through a socket each pass reads one message.
TEST_F(LoopFixture, OnceReadingItReadsOnUntilNothingWaits)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    struct Reader {
        std::atomic<bool>* due;
        std::atomic<int> count{0};
    } reader{&due};
    loop.Lock();
    pa_mainloop_api* api = loop.Api();
    pa_io_event* io = api->io_new(
        api, fds[0], PA_IO_EVENT_INPUT,
        [](pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* self) {
            auto* r = static_cast<Reader*>(self);
            char c;
            [[maybe_unused]] ssize_t n = ::read(fd, &c, 1);
            r->due->store(false);
            ++r->count;
        },
        &reader);
    loop.Unlock();

    ASSERT_EQ(write(fds[1], "abc", 3), 3);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(reader.count.load(), 0) << "read during a rest";
    due = true;
    loop.Kick();
    EXPECT_TRUE(WaitFor([&] { return reader.count.load() == 3; }, 1000)) << reader.count.load() << " of 3 read";

    loop.Lock();
    api->io_free(io);
    loop.Unlock();
    close(fds[0]);
    close(fds[1]);
}

} // namespace
