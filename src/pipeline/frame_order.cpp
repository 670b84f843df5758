/*
 * Sorts the frames of a request into exposure classes and picks the reference frame. GetFrameOrder
 * first has CalcStackEV reduce the EVs to an ascending list of distinct values, and AssignClassEvs
 * then ties each value to a class by its rank in that list. Each frame is matched to a class by
 * equal EV and appended to that class's index list in the caller's FrameOrderT. The reference is
 * settled last, because it depends on which frames turned out normal.
 */
#include "pipeline/frame_order.h"

#include <algorithm>

#include "common/dump.h"
#include "common/log.h"
#include "pipeline/stat_info.h"

namespace {

// One EV per class, so a request with a fifth distinct value is refused before any class is
// assigned.
constexpr int kMaxDistinctEv = 4;
constexpr int kClassNum = 4;  // indexed by class: normal, E-short, short, long

// Frames are compared with the classes in this order.
constexpr int32_t kMatchOrder[kClassNum] = {kFrameNormal, kFrameShort, kFrameLong, kFrameEShort};

struct ClassEv {
    int32_t ev;
    bool hasFrames;  // only classes that received an EV take frames
};

// The class constant is used directly as an array index, so the four real classes must keep values
// from 0 to 3.
void Assign(ClassEv* classes, int32_t frameClass, int32_t ev)
{
    classes[frameClass].ev = ev;
    classes[frameClass].hasFrames = true;
}

// The class exposure values for n distinct EVs e (ascending).
void AssignClassEvs(const KovraRunInfoT* runInfo, const int* e, int n, ClassEv* classes)
{
    const int ref = runInfo->refFrameIndex;
    const bool refInside = ref >= 0 && ref < std::min(runInfo->frameNum, kEvNum);
    switch (n) {
        case 1:
            Assign(classes, kFrameNormal, e[0]);
            break;
        case 2:
            // With two EVs the reference frame decides which one is normal. For EVs 0, 0, 12 with
            // reference 0, the lower value is the reference's, so 0 is normal and 12 long. For 0,
            // 0, -12 the lower value is not, so -12 is E-short and 0 normal. A reference out of
            // range takes the second branch.
            if (refInside && e[0] == runInfo->ev[ref]) {
                Assign(classes, kFrameNormal, e[0]);
                Assign(classes, kFrameLong, e[1]);
            } else {
                Assign(classes, kFrameEShort, e[0]);
                Assign(classes, kFrameNormal, e[1]);
            }
            break;
        case 3:
            Assign(classes, kFrameEShort, e[0]);
            Assign(classes, kFrameNormal, e[1]);
            Assign(classes, kFrameLong, e[2]);
            break;
        default:
            // Reached with four values only: EVs 0, 0, -10, -20, 10 give -20 E-short, -10 short, 0
            // normal and 10 long.
            Assign(classes, kFrameEShort, e[0]);
            Assign(classes, kFrameShort, e[1]);
            Assign(classes, kFrameNormal, e[2]);
            Assign(classes, kFrameLong, e[3]);
            break;
    }
}

// The count and index list of a class.
struct ClassList {
    int32_t* count;
    int32_t* list;
};

ClassList ListOf(FrameOrderT* order, int32_t frameClass)
{
    switch (frameClass) {
        case kFrameNormal:
            return {&order->numNormalFrm, order->normalFrmIdx};
        case kFrameEShort:
            return {&order->numEShortFrm, order->eShortFrmIdx};
        case kFrameShort:
            return {&order->numShortFrm, order->shortFrmIdx};
        default:
            return {&order->numLongFrm, order->longFrmIdx};
    }
}

}  // namespace

int CalcStackEV(const KovraRunInfoT* runInfo, int* values)
{
    if (runInfo->frameNum < 1) {
        values[0] = runInfo->ev[0];
        return 1;
    }
    const int frames = std::min(runInfo->frameNum, kEvNum);
    int n = 0;
    for (int i = 0; i < frames; ++i) {
        // Only the n values stored so far are searched, so the array needs no initial contents.
        if (std::find(values, values + n, runInfo->ev[i]) == values + n) {
            values[n++] = runInfo->ev[i];
        }
    }
    // AssignClassEvs reads exposure rank from the position, so it relies on this sort.
    BubbleSortInt(values, n);
    return n;
}

int GetFrameOrder(const KovraRunInfoT* runInfo, FrameOrderT* frameOrder, char* messageText)
{
    if (runInfo == nullptr || frameOrder == nullptr) {
        return -995;
    }
    frameOrder->numNormalFrm = 0;
    frameOrder->numEShortFrm = 0;
    frameOrder->numShortFrm = 0;
    frameOrder->numLongFrm = 0;
    if (runInfo->frameNum > kMaxFrameNum) {
        LOGE("Error: FrameOrder frameNum %d is larger than %d !", runInfo->frameNum, kMaxFrameNum);
        return -995;
    }

    int evs[kEvNum] = {0};
    const int n = CalcStackEV(runInfo, evs);
    if (n > kMaxDistinctEv) {
        ReportStatMessage("CalcStackEV", __LINE__, messageText, "Error: FrameOrder return error, numEV: %d.\n", n);
        LOGE("Error: CalcStackEV failed!");
        return -998;
    }
    // Zeroed so that hasFrames starts false; without that flag, a class left unassigned would
    // match frames whose EV is 0.
    ClassEv classes[kClassNum] = {};
    AssignClassEvs(runInfo, evs, n, classes);

    const int frames = std::max(runInfo->frameNum, 0);
    int firstNormal = 0;
    bool normalSeen = false;
    for (int i = 0; i < frames; ++i) {
        int32_t frameClass = kFrameNone;
        for (int32_t candidate : kMatchOrder) {
            // The assigned EVs are distinct, so at most one class can match a frame.
            if (classes[candidate].hasFrames && classes[candidate].ev == runInfo->ev[i]) {
                frameClass = candidate;
                break;
            }
        }
        frameOrder->frameClass[i] = frameClass;
        if (frameClass == kFrameNone) {
            continue;
        }
        ClassList entry = ListOf(frameOrder, frameClass);
        // Checked before the append, so a full list is never overrun; on this return the counts
        // hold the frames placed so far and indexRefFrm is not yet set.
        if (*entry.count >= kFrameOrderListSize) {
            REPORT_STAT_MESSAGE(messageText, "Error: FrameOrder return error, class %d has more than %d frames.\n",
                                frameClass, kFrameOrderListSize);
            return -998;
        }
        entry.list[(*entry.count)++] = i;
        if (frameClass == kFrameNormal && !normalSeen) {
            firstNormal = i;
            normalSeen = true;
        }
    }

    const int ref = runInfo->refFrameIndex;
    // A reference outside the normal class gives way to the first normal frame: EVs -12, 0, 12
    // with reference 0 move it to frame 1.
    if (ref >= 0 && ref < frames && frameOrder->frameClass[ref] == kFrameNormal) {
        frameOrder->indexRefFrm = ref;
    } else {
        LOGW("kovraRunInfo->refFrameIndex  is not a normal exposure frame.");
        frameOrder->indexRefFrm = firstNormal;
    }
    LOGI("indexRefFrm is %d", frameOrder->indexRefFrm);
    // Only the class entry of frame 0 is cleared; the normal count and index list still include
    // it.
    if (frameOrder->indexRefFrm != 0 && frames > 0 && frameOrder->frameClass[0] == kFrameNormal) {
        frameOrder->frameClass[0] = kFrameNone;
    }
    LOGI("FrameOrder:evNormal:%d; evEShort:%d; evShort:%d; evLong:%d; ", classes[kFrameNormal].ev,
         classes[kFrameEShort].ev, classes[kFrameShort].ev, classes[kFrameLong].ev);
    LOGI("FrameOrder:numNormalFrm:%d; numShortFrm:%d; numLongFrm:%d; numEShortFrm:%d; ", frameOrder->numNormalFrm,
         frameOrder->numShortFrm, frameOrder->numLongFrm, frameOrder->numEShortFrm);
    // Tested after the fallback, so a request can fail here although its own index was low: EVs
    // 12, -12, 0 with reference 0 select frame 2. The order is already filled in by then.
    if (frameOrder->indexRefFrm >= 2) {
        LOGE("indexRefFrm %d is larger than %d !", frameOrder->indexRefFrm, 2);
        return -995;
    }
    return 0;
}
