// A module with a thread_local, loaded with dlopen by the exit-scan helper: its block comes from
// the allocator at the thread's first use, as the OpenCL runtime's compiler's does.
static thread_local long t_value;

extern "C" long* ExitScanTouchTls()
{
    return &t_value;
}
