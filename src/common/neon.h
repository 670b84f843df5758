// NEON intrinsics: native on aarch64, through SIMDe elsewhere, so one vector code runs on the
// phone and here.
#pragma once
#if defined(__aarch64__) || defined(__ARM_NEON)
#include <arm_neon.h>
#else
#ifndef SIMDE_ENABLE_NATIVE_ALIASES
#define SIMDE_ENABLE_NATIVE_ALIASES
#endif
#include <simde/arm/neon.h>
#endif
