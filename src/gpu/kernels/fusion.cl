// ---- fusion kernels ----
