// A FrameQueue that grows: the producer allocates a bigger queue when a
// record no longer fits the one it writes (a stream that gains channels or
// a wider format) or when the queue cannot hold as many records of its
// size as asked for (a stream of shorter frames), writes on there, and the consumer follows once it has
// read everything of the older queue, so nothing is lost or reordered at
// the switch. Queues the consumer has left are freed by the producer's
// thread (release_retired()); the consumer never allocates or frees.
//
// The queues not yet freed never hold more than a budget in all (and the
// least queue there is): a producer whose records change size again and
// again while the consumer stands still is refused, not given queue after
// queue; once the consumer has read out what is held, the records are
// taken again.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "frame_queue.h"

namespace lanaudio {

class FrameRing {
public:
    // Each queue holds at least `records` records of the largest size it
    // was made for; all of them together at most `budget` bytes.
    explicit FrameRing(size_t records, size_t budget = SIZE_MAX) : records_(records), budget_(budget) {}
    ~FrameRing();
    FrameRing(const FrameRing &) = delete;
    FrameRing &operator=(const FrameRing &) = delete;

    // ---- producer ----
    // Why reserve() found no room.
    enum class Short {
        none,
        room,    // the queue is full: the consumer is behind
        memory,  // a bigger queue could not be allocated
        budget,  // a bigger queue would take the ring past its budget
    };
    // Room for a payload of `bytes`, in a bigger queue if need be (one
    // that holds `records` of them, when that is more than the ring's
    // own count); null when there is none, *why then says what is short.
    unsigned char *reserve(size_t bytes, Short *why = nullptr, size_t records = 0);
    void commit(uint32_t label);
    // Frees the queues the consumer is done with.
    void release_retired();
    // The records to come start a queue of their own size: the one written
    // now (however big an earlier stream made it) is freed once the
    // consumer has read it out, and a queue of the least size waits until
    // then. For the end of a stream.
    void shrink();
    // Whether queues besides the one written are still held (release_retired()
    // frees them once the consumer has left them).
    bool holds_older() const { return oldest_ != write_; }
    // Bytes held by the queues not yet freed.
    size_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
    size_t budget() const { return budget_; }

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
    Node *grow(size_t bytes, size_t records, bool least, Short *why);
    void link(Node *n);

    const size_t records_;
    const size_t budget_;
    Node *write_ = nullptr;   // the producer's queue
    Node *oldest_ = nullptr;  // the producer's: the first not yet freed
    Node *read_ = nullptr;    // the consumer's
    std::atomic<Node *> first_{nullptr};  // hands the first queue to the consumer
    std::atomic<size_t> bytes_{0};
};

}  // namespace lanaudio
