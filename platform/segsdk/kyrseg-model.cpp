// Writes the segmentation stand-in's default model file: kyrseg-model <output path>.
#include <cstdio>
#include <vector>

#include "kyr_seg_model.h"

// Exits with 2 for wrong usage, 1 when the file cannot be opened or written, and 0 otherwise.
int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output path>\n", argv[0]);
        return 2;
    }
    const std::vector<unsigned char> bytes = KyrSegModelWrite(KyrSegDefaultModel());
    FILE* file = std::fopen(argv[1], "wb");
    if (file == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // fclose is evaluated first so that it also runs after a short write; buffered bytes may fail
    // only at the close.
    if (std::fclose(file) != 0 || !written) {
        std::fprintf(stderr, "%s: write failed\n", argv[1]);
        return 1;
    }
    return 0;
}
