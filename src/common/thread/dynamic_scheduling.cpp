/*
 * Deals out an index range in consecutive pieces to several threads through one atomic cursor.
 * Init sets the range and piece size and must finish before threads share the object; GetNext
 * claims a piece by compare-and-swap, and Reset moves the cursor back to the start.
 */
#include "common/thread/dynamic_scheduling.h"

#include <algorithm>
#include <climits>

CDynamicScheduling::CDynamicScheduling() : first(0), last(0), step(1), cursor(0) {}

CDynamicScheduling::~CDynamicScheduling() = default;

bool CDynamicScheduling::Init(int begin, int end, int chunk, int mode)
{
    if (begin >= end) {
        return false;
    }
    first = begin;
    last = end - 1;
    long long chunkSize = (chunk > 1) ? chunk : 1;
    long long m = (mode == 0) ? 1 : mode;
    if (m >= 2) {
        chunkSize *= m;
    } else if (m < 0) {
        long long span = static_cast<long long>(end) - begin;
        // Both divisions round up. For 100 indices, mode -3 and chunk 8, a part is 34, rounded to
        // 40, so the pieces are 40, 40 and 20.
        long long perPart = (span + (-m) - 1) / (-m);
        chunkSize = (perPart + chunkSize - 1) / chunkSize * chunkSize;
    }
    step = static_cast<int>(std::min<long long>(chunkSize, INT_MAX));
    cursor.store(begin, std::memory_order_release);
    return true;
}

bool CDynamicScheduling::GetNext(int* lo, int* hi)
{
    // The cursor stops at the end of the range: a plain fetch-and-add would keep growing with
    // every late call, wrap and hand out negative ranges.
    const long long end = static_cast<long long>(last) + 1;
    int old = cursor.load(std::memory_order_acquire);
    int next = 0;
    do {
        if (old > last) {
            return false;
        }
        // Added in 64 bits, because old + step can exceed an int near the top of the range.
        next = static_cast<int>(std::min<long long>(static_cast<long long>(old) + step, end));
    } while (!cursor.compare_exchange_weak(old, next, std::memory_order_acq_rel, std::memory_order_acquire));
    *lo = old;
    *hi = next;
    return true;
}

void CDynamicScheduling::Reset()
{
    cursor.store(first, std::memory_order_release);
}
