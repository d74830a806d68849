#include "lanin_stream.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "socket_error.h"

namespace lanaudio {

namespace {

constexpr int TAG_BYTES = static_cast<int>(sizeof(t_streamtag));
constexpr size_t SCRATCH_BYTES = 65536;  // one datagram at the most

const char *format_name(int format)
{
    return format == STREAM_FLOAT ? "float" : format == STREAM_16BIT ? "16-bit" : "8-bit";
}

}  // namespace

bool LaninStream::flush_lines(int64_t now_ms)
{
    ring_->release_retired();
    const bool older = ring_->holds_older();
    return lines_.flush(now_ms) || older;
}

void LaninStream::end()
{
    ring_->shrink();
}

LaninStream::LaninStream(bool tcp, int channels, RxRing *ring, NewsQueue *news,
                         void (*notify)(void *), void *notify_arg)
    : tcp_(tcp), channels_(channels), ring_(ring), lines_(news, notify, notify_arg), scratch_(static_cast<unsigned char *>(std::malloc(SCRATCH_BYTES)))
{
}

LaninStream::~LaninStream()
{
    std::free(scratch_);
}

void LaninStream::say(int line, uint16_t kind, const char *fmt, ...)
{
    uint32_t held;
    int64_t span;
    if (!lines_.admit(line, now_ms_, &held, &span)) return;
    va_list ap;
    va_start(ap, fmt);
    lines_.news()->vsay(kind, client_, 0, 0, fmt, ap);
    va_end(ap);
    lines_.notify();
    lines_.say_held(line, held, span);
}

void LaninStream::start(uint32_t client, int fd)
{
    client_ = client;
    fd_ = fd;
    // Whatever an earlier client left half sent is not carried over.
    tag_fill_ = 0;
    bytes_left_ = 0;
    record_ = nullptr;
    discarding_ = false;
    // The caller tells of the new client right after: one wake-up for
    // both, so the scheduler never sees the old client gone and the new
    // one not yet there.
    if (tcp_) restart_stream(false);
}

void LaninStream::lose_stream()
{
    ring_->lose();
}

void LaninStream::restart_stream(bool tell)
{
    ring_->restart();
    if (tell) lines_.notify();
}

unsigned char *LaninStream::want(size_t *len)
{
    if (bytes_left_ == 0) {
        *len = static_cast<size_t>(TAG_BYTES - (tcp_ ? tag_fill_ : 0));
        return reinterpret_cast<unsigned char *>(&tag_) + (tcp_ ? tag_fill_ : 0);
    }
    if (!record_) {  // no room: the bytes are read and thrown away
        *len = static_cast<size_t>(bytes_left_) < SCRATCH_BYTES ? static_cast<size_t>(bytes_left_) : SCRATCH_BYTES;
        return scratch_;
    }
    *len = static_cast<size_t>(bytes_left_);
    return record_ + sizeof(RxRecord) + (tag_.framesize - bytes_left_);
}

LaninStream::Next LaninStream::got(ssize_t n, int err, int64_t now_ns)
{
    now_ms_ = now_ns / 1000000;
    if (tcp_) return bytes_left_ == 0 ? tcp_tag(n, err) : tcp_data(n, err, now_ns);
    if (bytes_left_ == 0)
        udp_tag(n, err);
    else
        udp_data(n, err, now_ns);
    return Next::more;
}

void LaninStream::show_tag()
{
    ring_->show_tag(tag_);
}

// Whether a tag may be stored: its channels must have outlets and its data
// must fit into what a frame of the object's channels holds.
bool LaninStream::acceptable(const t_streamtag &tag)
{
    const char *kicking = tcp_ ? ", kicking client" : "";
    const int channels = tag.channels;
    const int32_t most = channels_ * FRAME_SAMPLES * 4;
    if (channels > channels_)
        say(RXL_CHANNELS, RX_ERROR, "lanin~: incoming stream has too many channels (%d)%s", channels, kicking);
    else if (channels < 0)
        say(RXL_BAD_CHANNELS, RX_ERROR, "lanin~: incoming stream has a bad channel count (%d)%s", channels,
            kicking);
    else if (tag.framesize < 0 || tag.framesize > most)
        say(RXL_SIZE, RX_ERROR, "lanin~: incoming frame size %d does not fit (at most %d bytes)%s",
            static_cast<int>(tag.framesize), static_cast<int>(most), kicking);
    else
        return true;
    lose_stream();
    return false;
}

// A format no playout decodes is refused at its tag, once: the TCP client
// is kicked, a datagram's frame dropped (its data read and thrown away).
// AAC keeps its own line, at the end of its frame.
bool LaninStream::decodable(const t_streamtag &tag)
{
    if (lanin_playable(tag.format) || tag.format == STREAM_AAC) return true;
    if (tag.format == STREAM_MP3)
        say(RXL_FORMAT, RX_POST, "lanin~: mp3 format not supported");
    else
        say(RXL_FORMAT, RX_POST, "lanin~: unknown format (%d)", static_cast<int>(tag.format));
    lose_stream();
    return false;
}

// A frame whose bytes make no length, or one shorter than the block the
// scheduler plays, cannot be played: said once, until a frame is stored.
bool LaninStream::drop_unplayable(int samples)
{
    if (samples == 0) {
        if (!told_size_)
            say(RXL_LENGTH, RX_ERROR,
                "lanin~: a frame of %d bytes is no whole number of samples for %d channels of %s "
                "(1 to %d samples per channel, a power of two)",
                static_cast<int>(tag_.framesize), static_cast<int>(tag_.channels),
                format_name(tag_.format), FRAME_SAMPLES);
        told_size_ = true;
        return true;
    }
    const int block = ring_->block();
    if (block <= 0 || samples >= block) return false;
    if (samples != told_short_samples_ || block != told_short_block_)
        say(RXL_SHORT, RX_ERROR, "lanin~: frames of %d samples are shorter than the block of %d samples; "
                      "they are not played", samples, block);
    told_short_samples_ = samples;
    told_short_block_ = block;
    return true;
}

// The frame's record, or the scratch buffer when the ring has no room or
// the frame is refused.
void LaninStream::begin_frame()
{
    ring_->release_retired();
    samples_ = lanin_frame_samples(tag_);
    discarding_ = drop_unplayable(samples_);
    if (discarding_) {
        record_ = nullptr;
        return;
    }
    data_bytes_ = lanin_record_data(tag_);
    FrameRing::Short why = FrameRing::Short::none;
    record_ = ring_->reserve(sizeof(RxRecord) + static_cast<size_t>(data_bytes_), &why,
                                    lanin_ring_records(samples_));
    const bool no_memory = why == FrameRing::Short::memory;
    if (no_memory && !short_of_memory_) say(RXL_MEMORY, RX_ERROR, "lanin~: out of memory");
    short_of_memory_ = no_memory;
    // Thrown away as when the ring is full, and so the ring empties and
    // the playout, once it runs, leaves the queues it holds.
    if (why == FrameRing::Short::budget)
        say(RXL_BUDGET, RX_ERROR,
            "lanin~: dropped a frame of %d channels and %d bytes: the buffer would hold more than %zu KB "
            "before the playout has caught up",
            static_cast<int>(tag_.channels), static_cast<int>(tag_.framesize), ring_->budget() / 1024);
    // A frame shorter than its channels need plays zeros after its bytes.
    if (record_ && tag_.framesize < data_bytes_)
        memset(record_ + sizeof(RxRecord) + tag_.framesize, 0,
               static_cast<size_t>(data_bytes_ - tag_.framesize));
}

void LaninStream::complete(int64_t now_ns)
{
    if (discarding_) {  // read to its end, and gone: the next bytes are a tag
        discarding_ = false;
        return;
    }
    if (!record_) {
        // Dropped: the playout has not taken its frames for a ring's worth.
        ring_->drop_stored();
        lines_.notify();
        return;
    }
    RxRecord head{};
    head.tag = tag_;
    head.samples = samples_;
    head.arrival_ns = now_ns;
    unsigned char *const record = record_;
    record_ = nullptr;
    told_size_ = false;
    told_short_samples_ = told_short_block_ = 0;
    if (ring_->put(record, head)) lines_.notify();
}

// ---------------------------------------------------------------- TCP

LaninStream::Next LaninStream::eof()
{
    say(RXL_EOF, RX_POST, "lanin~: EOF on socket %d", fd_);
    lose_stream();
    return Next::drop;
}

// A reset by the peer ends the connection at once: some socket layers
// report it again on every later receive.
LaninStream::Next LaninStream::failed(const char *context, int err)
{
    char line[NewsQueue::TEXT_MAX];
    const int wait_it_out =
        stream_sockerror_describe(sockerror_class_set::receiver, context, err, line, sizeof line);
    uint32_t held;
    int64_t span;
    const bool tell = lines_.admit(RXL_RECV, now_ms_, &held, &span);
    if (tell && line[0] != '\0') say(-1, RX_POST, "%s", line);
    if (err == ECONNRESET) {
        if (tell) say(-1, RX_POST, "lanin~: connection reset on socket %d", fd_);
        if (tell) lines_.say_held(RXL_RECV, held, span);
        lose_stream();
        return Next::drop;
    }
    if (tell) lines_.say_held(RXL_RECV, held, span);
    if (wait_it_out) return Next::more;
    lose_stream();
    return Next::drop;
}

LaninStream::Next LaninStream::tcp_tag(ssize_t n, int err)
{
    if (n == 0) return eof();
    if (n < 0) return failed("recv tag", err);
    tag_fill_ += static_cast<int>(n);
    if (tag_fill_ < TAG_BYTES) return Next::more;
    tag_fill_ = 0;

    stream_tag_to_host(&tag_);
    show_tag();
    if (!acceptable(tag_) || !decodable(tag_)) return Next::kick;
    bytes_left_ = tag_.framesize;
    report_loss();
    // A frame without data is never stored: the next bytes are a tag.
    if (bytes_left_ > 0) begin_frame();
    return Next::more;
}

LaninStream::Next LaninStream::tcp_data(ssize_t n, int err, int64_t now_ns)
{
    if (n == 0) return eof();
    if (n < 0) return failed("recv data", err);
    bytes_left_ -= static_cast<int32_t>(n);
    if (bytes_left_ > 0) return Next::more;
    if (tag_.format == STREAM_AAC) {
        record_ = nullptr;
        say(RXL_AAC, RX_ERROR, "lanin~: don't know how to decode AAC format");
        lose_stream();
        return Next::kick;
    }
    complete(now_ns);
    return Next::more;
}

// The count is the sender's 32-bit counter, which wraps from 2^32 - 1 to
// 0: counts are compared as such (one of 2^31 or more is no less a count),
// and a jump forward is a loss of that many frames, across the wrap too.
// Counts 0 to 2 start a new stream and are never reported as a loss.
void LaninStream::report_loss()
{
    const auto count = static_cast<uint32_t>(tag_.count);
    if (count != expected_count_ && count > 2u) {
        const auto lost = static_cast<int32_t>(count - expected_count_);
        uint32_t held;
        int64_t span;
        if (lines_.admit(RXL_LOST, now_ms_, &held, &span)) {
            say(-1, RX_ERROR, "lanin~: we lost %d frames", static_cast<int>(lost));
            say(-1, RX_POST, "lanin~: current package is %u, expected %u", static_cast<unsigned>(count),
                static_cast<unsigned>(expected_count_));
            lines_.say_held(RXL_LOST, held, span);
        }
    }
    expected_count_ = count + 1u;
}

// ---------------------------------------------------------------- UDP

// After a failed receive the datagrams' order is lost: the next one is
// taken as a tag, and the ring starts over. (Between frames there is no
// record and nothing is being thrown away.)
void LaninStream::udp_failed(const char *context, int err)
{
    char line[NewsQueue::TEXT_MAX];
    const int wait_it_out = stream_sockerror_describe(sockerror_class_set::receiver, context, err, line, sizeof line);
    if (line[0] != '\0') say(RXL_RECV, RX_POST, "%s", line);
    if (wait_it_out) return;
    bytes_left_ = 0;
    record_ = nullptr;
    discarding_ = false;
    restart_stream();
}

void LaninStream::udp_tag(ssize_t n, int err)
{
    if (n < 0) {
        udp_failed("recv tag", err);
        return;
    }
    if (n == 0) return;  // an empty datagram carries nothing to take
    if (n < TAG_BYTES) {
        say(RXL_INCOMPLETE, RX_ERROR, "lanin~: got incomplete header tag");
        return;
    }
    stream_tag_to_host(&tag_);
    show_tag();
    if (!acceptable(tag_)) return;
    bytes_left_ = tag_.framesize;
    // Its data, the next datagram, is read and thrown away.
    if (bytes_left_ > UDP_DATA_MAX) {
        say(RXL_DATAGRAM, RX_ERROR,
            "lanin~: a frame of %d bytes cannot come in one datagram (at most %d bytes): it is dropped",
            static_cast<int>(bytes_left_), UDP_DATA_MAX);
        record_ = nullptr;
        discarding_ = true;
        return;
    }
    if (!decodable(tag_)) {
        record_ = nullptr;
        discarding_ = bytes_left_ > 0;
        return;
    }
    if (bytes_left_ > 0) begin_frame();
}

// A frame's data is the one datagram after its tag. One shorter (one
// longer failed as too long) is not that frame's data, which is dropped:
// most likely that datagram was lost and this is the next tag, as which
// one of a tag's size is taken, so the stream goes on in step.
void LaninStream::udp_short(ssize_t n)
{
    const unsigned char *at = record_ ? record_ + sizeof(RxRecord) : scratch_;
    if (!discarding_)
        say(RXL_DATAGRAM, RX_ERROR,
            "lanin~: a datagram of %d bytes came where the %d bytes of a frame's data were due: "
            "the frame is dropped",
            static_cast<int>(n), static_cast<int>(tag_.framesize));
    record_ = nullptr;
    discarding_ = false;
    bytes_left_ = 0;
    if (n != TAG_BYTES) return;
    memmove(&tag_, at, sizeof tag_);
    udp_tag(n, 0);
}

void LaninStream::udp_data(ssize_t n, int err, int64_t now_ns)
{
    if (n < 0) {
        udp_failed("recv data", err);
        return;
    }
    if (n == 0) return;
    if (n < bytes_left_) {
        udp_short(n);
        return;
    }
    bytes_left_ = 0;
    if (tag_.format == STREAM_AAC && !discarding_) {
        record_ = nullptr;
        say(RXL_AAC, RX_ERROR, "lanin~: don't know how to decode AAC format");
        return;
    }
    complete(now_ns);
}

}  // namespace lanaudio
