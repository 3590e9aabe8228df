// ctl_fetch against a scripted source that announces what no real source
// sends: path-like names, impossible sizes, payload types outside the
// transfer range, an end before the blocks. Nothing may land outside the
// media folder and nothing but a complete file may count as success.
#include "support/child_process.hpp"
#include "support/client_test_util.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

using namespace client_test;
using transport_test::bytes;

namespace {

std::string binary(const char* rel) {
    return std::string(MIREVO_BINARY_DIR) + "/tests/" + rel;
}

int exit_code(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ctl_fetch with a home of its own (its media folder is <home>/Videos/Tandrel).
struct ctl_fetch : child_process {
    ctl_fetch(const std::string& home, uint16_t port, const std::string& mid)
        : child_process("/usr/bin/env", {"-u", "XDG_VIDEOS_DIR", "-u", "XDG_CONFIG_HOME", "HOME=" + home,
                                         binary("peer/ctl_fetch"), "--host", "127.0.0.1", "--port",
                                         std::to_string(port), "--timeout", "30", mid}) {}
};

struct hostile_case {
    const char* what;
    std::string begin; // XFER_BEGIN after "mid=<mid>;ssrc=0x22222222;", or XFER_REFUSED's text after
                       // "mid=<mid>;" when refused
    bool blocks;       // sends the file's two blocks once running
    bool end;          // then XFER_END with result 1 (once running)
    int32_t result;
    const char* ext = nullptr; // the final name's extension after "#<mid>" (none when NULL)
    bool refused = false;      // the source refuses the request
};

std::string pt_of(const std::string& begin) {
    return begin.substr(3, begin.find(';') - 3);
}

class ctl_fetch_hostile : public temp_dir_test {};

TEST_F(ctl_fetch_hostile, announcements_end_inside_the_media_folder_or_fail) {
    const std::vector<hostile_case> cases = {
        {"parent in the name", "pt=97;size=1025;name=../x", true, true, 1},
        {"folder in the name", "pt=97;size=1025;name=a.b/c", true, true, 1},
        {"escaped parent in the name", "pt=97;size=1025;name=..%2Fx", true, true, 1},
        {"negative size", "pt=97;size=-1;name=n.bin", false, false, 7},
        {"size 2^62", "pt=97;size=4611686018427387904;name=n.bin", false, false, 7},
        {"payload type 0", "pt=0;size=1025;name=n.bin", false, false, 4},
        // No stream of ctl_fetch uses the video's type: a transfer may.
        {"payload type of the video", "pt=96;size=1025;name=n.bin", true, true, 1, "bin"},
        {"payload type 200", "pt=200;size=1025;name=n.bin", false, false, 4},
        {"end before the blocks", "pt=97;size=1025;name=n.bin", false, true, 4},
        // Extensions that name the media library's own kinds stay away.
        {"a link's extension", "pt=98;size=1025;name=evil.tdlink", true, true, 1},
        {"a recording's extension", "pt=99;size=1025;name=x.TDVIDEO", true, true, 1},
        {"a refusal", "res=4", false, false, 4, nullptr, true},
        {"a refusal without a reason", "", false, false, 4, nullptr, true},
    };
    const std::string home = dir_ + "/home";
    const std::filesystem::path media = home + "/Videos/Tandrel";
    ASSERT_TRUE(std::filesystem::create_directories(home));
    bytes file(1025);
    for (size_t i = 0; i < file.size(); i++)
        file[i] = static_cast<uint8_t>(i * 7);
    int n = 0;
    for (const hostile_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string mid = "h" + std::to_string(n++);
        scripted_server srv;
        ctl_fetch fetch(home, srv.port, mid);
        ASSERT_TRUE(srv.wait_cmd(PPCP_CMD_HELLO));
        srv.send(PPCP_CMD_WELCOME, "maj=1;min=9");
        ASSERT_EQ(srv.wait_cmd(PPCP_CMD_XFER_REQ).value_or(""), "mid=" + mid);
        if (c.refused)
            srv.send(PPCP_CMD_XFER_REFUSED, "mid=" + mid + (c.begin.empty() ? "" : ";" + c.begin));
        else
            srv.send(PPCP_CMD_XFER_BEGIN, "mid=" + mid + ";ssrc=0x22222222;" + c.begin);
        const int32_t pt = c.refused ? 0 : std::stoi(pt_of(c.begin));
        if (c.end) {
            // Once it runs, ctl_fetch says so.
            std::optional<std::string> first = fetch.line(0);
            ASSERT_TRUE(first && first->rfind("begin ", 0) == 0) << first.value_or("");
            if (c.blocks) {
                srv.send_raw(data_block(pt, 0, 0, bytes(file.begin(), file.begin() + 1024)));
                srv.send_raw(data_block(pt, 1, 1, bytes(file.begin() + 1024, file.end())));
            }
            srv.send(PPCP_CMD_XFER_END,
                     "mid=" + mid + ";ssrc=0x22222222;pt=" + std::to_string(pt) + ";res=1");
        }
        std::vector<std::string> lines = fetch.all_lines();
        int status = exit_code(fetch.wait_exit());
        ASSERT_FALSE(lines.empty());
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines.back(), m,
                                     std::regex("end res=(\\d+) path=(.+) bytes=(\\d+)( refused=(\\d+))?")))
            << lines.back();
        EXPECT_EQ(std::stoi(m[1]), c.result);
        // The source's refusal is named as such; a local failure is not.
        EXPECT_EQ(m[5].str(), c.refused ? std::to_string(c.result) : "");
        EXPECT_EQ(status, c.result == 1 ? 0 : 1);
        if (c.result == 1) {
            std::filesystem::path path(m[2].str());
            // Not a plain name: the file is named after the media id.
            EXPECT_EQ(path.parent_path(), media);
            EXPECT_EQ(path.filename(), "#" + mid + (c.ext ? std::string(".") + c.ext : ""));
            EXPECT_EQ(read_file(path.string()), std::string(file.begin(), file.end()));
        } else {
            EXPECT_EQ(m[2].str(), "-");
            EXPECT_EQ(m[3].str(), "0");
        }
        // A refused announcement is cancelled at the source.
        if (!c.end && !c.refused) {
            EXPECT_EQ(srv.wait_cmd(PPCP_CMD_XFER_CANCEL).value_or(""), "pt=" + pt_of(c.begin));
        }
        EXPECT_EQ(srv.wait_cmd(PPCP_CMD_BYE).value_or(""), "res=1");
    }
    // Every file ctl_fetch made is inside the media folder.
    for (const auto& e : std::filesystem::recursive_directory_iterator(home)) {
        if (!e.is_regular_file()) continue;
        auto rel = std::filesystem::relative(e.path(), media);
        EXPECT_FALSE(rel.empty() || rel.native().rfind("..", 0) == 0) << e.path();
    }
}

} // namespace
