// Cutting a file back: text written or still buffered after the position is
// taken away, the stream writes on from there, and a stream whose file
// cannot be cut says so.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "test_env.h"
#include "transport/transport.h"

namespace {

using daq_test::ScopedWorkDir;

// A line end as a text stream stores it.
#ifdef _WIN32
const std::string END = "\r\n";
#else
const std::string END = "\n";
#endif

// A pipe's two ends: read, write.
bool make_pipe(int ends[2]) {
#ifdef _WIN32
    return ::_pipe(ends, 4096, _O_TEXT) == 0;
#else
    return ::pipe(ends) == 0;
#endif
}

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
        EXPECT_EQ("kept" + END, dir.read_file("cut.txt"));
        std::fputs("after\n", stream);
        ASSERT_EQ(0, std::fclose(stream));
        EXPECT_EQ("kept" + END + "after" + END, dir.read_file("cut.txt"));
    }
}

TEST(FileCut, ErrorFlagIsCleared) {
    ScopedWorkDir dir;
    std::FILE *stream = std::fopen("cut.txt", "w");
    ASSERT_NE(nullptr, stream);
    std::fpos_t position;
    ASSERT_EQ(0, std::fgetpos(stream, &position));
    std::fgetc(stream); // reading a stream opened for writing only sets its error flag...
    if (!std::ferror(stream)) { // ...in glibc; Microsoft's C runtime just returns EOF
        std::fclose(stream);
        GTEST_SKIP() << "no way here to set the error flag of a stream that can still write";
    }
    ASSERT_TRUE(file_cut_back(stream, &position));
    EXPECT_FALSE(std::ferror(stream));
    std::fclose(stream);
}

TEST(FileCut, StreamWithoutACuttableFileFails) {
    int ends[2];
    ASSERT_TRUE(make_pipe(ends));
#ifdef _WIN32
    std::FILE *stream = ::_fdopen(ends[1], "w");
#else
    std::FILE *stream = ::fdopen(ends[1], "w");
#endif
    ASSERT_NE(nullptr, stream);
    std::fpos_t position{};
    std::fgetpos(stream, &position); // fails on a pipe; the cut must fail too
    EXPECT_FALSE(file_cut_back(stream, &position));
    std::fclose(stream);
#ifdef _WIN32
    ::_close(ends[0]);
#else
    ::close(ends[0]);
#endif
}

} // namespace
