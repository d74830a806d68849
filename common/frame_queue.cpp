#include "frame_queue.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace lanaudio {

namespace {

// Big queues are mapped on their own, so that freeing one gives its
// memory back to the system at once: from malloc's heap it could stay
// with the process (a peer that made many queues of many sizes would
// leave the receiving Pd that much bigger). Under AddressSanitizer they
// come from the heap, where it watches their bounds.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t MAP_FROM = SIZE_MAX;
#else
constexpr size_t MAP_FROM = 4096;
#endif

}  // namespace

FrameQueue::~FrameQueue()
{
    release();
}

void FrameQueue::release()
{
    if (mapped_ != 0)
        munmap(buf_, mapped_);
    else
        std::free(buf_);
    buf_ = nullptr;
    mapped_ = 0;
}

bool FrameQueue::allocate(size_t capacity)
{
    capacity = rounded_capacity(capacity);
    void *p = nullptr;
    size_t mapped = 0;
    if (capacity >= MAP_FROM) {
        const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        mapped = (capacity + page - 1) / page * page;
        p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return false;
    } else {
        p = std::aligned_alloc(ALIGN, capacity);
        if (!p) return false;
    }
    // Every page touched here, by the thread that allocates: the audio
    // thread that writes or reads the records later takes no page faults.
    std::memset(p, 0, capacity);
    release();
    buf_ = static_cast<unsigned char *>(p);
    mapped_ = mapped;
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

}  // namespace lanaudio
