// Where a benchmark's timing thread runs: pinned to one CPU, SCHED_FIFO
// where that is permitted. Threads inherit their creator's CPU mask and
// scheduling policy, so whatever the timing thread does that starts a
// thread goes through elsewhere(), with the mask of the other CPUs and the
// normal policy.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>

#include <functional>

struct Placement {
    bool pinned = false;
    bool fifo = false;
    bool locked_memory = false;
    int cpu = -1;
    cpu_set_t own{}, others{};

    // The last CPU of the mask; lock_memory also keeps every page in RAM.
    void pin(bool lock_memory = false)
    {
        cpu_set_t all;
        if (sched_getaffinity(0, sizeof all, &all) != 0 || CPU_COUNT(&all) < 2) return;
        for (int c = CPU_SETSIZE - 1; c >= 0; c--)
            if (CPU_ISSET(c, &all)) {
                cpu = c;
                break;
            }
        CPU_ZERO(&own);
        CPU_SET(cpu, &own);
        others = all;
        CPU_CLR(cpu, &others);
        pinned = sched_setaffinity(0, sizeof own, &own) == 0;
        sched_param sp{};
        sp.sched_priority = 50;
        fifo = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0;
        if (lock_memory) locked_memory = mlockall(MCL_CURRENT | MCL_FUTURE) == 0;
    }

    void elsewhere(const std::function<void()> &f) const
    {
        if (fifo) {
            sched_param sp{};
            pthread_setschedparam(pthread_self(), SCHED_OTHER, &sp);
        }
        if (pinned) sched_setaffinity(0, sizeof others, &others);
        f();
        if (pinned) sched_setaffinity(0, sizeof own, &own);
        if (fifo) {
            sched_param sp{};
            sp.sched_priority = 50;
            pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
        }
    }
};
