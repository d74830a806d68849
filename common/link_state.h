// Which client a receiver's network thread has connected, for the
// scheduler thread, on a path that cannot overflow: the latest state only,
// in two atomic words the thread overwrites. The news queue carries the
// same changes in order with the console lines, but drops news when full;
// the consumer follows that queue and, once it has run dry, this state, so
// that what its outlet last said is what is true even when a burst of
// clients filled the queue.
//
// Clients are numbered by the producer from 1 up (0 is none, the count
// wraps past it); one closes before the next opens. The consumer keeps
// what it has told: `current`, the client it told as connected (0: none),
// and `seen`, the newest it told of at all.
#pragma once

#include <atomic>
#include <cstdint>

namespace lanaudio {

// Whether client number a came after b (the numbers wrap).
inline bool link_later(uint32_t a, uint32_t b)
{
    return static_cast<int32_t>(a - b) > 0;
}

struct LinkSnapshot {
    uint32_t client = 0;  // the newest client opened, 0 before any
    uint32_t addr = 0;    // its IPv4 address, network order
    bool open = false;    // and not closed since
};

class LinkState {
public:
    // ---- producer: one thread ----
    void opened(uint32_t client, uint32_t addr)
    {
        opened_.store(static_cast<uint64_t>(client) << 32 | addr, std::memory_order_release);
    }
    void closed(uint32_t client) { closed_.store(client, std::memory_order_release); }

    // ---- consumer ----
    LinkSnapshot latest() const
    {
        // Closed first: a client closes only after it opened, so a newer
        // opened word read after it is never older than the close.
        const uint32_t closed = closed_.load(std::memory_order_acquire);
        const uint64_t opened = opened_.load(std::memory_order_acquire);
        LinkSnapshot s;
        s.client = static_cast<uint32_t>(opened >> 32);
        s.addr = static_cast<uint32_t>(opened);
        s.open = s.client != 0 && s.client != closed;
        return s;
    }

private:
    std::atomic<uint64_t> opened_{0};  // client << 32 | address
    std::atomic<uint32_t> closed_{0};
};

// What the consumer does to tell the truth: first close `current` (when
// `close`), then open `client` at `addr` (when `open`). Each function
// below moves *current and *seen along with the step it returns.
struct LinkStep {
    bool close = false;
    bool open = false;
    uint32_t client = 0;
    uint32_t addr = 0;
};

// The queue said that `client` opened: told unless a newer one was.
LinkStep link_opened(uint32_t *current, uint32_t *seen, uint32_t client);
// The queue said that `client` closed: whether it was the current one.
bool link_closed(uint32_t *current, uint32_t client);
// From what was told to the latest state. A client that came and went
// unseen is not told, but the current one is closed for it.
LinkStep link_follow(uint32_t *current, uint32_t *seen, const LinkSnapshot &s);

}  // namespace lanaudio
