// Cutting a file back: text written or still buffered after the position is
// taken away, the stream writes on from there, and a stream whose file
// cannot be cut says so.
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "test_env.h"
#include "transport/transport.h"

namespace {

using daq_test::ScopedWorkDir;

TEST(FileCut, TextAfterThePositionGoesWhetherOnDiskOrStillBuffered) {
    for (const bool flushed : {true, false}) {
        SCOPED_TRACE(flushed ? "flushed" : "buffered");
        ScopedWorkDir dir;
        std::FILE *stream = std::fopen("cut.txt", "w");
        ASSERT_NE(nullptr, stream);
        std::fputs("kept\n", stream);
        ASSERT_EQ(0, std::fflush(stream));
        std::fpos_t position;
        ASSERT_EQ(0, std::fgetpos(stream, &position));
        std::fputs("cut out\n", stream);
        if (flushed) ASSERT_EQ(0, std::fflush(stream));
        ASSERT_TRUE(file_cut_back(stream, &position));
        EXPECT_EQ("kept\n", dir.read_file("cut.txt"));
        std::fputs("after\n", stream);
        ASSERT_EQ(0, std::fclose(stream));
        EXPECT_EQ("kept\nafter\n", dir.read_file("cut.txt"));
    }
}

TEST(FileCut, ErrorFlagIsCleared) {
    ScopedWorkDir dir;
    std::FILE *stream = std::fopen("cut.txt", "w");
    ASSERT_NE(nullptr, stream);
    std::fpos_t position;
    ASSERT_EQ(0, std::fgetpos(stream, &position));
    std::fgetc(stream); // reading a stream opened for writing only sets its error flag
    ASSERT_TRUE(std::ferror(stream));
    ASSERT_TRUE(file_cut_back(stream, &position));
    EXPECT_FALSE(std::ferror(stream));
    std::fclose(stream);
}

TEST(FileCut, StreamWithoutACuttableFileFails) {
    int ends[2];
    ASSERT_EQ(0, ::pipe(ends));
    std::FILE *stream = ::fdopen(ends[1], "w");
    ASSERT_NE(nullptr, stream);
    std::fpos_t position{};
    std::fgetpos(stream, &position); // fails on a pipe; the cut must fail too
    EXPECT_FALSE(file_cut_back(stream, &position));
    std::fclose(stream);
    ::close(ends[0]);
}

} // namespace
