// Lock-free dispenser of index ranges shared by the pieces of one pool call: every piece loops
// on GetNext until it returns false and processes [lo, hi) each time.
#pragma once
#include <atomic>

class CDynamicScheduling {
public:
    CDynamicScheduling();
    virtual ~CDynamicScheduling();

    // Range [begin, end) in chunks of `chunk` indices (at least 1). mode >= 2 multiplies the
    // chunk; mode < 0 splits the range into -mode parts (rounded up to whole chunks); 0 and 1
    // leave it. False for an empty range, which leaves the object unchanged.
    bool Init(int begin, int end, int chunk, int mode);
    // The next range [*lo, *hi); false once the range is used up (outputs untouched), however
    // often it is called after that.
    bool GetNext(int* lo, int* hi);
    // Starts handing out the range again.
    void Reset();

    int first;
    int last;  // end - 1
    int step;
    std::atomic<int> cursor;
};
