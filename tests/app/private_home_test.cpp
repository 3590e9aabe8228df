// The application tests never touch the home folder of the user who runs
// them: before any test starts, HOME and the XDG folders point into a fresh
// temporary folder (removed at exit), so the window's migration check, the
// media folder, the settings and the UI toolkit's runtime folder land there.
#include "library/mlib_dir.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

struct private_home {
    std::string root;
    private_home() {
        root = make_temp_dir("mirevo_app_home.");
        if (root.empty()) return;
        setenv("HOME", root.c_str(), 1);
        setenv("XDG_VIDEOS_DIR", (root + "/Videos").c_str(), 1);
        setenv("XDG_DOCUMENTS_DIR", (root + "/Documents").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root + "/.config").c_str(), 1);
        // Without it, the toolkit makes a runtime folder of its own in the
        // temporary folder and leaves it there.
        setenv("XDG_RUNTIME_DIR", (root + "/runtime").c_str(), 1);
    }
    ~private_home() { remove_tree(root); }
};

const private_home the_home;

TEST(private_home, media_folder_lies_in_the_tests_own_home) {
    ASSERT_FALSE(the_home.root.empty());
    char buf[1024];
    ASSERT_GT(mlib_get_media_dir(buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf).rfind(the_home.root, 0), 0u) << buf;
}

} // namespace
