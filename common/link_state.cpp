#include "link_state.h"

namespace lanaudio {

LinkStep link_opened(uint32_t *current, uint32_t *seen, uint32_t client)
{
    LinkStep step;
    if (client == 0 || !link_later(client, *seen)) return step;
    // Its predecessor's close was lost with the queue's overflow.
    step.close = *current != 0;
    step.open = true;
    step.client = client;
    *current = client;
    *seen = client;
    return step;
}

bool link_closed(uint32_t *current, uint32_t client)
{
    if (client == 0 || client != *current) return false;
    *current = 0;
    return true;
}

LinkStep link_follow(uint32_t *current, uint32_t *seen, const LinkSnapshot &s)
{
    LinkStep step;
    if (s.client != 0 && link_later(s.client, *seen)) {
        step.close = *current != 0;
        step.open = s.open;
        step.client = s.client;
        step.addr = s.addr;
        *current = s.open ? s.client : 0;
        *seen = s.client;
    } else if (s.client != 0 && s.client == *current && !s.open) {
        step.close = true;
        *current = 0;
    }
    return step;
}

}  // namespace lanaudio
