// ---- resample kernels ----
