// ---- drc kernels ----
