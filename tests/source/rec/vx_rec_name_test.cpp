// Recording paths from controller names: one component, never hidden, cut on
// a character boundary with the extension kept, and never on a taken path.
#include "source/rec/vx_rec_name.hpp"

#include "foundation/tdu_err.hpp"
#include "rec_test_tools.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <vector>

namespace {

TEST(vx_rec_name, names_become_one_visible_component) {
    struct {
        std::string in, out;
    } cases[] = {
        {"Take 1", "Take 1"},
        {"a/b/c", "a_b_c"},
        {"../x", "_._x"},
        {"..", "_."},
        {".hidden", "_hidden"},
        {"/etc/passwd", "_etc_passwd"},
        {std::string("a\0b", 3), "a_b"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vx_rec_safe_name(c.in), c.out) << c.in;
}

TEST(vx_rec_name, paths_fit_and_never_replace) {
    const std::string d = rec_test::test_media_dir();
    if (d.empty()) GTEST_SKIP() << "the media folder was made outside the test folder";
    const std::string tag = std::to_string(std::random_device{}());
    std::vector<std::string> made;
    std::string p;
    ASSERT_EQ(vx_rec_path_make("rec" + tag, "tdvideo", &p), 0);
    EXPECT_EQ(p, d + "/rec" + tag + ".tdvideo");
    std::filesystem::create_directory(p);
    made.push_back(p);
    ASSERT_EQ(vx_rec_path_make("rec" + tag, "tdvideo", &p), 0);
    EXPECT_EQ(p, d + "/rec" + tag + " (1).tdvideo");
    std::filesystem::create_directory(p);
    made.push_back(p);
    ASSERT_EQ(vx_rec_path_make("rec" + tag, "tdvideo", &p), 0);
    EXPECT_EQ(p, d + "/rec" + tag + " (2).tdvideo");

    // A 4-byte character at the cut is left out whole; name, extension and
    // counter fit one file name.
    std::string name(232, 'a');
    name += "\xF0\x9F\x8E\xA5";
    ASSERT_EQ(vx_rec_path_make(name, "tdvideo", &p), 0);
    EXPECT_EQ(std::filesystem::path(p).filename().string(), std::string(232, 'a') + ".tdvideo");
    ASSERT_EQ(vx_rec_path_make(std::string(400, 'n'), "tdvideo", &p), 0);
    std::string file = std::filesystem::path(p).filename().string();
    EXPECT_LE(file.size() + 13, 255u);
    EXPECT_EQ(file.substr(file.size() - 8), ".tdvideo");

    EXPECT_EQ(vx_rec_path_make("", "tdvideo", &p), TDU_ERR_ILLEGAL_ARGUMENT);
    for (const auto& m : made)
        std::filesystem::remove_all(m);
}

} // namespace
