/*
 * Puts console lines through a per-kind limiter and queues the counts of those held back. The
 * order for a line is admit(), the caller's own message, then say_held() with what admit()
 * returned; flush() reports through the same say_held().
 */
#include "lanin_lines.h"

namespace lanaudio {

namespace {

struct LineInfo {
    const char *gist;
    uint16_t level;
};
// Rows match RxLine by position, so both must keep one order; a missing last row would leave a
// null gist.
constexpr LineInfo LINES[RXL_COUNT] = {
    {"too many channels", RX_ERROR},
    {"bad channel count", RX_ERROR},
    {"frame size does not fit", RX_ERROR},
    {"no whole number of samples", RX_ERROR},
    {"shorter than the block", RX_ERROR},
    {"out of memory", RX_ERROR},
    {"we lost frames", RX_ERROR},
    {"EOF on socket", RX_POST},
    {"receive error", RX_POST},
    {"incomplete header tag", RX_ERROR},
    {"format not supported", RX_POST},
    {"AAC format", RX_ERROR},
    {"kicked client!", RX_POST},
    {"new connection", RX_POST},
    {"not allowed", RX_ERROR},
    {"waiting connection closed", RX_POST},
    {"frame dropped, buffer full", RX_ERROR},
    {"frame not one datagram", RX_ERROR},
};

}  // namespace

const char *rx_line_gist(int line)
{
    return line >= 0 && line < RXL_COUNT ? LINES[line].gist : "?";
}

uint16_t rx_line_level(int line)
{
    return line >= 0 && line < RXL_COUNT ? LINES[line].level : static_cast<uint16_t>(RX_POST);
}

bool RxLines::admit(int line, int64_t now_ms, uint32_t *held, int64_t *span)
{
    *held = 0;
    *span = 0;
    // For a negative line or without a limiter the zeros stand, so the say_held() that follows
    // stays silent.
    return !limit_ || line < 0 || limit_->pass(line, now_ms, held, span);
}

void RxLines::say_held(int line, uint32_t held, int64_t span)
{
    if (held == 0) return;
    char text[NewsQueue::TEXT_MAX];
    format_suppressed(text, sizeof text, "lanin~", rx_line_gist(line), held, span);
    // Goes straight to the queue, not through admit(), so the limiter never holds back a count.
    news_->say(rx_line_level(line), 0, 0, 0, "%s", text);
    notify();
}

bool RxLines::flush(int64_t now_ms)
{
    if (!limit_) return false;
    limit_->flush(now_ms, [&](int line, uint32_t held, int64_t span) { say_held(line, held, span); });
    return limit_->held() != 0;
}

}  // namespace lanaudio
