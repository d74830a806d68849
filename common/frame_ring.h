// A FrameQueue that grows: the producer allocates a bigger queue when a
// record no longer fits the one it writes (a stream that gains channels or
// a wider format) or when the queue cannot hold as many records of its
// size as asked for (a stream of shorter frames), writes on there, and the consumer follows once it has
// read everything of the older queue, so nothing is lost or reordered at
// the switch. Queues the consumer has left are freed by the producer's
// thread (release_retired()); the consumer never allocates or frees.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "frame_queue.h"

class FrameRing {
public:
    // Each queue holds at least `records` records of the largest size it
    // was made for.
    explicit FrameRing(size_t records) : records_(records) {}
    ~FrameRing();
    FrameRing(const FrameRing &) = delete;
    FrameRing &operator=(const FrameRing &) = delete;

    // ---- producer ----
    // Room for a payload of `bytes`, in a bigger queue if need be (one
    // that holds `records` of them, when that is more than the ring's
    // own count); null when the queue is full (the consumer is behind) or
    // memory is short (*no_memory then says so).
    unsigned char *reserve(size_t bytes, bool *no_memory = nullptr, size_t records = 0);
    void commit(uint32_t label);
    // Frees the queues the consumer is done with.
    void release_retired();
    // Bytes held by the queues not yet freed.
    size_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

    // ---- consumer ----
    bool front(FrameQueue::Record *r);
    void pop();

private:
    struct Node {
        FrameQueue queue;
        size_t largest = 0;  // payload bytes a record may have
        std::atomic<Node *> next{nullptr};
        std::atomic<bool> retired{false};
    };
    Node *grow(size_t bytes, size_t records);

    const size_t records_;
    Node *write_ = nullptr;   // the producer's queue
    Node *oldest_ = nullptr;  // the producer's: the first not yet freed
    Node *read_ = nullptr;    // the consumer's
    std::atomic<Node *> first_{nullptr};  // hands the first queue to the consumer
    std::atomic<size_t> bytes_{0};
};
