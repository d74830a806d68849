#include "frame_ring.h"

#include <new>

namespace lanaudio {

FrameRing::~FrameRing()
{
    Node *n = oldest_;
    while (n) {
        Node *next = n->next.load(std::memory_order_relaxed);
        delete n;
        n = next;
    }
}

// A new queue never holds less than the one it follows (unless it is to
// be the least one, `least`): a stream that goes back to its earlier
// frames finds room for them again.
FrameRing::Node *FrameRing::grow(size_t bytes, size_t records, bool least, Short *why)
{
    size_t capacity = least ? 0 : FrameQueue::capacity_for(records, bytes);
    if (write_ && !least) {
        if (write_->largest > bytes) bytes = write_->largest;
        if (write_->queue.capacity() > capacity) capacity = write_->queue.capacity();
    }
    capacity = FrameQueue::rounded_capacity(capacity);
    release_retired();
    // The least queue is let past the budget: it is what lets the
    // consumer leave the queue that holds the budget up.
    if (!least && (capacity > budget_ || bytes_.load(std::memory_order_relaxed) > budget_ - capacity)) {
        *why = Short::budget;
        return nullptr;
    }
    *why = Short::memory;
    auto *n = new (std::nothrow) Node;
    if (!n) return nullptr;
    if (!n->queue.allocate(capacity)) {
        delete n;
        return nullptr;
    }
    *why = Short::none;
    n->largest = bytes;
    bytes_.fetch_add(n->queue.capacity(), std::memory_order_relaxed);
    return n;
}

// Everything committed to the old queue is there before the consumer can
// see the new one.
void FrameRing::link(Node *n)
{
    if (write_)
        write_->next.store(n, std::memory_order_release);
    else {
        oldest_ = n;
        first_.store(n, std::memory_order_release);
    }
    write_ = n;
}

unsigned char *FrameRing::reserve(size_t bytes, Short *why, size_t records)
{
    Short short_of = Short::none;
    if (records < records_) records = records_;
    if (!write_ || bytes > write_->largest ||
        FrameQueue::capacity_for(records, bytes) > write_->queue.capacity()) {
        Node *n = grow(bytes, records, false, &short_of);
        if (!n) {
            // The queue being written may be what holds the budget up, and
            // the consumer leaves it only for a queue after it: the least
            // one follows it, so that it can be freed once read out, and
            // the records then get a queue of their own size.
            if (short_of == Short::budget) shrink();
            if (why) *why = short_of;
            return nullptr;
        }
        link(n);
    }
    unsigned char *p = write_->queue.reserve(bytes);
    if (why) *why = p ? Short::none : Short::room;
    return p;
}

void FrameRing::commit(uint32_t label)
{
    if (write_) write_->queue.commit(label);
}

void FrameRing::shrink()
{
    if (!write_ || write_->queue.capacity() <= FrameQueue::rounded_capacity(0)) return;
    Short why;
    if (Node *n = grow(0, 0, true, &why)) link(n);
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

}  // namespace lanaudio
