// A receiver slower than the stream: reads a stream socket on a thread of
// its own at a fixed rate of bytes, and tells the count of the last whole
// frame it read. stop() makes it take nothing more, the socket left open.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace net {

class PacedReader {
public:
    PacedReader(int fd, double bytes_per_s);
    ~PacedReader();
    PacedReader(const PacedReader &) = delete;
    PacedReader &operator=(const PacedReader &) = delete;
    int32_t last_count() const { return last_.load(); }
    int64_t bytes() const { return bytes_.load(); }
    void stop() { stopped_ = true; }

private:
    void run();
    const int fd_;
    const double rate_;
    std::atomic<bool> done_{false}, stopped_{false};
    std::atomic<int32_t> last_{0};
    std::atomic<int64_t> bytes_{0};
    std::thread thread_;
};

}  // namespace net
