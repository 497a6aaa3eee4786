/* Reads a dataset through the C interface of libmarivue: its dimensions,
 * its data variable, two attributes and one calibrated window.
 *   read_window DATASET ROW COLUMN
 * prints the variable, the size, the satellite and the 2 x 3 window of
 * values whose top left pixel is (ROW, COLUMN). */
#include <stdio.h>
#include <stdlib.h>

#include <marivue.h>

static int fail(const char* what, int status) {
    fprintf(stderr, "read_window: %s: %s\n", what, mv_strerror(status));
    return status;
}

int main(int argc, char** argv) {
    int id, status, rows, columns, i;
    char name[32], satellite[32];
    float resolution, values[6];
    uint32_t start[2], count[2] = {2, 3};

    if (argc != 4) {
        fprintf(stderr, "usage: read_window DATASET ROW COLUMN\n");
        return 2;
    }
    start[0] = (uint32_t)strtoul(argv[2], NULL, 10);
    start[1] = (uint32_t)strtoul(argv[3], NULL, 10);

    if ((status = mv_open(argv[1], MV_READ, &id)) != MV_NOERR) return fail(argv[1], status);
    if ((status = mv_inq_dim(id, 0, NULL, &rows)) != MV_NOERR ||
        (status = mv_inq_dim(id, 1, NULL, &columns)) != MV_NOERR ||
        (status = mv_inq_var(id, 0, name, NULL, NULL, NULL, NULL)) != MV_NOERR ||
        (status = mv_get_att_text(id, 0, "satellite_id", satellite)) != MV_NOERR ||
        (status = mv_get_att_float(id, 0, "resolution", &resolution)) != MV_NOERR ||
        (status = mv_get_vara_float(id, 0, start, count, values)) != MV_NOERR) {
        mv_close(id);
        return fail(argv[1], status);
    }
    printf("%s %dx%d %s %.2f\n", name, rows, columns, satellite, resolution);
    for (i = 0; i < 6; ++i) {
        if (values[i] == MV_BAD_VALUE)
            printf("bad%c", i % 3 == 2 ? '\n' : ' ');
        else
            printf("%.2f%c", values[i], i % 3 == 2 ? '\n' : ' ');
    }
    return (status = mv_close(id)) == MV_NOERR ? 0 : fail(argv[1], status);
}
