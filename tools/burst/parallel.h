// Row bands of an image spread over the machine's cores.
#pragma once
#include <algorithm>
#include <thread>
#include <vector>

namespace burst {

// Calls band(first, end) for consecutive bands covering rows 0 .. rows - 1, each band a whole
// number of `align` rows (the last may be shorter), on up to 16 threads. The bands must not
// share what they write.
template <typename Band>
void ForEachBand(int rows, int align, Band band)
{
    const int threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 16);
    int perBand = (rows + threads - 1) / threads;
    perBand = std::max(align, (perBand + align - 1) / align * align);
    std::vector<std::thread> workers;
    for (int first = 0; first < rows; first += perBand) {
        workers.emplace_back(band, first, std::min(rows, first + perBand));
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
}

}  // namespace burst
