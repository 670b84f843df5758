#include "drc/aidrc_init.h"

#include "common/log.h"

void AIDRCInitlize(StSoftIspParam* /*softIsp*/, KovraRunInfoT* /*runInfo*/)
{
    LOGW("%s not built", __FUNCTION__);
}

void NQEInitlize(StSoftIspParam* /*softIsp*/)
{
    LOGW("%s not built", __FUNCTION__);
}
