/*
 * Checks the functions that report facts about the user, the machine and the program: languages,
 * UUIDs, host and home names, versions, resource paths and localized strings. Some return a string
 * that the caller must free, which the tests pass through take; others return a pointer that stays
 * with the library and is only compared. Values that are found once per process are tested in
 * child processes, where the environment can be set before the first call.
 */
#include "foundation/tdu_apl.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <set>
#include <string>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

// Takes ownership of a malloc'd string and frees it after copying. A null fails the test but
// becomes an empty string, so the comparison that follows still works.
std::string take(char* s) {
    EXPECT_NE(s, nullptr);
    std::string r = s ? s : "";
    free(s);
    return r;
}

// Sets the locale variables for one case and puts the old values back.
class locale_env {
  public:
    // A null argument unsets the variable, which is not the same as setting it to an empty string;
    // the rows below use both.
    locale_env(const char* language, const char* lc_all, const char* lc_messages, const char* lang) {
        set("LANGUAGE", language);
        set("LC_ALL", lc_all);
        set("LC_MESSAGES", lc_messages);
        set("LANG", lang);
    }
    // The four names differ, so the order of restoring does not matter. A variable that was unset
    // before is removed again, not left empty.
    ~locale_env() {
        for (auto& [name, value] : saved_) {
            if (value.first) {
                setenv(name.c_str(), value.second.c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }

  private:
    void set(const char* name, const char* value) {
        const char* old = getenv(name);
        // Copies the old value before the change, because setenv may invalidate the pointer that
        // getenv returned. The bool tells an unset variable from an empty one.
        saved_.push_back({name, {old != nullptr, old ? old : ""}});
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved_;
};

TEST(tdu_apl, PreferredLanguages) {
    struct row {
        const char *language, *lc_all, *lc_messages, *lang;
        const char* want;
    };
    // The third row shows the rules at work: pt_BR loses its region and es@euro its modifier,
    // while C, POSIX, C.UTF-8, the empty entry and the one-letter x are skipped, leaving pt,es.
    // "en" is then added at the end, even if it is already in the list, as the second row shows.
    // LANGUAGE comes first, then LC_ALL, LC_MESSAGES and LANG.
    const row rows[] = {
        {"fr:de", nullptr, nullptr, "en_US.UTF-8", "fr,de,en"},
        {"en_GB:it", nullptr, nullptr, nullptr, "en,it,en"},
        {"pt_BR:C:POSIX:C.UTF-8::x:es@euro", nullptr, nullptr, nullptr, "pt,es,en"},
        {"", "de_CH.UTF-8", "fr_FR", "it_IT", "de,en"}, // an empty LANGUAGE counts as unset
        {nullptr, nullptr, "fr_FR.UTF-8", "it_IT", "fr,en"},
        {nullptr, "", "", "ja_JP.UTF-8", "ja,en"},
        {nullptr, "C.UTF-8", nullptr, "fr_FR", "en"},
        {nullptr, nullptr, nullptr, "POSIX", "en"},
        {nullptr, nullptr, nullptr, nullptr, "en"},
        {"DE", nullptr, nullptr, nullptr, "de,en"},
        {"1x:,,:f", nullptr, nullptr, nullptr, "en"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.want);
        locale_env env(r.language, r.lc_all, r.lc_messages, r.lang);
        // Unlike the cached tdu_preferred_languages, this function reads the environment at each
        // call; otherwise the rows would all give the first result.
        EXPECT_EQ(take(tdu_apl_preferred_languages()), r.want);
    }
}

// The cached value is computed once, in a fresh process here, so that the
// environment of the first call is the one under test.
TEST(tdu_apl, PreferredLanguagesAreCachedFromTheFirstCall) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            locale_env env("fr:de", nullptr, nullptr, nullptr);
            const char* first = tdu_preferred_languages();
            setenv("LANGUAGE", "it", 1);
            bool ok = first && strcmp(first, "fr,de,en") == 0 && tdu_preferred_languages() == first;
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(tdu_apl, UuidStrings) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        std::string u = take(tdu_apl_uuid_string());
        ASSERT_EQ(u.size(), 36u) << u;
        for (size_t k = 0; k < u.size(); ++k) {
            // The groups are 8, 4, 4, 4 and 12 digits long, which puts the dashes at 8, 13, 18 and
            // 23 and makes 36 characters in all.
            if (k == 8 || k == 13 || k == 18 || k == 23) {
                ASSERT_EQ(u[k], '-') << u;
            } else {
                // Digits pass both checks; letters must be A to F in upper case. The cast matters
                // because the ctype functions are undefined for negative char values.
                ASSERT_TRUE(isxdigit(static_cast<unsigned char>(u[k])) &&
                            !islower(static_cast<unsigned char>(u[k])))
                    << u;
            }
        }
        EXPECT_EQ(u[14], '4') << u;                                         // version 4: random
        EXPECT_NE(std::string("89AB").find(u[19]), std::string::npos) << u; // RFC 4122 variant
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(tdu_apl, MachineFacts) {
    // HOST_NAME_MAX does not count the terminator, hence the extra byte.
    char host[HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(gethostname(host, sizeof host), 0);
    ASSERT_NE(tdu_host_name(), nullptr);
    EXPECT_STREQ(tdu_host_name(), host);
    // Compares pointers, not text: both calls must return the same stored string, which the caller
    // must not free. The localized name below is a string of its own and is freed by take.
    EXPECT_EQ(tdu_host_name(), tdu_host_name());
    EXPECT_EQ(take(tdu_apl_host_localized_name()), host);

    passwd* pw = getpwuid(getuid());
    if (pw) {
        ASSERT_NE(tdu_home_dir(), nullptr);
        EXPECT_STREQ(tdu_home_dir(), pw->pw_dir);
        EXPECT_EQ(take(tdu_posix_home_dir()), pw->pw_dir);
    } else { // a user without an entry (some containers) has no home folder
        EXPECT_EQ(tdu_home_dir(), nullptr);
    }

    utsname u;
    ASSERT_EQ(uname(&u), 0);
    EXPECT_EQ(take(tdu_apl_hw_machine()), u.machine);
    EXPECT_EQ(take(tdu_apl_device_model()), u.machine);
}

TEST(tdu_apl, BundleFacts) {
    EXPECT_STREQ(tdu_apl_bundle_short_version(), MIREVO_TEST_VERSION);
    EXPECT_STREQ(tdu_apl_bundle_version(), MIREVO_TEST_VERSION);
    EXPECT_STREQ(tdu_apl_distribution_tag(), "D0");
}

const char* const kResources = MIREVO_SOURCE_DIR "/tests/foundation/data/resources";

TEST(tdu_apl, ResourcePaths) {
    // Set before the folder is first asked for, since the process looks it up once. The later
    // tests that need another folder start a child for that reason.
    setenv(TDU_APL_RESOURCES_ENV, kResources, 1);
    ASSERT_STREQ(tdu_apl_library_bundle(), kResources);
    struct row {
        const char* name;
        bool found;
    };
    // Only the full name of a file directly in the folder is found. "../resources/plain" leads
    // back to a file that exists and is still refused, and "shader" fails because its extension is
    // missing.
    const row rows[] = {
        {"shader.fsh", true},
        {"plain", true},
        {"shader.vsh", false},
        {"shader", false},
        {"", false},
        {".", false},
        {"..", false},
        {"../resources/plain", false},
        {"/etc/passwd", false},
        {"sub/x.png", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        char* path = tdu_apl_resource_path(r.name);
        if (r.found) {
            EXPECT_EQ(take(path), std::string(kResources) + "/" + r.name);
        } else {
            // Does nothing when the expectation holds, as free accepts null; it only matters when
            // a path came back by mistake.
            EXPECT_EQ(path, nullptr);
            free(path);
        }
    }
    EXPECT_EQ(tdu_apl_resource_path(nullptr), nullptr);
}

// The URL of a resource escapes its path: the folder here holds a space and
// a '%', and the temporary folder's own path may hold more (a TMPDIR with a
// space or a non-ASCII letter): the URL holds neither a space nor a byte
// beyond ASCII, and decodes back to the path.
TEST(tdu_apl, ResourceUrls) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string dir = make_temp_dir("tdu apl %");
            if (dir.empty()) _exit(2);
            std::string file = dir + "/icon.png";
            FILE* f = fopen(file.c_str(), "w");
            if (!f) _exit(3);
            fclose(f);
            setenv(TDU_APL_RESOURCES_ENV, dir.c_str(), 1);
            char* url = tdu_apl_resource_url("icon.png");
            char* none = tdu_apl_resource_url("missing.png");
            const std::string got = url ? url : "";
            const std::string tail = "/tdu%20apl%20%25" + dir.substr(dir.size() - 6) + "/icon.png";
            std::string decoded;
            bool plain = got.rfind("file://", 0) == 0;
            for (size_t i = 7; plain && i < got.size(); i++) {
                auto c = static_cast<unsigned char>(got[i]);
                // A '%' needs two more characters after it, or the substring read below would be
                // cut short. Once plain is false the loop ends and the child reports failure.
                plain = c > ' ' && c < 0x80 && (c != '%' || i + 2 < got.size());
                if (c == '%' && plain) {
                    // "%20" becomes 32, a space. Skipping two more characters leaves the loop's
                    // own step to pass the '%'.
                    decoded += static_cast<char>(std::stoi(got.substr(i + 1, 2), nullptr, 16));
                    i += 2;
                } else {
                    decoded += static_cast<char>(c);
                }
            }
            bool ok = plain && decoded == file && got.size() > tail.size() &&
                      got.compare(got.size() - tail.size(), tail.size(), tail) == 0 && !none;
            free(url);
            unlink(file.c_str());
            rmdir(dir.c_str());
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Without the variable, the folder is share/mirevo beside the folder of the
// executable (a fresh process: the folder is found once).
TEST(tdu_apl, ResourceFolderBesideTheExecutable) {
    // The expected folder is built by cutting two parts from the program's path: /opt/bin/prog
    // becomes /opt and then /opt/share/mirevo. The variable is unset in the child only, so the
    // other tests keep theirs.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            unsetenv(TDU_APL_RESOURCES_ENV);
            char exe[PATH_MAX] = {};
            ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
            std::string want(exe, n > 0 ? static_cast<size_t>(n) : 0);
            want.erase(want.rfind('/'));
            want.erase(want.rfind('/'));
            want += "/share/mirevo";
            const char* dir = tdu_apl_library_bundle();
            _exit(dir && want == dir ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(tdu_apl, LocalizedStringWithoutEntryIsTheKey) {
    // Even without an entry the result is a separate string that the caller frees, not the key
    // pointer itself; passing the literal to free would be invalid.
    EXPECT_EQ(take(tdu_apl_localized_string("No.such.key")), "No.such.key");
    EXPECT_EQ(tdu_apl_localized_string(nullptr), nullptr);
}

} // namespace
