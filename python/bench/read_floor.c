/* Reads a dataset's whole data variable through the C library with the
 * reads the Python package makes for ds.read(name): one window of the
 * whole image into one buffer, allocated as numpy allocates a large array
 * (aligned, and advised to use huge pages), so that the two differ only by
 * the binding. Prints the seconds from open to close.
 *   read_floor DATASET */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <time.h>

#include "marivue.h"

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: read_floor DATASET\n");
        return 2;
    }
    const double begin = now();
    int id = -1;
    int rows = 0, columns = 0, status = mv_open(argv[1], MV_READ, &id);
    if (status == MV_NOERR) status = mv_inq_dim(id, 0, NULL, &rows);
    if (status == MV_NOERR) status = mv_inq_dim(id, 1, NULL, &columns);
    if (status != MV_NOERR) {
        fprintf(stderr, "read_floor: %s: %s\n", argv[1], mv_strerror(status));
        return 1;
    }
    const size_t bytes = (size_t)rows * (size_t)columns * sizeof(float);
    const size_t huge_page = (size_t)1 << 21;
    float* values = NULL;
    if (posix_memalign((void**)&values, huge_page, bytes) != 0) values = NULL;
    if (values != NULL && bytes >= ((size_t)4 << 20)) madvise(values, bytes, MADV_HUGEPAGE);
    if (values == NULL) {
        fprintf(stderr, "read_floor: out of memory\n");
        return 1;
    }
    const uint32_t start[2] = {0, 0};
    const uint32_t count[2] = {(uint32_t)rows, (uint32_t)columns};
    status = mv_get_vara_float(id, 0, start, count, values);
    if (status == MV_NOERR) status = mv_close(id);
    if (status != MV_NOERR) {
        fprintf(stderr, "read_floor: %s: %s\n", argv[1], mv_strerror(status));
        return 1;
    }
    printf("%.6f\n", now() - begin);
    free(values);
    return 0;
}
