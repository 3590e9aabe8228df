// Recording paths from controller names: one component, never hidden, cut on
// a character boundary with the extension kept, and never on a taken path.
#include "source/rec/vx_rec_name.hpp"

#include "foundation/tdu_err.hpp"
#include "media/media_test_tools.hpp"

#include <gtest/gtest.h>

#include <filesystem>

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
    media_test::temp_dir dir;
    const std::string d = dir.path.string();
    std::string p;
    ASSERT_EQ(vx_rec_path_make(d, "rec", "tdvideo", &p), 0);
    EXPECT_EQ(p, d + "/rec.tdvideo");
    std::filesystem::create_directory(p);
    ASSERT_EQ(vx_rec_path_make(d, "rec", "tdvideo", &p), 0);
    EXPECT_EQ(p, d + "/rec-2.tdvideo");
    std::filesystem::create_directory(p);
    std::filesystem::create_symlink("/nonexistent", d + "/rec-3.tdvideo"); // dangling is taken too
    ASSERT_EQ(vx_rec_path_make(d, "rec", "tdvideo", &p), 0);
    EXPECT_EQ(p, d + "/rec-4.tdvideo");

    // A 4-byte character at the cut is left out whole.
    std::string name(240, 'a');
    name += "\xF0\x9F\x8E\xA5";
    ASSERT_EQ(vx_rec_path_make(d, name, "tdvideo", &p), 0);
    std::string file = std::filesystem::path(p).filename().string();
    EXPECT_EQ(file, std::string(240, 'a') + ".tdvideo");

    // The whole path stays within VX_REC_PATH_MAX, counter included.
    std::string deep = "/" + std::string(900, 'd');
    ASSERT_EQ(vx_rec_path_make(deep, std::string(300, 'n'), "tdvideo", &p), 0);
    EXPECT_LE(p.size() + 6, VX_REC_PATH_MAX);
    EXPECT_EQ(p.substr(p.size() - 8), ".tdvideo");

    EXPECT_EQ(vx_rec_path_make(d, "", "tdvideo", &p), TDU_ERR_ILLEGAL_ARGUMENT);
    EXPECT_EQ(vx_rec_path_make("/" + std::string(1100, 'd'), "x", "tdvideo", &p), TDU_ERR_OVERFLOW);
}

} // namespace
