/*
 * Decides who waits by scanning a small fixed table. place() only proposes a slot and a victim;
 * the table changes when the caller then uses enter(), heard() or leave(). Stamps from enter()
 * break ties in goes_before() and next().
 */
#include "lanin_admission.h"

namespace lanaudio {

namespace {

// Whether a came after b, across the wrap of the counter.
bool later(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

}  // namespace

int LaninAdmission::held_by(uint32_t addr) const
{
    int n = 0;
    for (const Slot &s : slots_)
        if (s.used && s.addr == addr) n++;
    return n;
}

bool LaninAdmission::goes_before(int a, int b) const
{
    const Slot &x = slots_[a], &y = slots_[b];
    const int crowd_x = held_by(x.addr), crowd_y = held_by(y.addr);
    // Crowding outweighs progress: of addresses holding 3 slots and 1, one of the 3 goes, even if
    // it has sent bytes.
    if (crowd_x != crowd_y) return crowd_x > crowd_y;
    if ((x.bytes == 0) != (y.bytes == 0)) return x.bytes == 0;
    return later(y.order, x.order);
}

int LaninAdmission::place(uint32_t addr, int *evict) const
{
    *evict = -1;
    // At its share, the newcomer's address makes room among its own.
    const bool own = held_by(addr) >= SHARE;
    // An address with 4 clients replaces one of them even while other slots are free.
    if (!own)
        for (int i = 0; i < SLOTS; i++)
            if (!slots_[i].used) return i;
    int victim = -1;
    for (int i = 0; i < SLOTS; i++) {
        if (!slots_[i].used || (own && slots_[i].addr != addr)) continue;
        if (victim < 0 || goes_before(i, victim)) victim = i;
    }
    *evict = victim;
    // Never -1 here: either every slot is used or addr holds some.
    return victim;
}

void LaninAdmission::enter(int slot, uint32_t addr)
{
    slots_[slot] = Slot{true, addr, ++order_, 0};
}

void LaninAdmission::heard(int slot, int bytes) { slots_[slot].bytes += bytes; }

void LaninAdmission::leave(int slot) { slots_[slot] = Slot{}; }

int LaninAdmission::next() const
{
    int best = -1;
    for (int i = 0; i < SLOTS; i++) {
        const Slot &s = slots_[i];
        if (!s.used) continue;
        // With 10, 24 and 24 bytes, the newer 24 wins.
        if (best < 0 || s.bytes > slots_[best].bytes ||
            (s.bytes == slots_[best].bytes && later(s.order, slots_[best].order)))
            best = i;
    }
    return best;
}

}  // namespace lanaudio
