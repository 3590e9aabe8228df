// The media library: what lies in the user's media folder. Every file or
// media bundle there becomes an entry with a media identifier (MID), a group
// id, a media type code and a channel; entries of one group have one leader;
// observer records hear about entries and groups coming and going. It is the
// file library specialised for the media folder, and it owns the naming
// rules the rest of the system shares: MIDs as URLs and file names, link
// files, and the "lite" file signature a controller uses to make sure that
// it deletes the right file.
//
// The library, its announcements and every observer call run on the main
// queue; loading entries runs on the "file library" queue. The naming
// functions, the signature and detached entries may be used on any thread.
#pragma once

#include "foundation/c3_obj.hpp"
#include "library/flib.hpp"
#include "library/mlib_dir.hpp"
#include "library/mlib_media_type.hpp"

#include <cstdint>
#include <vector>

// One entry. Strings are heap copies (malloc) owned by the entry.
struct _mlib_media : _flib_entry {
    char* target_url = nullptr; // link entries: the URL the link points to
    char* mid = nullptr;
    char* group_id = nullptr;
    int32_t type = 0;       // media type code; 0 when the kind of file is not recognised
    int32_t angle = 0;      // channel + 1; 0 without channel
    int32_t live_count = 0; // journals: live source starts recorded
    bool leader = false;    // the entry leads its group
    bool mid_found = false; // the MID came from the file's content, not only from its name
};

// An observer record, owned by its registrant; each function that is set is
// called with ctx first.
struct _mlib_delegate {
    void* ctx = nullptr;
    void (*add_media)(void* ctx, _mlib_media* entry) = nullptr;
    void (*remove_media)(void* ctx, _mlib_media* entry) = nullptr;
    void (*rename_media)(void* ctx, _mlib_media* entry) = nullptr; // never called by the library
    void (*add_group)(void* ctx, _mlib_media* leader) = nullptr;
    void (*remove_group)(void* ctx, _mlib_media* former_leader) = nullptr;
    void (*rename_group)(void* ctx, _mlib_media* old_leader, _mlib_media* new_leader) = nullptr;
};

struct _mlib : _flib {
    std::vector<_mlib_delegate*> _delegate_list; // not owned

    // A file library over the media folder with the media library's slots.
    _mlib();
};

// ---- naming and paths (any thread) ---------------------------------------------
// Copies are cut to size; the results are the full lengths (or errors). A
// name joined to a folder must be one plain path component (not empty, not
// "." or "..", no '/'): anything else is -1030 with an empty copy.
int32_t mlib_get_media_path(char* buf, int32_t size, const char* name);
// media folder + "/In progress", created; the result of creating it (0, or
// -1036 when it exists already).
int32_t mlib_get_in_progress_dir(char* buf, int32_t size);
int32_t mlib_get_in_progress_path(char* buf, int32_t size, const char* name);
bool mlib_media_file_exists(const char* name);
// preferred when no such file exists in the media folder, else the name with
// index_format (" (%d)") formatted with 1, 2, ... before its extension.
int32_t mlib_make_unique_name(char* buf, int32_t size, const char* preferred, const char* index_format);
int32_t mlib_timestamp_name(char* buf, int32_t size);
int32_t mlib_new_mid(char* buf, int32_t size);
// "mid:" + the percent-escaped MID; NULL for NULL. Heap copies (free).
char* mlib_url_from_mid(const char* mid);
c3_ref<c3_string> mlib_create_mid_url(const char* mid);
// The MID of a "mid:" URL; NULL without the prefix (case-sensitive).
char* mlib_mid_from_url(const char* url);
// True for an extension (without the dot, any case) of a kind the media
// library makes and reads itself: recordings ("tdvideo", "tdaudio"), links
// ("tdlink"), journals ("tdjrnl") and the bundles ("tdart", "tdsrc",
// "tdfx"). A file from elsewhere must not carry one.
bool mlib_is_library_extension(const char* ext);
// "#" + escaped MID (+ "." + ext). The escaping leaves no '/' and the name
// begins with '#', so it is always one plain path component.
char* mlib_filename_from_mid(const char* mid, const char* ext);
// The MID of a "#" file name (the text up to the last '.', unescaped).
char* mlib_mid_from_filename(const char* name);
// "file://" + the percent-escaped absolute path.
char* mlib_file_url_from_path(const char* path);
// The path of a "file:" URL (unescaped), or NULL for another URL.
char* mlib_path_from_file_url(const char* url);
// True when path, with every link resolved, lies inside folder (below it,
// not the folder itself).
bool mlib_is_in_folder(const char* path, const char* folder);
// mlib_is_in_folder with the media folder.
bool mlib_is_in_media_dir(const char* path);
// CRC-32 over the size (8 bytes, little-endian), the first MiB and the last
// 126,976 bytes. 0 and the signature, or an error (a folder has none).
int32_t mlib_file_signature_lite(const char* path, uint32_t* signature);

// ---- the library (main queue) -------------------------------------------------
// The process-wide library over the media folder: auto-detection off and no
// scan until something asks for it.
_mlib* mlib_get_shared();
c3_ref<_mlib> mlib_create();

void mlib_set_auto_detection_enabled(_mlib* me, bool enabled);
bool mlib_is_auto_detection_enabled(_mlib* me);
void mlib_rescan(_mlib* me);
bool mlib_is_processing(_mlib* me);
void mlib_invoke_when_idle(_mlib* me, void (*fn)(void* ctx), void* ctx);
void mlib_enum_media(_mlib* me, void (*fn)(_mlib_media* entry, void* ctx), void* ctx);

void mlib_start_adding_file(_mlib* me, const char* path);
void mlib_finish_adding_file(_mlib* me, const char* path);
void mlib_start_removing_file(_mlib* me, const char* path);
void mlib_finish_removing_file(_mlib* me, const char* path);
void mlib_start_changing_file(_mlib* me, const char* path);
void mlib_finish_changing_file(_mlib* me, const char* path);
void mlib_start_renaming_file(_mlib* me, const char* old_path, const char* new_path);
void mlib_finish_renaming_file(_mlib* me, const char* old_path, const char* new_path);
void mlib_notify_added_file(_mlib* me, const char* path);
void mlib_notify_removed_file(_mlib* me, const char* path);

// With update, the new record first hears the current state (add_group for
// every leader, then add_media for every entry); removing with update sends
// remove_media for every entry, then remove_group for every leader.
void mlib_add_delegate(_mlib* me, _mlib_delegate* delegate, bool update);
void mlib_remove_delegate(_mlib* me, _mlib_delegate* delegate, bool update);

// The first entry with the MID that is not a link; else the last link with
// it; else NULL. Entries belong to the library until they leave it.
_mlib_media* mlib_lookup_media_by_mid(_mlib* me, const char* mid);
_mlib_media* mlib_lookup_media_by_path(_mlib* me, const char* path);
// Deletes the entry's file, or the whole folder of a segmented recording;
// the entry leaves the library in either case. 0, or -1029 when the file is
// still there (the next scan brings it back).
int32_t mlib_delete_media(_mlib* me, _mlib_media* entry);
// Every member, the leader last; the first failure, or 0.
int32_t mlib_delete_group(_mlib* me, const char* group_id);
// The MID of a link to url, writing the link file when there is none yet.
char* mlib_create_link(_mlib* me, const char* url);
void mlib_create_link_with_mid(_mlib* me, const char* url, const char* mid);

// Entries outside any library (any thread).
_mlib_media* mlib_media_load(const char* path);
void mlib_media_free(_mlib_media* entry);

// The slots, for tests and the loader.
bool mlib_path_filter(_flib* me, const char* path);
int32_t mlib_load_entry(_flib* me, _flib_entry* entry);
void mlib_free_entry(_flib* me, _flib_entry* entry);
