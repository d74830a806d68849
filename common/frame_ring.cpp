#include "frame_ring.h"

#include <new>

FrameRing::~FrameRing()
{
    Node *n = oldest_;
    while (n) {
        Node *next = n->next.load(std::memory_order_relaxed);
        delete n;
        n = next;
    }
}

// A new queue never holds less than the one it follows: a stream that
// goes back to its earlier frames finds room for them again.
FrameRing::Node *FrameRing::grow(size_t bytes, size_t records)
{
    auto *n = new (std::nothrow) Node;
    if (!n) return nullptr;
    size_t capacity = FrameQueue::capacity_for(records, bytes);
    if (write_) {
        if (write_->largest > bytes) bytes = write_->largest;
        if (write_->queue.capacity() > capacity) capacity = write_->queue.capacity();
    }
    if (!n->queue.allocate(capacity)) {
        delete n;
        return nullptr;
    }
    n->largest = bytes;
    bytes_.fetch_add(n->queue.capacity(), std::memory_order_relaxed);
    return n;
}

unsigned char *FrameRing::reserve(size_t bytes, bool *no_memory, size_t records)
{
    if (no_memory) *no_memory = false;
    if (records < records_) records = records_;
    if (!write_ || bytes > write_->largest ||
        FrameQueue::capacity_for(records, bytes) > write_->queue.capacity()) {
        Node *n = grow(bytes, records);
        if (!n) {
            if (no_memory) *no_memory = true;
            return nullptr;
        }
        // Everything committed to the old queue is there before the
        // consumer can see the new one.
        if (write_)
            write_->next.store(n, std::memory_order_release);
        else {
            oldest_ = n;
            first_.store(n, std::memory_order_release);
        }
        write_ = n;
    }
    return write_->queue.reserve(bytes);
}

void FrameRing::commit(uint32_t label)
{
    if (write_) write_->queue.commit(label);
}

void FrameRing::release_retired()
{
    while (oldest_ && oldest_ != write_ && oldest_->retired.load(std::memory_order_acquire)) {
        Node *next = oldest_->next.load(std::memory_order_acquire);
        bytes_.fetch_sub(oldest_->queue.capacity(), std::memory_order_relaxed);
        delete oldest_;
        oldest_ = next;
    }
}

bool FrameRing::front(FrameQueue::Record *r)
{
    if (!read_) {
        read_ = first_.load(std::memory_order_acquire);
        if (!read_) return false;
    }
    for (;;) {
        if (read_->queue.front(r)) return true;
        Node *next = read_->next.load(std::memory_order_acquire);
        if (!next) return false;
        // Seen after `next`: whatever was committed to this queue before
        // the switch is visible now.
        if (read_->queue.front(r)) return true;
        read_->retired.store(true, std::memory_order_release);
        read_ = next;
    }
}

void FrameRing::pop()
{
    if (read_) read_->queue.pop();
}
