// Paths: the directory test, the absolute form of a path, joining a
// directory and a name.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "test_env.h"
#include "transport/transport.h"

namespace {

using daq_test::ScopedWorkDir;

TEST(Paths, DirectoryTestFollowsLinksAndRefusesEverythingElse) {
    ScopedWorkDir dir;
    ASSERT_EQ(0, ::mkdir("sub", 0700));
    std::ofstream("plain.txt") << "x";
    ASSERT_EQ(0, ::symlink("sub", "link-to-sub"));
    ASSERT_EQ(0, ::symlink("plain.txt", "link-to-file"));
    ASSERT_EQ(0, ::symlink("missing", "dangling"));
    struct directory_case {
        std::string path;
        bool directory;
    };
    const directory_case cases[] = {
        {"sub", true},          {dir.path() + "/sub", true}, {"link-to-sub", true}, {".", true},
        {"/", true},            {"plain.txt", false},        {"link-to-file", false}, {"dangling", false},
        {"missing", false},     {"", false},                 {"plain.txt/sub", false},
    };
    for (const directory_case &c : cases) EXPECT_EQ(c.directory, path_is_directory(c.path.c_str())) << c.path;
    EXPECT_FALSE(path_is_directory(nullptr));
}

TEST(Paths, AbsoluteFormDoesNotDependOnTheWorkingDirectoryLater) {
    ScopedWorkDir dir;
    ASSERT_EQ(0, ::mkdir("sub", 0700));
    char out[MAX_PATH_LENGTH] = {};
    ASSERT_TRUE(path_absolute("sub", out, sizeof out));
    char real_dir[MAX_PATH_LENGTH] = {};
    ASSERT_NE(nullptr, ::realpath(dir.path().c_str(), real_dir));
    EXPECT_EQ(std::string(real_dir) + "/sub", out);
    ASSERT_EQ(0, ::chdir("sub"));
    EXPECT_TRUE(path_is_directory(out)); // still names the same directory from elsewhere

    char again[MAX_PATH_LENGTH] = {};
    ASSERT_TRUE(path_absolute("..", again, sizeof again));
    EXPECT_STREQ(real_dir, again);
}

TEST(Paths, AbsoluteFormRefusesMissingPathsAndShortBuffers) {
    ScopedWorkDir dir;
    ASSERT_EQ(0, ::mkdir("sub", 0700));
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
        const char *joined;
    };
    const join_case cases[] = {
        {"/data/run1", "data_ch3_1700000000.txt", "/data/run1/data_ch3_1700000000.txt"},
        {"/data/run1/", "f.txt", "/data/run1/f.txt"},
        {"/", "f.txt", "/f.txt"},
        {"rel", "f.txt", "rel/f.txt"},
        {"", "f.txt", "f.txt"},
    };
    for (const join_case &c : cases) {
        char out[64] = {};
        EXPECT_TRUE(path_join(out, sizeof out, c.directory, c.name)) << c.directory;
        EXPECT_STREQ(c.joined, out) << c.directory;
    }
}

TEST(Paths, JoinThatDoesNotFitLeavesNothing) {
    char exact[sizeof "/d/f.txt"] = {};
    EXPECT_TRUE(path_join(exact, sizeof exact, "/d", "f.txt"));
    EXPECT_STREQ("/d/f.txt", exact);
    char short_by_one[sizeof "/d/f.txt" - 1] = "xxxxxx";
    EXPECT_FALSE(path_join(short_by_one, sizeof short_by_one, "/d", "f.txt"));
    EXPECT_STREQ("", short_by_one);
}

} // namespace
