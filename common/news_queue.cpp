#include "news_queue.h"

#include <cstdio>
#include <cstring>

namespace lanaudio {

bool NewsQueue::say(uint16_t kind, uint32_t client, int32_t value, uint16_t flags, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const bool ok = vsay(kind, client, value, flags, fmt, ap);
    va_end(ap);
    return ok;
}

bool NewsQueue::vsay(uint16_t kind, uint32_t client, int32_t value, uint16_t flags, const char *fmt,
                     va_list ap)
{
    char text[TEXT_MAX];
    int len = vsnprintf(text, sizeof text, fmt, ap);
    if (len < 0) len = 0;
    if (static_cast<size_t>(len) >= sizeof text) len = sizeof text - 1;
    return put(kind, client, value, flags, text, static_cast<size_t>(len), true);
}

bool NewsQueue::state(uint16_t kind, uint32_t client, int32_t value, const char *text)
{
    return put(kind, client, value, 0, text, strnlen(text, TEXT_MAX - 1), false);
}

bool NewsQueue::put(uint16_t kind, uint32_t client, int32_t value, uint16_t flags, const char *text,
                    size_t len, bool counted)
{
    unsigned char *p = queue_.reserve(sizeof(Header) + len + 1);
    if (!p) {
        if (counted) dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    const Header h{kind, flags, client, value};
    memcpy(p, &h, sizeof h);
    memcpy(p + sizeof h, text, len);
    p[sizeof h + len] = '\0';
    queue_.commit(0);
    return true;
}

bool NewsQueue::front(NewsItem *n)
{
    FrameQueue::Record r;
    if (!queue_.front(&r)) return false;
    Header h;
    memcpy(&h, r.data, sizeof h);
    n->kind = h.kind;
    n->flags = h.flags;
    n->client = h.client;
    n->value = h.value;
    // Points into the ring rather than at a copy, so the item has to be read before pop().
    n->text = reinterpret_cast<const char *>(r.data + sizeof h);
    return true;
}

}  // namespace lanaudio
