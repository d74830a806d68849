// One receiver's stream input and playout without sockets or the host,
// for tests: bytes are handed to LaninStream the way the network thread
// hands them over (no more than want() asks for), and records are taken
// out of the ring the way a consumer takes them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "lanin_playout.h"
#include "lanin_stream.h"

using namespace lanaudio;

namespace {

using Bytes = std::vector<unsigned char>;
using Next = LaninStream::Next;

struct Said {
    uint16_t kind;
    std::string text;
    bool operator==(const Said &) const = default;
};

[[maybe_unused]] void PrintTo(const Said &s, std::ostream *os)
{
    *os << (s.kind == RX_ERROR ? "error: " : s.kind == RX_POST ? "post: " : "news: ") << s.text;
}

// A record as it was taken out of the ring.
struct Taken {
    RxRecord head;
    Bytes data;  // everything after the header, the zeroed tail included
    uint32_t seq;
};

// One receiver's input: what it shares with the playout, its news, and the
// stream parser itself. A test consumes either through take() or through
// `playout`, never both.
class Input {
public:
    Input(bool tcp, int channels)
        : tcp_(tcp), stream(tcp, channels, ring.get(), &news, &Input::note, this), playout(ring, channels)
    {
        news.allocate(1 << 16);
        stream.start(tcp ? 1 : 0, 7);
    }

    // TCP: bytes [from, to) of b, in receives as long as want() allows,
    // all at time now; stops at the first answer that is not `more`.
    Next send(const Bytes &b, size_t from, size_t to, int64_t now)
    {
        while (from < to) {
            size_t len = 0;
            unsigned char *at = stream.want(&len);
            const size_t n = std::min(len, to - from);
            memcpy(at, b.data() + from, n);
            from += n;
            const Next r = stream.got(static_cast<ssize_t>(n), 0, now);
            if (r != Next::more) return r;
        }
        return Next::more;
    }
    Next send(const Bytes &b, int64_t now = 1) { return send(b, 0, b.size(), now); }

    // UDP: one datagram; one longer than want() allows is too long, as the
    // network thread finds with MSG_TRUNC.
    void datagram(const Bytes &b, int64_t now = 1)
    {
        size_t len = 0;
        unsigned char *at = stream.want(&len);
        if (b.size() > len) {
            EXPECT_EQ(stream.got(-1, EMSGSIZE, now), Next::more);
            return;
        }
        if (!b.empty()) memcpy(at, b.data(), b.size());
        EXPECT_EQ(stream.got(static_cast<ssize_t>(b.size()), 0, now), Next::more);
    }
    // Tag and data as two datagrams.
    void datagrams(const Bytes &frame, int64_t now = 1)
    {
        datagram(Bytes(frame.begin(), frame.begin() + sizeof(t_streamtag)), now);
        datagram(Bytes(frame.begin() + sizeof(t_streamtag), frame.end()), now);
    }

    // The record at the head of the ring; pop takes it out as a consumer.
    bool take(Taken *t, bool pop = true)
    {
        FrameQueue::Record r;
        if (!ring->front(&r)) return false;
        EXPECT_GE(r.size, sizeof(RxRecord));
        memcpy(&t->head, r.data, sizeof t->head);
        t->data.assign(r.data + sizeof(RxRecord), r.data + r.size);
        t->seq = r.label;
        if (pop) {
            ring->take(r);
            ring->publish();
        }
        return true;
    }

    std::vector<Said> said()
    {
        std::vector<Said> out;
        NewsItem n;
        while (news.front(&n)) {
            out.push_back({n.kind, n.text});
            news.pop();
        }
        return out;
    }

    uint32_t committed() const { return ring->committed(); }

    const bool tcp_;
    const std::shared_ptr<RxRing> ring = RxRing::make();
    NewsQueue news;
    LaninStream stream;
    LaninPlayout playout;
    int notes = 0;

private:
    static void note(void *self) { static_cast<Input *>(self)->notes++; }
};

}  // namespace
