// The preload build of the fake V4L2 devices (MIREVO_V4L2_FAKE_PRELOAD) put
// under an outside program's command line. The dynamic loader splits
// LD_PRELOAD at spaces and colons, which the build folder's path may hold,
// so the library is named through a link in a private folder under /tmp,
// whose path holds neither. The folder goes with the object.
#pragma once

#include "support/shell_quote.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

class v4l2_fake_preload {
  public:
    v4l2_fake_preload() {
        dir_ = "/tmp/mirevo-v4l2-fake.XXXXXX";
        if (!mkdtemp(dir_.data())) {
            ADD_FAILURE() << "cannot make a folder in /tmp for the link to " << MIREVO_V4L2_FAKE_PRELOAD;
            dir_.clear();
            return;
        }
        test_temp_notes::note(dir_);
        link_ = dir_ + "/libv4l2_fake.so";
        EXPECT_EQ(symlink(MIREVO_V4L2_FAKE_PRELOAD, link_.c_str()), 0) << link_;
    }
    ~v4l2_fake_preload() { remove_tree(dir_); }
    v4l2_fake_preload(const v4l2_fake_preload&) = delete;
    v4l2_fake_preload& operator=(const v4l2_fake_preload&) = delete;

    // The shell command cmd with the fake's devices of the given models
    // (MIREVO_V4L2_FAKE) preloaded.
    std::string command(const std::string& models, const std::string& cmd) const {
        return "MIREVO_V4L2_FAKE=" + models + " LD_PRELOAD=" + shell_quote(link_) + " " + cmd;
    }

  private:
    std::string dir_, link_;
};
