// A fixed-seed sequence of numbers, so that every benchmark run builds the
// same trees and images.
#ifndef BENCH_LCG_H
#define BENCH_LCG_H

#include <cstdint>

struct lcg {
    uint32_t x;
    uint32_t next() {
        x = x * 1103515245u + 12345u;
        return x >> 8;
    }
    double unit() { return double(next() & 0xffffff) / double(1 << 24); }
};

#endif
