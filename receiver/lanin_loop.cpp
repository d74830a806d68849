// lanin~'s network thread: one turn after another (lanin_loop.h).
#include "lanin_loop.h"

#include <sys/epoll.h>

#include <algorithm>
#include <vector>

namespace lanaudio {

namespace {

constexpr int EVENTS = 64;

}  // namespace

// UBSan checks a member call's object by writing it to a pipe, which it
// cannot make while every descriptor is taken (a receiver whose accept
// fails for want of one); the check would then report a sound object.
__attribute__((no_sanitize("vptr"))) void LaninLoop::run()
{
    std::vector<Member *> requests;
    epoll_event events[EVENTS];
    for (;;) {
        take_requests(requests);
        for (Member *m : requests) {
            auto *n = static_cast<LaninNet *>(m);
            if (!n->take_control()) {
                std::erase(resting, n);
                std::erase(timed, n);
            } else {
                note_timer(n);
            }
        }

        int timeout = -1;
        for (size_t i = 0; i < timed.size();) {
            LaninNet *n = timed[i];
            if (n->timer_ms() != 0 && n->timer_ms() <= lanin_now_ms()) n->on_timer();
            if (n->timer_ms() == 0) {
                n->timed_ = false;
                timed[i] = timed.back();
                timed.pop_back();
                continue;
            }
            const int64_t left = n->timer_ms() - lanin_now_ms();
            const int wait = left < 1 ? 1 : static_cast<int>(left);
            if (timeout < 0 || wait < timeout) timeout = wait;
            i++;
        }
        if (!resting.empty()) {
            const int64_t now = lanin_now_ms();
            for (size_t i = 0; i < resting.size();) {
                LaninNet *n = resting[i];
                if (n->rest_until_ms() <= now) {
                    n->rest_over();
                    resting[i] = resting.back();
                    resting.pop_back();
                    continue;
                }
                const auto left = static_cast<int>(n->rest_until_ms() - now);
                if (timeout < 0 || left < timeout) timeout = left;
                i++;
            }
        }
        const int count = epoll_wait(epoll_fd, events, EVENTS, timeout);
        for (int i = 0; i < count; i++) {
            auto *token = static_cast<LaninNet::Token *>(events[i].data.ptr);
            if (!token) {
                drain_wake();
                continue;
            }
            token->net->on_event(*token);
            if (token->role == LaninNet::LISTENER && token->net->rest_until_ms() > lanin_now_ms() &&
                std::find(resting.begin(), resting.end(), token->net) == resting.end())
                resting.push_back(token->net);
            note_timer(token->net);
        }
    }
}

}  // namespace lanaudio
