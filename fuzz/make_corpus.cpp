// Writes the seed corpora of the fuzz targets: frames of every format in
// both byte orders, whole, split inside the tag and inside the data, over
// TCP and UDP, with the controls in between; and message sequences for the
// sender. Usage: fuzz_make_corpus DIR (DIR/fuzz_lanin and DIR/fuzz_stream,
// which take the same inputs, DIR/fuzz_lanout, DIR/fuzz_lanout_control).
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "stream_format.h"

using namespace lanaudio;

namespace {

using namespace fuzzin;
using Bytes = std::vector<uint8_t>;

// A tag as a sender on a machine of either byte order would write it.
Bytes tag(int format, int channels, int32_t count, int32_t framesize, bool big_endian)
{
    t_streamtag t{};
    t.byteorder = big_endian ? 0 : 1;
    t.format = static_cast<int8_t>(format);
    t.channels = static_cast<int8_t>(channels);
    stream_tag_set_sizes(&t, count, framesize);  // little-endian
    if (big_endian) {
        t.count = static_cast<int32_t>(stream_byteswap32(static_cast<uint32_t>(t.count)));
        t.framesize = static_cast<int32_t>(stream_byteswap32(static_cast<uint32_t>(t.framesize)));
    }
    Bytes out(sizeof t);
    memcpy(out.data(), &t, sizeof t);
    return out;
}

int32_t whole_size(int format, int channels)
{
    return FRAME_SAMPLES * channels * stream_sample_bytes(format);
}

// One frame with real samples, encoded as that sender would.
Bytes frame(int format, int channels, int32_t count, bool big_endian)
{
    Bytes out = tag(format, channels, count, whole_size(format, channels), big_endian);
    for (int t = 0; t < FRAME_SAMPLES; t++)
        for (int c = 0; c < channels; c++) {
            unsigned char s[4];
            const float x = static_cast<float>((t * 7 + c * 13) % 200 - 100) / 101.0f;
            const int n = stream_encode_sample(format, x, s);
            if (big_endian)
                for (int i = 0; i < n / 2; i++) std::swap(s[i], s[n - 1 - i]);
            out.insert(out.end(), s, s + n);
        }
    return out;
}

void send(Bytes &in, const uint8_t *p, size_t n, bool source_b = false)
{
    in.push_back(source_b ? RX_SEND_B : RX_SEND);
    put_u16(in, n);
    in.insert(in.end(), p, p + n);
}

void send(Bytes &in, const Bytes &b, bool source_b = false)
{
    send(in, b.data(), b.size(), source_b);
}

// n bytes made from a seed, in one send (TCP) or datagram (UDP).
void made(Bytes &in, size_t n, uint8_t seed, bool source_b = false)
{
    in.push_back(static_cast<uint8_t>((source_b ? RX_SEND_B : RX_SEND) | RX_MADE));
    put_u16(in, n);
    in.push_back(seed);
}

// TCP: the bytes in pieces cut at the given offsets.
void send_cut(Bytes &in, const Bytes &f, const std::vector<size_t> &cuts)
{
    size_t at = 0;
    for (size_t c : cuts) {
        if (c <= at || c >= f.size()) continue;
        send(in, f.data() + at, c - at);
        at = c;
    }
    while (at < f.size()) {
        const size_t n = std::min<size_t>(f.size() - at, 65535);
        send(in, f.data() + at, n);
        at += n;
    }
}

// UDP: the tag datagram, then the data datagram.
void send_datagrams(Bytes &in, const Bytes &f, bool source_b = false)
{
    send(in, f.data(), 24, source_b);
    send(in, f.data() + 24, f.size() - 24, source_b);
}

// A frame of made data: its tag, then the data in pieces of the given
// sizes (TCP; the rest in one) or as one datagram (UDP).
void made_frame(Bytes &in, int format, int channels, int32_t count, bool big, bool udp,
                const std::vector<size_t> &pieces = {}, int32_t framesize = -1)
{
    if (framesize < 0) framesize = whole_size(format, channels);
    send(in, tag(format, channels, count, framesize, big));
    size_t left = static_cast<size_t>(framesize);
    uint8_t seed = static_cast<uint8_t>(count * 31 + format);
    for (size_t p : pieces) {
        if (udp || p >= left) break;
        made(in, p, seed++);
        left -= p;
    }
    if (left > 0) made(in, left, seed);
}

void write(const std::string &dir, const std::string &name, const Bytes &b)
{
    const std::string path = dir + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) {
        perror(path.c_str());
        return;
    }
    fwrite(b.data(), 1, b.size(), f);
    fclose(f);
}

// The seeds carry frames' data as made bytes, so that they stay a few
// hundred bytes long; a few carry real samples.
void receiver_corpus(const std::string &dir)
{
    const int formats[] = {STREAM_FLOAT, STREAM_16BIT, STREAM_8BIT};
    const char *fname[] = {"float", "16bit", "8bit"};
    for (int fi = 0; fi < 3; fi++)
        for (bool big : {false, true})
            for (bool udp : {false, true}) {
                const int ch = udp && formats[fi] == STREAM_FLOAT ? 2 : 4;  // channel index 3: 4 outlets
                const std::string base = std::string(udp ? "udp-" : "tcp-") + fname[fi] +
                                         (big ? "-be" : "-le");
                // Three frames, played out.
                Bytes in{rx_config(udp, 3, 0)};
                for (int32_t count = 1; count <= 3; count++) {
                    made_frame(in, formats[fi], ch, count, big, udp);
                    in.push_back(RX_FRAME);
                }
                in.push_back(RX_BANG);
                in.push_back(RX_PRINT);
                write(dir, base + "-whole", in);

                if (udp) continue;
                // A tag split in two and data in odd pieces, with blocks
                // played and a reset while the frame arrives.
                Bytes cut{rx_config(false, 3, 0)};
                const Bytes t1 = tag(formats[fi], ch, 1, whole_size(formats[fi], ch), big);
                send(cut, t1.data(), 7);
                send(cut, t1.data() + 7, 17);
                made(cut, 1, 1);
                made(cut, 975, 2);
                made(cut, 1, 3);
                made(cut, static_cast<size_t>(whole_size(formats[fi], ch)) - 977, 4);
                cut.push_back(RX_PERFORM);
                cut.push_back(15);
                made_frame(cut, formats[fi], ch, 2, big, false, {13, 300});
                cut.push_back(RX_RESET);
                cut.push_back(0);
                made_frame(cut, formats[fi], ch, 3, big, false, {5});
                cut.push_back(RX_EOF);
                write(dir, base + "-split", cut);
            }

    // Real samples, one channel: 16-bit over TCP, floats over UDP, 8-bit
    // from the other byte order; the start threshold at one frame.
    const struct {
        const char *name;
        bool udp;
        int format;
        bool big;
    } real[] = {{"tcp-16bit-le-samples", false, STREAM_16BIT, false},
                {"udp-float-be-samples", true, STREAM_FLOAT, true},
                {"tcp-8bit-be-samples", false, STREAM_8BIT, true}};
    for (const auto &r : real) {
        Bytes in{rx_config(r.udp, 0, 0)};
        in.push_back(RX_BUFFER);
        in.push_back(72);  // 1/16
        if (r.udp)
            send_datagrams(in, frame(r.format, 1, 1, r.big));
        else
            send_cut(in, frame(r.format, 1, 1, r.big), {});
        in.push_back(RX_FRAME);
        write(dir, r.name, in);
    }

    // Edge tags: too many channels, negative channels, AAC, MP3, unknown
    // format, zero channels, a frame larger than the slot.
    struct Edge {
        const char *name;
        int format, channels;
        int32_t framesize;
    };
    const Edge edges[] = {{"too-many-channels", 1, 5, 20480}, {"negative-channels", 1, -3, 0},
                          {"aac", 31, 1, 4096},             {"mp3", 30, 1, 1024},
                          {"unknown-format", 5, 1, 1024},   {"zero-channels", 1, 0, 0},
                          {"oversized", 1, 1, 1 << 20},     {"negative-size", 11, 1, -2}};
    for (const Edge &e : edges)
        for (bool udp : {false, true}) {
            Bytes in{rx_config(udp, 0, 0)};
            send(in, tag(e.format, e.channels, 1, e.framesize, false));
            made(in, e.framesize > 0 && e.framesize <= 8192 ? static_cast<size_t>(e.framesize) : 100, 0x40);
            in.push_back(RX_FRAME);
            in.push_back(RX_KICK);
            if (!udp) in.push_back(RX_NEW_CLIENT);
            made_frame(in, STREAM_16BIT, 1, 2, false, udp);
            in.push_back(RX_FRAME);
            write(dir, std::string(udp ? "udp-" : "tcp-") + e.name, in);
        }

    // Block-size changes in the middle of playout, at 32 outlets.
    Bytes blocks{rx_config(false, 7, 10)};
    for (int32_t count = 1; count <= 4; count++) made_frame(blocks, STREAM_8BIT, 32, count, false, false);
    blocks.push_back(RX_DSP);
    blocks.push_back(7);
    blocks.push_back(RX_PERFORM);
    blocks.push_back(20);
    blocks.push_back(RX_DSP);
    blocks.push_back(11);
    blocks.push_back(RX_FRAME);
    write(dir, "tcp-8bit-32ch-blocksizes", blocks);

    // The adaptive playout: on before the frames, played through, a pause
    // of the blocks while frames pile up, then off again mid-frame.
    for (bool udp : {false, true}) {
        Bytes adapt{rx_config(udp, 1, 0)};
        adapt.push_back(static_cast<uint8_t>(RX_BANG | 0x40));
        for (int32_t count = 1; count <= 4; count++) {
            made_frame(adapt, udp ? STREAM_16BIT : STREAM_FLOAT, 2, count, false, udp);
            adapt.push_back(RX_FRAME);
        }
        for (int32_t count = 5; count <= 14; count++) made_frame(adapt, STREAM_16BIT, 2, count, false, udp);
        adapt.push_back(RX_FRAME);
        adapt.push_back(RX_PERFORM);
        adapt.push_back(3);
        adapt.push_back(static_cast<uint8_t>(RX_BANG | 0x40));
        adapt.push_back(RX_FRAME);
        write(dir, std::string(udp ? "udp-" : "tcp-") + "adaptive", adapt);
    }

    // Receives of one byte and of seven, and frames shorter than their
    // channels need (the rest plays as zeros).
    Bytes trickle{rx_config(false, 1, 3)};
    trickle.push_back(RX_CUT);
    trickle.push_back(1);
    made_frame(trickle, STREAM_16BIT, 2, 1, false, false);
    trickle.push_back(RX_CUT);
    trickle.push_back(7);
    made_frame(trickle, STREAM_FLOAT, 1, 2, true, false, {}, 100);
    made_frame(trickle, STREAM_8BIT, 2, 3, false, false, {}, 1);
    trickle.push_back(RX_FRAME);
    trickle.push_back(RX_FRAME);
    write(dir, "tcp-cut-short-frames", trickle);

    // More frames than the ring holds, then a reset and a higher threshold.
    Bytes flood{rx_config(true, 0, 0)};
    for (int32_t count = 1; count <= RING_FRAMES + 3; count++)
        made_frame(flood, STREAM_8BIT, 1, count, false, true);
    flood.push_back(RX_PERFORM);
    flood.push_back(31);
    flood.push_back(RX_BUFFER);
    flood.push_back(200);
    for (int32_t count = 1; count <= 8; count++) made_frame(flood, STREAM_8BIT, 1, count, false, true);
    flood.push_back(RX_FRAME);
    write(dir, "udp-overflow-buffer", flood);

    // Failed receives: a tag cut short by a failure, a refused datagram,
    // and a reset by the peer in the middle of a frame.
    for (bool udp : {false, true}) {
        Bytes fails{rx_config(udp, 1, 0)};
        const Bytes t = tag(STREAM_16BIT, 2, 1, whole_size(STREAM_16BIT, 2), false);
        send(fails, t.data(), udp ? 24 : 10);
        fails.push_back(RX_FAIL);
        fails.push_back(2);  // connection refused
        if (!udp) send(fails, t.data() + 10, 14);
        made(fails, 2000, 9);
        fails.push_back(RX_FAIL);
        fails.push_back(1);  // message too long
        made_frame(fails, STREAM_16BIT, 2, 2, false, udp, {1000});
        fails.push_back(RX_FRAME);
        fails.push_back(RX_ABORT);
        fails.push_back(RX_NEW_CLIENT);
        made_frame(fails, STREAM_16BIT, 2, 3, false, udp);
        fails.push_back(RX_PUMP);
        write(dir, std::string(udp ? "udp-" : "tcp-") + "failed-receives", fails);
    }
}

void sender_corpus(const std::string &dir)
{
    auto seq = [&](const std::string &name, uint8_t config, Bytes ops) {
        Bytes in{config};
        in.insert(in.end(), ops.begin(), ops.end());
        write(dir, name, in);
    };
    // config: bit 0 UDP, bits 1-5 inlets - 1, bits 6-7 block size index.
    seq("tcp-connect-refused", 2 << 1,
        {TX_FRAME, TX_CONNECT, 1, TX_PUMP, 5, TX_FRAME, TX_BANG, TX_DISCONNECT});
    seq("udp-formats", 1 | (31 << 1),
        {TX_FORMAT, 1, TX_CHANNELS, 4 * 39, TX_CONNECT, 0, TX_PUMP, 7, TX_FRAME, TX_FRAME,
         TX_FORMAT, 0, TX_FRAME, TX_FORMAT, 2, TX_FRAME, TX_BANG});
    seq("storm", 3 << 1,
        {TX_CONNECT, 2, TX_FLOAT, 3, TX_FLOAT, 0, TX_HOST, 3, TX_DSP, 7, TX_PERFORM, 9,
         TX_CONNECT, 1, TX_DISCONNECT, TX_FORMAT, 3, TX_FORMAT, 4, TX_FORMAT, 5, TX_CHANNELS, 0,
         TX_CHANNELS, 255, TX_SIGNAL, 3, TX_FRAME, TX_DSP, 11, TX_FRAME, TX_PUMP, 3});
    seq("blocksizes", 1 << 6,
        {TX_PERFORM, 3, TX_DSP, 10, TX_FRAME, TX_DSP, 1, TX_PERFORM, 31, TX_DSP, 12, TX_PERFORM,
         1, TX_SIGNAL, 2, TX_DSP, 0, TX_FRAME});
}

int table_index(const char *const *table, int count, const char *word)
{
    for (int i = 0; i < count; i++)
        if (!strcmp(table[i], word)) return i;
    fprintf(stderr, "fuzz_make_corpus: no '%s' in the table\n", word);
    exit(1);
}

int number_index(float f)
{
    for (int i = 0; i < CTL_NUMBER_COUNT; i++)
        if (CTL_NUMBERS[i] == f || (std::isnan(CTL_NUMBERS[i]) && std::isnan(f))) return i;
    fprintf(stderr, "fuzz_make_corpus: no %g in the table\n", static_cast<double>(f));
    exit(1);
}

// The control target's operations, by name.
struct Ctl {
    Bytes b;
    explicit Ctl(uint8_t config) : b{config} {}
    Ctl &op(CtlOp o, std::initializer_list<uint8_t> args = {})
    {
        b.push_back(o);
        b.insert(b.end(), args);
        return *this;
    }
    void atom_into(Bytes &out, const char *word) const
    {
        out.push_back(CTL_WORD);
        out.push_back(static_cast<uint8_t>(table_index(CTL_WORDS, CTL_WORD_COUNT, word)));
    }
    void atom_into(Bytes &out, float f) const
    {
        out.push_back(CTL_NUMBER);
        out.push_back(static_cast<uint8_t>(number_index(f)));
    }
    template <class... A> Ctl &msg(const char *selector, A... args)
    {
        b.push_back(CTL_MESSAGE);
        b.push_back(static_cast<uint8_t>(table_index(CTL_SELECTORS, CTL_SELECTOR_COUNT, selector)));
        b.push_back(static_cast<uint8_t>(sizeof...(args)));
        (atom_into(b, args), ...);
        return *this;
    }
    template <class... A> Ctl &create(A... args)
    {
        b.push_back(CTL_CREATE);
        b.push_back(static_cast<uint8_t>(sizeof...(args)));
        (atom_into(b, args), ...);
        return *this;
    }
};

// config: the pool object (bit 0 UDP, bits 1-2 inlets 1, 2, 8, 32);
// creations only with the top three bits set.
void control_corpus(const std::string &dir)
{
    const uint8_t tcp1 = 0, udp1 = 1, tcp2 = 2, udp2 = 3, tcp8 = 4, udp32 = 7, creating = 0xe0;
    enum { connect_now, no_socket, bad_host, refused, hang, later, cannot_start };
    write(dir, "refused-arguments",
          Ctl(tcp2).msg("connect", "host.invalid", 65536.0f).msg("connect", 1.0f).msg("connect", "localhost", "0")
              .msg("channels", 33.0f).msg("channels", NAN).msg("format", "mp3").msg("format", "floaty")
              .msg("frame", 1023.0f).msg("sendtimeout", 0.0f).msg("connecttimeout", -1.0f).msg("set").msg("bang").b);
    write(dir, "connect-send-drop",
          Ctl(tcp8).op(CTL_PLAN, {connect_now}).msg("connect", "host.invalid", 3000.0f).op(CTL_TICK, {4})
              .op(CTL_FRAME).msg("format", "16bit").op(CTL_FRAME).op(CTL_CLOSE_PEER).op(CTL_PERFORM, {5})
              .op(CTL_TICK, {8}).msg("bang").msg("disconnect").b);
    write(dir, "udp-later-hang",
          Ctl(udp1).op(CTL_PLAN, {later}).msg("host", "host.invalid").msg("connect", "host.invalid", 3000.0f)
              .op(CTL_RESOLVE, {0}).op(CTL_TICK, {4}).op(CTL_PLAN, {hang}).op(CTL_FLOAT, {1})
              .op(CTL_TICK, {100}).op(CTL_TICK, {255}).b);
    write(dir, "reconnect-backoff",
          Ctl(udp2).msg("reconnect", 1.0f).op(CTL_PLAN, {refused}).op(CTL_CONNECT, {2, CTL_WORD, 19, CTL_NUMBER, 15})
              .op(CTL_TICK, {4}).op(CTL_TICK, {40}).op(CTL_TICK, {60}).op(CTL_PLAN, {connect_now})
              .op(CTL_TICK, {255}).op(CTL_TICK, {4}).op(CTL_CLOSE_PEER).op(CTL_TICK, {30}).msg("disconnect").b);
    write(dir, "no-worker-no-socket",
          Ctl(tcp1).op(CTL_PLAN, {cannot_start}).msg("connect").msg("reconnect", 1.0f).op(CTL_TICK, {50})
              .op(CTL_PLAN, {no_socket | 4 << 3}).op(CTL_TICK, {50}).op(CTL_PLAN, {bad_host}).op(CTL_TICK, {90}).b);
    write(dir, "blocks-and-frames",
          Ctl(udp32).op(CTL_DSP, {1}).msg("frame", 16.0f).op(CTL_PERFORM, {20}).op(CTL_DSP, {11}).op(CTL_PERFORM, {1})
              .op(CTL_DSP, {12 | 0x40}).msg("frame", 2048.0f).msg("channels", 16.0f).msg("format", "8bit")
              .op(CTL_SIGNAL, {3}).op(CTL_FRAME).msg("bang").b);
    write(dir, "create-flags",
          Ctl(creating | tcp2).create("-u", "-frame", 64.0f, 2.0f, "udp").msg("bang").b);
    write(dir, "create-bad-arguments", Ctl(creating | udp1).create(2.0f, "16bit").b);
    write(dir, "create-reconnect-unknown", Ctl(creating | tcp1).create("-reconnect", "-x", "-frame", 33.0f).b);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string root = argv[1];
    mkdir(root.c_str(), 0755);
    for (const char *t : {"fuzz_lanin", "fuzz_stream", "fuzz_lanout", "fuzz_lanout_control"})
        mkdir((root + "/" + t).c_str(), 0755);
    // The stream target reads the receiver target's inputs.
    receiver_corpus(root + "/fuzz_lanin");
    receiver_corpus(root + "/fuzz_stream");
    sender_corpus(root + "/fuzz_lanout");
    control_corpus(root + "/fuzz_lanout_control");
    return 0;
}
