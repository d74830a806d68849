// Fast fuzz target: lanin~'s stream input alone (LaninStream), driven as
// the network thread drives it, with a minimal consumer in place of the
// playout. Inputs have fuzz_lanin's layout (fuzz_input.h), so the two
// share seeds, and go to the input as in fuzz_lanin (fuzz_rx_feed.h).
// Playing is taking records out of the ring as the
// playout does (flushes, restarts, the oldest going once a ring's worth
// waits), checking each on its way out.
//
// Half the inputs (the configuration byte's top bit) pass the input's
// lines through a rate limiter, as the network thread does, with time
// moving a quarter second at each RX_PUMP (up to 32 s an input).
//
// Nothing is made per input but the LaninStream itself: one RxRing
// serves the whole process. Its ring is grown once, at the start, to the
// largest queue any stream can ask for, and after each input it is
// emptied and brought back to position 0 through its own reserve and
// commit, so that every input starts from the same ring (the ring has no
// reset of its own). What an input wrote into the ring is then filled
// with a poison byte: a record's bytes that the input never wrote are not
// zeros by luck, and a frame that should end in zeros is checked for real.
//
// Checked per record: it is one the input completed, in order, with
// `through` and the arrival time it was completed with; its tag has
// channels the object has, data and a format the playouts decode; its
// length is what its bytes make; it holds exactly its frame's bytes,
// unchanged, and zeros after them up to what the decoder reads
// (fuzz_rx_feed.h). After every step: the shared counters stay
// in order, and every line of news is a NUL-terminated line of a known
// kind.
#include <cerrno>
#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "fuzz_rx_feed.h"
#include "fuzz_rx_mutator.h"
#include "lanin_stream.h"

using namespace lanaudio;

namespace {

using namespace fuzzin;

constexpr unsigned char POISON = 0xa5;
constexpr int MAX_OPS = 4096;
constexpr int MAX_PAUSES = 128;
// Made bytes one input may send: enough for more than a ring's worth of
// short frames, and for an overflow at a few channels; more is copying.
constexpr size_t MADE_MOST = 256 * 1024;

[[noreturn]] void fail(const char *what, const std::string &detail = "")
{
    fprintf(stderr, "fuzz_stream: %s %s\n", what, detail.c_str());
    abort();
}

// A frame the input completed: its writes in g_writes[first, last).
struct Frame {
    uint32_t seq;
    uint32_t through;
    int64_t arrival;
    size_t first, last;
};

// ---- the process's ring ----

RxRing *g_shared;
unsigned char *g_base;  // the ring's one queue, its position 0
size_t g_cap;
constexpr size_t LARGEST = sizeof(RxRecord) + MAX_CHANNELS * FRAME_SAMPLES * 4;

// The queue every stream fits in: for each frame length, as many of its
// longest records as lanin_ring_records() asks for.
size_t ring_capacity()
{
    size_t most = FrameQueue::capacity_for(lanin_ring_records(FRAME_SAMPLES), LARGEST);
    for (int s = 1; s <= FRAME_SAMPLES; s *= 2) {
        const size_t data = static_cast<size_t>(s) * MAX_CHANNELS * 4;
        const size_t need = FrameQueue::capacity_for(lanin_ring_records(s), sizeof(RxRecord) + data);
        if (need > most) most = need;
    }
    return most;
}

void make_ring()
{
    g_shared = new RxRing;
    const size_t want = ring_capacity();
    size_t records = 1;
    while (FrameQueue::capacity_for(records, LARGEST) < want) records++;
    // A fresh queue's first record is at position 0; it is never committed.
    unsigned char *first = g_shared->queues().reserve(LARGEST, nullptr, records);
    if (!first) fail("no memory for the ring");
    g_base = first - FrameQueue::HEADER;
    g_cap = g_shared->bytes();
    memset(g_base, POISON, g_cap);
}

bool in_ring(const unsigned char *p)
{
    return p >= g_base && p < g_base + g_cap;
}

// The ring empty, at position 0, poisoned up to `high` (bytes from its
// start that the input may have written).
void restore_ring(size_t high)
{
    FrameRing &ring = g_shared->queues();
    FrameQueue::Record r;
    while (ring.front(&r)) ring.pop();
    ring.release_retired();
    if (ring.bytes() != g_cap) fail("the ring grew past the largest queue");
    // An empty queue puts a record at its position: that says where it is.
    size_t pos = static_cast<size_t>(ring.reserve(1) - FrameQueue::HEADER - g_base);
    while (pos != 0) {
        // Records of at most LARGEST bytes, so that the ring never grows.
        const size_t chunk = std::min(g_cap - pos, (FrameQueue::HEADER + LARGEST) / FrameQueue::ALIGN * FrameQueue::ALIGN);
        unsigned char *p = ring.reserve(chunk - FrameQueue::HEADER);
        if (p != g_base + pos + FrameQueue::HEADER) fail("the ring put a record elsewhere");
        ring.commit(0);
        if (!ring.front(&r)) fail("a record committed is not there");
        ring.pop();
        memset(g_base + pos, POISON, FrameQueue::HEADER);
        pos = (pos + chunk) % g_cap;
    }
    memset(g_base, POISON, std::min(high, g_cap));
}

void reset_shared()
{
    g_shared->forget_counts();
}

std::vector<RxWrite> g_writes;
std::vector<Frame> g_frames;
NewsQueue *g_news;
alignas(LaninStream) unsigned char g_stream_room[sizeof(LaninStream)];

// Cut receives are what an input makes the most of; past this many they
// take what there is, so that no input runs long.
constexpr int MAX_CUT_RECEIVES = 1024;

class Harness : public RxFeeder<Harness> {
public:
    Harness(bool udp, int channels, bool limited) : RxFeeder(udp, MADE_MOST, MAX_CUT_RECEIVES), channels_(channels)
    {
        g_writes.clear();
        g_frames.clear();
        stream_ = new (g_stream_room) LaninStream(!udp, channels, g_shared, g_news, rx_count_notify, &notified_);
        if (!stream_->ok()) fail("out of memory at the start");
        if (limited) stream_->set_limit(&limit_);
        first_stream();
    }

    ~Harness()
    {
        stream_->~LaninStream();
        restore_ring(high_);
    }

    // ---- the consumer's side ----

    void dsp(int n)
    {
        if (n > 0 && FRAME_SAMPLES % n == 0) g_shared->set_block(n);
    }

    // Up to n records played out, each checked as it goes.
    void take(int n)
    {
        follow();
        FrameQueue::Record r;
        for (int i = 0; i < n && g_shared->front(&r); i++) popped(r);
        g_shared->publish();
    }

    // "reset": everything there goes.
    void reset()
    {
        follow();
        drop_through(g_shared->committed());
    }

    // The network thread's timeout: time passes, held counts are told. A
    // few dozen seconds in an input see every count told; more only cost.
    void pause()
    {
        if (++pauses_ > MAX_PAUSES) return;
        clock_ns_ += 250 * 1000000LL;
        stream_->flush_lines(clock_ns_ / 1000000);
    }

    void news()
    {
        follow();
        rx_take_news(*g_news, fail);
    }

    void check_counters() const
    {
        const RxRing &s = *g_shared;
        const uint32_t committed = s.committed();
        const uint32_t received = s.received();
        if (rx_later(s.flush_through(), committed))
            fail("a flush past the last frame committed");
        if (rx_later(s.gate_base(), received))
            fail("the gate's base past the frames received");
        if (committed > received) fail("more frames committed than received");
        if (rx_later(s.played(), committed)) fail("played past the last frame committed");
        const int32_t samples = s.frame_samples();
        if (committed != 0 && !(samples == FRAME_SAMPLES || stream_frame_length_ok(samples)))
            fail("the last frame's length", std::to_string(samples));
        if (s.resets() < resets_seen_) fail("restarts went back");
    }

    void after_op()
    {
        follow();
        check_counters();
    }

private:
    friend class RxFeeder<Harness>;

    void new_stream(uint32_t client)
    {
        drop_pending();
        stream_->start(client, RX_CLIENT_FD);
    }

    unsigned char *want(size_t *len)
    {
        unsigned char *at = stream_->want(len);
        if (*len == 0 || !at) fail("want() offers no room");
        if (in_ring(at) && at + *len > g_base + g_cap) fail("want() offers room past the ring");
        if (!in_ring(at) && !in_input(at) && *len > 65536) fail("want() offers more scratch than there is");
        if (udp_ && in_input(at) && *len != sizeof(t_streamtag)) fail("a UDP tag of another size");
        return at;
    }

    bool in_input(const unsigned char *p) const
    {
        return p >= g_stream_room && p < g_stream_room + sizeof g_stream_room;
    }

    void note_high(const unsigned char *at, size_t n)
    {
        if (!in_ring(at)) return;
        // Past the frame's bytes its record may hold zeros up to a whole
        // frame of the tag's channels (lanin_record_data()).
        const int channels = g_shared->last_channels();
        const size_t zeros = static_cast<size_t>(FRAME_SAMPLES) * 4 * static_cast<size_t>(channels > 0 ? channels : 0);
        const size_t end = static_cast<size_t>(at - g_base) + n + zeros + FrameQueue::ALIGN;
        if (end > high_) high_ = end;
    }

    void drop_pending() { g_writes.resize(pending_); }

    void drop_frame(const unsigned char *at, size_t n)
    {
        note_high(at, n);
        drop_pending();
    }

    void note_write(const unsigned char *at, const uint8_t *from, size_t n)
    {
        note_high(at, n);
        if (in_input(at)) {  // a tag starts a frame
            drop_pending();
            return;
        }
        if (n == 0 || !in_ring(at)) return;
        if (g_writes.size() > pending_) {
            RxWrite &last = g_writes.back();
            if (last.at + last.n == at && last.from + last.n == from) {
                last.n += n;
                return;
            }
        }
        g_writes.push_back({at, from, n});
    }

    void got(ssize_t n, int err)
    {
        const uint32_t before = g_shared->committed();
        const uint32_t received = g_shared->received();
        const uint32_t resets = g_shared->resets();
        const LaninStream::Next next = stream_->got(n, err, ++clock_ns_);
        // A frame begun has its room zeroed past its bytes: written too.
        size_t room = 0;
        note_high(stream_->want(&room), room);
        const uint32_t after = g_shared->committed();
        if (after != before) {
            if (after != before + 1) fail("one receive committed several frames");
            if (g_shared->received() != received + 1)
                fail("a frame committed, not received");
            g_frames.push_back({after, g_shared->committed_samples(), clock_ns_,
                                pending_, g_writes.size()});
            pending_ = g_writes.size();
            int64_t ns;
            uint32_t through;
            g_shared->arrival(after, &ns, &through);
            if (ns != clock_ns_ || through != g_frames.back().through)
                fail("the arrival of a frame is not when it came");
        } else if (g_shared->received() != received) {
            drop_pending();  // thrown away for want of room
        }
        if (g_shared->resets() != resets) drop_pending();
        if (next != LaninStream::Next::more) {
            if (udp_) fail("a datagram socket's input asked to end a connection");
            connected_ = false;
        }
    }

    // The playout's side of the contract: flushes and restarts followed,
    // the oldest let go once a ring's worth waits.
    void follow()
    {
        RxRing &s = *g_shared;
        resets_seen_ = s.resets();
        const uint32_t through = s.flush_through();
        if (rx_later(through, s.played())) drop_through(through);
        FrameQueue::Record r;
        bool any = false;
        while (s.committed_samples() - s.played_samples() >= static_cast<uint32_t>(RING_SAMPLES) && s.front(&r)) {
            popped(r);
            any = true;
        }
        if (any) s.publish();
    }

    void drop_through(uint32_t seq)
    {
        FrameQueue::Record r;
        while (rx_later(seq, g_shared->played()) && g_shared->front(&r) && !rx_later(r.label, seq)) popped(r);
        g_shared->publish();
    }

    void popped(const FrameQueue::Record &r)
    {
        check(r);
        g_shared->take(r);
    }

    // The record at the head holds its frame as it came.
    RxRecord check(const FrameQueue::Record &r)
    {
        if (!in_ring(r.data) || r.data + r.size > g_base + g_cap) fail("a record outside the ring");
        while (next_frame_ < g_frames.size() && rx_later(r.label, g_frames[next_frame_].seq)) next_frame_++;
        if (next_frame_ >= g_frames.size() || g_frames[next_frame_].seq != r.label)
            fail("a record in the ring that the input never completed", std::to_string(r.label));
        const Frame &f = g_frames[next_frame_++];
        const RxRecord head = rx_check_record(r, channels_, g_writes.data() + f.first, f.last - f.first, fail);
        if (head.through != f.through) fail("a record's end is not where its frame ended");
        if (head.arrival_ns != f.arrival) fail("a record's arrival is not when it came");
        if (rx_later(head.through, g_shared->committed_samples()))
            fail("a record past what was committed");
        return head;
    }

    const int channels_;
    RateLimit limit_;
    LaninStream *stream_;
    unsigned notified_ = 0;
    int pauses_ = 0;
    int64_t clock_ns_ = 0;
    size_t pending_ = 0;  // g_writes from here on: the frame under way
    size_t next_frame_ = 0;
    size_t high_ = 0;
    uint32_t resets_seen_ = 0;
};

// The consumer's operations, and the network thread's timeout.
void consumer_op(Harness &h, Reader &in, uint8_t code)
{
    switch (code & 15) {
    case RX_PERFORM: h.take(1 + in.byte() % 32); break;
    case RX_FRAME: h.take(1); break;
    case RX_RESET:
    case RX_BUFFER:
        in.byte();
        h.reset();
        break;
    case RX_PUMP:
        h.pause();
        h.news();
        break;
    default: break;  // "bang", "print": the counters are checked after every step
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    make_ring();
    g_news = new NewsQueue;
    if (!g_news->allocate(RX_NEWS_BYTES)) fail("no memory for the news");
    g_writes.reserve(4 * MAX_OPS);
    g_frames.reserve(MAX_OPS);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    reset_shared();
    // A fresh news queue: every input starts with it empty at position 0.
    if (!g_news->allocate(RX_NEWS_BYTES)) fail("no memory for the news");
    Reader in(data, size);
    const uint8_t config = in.byte();
    const bool udp = config & 1;
    // The top bit: lines go through the network thread's limiter.
    Harness h(udp, RX_CHANNELS[(config >> 1) & 7], config & 0x80);
    h.dsp(RX_BLOCK_SIZES[(config >> 4) % 13]);

    int ops = 0;
    while (!in.done() && ops++ < MAX_OPS) {
        const uint8_t code = in.byte();
        if (!rx_feed(h, in, code, udp)) consumer_op(h, in, code);
        h.after_op();
        if (ops % 64 == 0) h.news();
    }
    h.news();
    h.after_op();
    return 0;
}
