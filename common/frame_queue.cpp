#include "frame_queue.h"

#include <cstdlib>
#include <cstring>
#include <new>

FrameQueue::~FrameQueue()
{
    std::free(buf_);
}

bool FrameQueue::allocate(size_t capacity)
{
    capacity = (capacity + ALIGN - 1) / ALIGN * ALIGN;
    if (capacity < 2 * ALIGN) capacity = 2 * ALIGN;
    void *p = std::aligned_alloc(ALIGN, capacity);
    if (!p) return false;
    // Every page touched here, by the thread that allocates: the audio
    // thread that writes or reads the records later takes no page faults.
    std::memset(p, 0, capacity);
    std::free(buf_);
    buf_ = static_cast<unsigned char *>(p);
    cap_ = capacity;
    head_.store(0, std::memory_order_relaxed);
    tail_.store(0, std::memory_order_relaxed);
    reserved_ = false;
    return true;
}

// A record never ends exactly on the consumer's position: the tail would
// then equal the head, which reads as empty.
unsigned char *FrameQueue::reserve(size_t bytes)
{
    reserved_ = false;
    const size_t need = record_size(bytes);
    if (need >= cap_) return nullptr;
    const size_t t = tail_.load(std::memory_order_relaxed);
    const size_t h = head_.load(std::memory_order_acquire);
    size_t pos;
    bool skip;
    if (t >= h) {
        // Free: from the tail to the end, and from the start to the head.
        if (t + need < cap_ || (t + need == cap_ && h != 0)) {
            pos = t;
            skip = false;
        } else if (need < h) {
            pos = 0;
            skip = true;
        } else {
            return nullptr;
        }
    } else if (t + need < h) {
        pos = t;
        skip = false;
    } else {
        return nullptr;
    }
    res_pos_ = pos;
    res_bytes_ = bytes;
    res_skip_ = skip;
    reserved_ = true;
    return buf_ + pos + HEADER;
}

void FrameQueue::commit(uint32_t label)
{
    if (!reserved_) return;
    reserved_ = false;
    const size_t t = tail_.load(std::memory_order_relaxed);
    if (res_skip_) header_at(t)->size = SKIP;
    Header *h = header_at(res_pos_);
    h->size = static_cast<uint32_t>(res_bytes_);
    h->label = label;
    size_t next = res_pos_ + record_size(res_bytes_);
    if (next == cap_) next = 0;
    tail_.store(next, std::memory_order_release);
}

bool FrameQueue::front(Record *r)
{
    size_t h = head_.load(std::memory_order_relaxed);
    const size_t t = tail_.load(std::memory_order_acquire);
    if (h == t) return false;
    if (header_at(h)->size == SKIP) {
        h = 0;
        // The room behind the marker is the producer's again.
        head_.store(0, std::memory_order_release);
    }
    const Header *hd = header_at(h);
    r->data = buf_ + h + HEADER;
    r->size = hd->size;
    r->label = hd->label;
    return true;
}

void FrameQueue::pop()
{
    size_t h = head_.load(std::memory_order_relaxed);
    if (h == tail_.load(std::memory_order_acquire)) return;
    if (header_at(h)->size == SKIP) h = 0;
    h += record_size(header_at(h)->size);
    if (h == cap_) h = 0;
    head_.store(h, std::memory_order_release);
}
