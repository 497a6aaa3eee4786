// Work done once, by whichever thread asks first, with no lock held while
// it is done: a child of fork() that finds it under way in a thread of
// its parent, which does not exist in the child, does it again itself.
#include <unistd.h>

#include "internal.h"

namespace {

constexpr int not_done = 0;
constexpr int done = 1;

int under_way_here() { return static_cast<int>(::getpid()) << 2 | 2; }

}  // namespace

OnceClaim claim_once(OnceState& state) {
    for (;;) {
        int seen = state.word.load(std::memory_order_acquire);
        if (seen == done) return OnceClaim::done;
        const int mine = under_way_here();
        if (seen == not_done) {
            if (state.word.compare_exchange_weak(seen, mine, std::memory_order_acquire))
                return OnceClaim::claimed;
            continue;
        }
        if (seen != mine) {
            // Under way in another process: the parent, as seen in its
            // child. Its thread will never finish here.
            if (state.word.compare_exchange_strong(seen, mine, std::memory_order_acquire))
                return OnceClaim::taken_over;
            continue;
        }
        state.word.wait(seen, std::memory_order_acquire);
    }
}

void finish_once(OnceState& state, bool ok) {
    state.word.store(ok ? done : not_done, std::memory_order_release);
    state.word.notify_all();
}
