// A single-producer / single-consumer queue of variable-length records in
// one byte ring allocated up front. The producer reserves a contiguous
// record, fills it at its own pace (a sender encodes a frame into it block
// by block) and commits it; the consumer reads records in order and pops
// them once done. Neither side ever waits for the other, takes a lock,
// allocates or calls into the kernel: each owns one index and reads the
// other's.
//
// Records start on 64-byte boundaries. One that does not fit before the end
// of the ring starts again at its beginning, behind a skip marker.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace lanaudio {

class FrameQueue {
public:
    static constexpr size_t ALIGN = 64;
    static constexpr size_t HEADER = 8;  // size and label, before the payload

    FrameQueue() = default;
    ~FrameQueue();
    FrameQueue(const FrameQueue &) = delete;
    FrameQueue &operator=(const FrameQueue &) = delete;

    // Room for the records; false when the memory is not there. Before use.
    // The capacity becomes rounded_capacity(capacity).
    bool allocate(size_t capacity);
    static constexpr size_t rounded_capacity(size_t capacity)
    {
        capacity = (capacity + ALIGN - 1) / ALIGN * ALIGN;
        return capacity < 2 * ALIGN ? 2 * ALIGN : capacity;
    }
    size_t capacity() const { return cap_; }
    // Ring bytes one record of `payload` bytes takes.
    static constexpr size_t record_size(size_t payload)
    {
        return (HEADER + payload + ALIGN - 1) / ALIGN * ALIGN;
    }
    // A capacity that holds `records` records of up to `payload` bytes
    // whatever the ring's position, and one more reserved beside them.
    static constexpr size_t capacity_for(size_t records, size_t payload)
    {
        return (records + 2) * record_size(payload) + ALIGN;
    }

    // ---- producer ----
    // Contiguous room for a payload of `bytes`, or null when the queue
    // lacks it. The room stays the producer's until commit(); reserving
    // again without a commit forgets the earlier room. The payload starts
    // 8 bytes after a 64-byte boundary.
    unsigned char *reserve(size_t bytes);
    // Publishes the reserved record with a label of the producer's own.
    void commit(uint32_t label);

    // ---- consumer ----
    struct Record {
        unsigned char *data;
        uint32_t size;
        uint32_t label;
    };
    // The oldest record, if there is one; it stays until pop().
    bool front(Record *r);
    void pop();

    // Whether a record is waiting; any thread may ask (a snapshot).
    bool empty() const
    {
        return head_.load(std::memory_order_acquire) == tail_.load(std::memory_order_acquire);
    }

private:
    static constexpr uint32_t SKIP = 0xffffffffu;  // the next record is at offset 0
    struct Header {
        uint32_t size;
        uint32_t label;
    };
    Header *header_at(size_t pos) const { return reinterpret_cast<Header *>(buf_ + pos); }

    void release();

    unsigned char *buf_ = nullptr;
    size_t cap_ = 0;
    size_t mapped_ = 0;  // bytes mapped for buf_, 0 when it came from the heap
    // The consumer's position (the oldest record) and the producer's (where
    // the next record goes); equal when the queue is empty.
    alignas(64) std::atomic<size_t> head_{0};
    alignas(64) std::atomic<size_t> tail_{0};
    // The producer's reservation: where, how big, and whether a skip
    // marker at the tail must lead the consumer to it.
    size_t res_pos_ = 0, res_bytes_ = 0;
    bool res_skip_ = false, reserved_ = false;
};

}  // namespace lanaudio
