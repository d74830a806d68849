// Who of the waiting TCP clients goes when a newcomer needs room, and who
// is taken when the place comes free: the policy alone, driven the way
// the network thread drives it (place, close the one pushed out, enter,
// bytes heard, leave when taken).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lanin_admission.h"

using namespace lanaudio;

namespace {

constexpr int SLOTS = LaninAdmission::SLOTS;
constexpr int SHARE = LaninAdmission::SHARE;

// The waiting clients, known by the order they came in (0, 1, ...), and
// the slot each holds while it waits.
class Waiting {
public:
    // A client from addr comes; the arrival pushed out for it, or -1.
    int arrive(uint32_t addr)
    {
        int evict = -1;
        const int slot = a_.place(addr, &evict);
        EXPECT_GE(slot, 0);
        EXPECT_LT(slot, SLOTS);
        int gone = -1;
        if (evict >= 0) {
            EXPECT_EQ(evict, slot) << "the newcomer takes the place it made";
            gone = arrival_in(evict);
            EXPECT_GE(gone, 0) << "it pushed out a slot nobody held";
            a_.leave(evict);
            slot_of_[gone] = -1;
        } else {
            EXPECT_FALSE(a_.used(slot)) << "a free slot";
        }
        a_.enter(slot, addr);
        slot_of_.push_back(slot);
        return gone;
    }
    void bytes(int arrival, int n) { a_.heard(slot_of_[arrival], n); }
    bool waits(int arrival) const { return slot_of_[arrival] >= 0; }
    // The arrival taken when the place is free (it leaves), or -1.
    int take()
    {
        const int slot = a_.next();
        if (slot < 0) return -1;
        const int who = arrival_in(slot);
        a_.leave(slot);
        slot_of_[who] = -1;
        return who;
    }
    int arrivals() const { return static_cast<int>(slot_of_.size()); }
    int held_by(uint32_t addr) const
    {
        int n = 0;
        for (int i = 0; i < SLOTS; i++)
            if (a_.used(i) && a_.addr(i) == addr) n++;
        return n;
    }

private:
    int arrival_in(int slot) const
    {
        for (int i = 0; i < arrivals(); i++)
            if (slot_of_[i] == slot) return i;
        return -1;
    }
    LaninAdmission a_;
    std::vector<int> slot_of_;
};

struct Arrival {
    uint32_t addr;
    int bytes;  // of its tag, sent after it came
};

struct PlaceCase {
    const char *name;
    std::vector<Arrival> before;
    uint32_t newcomer;
    int pushed_out;  // the arrival that goes for it, -1 for none
};

constexpr uint32_t A = 1, B = 2, C = 3, D = 4, E = 5, F = 6, G = 7, H = 8, Z = 26;

TEST(LaninAdmission, ANewcomerPushesOutAnIdleClientOfTheMostCrowdedAddress)
{
    const PlaceCase cases[] = {
        {"room left: nobody goes", {{A, 0}, {B, 0}, {B, 0}}, C, -1},
        {"one address at its share makes room among its own, the oldest idle first",
         {{B, 0}, {A, 0}, {B, 0}, {B, 0}, {B, 0}}, B, 0},
        {"at its share, its own that sent bytes outlast its idle ones",
         {{B, 5}, {B, 0}, {A, 0}, {B, 3}, {B, 0}}, B, 1},
        {"at its share and all its own sending, the oldest of them goes",
         {{B, 5}, {A, 0}, {B, 1}, {B, 2}, {B, 9}}, B, 0},
        {"at its share, never another's, even with free slots",
         {{A, 0}, {B, 0}, {B, 0}, {B, 0}, {B, 0}}, B, 1},
        {"full: the address holding the most goes first, even when younger",
         {{A, 0}, {C, 0}, {B, 0}, {B, 0}, {B, 0}, {D, 0}, {E, 0}, {F, 0}}, Z, 2},
        {"full of single clients: the oldest idle goes, one that sent bytes stays",
         {{A, 4}, {B, 0}, {C, 0}, {D, 0}, {E, 0}, {F, 0}, {G, 0}, {H, 0}}, Z, 1},
        {"full and everybody sending: the oldest goes",
         {{A, 4}, {B, 1}, {C, 1}, {D, 1}, {E, 1}, {F, 1}, {G, 1}, {H, 1}}, Z, 0},
        {"two crowds of a share each: the idle of them goes",
         {{B, 2}, {B, 2}, {C, 0}, {B, 2}, {B, 2}, {C, 1}, {C, 1}, {C, 1}}, Z, 2},
    };
    for (const PlaceCase &c : cases) {
        SCOPED_TRACE(c.name);
        Waiting w;
        for (const Arrival &a : c.before) {
            ASSERT_EQ(w.arrive(a.addr), -1) << "the setting made room already";
            if (a.bytes) w.bytes(w.arrivals() - 1, a.bytes);
        }
        EXPECT_EQ(w.arrive(c.newcomer), c.pushed_out);
        EXPECT_LE(w.held_by(c.newcomer), SHARE);
    }
}

struct TakeCase {
    const char *name;
    std::vector<Arrival> waiting;
    int taken;  // the arrival taken, -1 for none
};

TEST(LaninAdmission, TheOneTakenIsTheOneThatSentTheMostOfItsTagTheNewestOfEquals)
{
    const TakeCase cases[] = {
        {"none waits", {}, -1},
        {"all idle: the newest", {{A, 0}, {B, 0}, {C, 0}}, 2},
        {"one sent bytes: that one, though older", {{A, 0}, {B, 7}, {C, 0}, {D, 0}}, 1},
        {"the most bytes", {{A, 3}, {B, 11}, {C, 2}}, 1},
        {"equal bytes: the newest of them", {{A, 5}, {B, 5}, {C, 0}}, 1},
    };
    for (const TakeCase &c : cases) {
        SCOPED_TRACE(c.name);
        Waiting w;
        for (const Arrival &a : c.waiting) {
            w.arrive(a.addr);
            if (a.bytes) w.bytes(w.arrivals() - 1, a.bytes);
        }
        EXPECT_EQ(w.take(), c.taken);
    }
}

// A flood of idle connections from one address, and a sender from another
// that connects in the middle of it and sends its tag `delay` arrivals
// later (at 1000 a second, its 21 ms are 21 arrivals): it is still there
// to be taken, whatever the flood does meanwhile, and the flood never
// holds more than its share.
TEST(LaninAdmission, ASenderOutlastsAFloodFromAnotherAddressUntilItsTagComes)
{
    for (const int delay : {1, 21, 100, 3000}) {
        SCOPED_TRACE("tag after " + std::to_string(delay) + " arrivals of the flood");
        Waiting w;
        for (int i = 0; i < 50; i++) w.arrive(B);
        EXPECT_EQ(w.held_by(B), SHARE);
        w.arrive(A);
        const int sender = w.arrivals() - 1;
        for (int i = 0; i < delay; i++) {
            EXPECT_NE(w.arrive(B), sender);
            EXPECT_LE(w.held_by(B), SHARE);
        }
        ASSERT_TRUE(w.waits(sender));
        w.bytes(sender, 12);  // a part of its tag: now it is the one taken
        EXPECT_EQ(w.take(), sender);
    }
}

// Two hosts flooding side by side keep the share of each; a third that
// arrives still finds a place and is not the next pushed out.
TEST(LaninAdmission, FloodsFromTwoAddressesLeaveRoomForAThird)
{
    Waiting w;
    for (int i = 0; i < 200; i++) w.arrive(i % 2 ? B : C);
    EXPECT_EQ(w.held_by(B), SHARE);
    EXPECT_EQ(w.held_by(C), SHARE);
    w.arrive(A);
    const int sender = w.arrivals() - 1;
    EXPECT_EQ(w.held_by(A), 1);
    for (int i = 0; i < 100; i++) w.arrive(i % 2 ? B : C);
    EXPECT_TRUE(w.waits(sender)) << "the crowded addresses go first";
}

}  // namespace
