// ---- filter kernels ----
