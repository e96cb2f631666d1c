// Paths: the directory test, the absolute form of a path, joining a
// directory and a name; files created without leaving one behind on failure.
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_env.h"
#include "transport/transport.h"

namespace {

using daq_test::ScopedWorkDir;
namespace fs = std::filesystem;

// The separator path_join puts between a directory and a name.
const std::string SEP(1, static_cast<char>(fs::path::preferred_separator));

bool make_directory(const char *name) { return fs::create_directory(name); }

std::FILE *(*const default_stream_of)(int, const char *) = g_file_stream_of;

TEST(Paths, DirectoryTestFollowsLinksAndRefusesEverythingElse) {
    ScopedWorkDir dir;
    ASSERT_TRUE(make_directory("sub"));
    std::ofstream("plain.txt") << "x";
    struct directory_case {
        std::string path;
        bool directory;
    };
    std::vector<directory_case> cases = {
        {"sub", true},      {dir.path() + SEP + "sub", true}, {".", true}, {"/", true}, {"plain.txt", false},
        {"missing", false}, {"", false},                      {"plain.txt/sub", false},
    };
#ifndef _WIN32
    // Symbolic links need privileges on Windows; there the cases above remain.
    fs::create_directory_symlink("sub", "link-to-sub");
    fs::create_symlink("plain.txt", "link-to-file");
    fs::create_symlink("missing", "dangling");
    cases.insert(cases.end(), {{"link-to-sub", true}, {"link-to-file", false}, {"dangling", false}});
#endif
    for (const directory_case &c : cases) EXPECT_EQ(c.directory, path_is_directory(c.path.c_str())) << c.path;
    EXPECT_FALSE(path_is_directory(nullptr));
}

TEST(Paths, AbsoluteFormDoesNotDependOnTheWorkingDirectoryLater) {
    ScopedWorkDir dir;
    ASSERT_TRUE(make_directory("sub"));
    char out[MAX_PATH_LENGTH] = {};
    ASSERT_TRUE(path_absolute("sub", out, sizeof out));
    const std::string real_dir = fs::canonical(dir.path()).string();
    EXPECT_EQ(real_dir + SEP + "sub", out);
    fs::current_path("sub");
    EXPECT_TRUE(path_is_directory(out)); // still names the same directory from elsewhere

    char again[MAX_PATH_LENGTH] = {};
    ASSERT_TRUE(path_absolute("..", again, sizeof again));
    EXPECT_EQ(real_dir, again);
}

TEST(Paths, AbsoluteFormRefusesMissingPathsAndShortBuffers) {
    ScopedWorkDir dir;
    ASSERT_TRUE(make_directory("sub"));
    char out[MAX_PATH_LENGTH] = "untouched";
    EXPECT_FALSE(path_absolute("missing", out, sizeof out));
    EXPECT_FALSE(path_absolute("", out, sizeof out));
    EXPECT_FALSE(path_absolute(nullptr, out, sizeof out));
    char small[4] = "abc";
    EXPECT_FALSE(path_absolute("sub", small, sizeof small));
    EXPECT_STREQ("untouched", out);
    EXPECT_STREQ("abc", small);
}

TEST(Paths, JoinAddsOneSeparatorOnlyWhereNeeded) {
    struct join_case {
        const char *directory;
        const char *name;
        std::string joined;
    };
    const join_case cases[] = {
        {"/data/run1", "data_ch3_1700000000.txt", "/data/run1" + SEP + "data_ch3_1700000000.txt"},
        {"/data/run1/", "f.txt", "/data/run1/f.txt"},
        {"/", "f.txt", "/f.txt"},
        {"rel", "f.txt", "rel" + SEP + "f.txt"},
        {"", "f.txt", "f.txt"},
    };
    for (const join_case &c : cases) {
        char out[64] = {};
        EXPECT_TRUE(path_join(out, sizeof out, c.directory, c.name)) << c.directory;
        EXPECT_EQ(c.joined, out) << c.directory;
    }
}

TEST(Paths, JoinThatDoesNotFitLeavesNothing) {
    char exact[sizeof "/d/f.txt"] = {};
    EXPECT_TRUE(path_join(exact, sizeof exact, "/d", "f.txt"));
    EXPECT_EQ("/d" + SEP + "f.txt", exact);
    char short_by_one[sizeof "/d/f.txt" - 1] = "xxxxxx";
    EXPECT_FALSE(path_join(short_by_one, sizeof short_by_one, "/d", "f.txt"));
    EXPECT_STREQ("", short_by_one);
}

// A stream that cannot be made for the file just created leaves no file
// behind, and errno says why.
TEST(Files, ACreateWhoseStreamFailsLeavesNoFile) {
    daq_test::ScopedWorkDir dir;
    g_file_stream_of = [](int, const char *) -> std::FILE * {
        errno = ENOMEM;
        return nullptr;
    };
    errno = 0;
    std::FILE *stream = file_create_new("data_ch0_1.txt");
    const int error = errno;
    g_file_stream_of = default_stream_of;
    EXPECT_EQ(nullptr, stream);
    EXPECT_EQ(ENOMEM, error);
    EXPECT_TRUE(dir.files().empty());
    // The same name can be created once streams can be had again.
    stream = file_create_new("data_ch0_1.txt");
    ASSERT_NE(nullptr, stream);
    std::fclose(stream);
    EXPECT_EQ(std::vector<std::string>{"data_ch0_1.txt"}, dir.files());
}

} // namespace
