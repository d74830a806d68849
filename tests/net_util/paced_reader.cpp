/*
 * Drains a socket on its own thread at a set byte rate and follows the frame tags in what it
 * reads. The loop compares elapsed time with bytes taken, reads the difference without blocking,
 * and publishes its progress through atomics that other threads may read at any time. The
 * descriptor is not closed here, so it has to stay open until the destructor has joined the
 * thread.
 */
#include "paced_reader.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "stream_format.h"

using namespace lanaudio;

namespace net {

PacedReader::PacedReader(int fd, double bytes_per_s) : fd_(fd), rate_(bytes_per_s), thread_([this] { run(); }) {}

PacedReader::~PacedReader()
{
    done_ = true;
    thread_.join();
}

// What is due by the clock since the start, every 2 ms; the frames it
// completes are parsed off the front of what was read.
void PacedReader::run()
{
    using clock = std::chrono::steady_clock;
    const auto began = clock::now();
    std::vector<unsigned char> got, buf(65536);
    int64_t taken = 0;
    while (!done_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (stopped_.load()) continue;
        // At 100000 bytes/s, 50 ms after the start with 4000 taken, 1000 are due. Time in which
        // nothing arrived still counts, so later reads catch up.
        const double due = std::chrono::duration<double>(clock::now() - began).count() * rate_ -
                           static_cast<double>(taken);
        if (due < 1) continue;
        const ssize_t r = recv(fd_, buf.data(), std::min(buf.size(), static_cast<size_t>(due)), MSG_DONTWAIT);
        if (r <= 0) continue;
        taken += r;
        bytes_ = taken;
        got.insert(got.end(), buf.begin(), buf.begin() + r);
        size_t at = 0;
        t_streamtag tag;
        // A frame may arrive in pieces, so an incomplete tag or body stays in got for the next
        // round.
        while (got.size() - at >= sizeof tag) {
            memcpy(&tag, got.data() + at, sizeof tag);
            const size_t whole = sizeof tag + static_cast<size_t>(tag.framesize);
            if (got.size() - at < whole) break;
            at += whole;
            last_ = tag.count;
        }
        got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(at));
    }
}

}  // namespace net
