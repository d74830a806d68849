// News from a worker thread to the host's scheduler thread: console lines
// and small events, in order, through a FrameQueue (one producer, one
// consumer, nothing that waits). The producer formats its lines itself,
// so the consumer only posts them. A full queue drops the news and counts
// it, rather than hold up the thread that has it; news of a state that the
// consumer can read elsewhere (state()) is dropped without being counted.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "frame_queue.h"

namespace lanaudio {

struct NewsItem {
    uint16_t kind;    // the producer's and consumer's own codes
    uint16_t flags;
    uint32_t client;  // the connection it is about, 0 for none
    int32_t value;
    const char *text;  // NUL-terminated, valid until the item is popped
};

class NewsQueue {
public:
    static constexpr size_t TEXT_MAX = 1000;
    bool allocate(size_t capacity) { return queue_.allocate(capacity); }

    // ---- producer ----
    __attribute__((format(printf, 6, 7))) bool say(uint16_t kind, uint32_t client, int32_t value,
                                                   uint16_t flags, const char *fmt, ...);
    bool vsay(uint16_t kind, uint32_t client, int32_t value, uint16_t flags, const char *fmt,
              va_list ap);
    bool event(uint16_t kind, uint32_t client, int32_t value) { return say(kind, client, value, 0, "%s", ""); }
    // A change the consumer also finds in a state of its own: its loss is
    // no lost line. The text is cut as say()'s.
    bool state(uint16_t kind, uint32_t client, int32_t value, const char *text = "");

    // ---- consumer ----
    bool front(NewsItem *n);
    void pop() { queue_.pop(); }
    bool empty() const { return queue_.empty(); }
    // News that found the queue full, since the last call.
    uint32_t take_dropped() { return dropped_.exchange(0, std::memory_order_relaxed); }

private:
    struct Header {
        uint16_t kind, flags;
        uint32_t client;
        int32_t value;
    };
    bool put(uint16_t kind, uint32_t client, int32_t value, uint16_t flags, const char *text, size_t len,
             bool counted);
    FrameQueue queue_;
    std::atomic<uint32_t> dropped_{0};
};

}  // namespace lanaudio
