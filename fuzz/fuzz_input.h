// The byte layout both fuzz targets read, shared with the corpus writer:
// one configuration byte, then records of an operation byte and its
// arguments. Reading past the end gives zeros, so every input is valid.
#pragma once

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzzin {

class Reader {
public:
    Reader(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}
    bool done() const { return p_ >= end_; }
    uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
    uint16_t u16()
    {
        const uint16_t lo = byte();
        return static_cast<uint16_t>(lo | (byte() << 8));
    }
    // Up to n bytes, fewer at the end of the input.
    const uint8_t *take(size_t n, size_t *got)
    {
        const size_t left = static_cast<size_t>(end_ - p_);
        *got = n < left ? n : left;
        const uint8_t *at = p_;
        p_ += *got;
        return at;
    }

private:
    const uint8_t *p_;
    const uint8_t *end_;
};

// Receiver operations (the low four bits of an operation byte).
enum RxOp : uint8_t {
    RX_SEND = 0,        // u16 length, bytes: TCP stream / UDP datagram from source A
    RX_SEND_B = 1,      // the same; UDP: from source B
    RX_CUT = 2,         // byte: TCP receives take at most b bytes from now on (0: all there is)
    RX_FAIL = 3,        // byte: a receive fails with RX_ERRNOS[b % RX_ERRNO_COUNT]
    RX_PERFORM = 4,     // byte: 1 + b % 32 blocks
    RX_RESET = 5,       // byte: "reset" with b / 128 - 0.5 (0 for b == 0)
    RX_BUFFER = 6,      // byte: "buffer" likewise
    RX_KICK = 7,
    RX_BANG = 8,        // with bit 6 set: "adapt", on or off by turns
    RX_PRINT = 9,
    RX_DSP = 10,        // byte: block size, by RX_BLOCK_SIZES[b % 13]
    RX_EOF = 11,        // TCP: the client ends its stream; UDP: an empty datagram
    RX_NEW_CLIENT = 12, // TCP: a new client replaces the old
    RX_ABORT = 13,      // TCP: the client goes away with a reset
    RX_PUMP = 14,       // the host takes the news
    RX_FRAME = 15,      // perform one whole frame's blocks
};
// With RX_SEND or RX_SEND_B in the operation byte: the bytes are made
// from a seed instead of carried: u16 length, byte seed (0: zeros). Whole
// frames then take a few bytes of input, which keeps inputs short.
inline constexpr uint8_t RX_MADE = 0x80;
inline constexpr size_t RX_MADE_MOST = 1 << 20;  // bytes made for one input at most

// The bytes RX_MADE stands for: n (at most 65535) bytes of one table of
// noise, from an offset the seed gives.
inline const uint8_t *rx_made_bytes(uint8_t seed)
{
    static const std::vector<uint8_t> noise = [] {
        std::vector<uint8_t> v(2 * 65536);
        uint32_t x = 2463534242u;
        for (uint8_t &b : v) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = static_cast<uint8_t>(x >> 24);
        }
        return v;
    }();
    static const std::vector<uint8_t> zeros(65536);
    return seed == 0 ? zeros.data() : noise.data() + static_cast<size_t>(seed) * 256;
}

// Block sizes of "dsp"; those that do not divide a frame are refused, and
// nothing plays until the next.
inline constexpr int RX_BLOCK_SIZES[13] = {64, 1, 2, 4, 8, 16, 32, 128, 256, 512, 1024, 48, 2048};
// Errors a receive can end with once it is not merely without data.
inline constexpr int RX_ERRNOS[] = {ECONNRESET, EMSGSIZE, ECONNREFUSED, ETIMEDOUT,
                                    ENOBUFS,    ECONNABORTED, ENOMEM, EBADF};
inline constexpr int RX_ERRNO_COUNT = sizeof RX_ERRNOS / sizeof RX_ERRNOS[0];
inline constexpr int RX_CHANNELS[8] = {1, 2, 3, 4, 8, 16, 31, 32};

// Configuration byte of the receiver target: bit 0 UDP, bits 1-3 channel
// index, bits 4-7 block-size index of the first "dsp".
inline uint8_t rx_config(bool udp, int channel_index, int block_index)
{
    return static_cast<uint8_t>((udp ? 1 : 0) | (channel_index << 1) | (block_index << 4));
}

// Sender operations.
enum TxOp : uint8_t {
    TX_PERFORM = 0,     // byte: 1 + b % 32 blocks
    TX_CONNECT = 1,     // byte: host by TX_HOSTS[b % 4]; the port is always a closed one
    TX_FLOAT = 2,       // byte: 0 disconnects, else a request to the stored host
    TX_DISCONNECT = 3,
    TX_HOST = 4,        // byte: host name
    TX_CHANNELS = 5,    // byte: b / 4 - 8 (some out of range, some fractional)
    TX_FORMAT = 6,      // byte: TX_FORMATS[b % 8]
    TX_BANG = 7,
    TX_DSP = 8,         // byte: block size, as for the receiver
    TX_PUMP = 9,        // byte: milliseconds to wait, b % 8
    TX_FRAME = 10,      // perform one whole frame's blocks
    TX_SIGNAL = 11,     // byte: inlet values: 0 silence, 1 ramp, 2 huge, 3 NaN/inf
};
// The last one cannot be resolved: a label over 63 characters is refused
// inside the resolver library, before any query could leave the machine.
inline constexpr const char *TX_HOSTS[4] = {
    "localhost", "127.0.0.1", "",
    "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx.invalid"};
inline constexpr const char *TX_FORMATS[8] = {"float", "16bit", "8bit", "mp3",
                                              "aac", "floaty", "", "16"};


// Operations of the sender's control target (fuzz_lanout_control.cpp),
// the operation byte modulo CTL_OPS.
enum CtlOp : uint8_t {
    CTL_MESSAGE,     // byte selector, byte argument count (% 5), atoms
    CTL_PERFORM,     // byte: 1 + b % 32 blocks
    CTL_FRAME,       // one whole frame's blocks
    CTL_DSP,         // byte: low four bits a block size (RX_BLOCK_SIZES), top two a rate
    CTL_SIGNAL,      // byte: inlet values, as TX_SIGNAL
    CTL_TICK,        // byte: b * b ms pass, and the object's clock runs if set
    CTL_PLAN,        // byte: how the next attempts end (fuzz_fake_attempt.h), and an errno
    CTL_RESOLVE,     // byte: an attempt planned "later" ends, connected if b is odd
    CTL_CLOSE_PEER,  // the far end of the connection closes
    CTL_CREATE,      // byte count (% 6), atoms: a creation, once per input
    CTL_FLOAT,       // byte: a float message from CTL_NUMBERS
    CTL_CONNECT,     // byte count (% 4), atoms: "connect"
    CTL_OPS
};
// An atom: a type byte (% 4), then a table index, 4 bytes of a float, or
// a length (% 24) and the bytes of a word.
enum CtlAtom : uint8_t { CTL_NUMBER, CTL_RAW_NUMBER, CTL_WORD, CTL_RAW_WORD };

inline const char *const CTL_SELECTORS[] = {
    "connect", "disconnect", "format", "channels", "frame", "host", "sendtimeout", "connecttimeout",
    "reconnect", "float", "bang", "list", "set", "symbol", "info", "udp"};
inline constexpr int CTL_SELECTOR_COUNT = sizeof CTL_SELECTORS / sizeof CTL_SELECTORS[0];

inline const float CTL_NUMBERS[] = {0, 1, -1, 0.5f, 2, 32, 33, 31.9f, 64, 1024, 1023, 2048, 512, 65535, 65536,
                                    3000, 8000, -65535, 1e9f, -1e9f, INFINITY, -INFINITY, NAN, 1e-40f, 16, 48,
                                    127, 128, 4.5f, 100, 2000, 5000};
inline constexpr int CTL_NUMBER_COUNT = sizeof CTL_NUMBERS / sizeof CTL_NUMBERS[0];

// Hosts among them are never looked up: attempts go to a stand-in.
inline const char *const CTL_WORDS[] = {
    "float", "16bit", "8bit", "mp3", "aac", "floaty", "", "16", "localhost", "127.0.0.1", "udp", "-u", "-udp",
    "-frame", "-reconnect", "-x", "-", "0", "1e3", "host.invalid",
    "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx.invalid", "::1", "255.255.255.255",
    "a b", "%s%n", "\xff\xfe"};
inline constexpr int CTL_WORD_COUNT = sizeof CTL_WORDS / sizeof CTL_WORDS[0];

inline void put_u16(std::vector<uint8_t> &v, size_t n)
{
    v.push_back(static_cast<uint8_t>(n & 0xff));
    v.push_back(static_cast<uint8_t>((n >> 8) & 0xff));
}

}  // namespace fuzzin
