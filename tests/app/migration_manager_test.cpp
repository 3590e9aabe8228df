/*
 * Checks how media move from old folders below the videos folder into one destination folder, and
 * the prompt that offers this. Each test first makes a migration_home, which points the
 * environment and Qt's settings at a temporary folder; managers and windows made after it find the
 * files the test wrote there. The file tests run exec with a fixed time and compare contents,
 * places and, for the full move, modification times. A tmpfs mounted on the destination gives the
 * cases where a file must be copied to another device. The prompt tests load the real window, look
 * for its message box among Qt's widgets and click the answers.
 */
#include "app/migration_manager.hpp"

#include "app/service_list_window_controller.hpp"
#include "app_test_tools.hpp"
#include "foundation/tdu_file.hpp"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QSettings>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Modification time given to every file made here; a copy across devices
// must keep it.
constexpr time_t OLD_MTIME = 1000000000;
// 2016-05-04 17:21:09 UTC.
constexpr time_t MIGRATION_TIME = 1462382469;

// Contents that differ per path; big ones span several copy blocks.
std::string content_for(const std::string& tag, size_t size) {
    // The tag line comes first and is not cut, so size is a least length: the placement of size 10
    // gets a file of 30 bytes. The padding depends on the position, so a block lost or cut short
    // in a copy shows up in the comparison.
    std::string s = "content of " + tag + "\n";
    while (s.size() < size)
        s += static_cast<char>((s.size() * 131 + tag.size()) & 0xFF);
    return s;
}

// A file that cannot be opened reads as an empty string, so a missing file fails the comparison
// with any expected text.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
    // The stream above is a temporary that is closed at the end of its statement. The time is set
    // only after that, as a later write would replace it with the current one.
    const struct timespec times[2] = {{OLD_MTIME, 0}, {OLD_MTIME, 0}};
    utimensat(AT_FDCWD, p.c_str(), times, 0);
}

// Every regular file and link below root, relative to it.
std::vector<std::string> walk(const fs::path& root) {
    std::vector<std::string> out;
    if (!fs::exists(root)) return out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        // A link is tested for first because is_regular_file follows it and would miss a dangling
        // one. Folders are not listed, so tests check separately that an old folder is gone.
        if (it->is_symlink() || it->is_regular_file())
            out.push_back(it->path().lexically_relative(root).string());
    }
    // Directory iteration has no fixed order; sorting lets the callers compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
}

// A home folder of its own with a videos folder, settings folder and,
// optionally, a small file system mounted on the destination.
struct migration_home {
    fs::path root;
    fs::path videos;
    // Tells the destructor that there is a file system to unmount.
    bool mounted = false;

    // What the process had before, given back at the end so that later tests
    // of the same process see their own home again.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;

    migration_home() {
        for (const char* name : {"HOME", "XDG_VIDEOS_DIR", "XDG_CONFIG_HOME", "TZ"}) {
            const char* v = getenv(name);
            // An unset variable is kept as nullopt, apart from one set to an empty string, so that
            // the destructor can unset it again.
            saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        char dir[1024];
        EXPECT_GE(tdu_create_temp_dir(dir, sizeof dir, "migr-", ".d"), 0);
        root = dir;
        videos = root / "Videos";
        fs::create_directories(videos);
        setenv("HOME", root.c_str(), 1);
        setenv("XDG_VIDEOS_DIR", videos.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root / ".config").c_str(), 1);
        // Archive folders are named after the local time. With UTC, MIGRATION_TIME gives the same
        // name on every machine; tzset makes the C library take up the change.
        setenv("TZ", "UTC", 1);
        tzset();
        // The settings file belongs to this home too, so each home starts with the question not
        // settled.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                           QString::fromStdString((root / ".config").string()));
    }
    ~migration_home() {
        // The mount must go before remove_all, which cannot remove a mount point. MNT_DETACH works
        // even while something below is still in use.
        if (mounted) umount2((videos / "Tandrel").c_str(), MNT_DETACH);
        fs::remove_all(root);
        for (const auto& [name, value] : saved) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        tzset();
    }
    // Mounts a tmpfs of size on videos/Tandrel; the reason when it cannot.
    std::string mountDestination(const char* size) {
        // Call this before anything is written to the destination, since the mount hides what the
        // folder held. Mounting needs privileges that a test run may lack, so callers skip their
        // test with the returned reason; an empty string means success.
        fs::create_directories(videos / "Tandrel");
        std::string opts = std::string("size=") + size + ",mode=0755";
        if (mount("tmpfs", (videos / "Tandrel").c_str(), "tmpfs", 0, opts.c_str()) != 0)
            return strerror(errno);
        mounted = true;
        return "";
    }
    fs::path tandrel() const { return videos / "Tandrel"; }
    // Archives lie inside the destination, hence on the same tmpfs when one is mounted: archiving
    // an item then crosses devices as well.
    fs::path archive(const std::string& name) const { return tandrel() / "Migration" / name; }
};

// Where an item of an old folder must end up: in the destination, or in
// the archive inside its old folder.
struct placement {
    const char* old_path; // below the videos folder
    // At least this many bytes; see content_for.
    size_t size;
    const char* expected; // below the destination; "@" + path: below the archive folder
};

// Besides plain files and nested folders, the table holds the cases that go to the archive: a name
// already taken in the destination, a .DS_Store file, the "In Progress" folder, and the second of
// two files named both.mov, where the first old folder wins. The big file has 2621440 bytes.
const placement PLACEMENTS[] = {
    {"Mirevo/clip.mov", 100, "clip.mov"},
    {"Mirevo/.hidden.mov", 10, ".hidden.mov"},
    {"Mirevo/big.mov", (5u << 20) / 2, "big.mov"},
    {"Mirevo/rec.tdvideo/index.txt", 50, "rec.tdvideo/index.txt"},
    {"Mirevo/rec.tdvideo/seg/0001.m4s", 3000, "rec.tdvideo/seg/0001.m4s"},
    {"Mirevo/taken.mov", 70, "@Mirevo/taken.mov"},
    {"Mirevo/.DS_Store", 20, "@Mirevo/.DS_Store"},
    {"Mirevo/In Progress/part.mov", 40, "@Mirevo/In Progress/part.mov"},
    {"Mirevo/both.mov", 30, "both.mov"},
    {"Kalvex/both.mov", 31, "@Kalvex/both.mov"},
    {"Kalvex/k.mov", 60, "k.mov"},
    {"Kalvex/sub/deep/x.bin", 4097, "sub/deep/x.bin"},
};
// The name that fill_old_folders puts into the destination beforehand, so that the old file of
// this name finds its place occupied.
const char* const TAKEN = "taken.mov";

void fill_old_folders(migration_home& h) {
    for (const placement& p : PLACEMENTS)
        write_file(h.videos / p.old_path, content_for(p.old_path, p.size));
    // The target is relative, so the link still leads to clip.mov after both have moved to the
    // destination. It has no contents of its own to compare and is therefore checked apart from
    // the table.
    fs::create_symlink("clip.mov", h.videos / "Mirevo" / "link.mov");
    write_file(h.tandrel() / TAKEN, "already here");
}

void expect_placed(const migration_home& h, const std::string& archive) {
    const fs::path archived = h.archive(archive);
    std::vector<std::string> in_dest = {TAKEN, "link.mov"};
    for (const placement& p : PLACEMENTS) {
        std::string where = p.expected;
        // Without the mark, k.mov is looked up directly in the destination; with it, the rest of
        // the string is a path below this run's archive folder, which keeps the name of the old
        // folder.
        fs::path at = where[0] == '@' ? archived / where.substr(1) : h.tandrel() / where;
        SCOPED_TRACE(p.old_path);
        EXPECT_FALSE(fs::exists(h.videos / p.old_path));
        EXPECT_EQ(read_all(at), content_for(p.old_path, p.size));
        struct stat st;
        ASSERT_EQ(stat(at.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, OLD_MTIME);
        // Archived items are listed by their path from the destination, so they begin with
        // "Migration/".
        in_dest.push_back(at.lexically_relative(h.tandrel()).string());
    }
    EXPECT_EQ(read_all(h.tandrel() / TAKEN), "already here");
    EXPECT_EQ(fs::read_symlink(h.tandrel() / "link.mov"), "clip.mov");
    EXPECT_FALSE(fs::exists(h.videos / "Mirevo"));
    EXPECT_FALSE(fs::exists(h.videos / "Kalvex"));
    // Nothing else anywhere: no copy left behind, nothing doubled.
    std::sort(in_dest.begin(), in_dest.end());
    EXPECT_EQ(walk(h.tandrel()), in_dest);
    // The destination lies below the videos folder. Equal counts, here 12 placements, the taken
    // file and the link, 14 in all, show that no file is left outside it.
    EXPECT_EQ(walk(h.videos).size(), in_dest.size());
}

// The parameter is true for the run across devices.
class migration_move : public ::testing::TestWithParam<bool> {};

TEST_P(migration_move, every_item_lands_in_the_destination_or_the_archive) {
    migration_home h;
    if (GetParam()) {
        // Mounted before the folders are filled, or the taken file would vanish under the mount.
        std::string why = h.mountDestination("64m");
        if (!why.empty()) GTEST_SKIP() << "cannot mount a tmpfs for the cross-device case (" << why << ")";
    }
    fill_old_folders(h);
    MigrationManager m;
    ASSERT_TRUE(m.scan());
    m.exec(MIGRATION_TIME);
    // The folder name is the time given to exec, 17:21:09, with dashes in place of the colons.
    EXPECT_EQ(m.migrationURL(), h.archive("2016-05-04 17-21-09").string());
    expect_placed(h, "2016-05-04 17-21-09");
}

INSTANTIATE_TEST_SUITE_P(devices, migration_move, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "cross_device" : "same_device"; });

TEST(migration_manager, a_copy_that_fails_leaves_the_original_in_place) {
    migration_home h;
    std::string why = h.mountDestination("1m");
    if (!why.empty()) GTEST_SKIP() << "cannot mount a tmpfs for the cross-device case (" << why << ")";
    // 2 MiB cannot fit into the 1 MiB file system, while the small file can: one failing item must
    // not keep the others from moving.
    const std::string huge = content_for("huge", 2u << 20);
    write_file(h.videos / "Mirevo/huge.mov", huge);
    write_file(h.videos / "Mirevo/small.mov", "small");
    MigrationManager m;
    m.exec(MIGRATION_TIME);
    EXPECT_EQ(read_all(h.tandrel() / "small.mov"), "small");
    // Neither the move into the destination nor the archiving of the folder
    // fits: the file stays where it was, whole, and no partial copy is left.
    EXPECT_EQ(read_all(h.videos / "Mirevo/huge.mov"), huge);
    EXPECT_EQ(walk(h.tandrel()), std::vector<std::string>{"small.mov"});
}

TEST(migration_manager, two_migrations_in_one_second_get_their_own_archive_folders) {
    migration_home h;
    // This file goes to the archive rather than the destination, so each of the two runs needs an
    // archive folder.
    write_file(h.videos / "Mirevo/.DS_Store", "first");
    MigrationManager().exec(MIGRATION_TIME);
    // The first run took the old folder away; write_file makes it anew. As the time is the same,
    // the second run has to find another name, with " (2)" added, and leave the first archive
    // untouched.
    write_file(h.videos / "Mirevo/.DS_Store", "second");
    MigrationManager second;
    second.exec(MIGRATION_TIME);
    EXPECT_EQ(second.migrationURL(), h.archive("2016-05-04 17-21-09 (2)").string());
    EXPECT_EQ(read_all(h.archive("2016-05-04 17-21-09") / "Mirevo/.DS_Store"), "first");
    EXPECT_EQ(read_all(h.archive("2016-05-04 17-21-09 (2)") / "Mirevo/.DS_Store"), "second");
    EXPECT_FALSE(fs::exists(h.videos / "Mirevo"));
}

TEST(migration_manager, an_item_of_the_destination_is_never_overwritten) {
    // A dangling link in the destination is an item too.
    migration_home h;
    write_file(h.videos / "Mirevo/a.mov", "old a");
    fs::create_directories(h.tandrel());
    // A check that follows links would report this name as free, because the target does not
    // exist. The link itself has to count, so the old file is archived instead.
    fs::create_symlink("nowhere", h.tandrel() / "a.mov");
    MigrationManager m;
    EXPECT_FALSE(m.canBeMoved((h.videos / "Mirevo/a.mov").string()));
    m.exec(MIGRATION_TIME);
    EXPECT_EQ(fs::read_symlink(h.tandrel() / "a.mov"), "nowhere");
    EXPECT_EQ(read_all(h.archive("2016-05-04 17-21-09") / "Mirevo/a.mov"), "old a");
}

TEST(migration_manager, a_move_never_replaces_what_appeared_at_the_destination) {
    // Whatever the caller saw before, an item that is there at the moment of
    // the move stays, and so does the one that was to be moved.
    migration_home h;
    const struct {
        const char* what;
        bool folder;
    } cases[] = {{"a file", false}, {"a folder", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path from = h.videos / "from", to = h.videos / "to";
        // Both cases use the same two paths, once as files and once as folders, so what the
        // previous case left is cleared. Removing a missing path is no error.
        fs::remove_all(from);
        fs::remove_all(to);
        if (c.folder) {
            write_file(from / "inner.mov", "moved");
            write_file(to / "inner.mov", "there");
        } else {
            write_file(from, "moved");
            write_file(to, "there");
        }
        // A plain rename would silently replace the existing file; the move has to report a
        // negative result instead and leave both sides as they were.
        EXPECT_LT(migration_move_item(from.string(), to.string()), 0);
        EXPECT_EQ(read_all(c.folder ? from / "inner.mov" : from), "moved");
        EXPECT_EQ(read_all(c.folder ? to / "inner.mov" : to), "there");
    }
}

TEST(migration_manager, scan_finds_either_old_folder_and_the_destination_is_made) {
    const struct {
        std::vector<const char*> folders;
        bool found;
    } cases[] = {{{}, false},
                 {{"Mirevo"}, true},
                 {{"Kalvex"}, true},
                 {{"Mirevo", "Kalvex"}, true},
                 {{"Fenwry"}, false}};
    for (const auto& c : cases) {
        // A fresh home for each case, so that the folders of an earlier one are not found again.
        migration_home h;
        for (const char* f : c.folders)
            fs::create_directories(h.videos / f);
        MigrationManager m;
        EXPECT_EQ(m.scan(), c.found) << (c.folders.empty() ? "none" : c.folders[0]);
        // The destination is there after the scan even when no old folder was found. The last case
        // has a folder that the scan does not count as an old one.
        EXPECT_TRUE(fs::is_directory(h.tandrel()));
    }
}

// ---- the prompt ----------------------------------------------------------------------

QMessageBox* visible_alert() {
    // Deletes the widgets that are only marked for deletion, so that a box already answered is not
    // among those searched.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (QWidget* w : QApplication::allWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        // The first visible box is returned and allWidgets has no useful order, so tests answer a
        // box before they cause another.
        if (box && box->isVisible()) return box;
    }
    return nullptr;
}

QAbstractButton* button(QMessageBox* box, const char* text) {
    // The text must match exactly; without a match the result is null, which callers check where
    // the button may be absent.
    for (QAbstractButton* b : box->buttons())
        if (b->text() == QString::fromUtf8(text)) return b;
    return nullptr;
}

bool settled() {
    // A new QSettings object reads what the window stored for the current home. A key that was
    // never written counts as false.
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, "Tandrel", "Mirevo")
        .value(MIGRATION_SETTINGS_KEY, false)
        .toBool();
}

std::shared_ptr<ServiceListWindowController> load_window() {
    app_test::qt_app();
    // Static, so that the address handed to the controller stays valid however long the window
    // lives.
    static const std::vector<NetInterface> no_interfaces;
    // The caller must have its migration_home and old folders ready by now, since loading and
    // showing the window brings up the prompt. It keeps the returned pointer for as long as it
    // needs the window.
    auto c = ServiceListWindowController::initWithServiceList({}, nullptr, &no_interfaces);
    c->windowDidLoad();
    c->showWindow();
    return c;
}

TEST(migration_alert, asks_with_the_three_answers_in_order) {
    migration_home h;
    write_file(h.videos / "Kalvex/k.mov", "k");
    auto c = load_window();
    QMessageBox* box = visible_alert();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(box->parentWidget() && box->parentWidget()->isVisible());
    EXPECT_EQ(box->icon(), QMessageBox::Warning);
    EXPECT_EQ(box->text().toStdString(), "Move your media into the new Tandrel folder!");
    EXPECT_EQ(
        box->informativeText().toStdString(),
        "We detected folders belonging to previous versions of Mirevo and Fenwry. Media stored in these "
        "folders are not accessible unless you move them into the new Tandrel folder.");
    const char* order[] = {"Move Now", "Remaind Me Later", "Do Not Move Any Folder"};
    int last_x = -1;
    for (const char* text : order) {
        QAbstractButton* b = button(box, text);
        ASSERT_NE(b, nullptr) << text;
        // The order is judged by where the buttons are drawn, from left to right, and not by their
        // order in the box's list. Starting from -1 lets the first button sit at 0.
        int x = b->mapTo(box, QPoint(0, 0)).x();
        EXPECT_GT(x, last_x) << text;
        last_x = x;
    }
    // Answers the prompt so that no visible box is left for the next test; this answer moves
    // nothing.
    button(box, "Remaind Me Later")->click();
}

TEST(migration_alert, each_answer_moves_and_settles_as_it_says) {
    // Moving and settling are separate results: a refusal settles the question without a move, and
    // only the postponing answer leaves it open.
    const struct {
        const char* answer;
        bool moved;
        bool settled;
    } cases[] = {
        {"Move Now", true, true},
        {"Remaind Me Later", false, false},
        {"Do Not Move Any Folder", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        migration_home h;
        write_file(h.videos / "Kalvex/k.mov", "k");
        auto w = load_window();
        QMessageBox* box = visible_alert();
        ASSERT_NE(box, nullptr);
        // click runs the connected handlers before it returns, so the results can be checked at
        // once.
        button(box, c.answer)->click();
        EXPECT_EQ(visible_alert(), nullptr);
        EXPECT_EQ(fs::exists(h.tandrel() / "k.mov"), c.moved);
        EXPECT_EQ(fs::exists(h.videos / "Kalvex/k.mov"), !c.moved);
        // The only old file goes to the destination, yet a move still leaves the archive folder
        // behind; the other answers must not create it.
        EXPECT_EQ(fs::exists(h.tandrel() / "Migration"), c.moved);
        EXPECT_EQ(settled(), c.settled);
        // The next launch asks again unless the question is settled.
        auto next = load_window();
        // A second window in the same home stands for the next launch. After the refusal the old
        // folder is still there, so only the stored setting keeps the prompt away.
        QMessageBox* again = visible_alert();
        EXPECT_EQ(again != nullptr, !c.settled);
        if (again) button(again, "Remaind Me Later")->click();
    }
}

TEST(migration_alert, no_old_folder_no_question) {
    migration_home h;
    auto c = load_window();
    EXPECT_EQ(visible_alert(), nullptr);
    // A prompt that was not shown must not be recorded as answered.
    EXPECT_FALSE(settled());
    EXPECT_TRUE(fs::is_directory(h.tandrel()));
}

} // namespace
