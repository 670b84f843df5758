/*
 * Tears down an StMfnrParam together with the KLT handle it holds. ImgMemoryFree releases the
 * images and the brightness table first and the handle last, going through KltHomographyUninit for
 * what hangs below the handle. The lut, kltHandle and tc pointers are cleared once released, so a
 * later pass finds null there.
 */
#include "common/mem_pool.h"
#include "registration/klt_context.h"
#include "registration/klt_select_ahead.h"
#include "registration/kovra_mfnr.h"
#include "registration/mfnr_types.h"

namespace {

void FreePointArray(MatchPoint**& points, int count)
{
    if (points == nullptr) {
        return;
    }
    for (int i = 0; i < count; ++i) {
        if (points[i] != nullptr) {
            AlgoFree(points[i]);
            points[i] = nullptr;
        }
    }
    AlgoFree(points);
    points = nullptr;
}

}  // namespace

void KltHomographyUninit(KltHomographyHandle* handle)
{
    KltDropSelectionAhead(handle);
    if (handle == nullptr || handle->tc == nullptr) {
        return;
    }
    // The point arrays carry no length, so it is derived from the context, which therefore has to
    // be freed after them. Divisions of 4 x 3 with 5 points each give 60 entries.
    const int64_t n = static_cast<int64_t>(handle->tc->divnum_x) * handle->tc->divnum_y * handle->tc->fnum_block;
    const int count = n > 0 && n <= INT32_MAX ? static_cast<int>(n) : 0;
    FreePointArray(handle->refPoints, count);
    FreePointArray(handle->workPoints, count);
    KLTFreeTrackingContext(handle->tc);
    handle->tc = nullptr;
}

void ImgMemoryFree(StMfnrParam* mfnr)
{
    if (mfnr == nullptr) {
        return;
    }
    KltDropSelectionAhead(mfnr->kltHandle);  // it reads the images released below
    RawPathMemoryFree(mfnr);
    DestroyPicU8(&mfnr->greyRef);
    DestroyPicU8(&mfnr->greyMatch);
    DestroyPicU8(&mfnr->greyEShort1);
    DestroyPicU8(&mfnr->greyEShort2);
    DestroyPicU16(&mfnr->workU16);
    FreeWithTag(mfnr->brightnessNormalize.lut, "ImgMemoryFree");
    mfnr->brightnessNormalize.lut = nullptr;
    if (mfnr->kltHandle != nullptr) {
        KltHomographyUninit(mfnr->kltHandle);
        FreeWithTag(mfnr->kltHandle, "ImgMemoryFree");
        mfnr->kltHandle = nullptr;
    }
}
