// Writes the seed corpora of the fuzz targets: real frames of every format
// in both byte orders, whole, split inside the tag and inside the data,
// over TCP and UDP, with the controls in between; and message sequences
// for the sender. Usage: fuzz_make_corpus DIR (DIR/fuzz_lanin, DIR/fuzz_lanout).
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "stream_format.h"

namespace {

using namespace fuzzin;
using Bytes = std::vector<uint8_t>;

// One frame as a sender on a machine of either byte order would write it.
Bytes frame(int format, int channels, int32_t count, bool big_endian)
{
    const int width = stream_sample_bytes(format);
    const int32_t framesize = FRAME_SAMPLES * channels * width;
    t_streamtag tag{};
    tag.byteorder = big_endian ? 0 : 1;
    tag.format = static_cast<int8_t>(format);
    tag.channels = static_cast<int8_t>(channels);
    stream_tag_set_sizes(&tag, count, framesize);  // little-endian
    if (big_endian) {
        tag.count = static_cast<int32_t>(stream_byteswap32(static_cast<uint32_t>(tag.count)));
        tag.framesize =
            static_cast<int32_t>(stream_byteswap32(static_cast<uint32_t>(tag.framesize)));
    }
    Bytes out(sizeof tag);
    memcpy(out.data(), &tag, sizeof tag);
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

// TCP: the frame in pieces cut at the given offsets.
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
                    const Bytes f = frame(formats[fi], ch, count, big);
                    if (udp)
                        send_datagrams(in, f);
                    else
                        send_cut(in, f, {});
                    in.push_back(RX_FRAME);
                }
                in.push_back(RX_BANG);
                in.push_back(RX_PRINT);
                write(dir, base + "-whole", in);

                if (udp) continue;
                // A tag split in two and data in odd pieces, with blocks
                // played and a reset while the frame arrives.
                Bytes cut{rx_config(false, 3, 0)};
                const Bytes f = frame(formats[fi], ch, 1, big);
                send_cut(cut, f, {7, 24, 25, 1000, 1001, 4095});
                cut.push_back(RX_PERFORM);
                cut.push_back(15);
                const Bytes g = frame(formats[fi], ch, 2, big);
                send_cut(cut, g, {13, 300});
                cut.push_back(RX_RESET);
                cut.push_back(0);
                send_cut(cut, g, {5});
                cut.push_back(RX_EOF);
                write(dir, base + "-split", cut);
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
            t_streamtag tag{};
            tag.byteorder = 1;
            tag.format = static_cast<int8_t>(e.format);
            tag.channels = static_cast<int8_t>(e.channels);
            stream_tag_set_sizes(&tag, 1, e.framesize);
            Bytes in{rx_config(udp, 0, 0)};
            send(in, reinterpret_cast<const uint8_t *>(&tag), 24);
            const size_t data = e.framesize > 0 && e.framesize <= 8192 ? static_cast<size_t>(e.framesize) : 100;
            Bytes body(data, 0x40);
            send(in, body.data(), body.size());
            in.push_back(RX_FRAME);
            in.push_back(RX_KICK);
            const Bytes good = frame(STREAM_16BIT, 1, 2, false);
            if (udp)
                send_datagrams(in, good, true);
            else {
                in.push_back(RX_NEW_CLIENT);
                send_cut(in, good, {});
            }
            in.push_back(RX_FRAME);
            write(dir, std::string(udp ? "udp-" : "tcp-") + e.name, in);
        }

    // Block-size changes in the middle of playout, at 32 outlets.
    Bytes blocks{rx_config(false, 7, 10)};
    for (int32_t count = 1; count <= 4; count++) send_cut(blocks, frame(STREAM_8BIT, 32, count, false), {});
    blocks.push_back(RX_DSP);
    blocks.push_back(7);
    blocks.push_back(RX_PERFORM);
    blocks.push_back(20);
    blocks.push_back(RX_DSP);
    blocks.push_back(11);
    blocks.push_back(RX_FRAME);
    write(dir, "tcp-8bit-32ch-blocksizes", blocks);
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

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string root = argv[1];
    mkdir(root.c_str(), 0755);
    mkdir((root + "/fuzz_lanin").c_str(), 0755);
    mkdir((root + "/fuzz_lanout").c_str(), 0755);
    receiver_corpus(root + "/fuzz_lanin");
    sender_corpus(root + "/fuzz_lanout");
    return 0;
}
