// lanin~'s stream input, without sockets and without the host: the state
// machine that reads the stream, a 24-byte tag then the frame's data,
// straight into a record of the ring (rx_ring.h), checks each tag
// (lanin_tags.h), reports lost frames and hands complete frames to the
// ring with the time they arrived. The network thread (lanin_read.cpp)
// asks it where the next bytes go (want), receives them there and tells
// it what came (got); a fuzzer can do the same with bytes of its own. Its
// console lines go to a NewsQueue (lanin_lines.h).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "lanin_lines.h"
#include "lanin_tags.h"
#include "news_queue.h"
#include "rate_limit.h"
#include "rx_ring.h"
#include "stream_format.h"

namespace lanaudio {

class LaninStream {
public:
    // `notify` tells the scheduler thread that there is news (or a flush).
    LaninStream(bool tcp, int channels, RxRing *ring, NewsQueue *news, void (*notify)(void *),
                void *notify_arg);
    ~LaninStream();
    bool ok() const { return scratch_ != nullptr; }

    // A new TCP client (numbered `client`, on descriptor fd), which starts
    // the stream afresh; UDP: the bound socket.
    void start(uint32_t client, int fd);
    uint32_t client() const { return client_; }
    int channels() const { return channels_; }
    // Lines a peer can cause pass through `limit` (the network thread's,
    // which its own lines share), when one is given; without, every line
    // is said (a test of the input alone, a fuzzer).
    void set_limit(RateLimit *limit) { lines_.set_limit(limit); }
    RxLines &lines() { return lines_; }
    // The counts of kinds quiet for a second, each in its line, and the
    // ring's queues the playout has left freed; whether any line is still
    // held or a queue still waits for the playout to leave it.
    bool flush_lines(int64_t now_ms);
    // The TCP client has gone: the ring gives back what its stream made
    // it hold once the playout has played it out.
    void end();
    bool holds_older() const { return ring_->holds_older(); }
    // Where the next bytes go and how many may come; for UDP one whole
    // datagram, never more.
    unsigned char *want(size_t *len);
    enum class Next { more, drop, kick };
    // After a receive into want()'s room: n bytes came, or the end of the
    // stream (0), or an error (-1 with err). `drop`: the TCP connection is
    // over; `kick`: the input refuses it (the caller kicks the client).
    Next got(ssize_t n, int err, int64_t now_ns);

private:
    Next tcp_tag(ssize_t n, int err);
    Next tcp_data(ssize_t n, int err, int64_t now_ns);
    void udp_tag(ssize_t n, int err);
    void udp_data(ssize_t n, int err, int64_t now_ns);
    void udp_short(ssize_t n);
    void report_loss();
    void udp_failed(const char *context, int err);
    Next failed(const char *context, int err);
    Next eof();
    bool acceptable(const t_streamtag &tag);
    bool decodable(const t_streamtag &tag);
    void show_tag();  // what "print" tells of the frame being received
    void begin_frame();
    bool drop_unplayable(int samples);  // whether a frame of this length is dropped
    void complete(int64_t now_ns);
    void lose_stream();     // the start gate closes: frames count again from 0
    void restart_stream(bool tell = true);  // the ring starts over
    // A line of limiter kind `line` (-1: never held back).
    void say(int line, uint16_t kind, const char *fmt, ...) __attribute__((format(printf, 4, 5)));

    const bool tcp_;
    const int channels_;
    RxRing *const ring_;
    RxLines lines_;
    uint32_t client_ = 0;
    int fd_ = -1;
    int64_t now_ms_ = 0;  // of the last got()

    t_streamtag tag_{};
    int tag_fill_ = 0;
    int32_t bytes_left_ = 0;
    uint32_t expected_count_ = 0;
    // The frame under way: its record (null while it is thrown away for
    // want of room), the data's size there, and the record's whole size.
    unsigned char *record_ = nullptr;
    int32_t data_bytes_ = 0;
    bool short_of_memory_ = false;
    // The frame under way: its length, and whether it is read only to be
    // thrown away (its length will not do).
    int32_t samples_ = 0;
    bool discarding_ = false;
    // Refusals told since the last stored frame: a byte count that makes
    // no length, and the length and block of the last "too short".
    bool told_size_ = false;
    int told_short_samples_ = 0, told_short_block_ = 0;
    unsigned char *scratch_ = nullptr;  // where a frame without room goes
};

}  // namespace lanaudio
