// Which TCP clients wait to replace the one that streams, which goes when
// a newcomer needs room, and which is taken when the place comes free.
// It knows of each waiting client only its address, when it came and how
// many bytes of its first tag it has sent; the sockets are the caller's
// (lanin_accept.cpp).
//
// A sender that reconnects sends its first tag some milliseconds after it
// connects (a frame's time: 21 ms for 1024 samples at 48 kHz), and until
// then it looks as idle as any connection of a flood. So room is never
// made by age alone: one address holds at most SHARE of the slots (a
// newcomer from an address at its share pushes out one of its own), and
// otherwise the client that goes is one of the address holding the most
// slots, an idle one before one that has sent bytes, the oldest of equals.
// A flood from one host thus keeps to its share, and a sender elsewhere
// waits in the rest as long as it needs.
#pragma once

#include <cstdint>

namespace lanaudio {

class LaninAdmission {
public:
    static constexpr int SLOTS = 8;          // clients waiting at once
    static constexpr int SHARE = SLOTS / 2;  // of them from one address

    // The slot for a newcomer from addr (network order). *evict: the same
    // slot when its client has to go first, else -1.
    int place(uint32_t addr, int *evict) const;
    void enter(int slot, uint32_t addr);
    // Bytes of its tag that the client in `slot` has sent.
    void heard(int slot, int bytes);
    void leave(int slot);
    // The waiting client to take when the place is free: the one that has
    // sent the most of its tag, the newest of equals; -1 for none.
    int next() const;

    bool used(int slot) const { return slots_[slot].used; }
    uint32_t addr(int slot) const { return slots_[slot].addr; }
    int bytes(int slot) const { return slots_[slot].bytes; }

private:
    struct Slot {
        bool used = false;
        uint32_t addr = 0;
        uint32_t order = 0;  // of arrival
        int bytes = 0;
    };
    int held_by(uint32_t addr) const;
    // Whether the client in slot a goes before the one in b.
    bool goes_before(int a, int b) const;

    Slot slots_[SLOTS];
    uint32_t order_ = 0;
};

}  // namespace lanaudio
