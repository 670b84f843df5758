// The 59 light-level words of the E-short fusion: picked from the tuning's E-short rows of the
// first DRE mode ("BAYER_MODE") by the reference frame's light level and interpolated between
// the two rows around it, or the built-in defaults when the mode has no rows.
#pragma once

#include "config/xml_cfg_params.h"
#include "fusion/dre_types.h"

// lightLev = iso x 100 / shutter (0 for a shutter of 0). The first row whose level is at least
// lightLev is taken; between two rows each word is mixed as its kind says (float, truncated,
// nearest, taken from the upper row); the three ghost-mix weights are then rescaled to sum to
// 256 and words 51..58 come from the mode's hole-fill entry. Without rows the defaults are
// written (words without a default keep what param held). 0 or -989.
int GetDREDefaultParams(StDreParam* param, const XmlCfgParams* config, int iso, int shutter);
