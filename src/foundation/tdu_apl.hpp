// Facts of the machine and of the installed application.
//
// The cached values (host name, home folder, preferred languages, bundle
// versions, distribution tag, resource folder) are computed once per process
// by their first caller, from any thread, and belong to the library: never
// free them. Every other text is a new heap copy for the caller (free).
//
// The application's resources live in a share folder installed beside the
// executable: <folder of the executable>/../share/mirevo, found through
// /proc/self/exe. The environment variable MIREVO_RESOURCES names another
// folder in its place (tests, uninstalled runs).
#pragma once

inline constexpr const char* TDU_APL_RESOURCES_ENV = "MIREVO_RESOURCES";

// ---- cached -----------------------------------------------------------------
// The machine's host name; NULL when it cannot be read.
const char* tdu_host_name();
// The user's home folder from the password database; NULL without an entry.
const char* tdu_home_dir();
// The user's preferred languages as two-letter codes, each followed by ",",
// then "en" (French, German: "fr,de,en").
const char* tdu_preferred_languages();
// The application's version ("1.2.0") and build version, from the build.
const char* tdu_apl_bundle_short_version();
const char* tdu_apl_bundle_version();
// "D0": a build that no store has signed or provisioned.
const char* tdu_apl_distribution_tag();
// The resource folder; NULL when the executable's path cannot be read.
const char* tdu_apl_library_bundle();

// ---- uncached (heap copies) -------------------------------------------------
char* tdu_posix_home_dir();
char* tdu_apl_host_localized_name();
// From LANGUAGE (a ':'-separated list) when set, else from the first of
// LC_ALL, LC_MESSAGES and LANG that is set; the locales C and POSIX and
// entries that do not begin with two letters are left out.
char* tdu_apl_preferred_languages();
// A new random (version 4) UUID: 36 characters, upper case, 8-4-4-4-12.
char* tdu_apl_uuid_string();
// The machine's hardware name (uname's machine field, "x86_64").
char* tdu_apl_hw_machine();
char* tdu_apl_device_model();

// The path of the resource file name ("shader.fsh": base "shader", type
// "fsh") in the resource folder, or NULL when there is none. A name must be
// one path component: "", ".", "..", '/' give NULL with "illegal argument".
char* tdu_apl_resource_path(const char* name);
// The same as a "file://" URL, its path percent-escaped.
char* tdu_apl_resource_url(const char* name);
// The English text for key from the application's string table, or the key
// itself when the table has no entry for it.
char* tdu_apl_localized_string(const char* key);
