// Start state of the whole host.
#include "host/test_host.h"

namespace testhost {

void ResetHost()
{
    ResetMemory();
    ResetDispatcher();
    ResetIpe();
}

}  // namespace testhost
