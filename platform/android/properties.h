// The property store stand-in (its own shared library, like the platform's libc getter).
#pragma once

constexpr int kPropValueMax = 92;  // terminating zero included

// The library exports `__system_property_get` (name, value) -> length, 0 when unset; the
// library resolves it at run time, so no declaration is given here.

// Stand-in controls. Set returns 0, or -1 for a name or a value that the platform refuses
// (a value above 91 characters). An empty value unsets the property.
int OrvanePropertySet(const char* name, const char* value);
void OrvanePropertyClearAll();
// Reads "name=value" lines ('#' starts a comment); returns the number of properties set, -1 when
// the file cannot be read.
int OrvanePropertyLoadFile(const char* path);
