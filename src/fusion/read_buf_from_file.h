// Reads rows of a file into a buffer: the push-back of debug results and the segmentation's
// model file.
#pragma once

// When enable is set: opens path "rb", seeks to offset and reads rows blocks of rowBytes bytes,
// the destination advancing by pitch bytes after each block. 0 (also when not enabled); -995 for
// a null buffer or path or a negative size; -994 when the file does not open, the seek fails or
// a block comes back short (the bytes read so far stay in the buffer).
int ReadBufFromFile(void* buf, int rowBytes, int rows, int pitch, const char* path, long offset, bool enable);
