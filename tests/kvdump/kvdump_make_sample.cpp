// Writes the sample partition of examples/ to the path given:
//   kvdump_make_sample examples/sample-kv.bin
#include "kv_image_builder.h"

#include <cstdio>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <output file>\n", argv[0]);
        return 1;
    }
    if (!kvtest::write_file(argv[1], kvtest::sample_partition().bytes)) {
        perror(argv[1]);
        return 1;
    }
    return 0;
}
