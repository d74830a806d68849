// lanin~'s console lines from the network thread: the kinds of news the
// scheduler thread is told, the kinds of lines a peer can cause, and the
// glue to the network thread's limiter (rate_limit.h), which lets at most
// one a second of each kind through and tells the count of the rest.
#pragma once

#include <cstdint>

#include "news_queue.h"
#include "rate_limit.h"

namespace lanaudio {

// Kinds of the input's news.
enum RxNews : uint16_t {
    RX_POST,       // a console line
    RX_ERROR,      // an error line
    RX_CONNECTED,  // a client came: value 1, text its address (TCP)
    RX_CLOSED,     // the client went: value 0 (TCP)
    RX_KICKED,     // the input refused the client and dropped it (TCP)
};

// Kinds of console lines that a peer can cause, as the network thread's
// limiter counts them; rx_line_gist() names each in the line that tells
// how many were held back.
enum RxLine : int {
    RXL_CHANNELS,     // too many channels
    RXL_BAD_CHANNELS,
    RXL_SIZE,         // a frame size that does not fit
    RXL_LENGTH,       // bytes that make no whole number of samples
    RXL_SHORT,        // frames shorter than the block
    RXL_MEMORY,
    RXL_LOST,         // counts that jump (two lines each)
    RXL_EOF,
    RXL_RECV,         // a receive error, and a reset
    RXL_INCOMPLETE,   // a datagram shorter than a tag
    RXL_FORMAT,       // a format that cannot be played
    RXL_AAC,
    RXL_KICKED,       // "kicked client!" after the input refused one
    RXL_NEW_CONNECTION,
    RXL_REFUSED,      // a client from a host not allowed
    RXL_WAITING,      // a waiting client closed
    RXL_BUDGET,       // a frame dropped: the ring would pass its budget
    RXL_DATAGRAM,     // a datagram that is not the whole data of its frame
    RXL_COUNT
};
static_assert(RXL_COUNT <= RateLimit::MAX_KINDS);
const char *rx_line_gist(int line);
// The level of the kind's lines (RX_POST or RX_ERROR), and so of its count.
uint16_t rx_line_level(int line);

// One receiver's lines through the limiter, into its news. Without a
// limiter every line is said (a test of the input alone, a fuzzer).
class RxLines {
public:
    // `notify` tells the scheduler thread that there is news.
    RxLines(NewsQueue *news, void (*notify)(void *), void *notify_arg)
        : news_(news), notify_(notify), notify_arg_(notify_arg)
    {
    }
    void set_limit(RateLimit *limit) { limit_ = limit; }
    // Whether a line of kind `line` (-1: never held back) may be said now;
    // when it may, then after saying it the caller calls say_held() with
    // *held and *span.
    bool admit(int line, int64_t now_ms, uint32_t *held, int64_t *span);
    // Says how many lines of the kind were held back, if any, on a line
    // of its own after the line they are like.
    void say_held(int line, uint32_t held, int64_t span);
    // Says the counts of kinds quiet for a second; whether any line is
    // still held.
    bool flush(int64_t now_ms);
    NewsQueue *news() const { return news_; }
    void notify() const { notify_(notify_arg_); }

private:
    NewsQueue *const news_;
    void (*const notify_)(void *);
    void *const notify_arg_;
    RateLimit *limit_ = nullptr;
};

}  // namespace lanaudio
