// Whether reads may use threads of the library's own. Some callers (dask
// with many workers, GDAL under GDAL_NUM_THREADS) keep to their own
// threads: mv_set_threads(0), or MARIVUE_NUM_THREADS=1 in the
// environment, keeps every read on the caller's thread. Results are the
// same either way.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "internal.h"

namespace {

enum : int { setting_unread = -1, caller_only = 0, allowed = 1 };
std::atomic<int> setting{setting_unread};

// MARIVUE_NUM_THREADS: "1" (or "0") keeps reads on the caller's thread;
// a larger number or "ALL_CPUS" lets the library use its own, as does
// anything else.
int setting_of_environment() {
    const char* value = std::getenv("MARIVUE_NUM_THREADS");
    if (value == nullptr) return allowed;
    char* end = nullptr;
    const long number = std::strtol(value, &end, 10);
    if (end != value && *end == '\0' && number <= 1 && number >= 0) return caller_only;
    return allowed;
}

}  // namespace

void read_thread_setting() {
    if (setting.load(std::memory_order_relaxed) != setting_unread) return;
    int expected = setting_unread;
    setting.compare_exchange_strong(expected, setting_of_environment(), std::memory_order_relaxed);
}

bool library_threads_allowed() { return setting.load(std::memory_order_relaxed) != caller_only; }

int mv_set_threads(int allowed_threads) {
    setting.store(allowed_threads != 0 ? allowed : caller_only, std::memory_order_relaxed);
    return MV_NOERR;
}

int mv_inq_threads(int* allowed_threads) {
    if (allowed_threads != nullptr) *allowed_threads = library_threads_allowed() ? 1 : 0;
    return MV_NOERR;
}
