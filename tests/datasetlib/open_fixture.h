// A dataset made by the writer, written plain to a scratch folder and
// opened read-only, closed when the test ends.
#ifndef MARIVUE_TESTS_OPEN_FIXTURE_H
#define MARIVUE_TESTS_OPEN_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "dataset_writer.h"
#include "marivue.h"
#include "test_support.h"

struct OpenFixture {
    ScratchDir dir;
    int id = -1;
    explicit OpenFixture(const DatasetDescription& ds) {
        const std::string path = dir.file("dataset");
        if (!write_file(path, encode_plain(ds)) || mv_open(path.c_str(), MV_READ, &id) != 0)
            ADD_FAILURE() << "cannot open fixture";
    }
    ~OpenFixture() { mv_close(id); }
    OpenFixture(const OpenFixture&) = delete;
    OpenFixture& operator=(const OpenFixture&) = delete;
};

#endif
