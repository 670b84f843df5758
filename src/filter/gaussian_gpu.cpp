#include "filter/gaussian_gpu.h"

#include "common/log.h"
#include "common/mem_pool.h"
#include "gpu/mat.h"

int ReleaseBlurParams(GaussianBlurParams* params)
{
    if (params == nullptr) {
        return 0;
    }
    struct Pair {
        unsigned char** host;
        cl_mem* mem;
    };
    const Pair pairs[3] = {{&params->pucOrgImgDs, &params->clDownScaleBuffer},
                           {&params->pucBlurImg, &params->clDownScaleBlurBuffer},
                           {&params->pucBuff, &params->clmilddleBlurBuffer}};
    int ret = 0;
    for (const Pair& pair : pairs) {
        if (*pair.mem != nullptr && ReleaseMemCl(pair.mem) != 0) {
            LOGE("release fail.");
            ret = -990;
        }
        *pair.mem = nullptr;
        FreeWithTag(*pair.host, "ReleaseBlurParams");
        *pair.host = nullptr;
    }
    params->kLength = 0;
    params->sigma = 0;
    return ret;
}
