/*
 * Keeps the media folder as a list of entries and reports changes to delegates. The base library
 * is given slots that filter a path, create an entry, load it from its file and announce its
 * arrival or removal. Loading picks a reader by extension and fills type, ids and angle;
 * announcing uses the group id to choose a leader for the group. Lookups, enumeration, delegate
 * changes and group deletion assert that they run on the library's queue. The naming, URL and
 * signature helpers need no library object.
 */
#include "library/mlib.hpp"

#include "foundation/tdu_apl.hpp"
#include "foundation/tdu_enc.hpp"
#include "foundation/tdu_file.hpp"
#include "foundation/tdu_libxml2.hpp"
#include "foundation/tdu_log.hpp"
#include "foundation/tdu_runtime.hpp"
#include "foundation/tdu_str.hpp"
#include "foundation/tdu_thread.hpp"
#include "foundation/tdu_url.hpp"
#include "library/metadata/media_metadata.hpp"

#include <libxml/xmlreader.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <utility>
#include <ctime>
#include <string>

namespace {

constexpr const char* IN_PROGRESS_NAME = "In progress";
// The signature covers at most this much of a file's start and end: 1 MiB (1024 * 1024) and 124
// KiB (124 * 1024).
constexpr int64_t SIGNATURE_HEAD_BYTES = 1048576;
constexpr int64_t SIGNATURE_TAIL_BYTES = 126976;
// Both limits leave out the final NUL; the buffers in mlib_create_link_with_mid are one byte
// longer.
constexpr int32_t LINK_URL_MAX_BYTES = 2047;
constexpr int32_t LINK_HOST_MAX_BYTES = 255;
// The characters escaped in a link file's attribute values.
constexpr const char* LINK_ESCAPED = "&\"<";
// An id from a "phid:" URL serves as MID only below this length, so up to 255 bytes.
constexpr size_t PHID_MID_MAX_BYTES = 256;

// Returns the full length of the text even when the buffer is too small: a 12-byte text with size
// 5 returns 12, so a result of size or more means that the text was cut. Size 0 with a NULL buffer
// just asks for the length.
int32_t _copy_out(char* buf, int32_t size, const std::string& text) {
    if (size < 0 || (!buf && size > 0))
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "bad buffer (%d bytes)", size);
    if (size > 0) tdu_strlcpy(buf, text.c_str(), size_t(size));
    return int32_t(text.size());
}

// Names may come from peers (a transferred file's name): only one plain path
// component is ever joined to a folder.
bool _is_plain_name(const char* name) {
    return name && *name && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && !strchr(name, '/');
}

// The buffer is emptied so that a caller who overlooks the error does not go on with an older
// name.
int32_t _bad_name(char* buf, int32_t size, const char* name) {
    if (buf && size > 0) buf[0] = 0;
    return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "not a plain file name: '%s'", name ? name : "(null)");
}

std::string _media_path(const char* name) {
    return std::string(mlib_media_dir()) + "/" + name;
}

// ext may be NULL, for a name without an extension; it then matches nothing.
bool _ext_is(const char* ext, const char* name) {
    return ext && tdu_str_casecmp(ext, name) == 0;
}

const char* const _library_exts[] = {"tdvideo", "tdaudio", "tdlink", "tdjrnl", "tdart", "tdsrc", "tdfx"};

// A folder that is one recording: its whole tree goes on deletion.
bool _is_bundle_path(const char* path) {
    const char* ext = tdu_path_extension(tdu_path_basename(path));
    return _ext_is(ext, "tdvideo") || _ext_is(ext, "tdaudio");
}

// A segmented recording lists its segments in "seg-index", one complete line
// each. One whose index holds no complete line (it was ended before its first
// segment) has nothing to offer yet: it is not an entry. A folder without an
// index is left as it is.
bool _bundle_has_no_segment(const char* path) {
    DIR* dir = opendir(path);
    if (!dir) return false;
    bool index_seen = false, segment_seen = false;
    while (struct dirent* d = readdir(dir)) {
        if (strncmp(d->d_name, "track-", 6) != 0) continue;
        std::string index = std::string(path) + "/" + d->d_name + "/seg-index";
        FILE* f = fopen(index.c_str(), "rb");
        if (!f) continue;
        index_seen = true;
        int c;
        // Skips one line without storing it. Afterwards c is '\n' just when the line was complete;
        // an empty or half-written index ends at EOF and does not count.
        while ((c = fgetc(f)) != EOF && c != '\n') {
        }
        segment_seen = segment_seen || c == '\n';
        fclose(f);
    }
    closedir(dir);
    // One complete line in one track is enough. Without an index the answer is false, so the
    // folder is still accepted.
    return index_seen && !segment_seen;
}

// Resets the fields that loading fills, and the leader flag, but not the path. mlib_load_entry
// starts with this, so a repeated load keeps nothing from the previous one.
void _clear_entry(_mlib_media* m) {
    free(m->target_url);
    free(m->mid);
    free(m->group_id);
    m->target_url = m->mid = m->group_id = nullptr;
    m->type = m->angle = m->live_count = 0;
    m->leader = m->mid_found = false;
}

// The old string is freed before the copy is made, so text must not point into *field.
void _set(char** field, const char* text) {
    free(*field);
    *field = text ? strdup(text) : nullptr;
}

uint32_t _crc_table[256];

// Fills the table of the reflected CRC-32 with polynomial 0xEDB88320, one entry per byte value. It
// must run before _crc_feed, which would otherwise work with a table of zeros.
void _crc_init() {
    static tdu_once once;
    tdu_once_run(once, [] {
        for (uint32_t n = 0; n < 256; n++) {
            uint32_t c = n;
            for (int k = 0; k < 8; k++)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            _crc_table[n] = c;
        }
    });
}

// Takes and returns the raw register, so data can be fed in pieces; the caller supplies the start
// value and the final inversion.
uint32_t _crc_feed(uint32_t c, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++)
        c = (c >> 8) ^ _crc_table[(c ^ p[i]) & 0xFF];
    return c;
}

// ---- loading -------------------------------------------------------------------

xmlTextReaderPtr _open_xml(const char* path) {
    xmlTextReaderPtr reader = xmlReaderForFile(path, nullptr, TDU_LIBXML2_QUIET);
    if (!reader) TDU_LOG_LIMITED("mlib", TDU_LOG_WARNING, "Unable to open %s", tdu_log_escape(path).c_str());
    return reader;
}

bool _is(xmlTextReaderPtr r, const char* name) {
    const xmlChar* n = xmlTextReaderConstName(r);
    return n && strcmp(reinterpret_cast<const char*>(n), name) == 0;
}

// The value is copied out of libxml2's memory, which must go back through xmlFree, while the
// entry's fields are released with free.
char* _attr(xmlTextReaderPtr r, const char* name) {
    xmlChar* v = xmlTextReaderGetAttribute(r, reinterpret_cast<const xmlChar*>(name));
    if (!v) return nullptr;
    char* copy = strdup(reinterpret_cast<char*>(v));
    xmlFree(v);
    return copy;
}

// Takes the MID from the first mid element with a value directly under the root and stops there. A
// file without one still loads: the result is 0 and the entry keeps the MID from its file name, if
// there was one.
int32_t _load_bundle_file(_mlib_media* m) {
    tdu_libxml2_quiet_scope quiet;
    xmlTextReaderPtr r = _open_xml(m->path);
    if (!r) return TDU_ERR_IO;
    while (xmlTextReaderRead(r) == 1) {
        if (xmlTextReaderNodeType(r) != XML_READER_TYPE_ELEMENT || xmlTextReaderDepth(r) != 1 ||
            !_is(r, "mid"))
            continue;
        if (char* v = _attr(r, "value")) {
            free(m->mid);
            m->mid = v;
            m->mid_found = true;
            break;
        }
    }
    xmlFreeTextReader(r);
    return 0;
}

// Reads to the end of the file, so a later mid or target element replaces an earlier one.
int32_t _load_link(_mlib_media* m) {
    tdu_libxml2_quiet_scope quiet;
    xmlTextReaderPtr r = _open_xml(m->path);
    if (!r) return TDU_ERR_IO;
    while (xmlTextReaderRead(r) == 1) {
        if (xmlTextReaderNodeType(r) != XML_READER_TYPE_ELEMENT || xmlTextReaderDepth(r) != 1) continue;
        if (_is(r, "mid")) {
            if (char* v = _attr(r, "value")) {
                free(m->mid);
                m->mid = v;
                m->mid_found = true;
            }
        } else if (_is(r, "target")) {
            if (char* v = _attr(r, "url")) {
                free(m->target_url);
                m->target_url = v;
            }
        }
    }
    xmlFreeTextReader(r);
    // The MID may also come from the file name, which mlib_load_entry evaluates before this call;
    // the target has to be in the file and must not be empty.
    if (m->mid && m->target_url && *m->target_url) return 0;
    TDU_LOG_LIMITED("mlib", TDU_LOG_WARNING, "bad link format in %s", tdu_log_escape(m->path).c_str());
    return TDU_ERR_BAD_FORMAT;
}

int32_t _load_journal(_mlib_media* m) {
    tdu_libxml2_quiet_scope quiet;
    xmlTextReaderPtr r = _open_xml(m->path);
    if (!r) return TDU_ERR_IO;
    // A journal without a version attribute counts as version 1. Versions from 3 on are refused at
    // the end.
    double version = 1;
    // True while the reader is inside a meta element directly under the root, because a gid at
    // depth 2 below another element must not count.
    bool in_meta = false;
    bool any = false;
    int rv;
    while ((rv = xmlTextReaderRead(r)) == 1) {
        any = true;
        int type = xmlTextReaderNodeType(r);
        int depth = xmlTextReaderDepth(r);
        if (type == XML_READER_TYPE_END_ELEMENT) {
            if (depth == 1 && _is(r, "meta")) in_meta = false;
            continue;
        }
        if (type != XML_READER_TYPE_ELEMENT) continue;
        if (depth == 0 && _is(r, "tdjrnl")) {
            if (char* v = _attr(r, "version")) {
                // The C locale keeps "2.5" readable where the user's locale expects a decimal
                // comma.
                version = strtod_l(v, nullptr, tdu_c_locale());
                free(v);
            }
        } else if (depth == 1 && _is(r, "meta")) {
            // An empty <meta/> has no end element.
            in_meta = !xmlTextReaderIsEmptyElement(r);
        } else if (_is(r, "gid") && (depth == 1 || (depth == 2 && in_meta))) {
            if (char* v = _attr(r, "value")) {
                // A journal's gid becomes both its group id and its MID. _set makes a copy for the
                // first; v itself then passes to mid and is therefore not freed here.
                _set(&m->group_id, v);
                free(m->mid);
                m->mid = v;
                m->mid_found = true;
            }
        } else if (depth == 1 && _is(r, "mstart")) {
            char* live = _attr(r, "live");
            // An mstart without a live attribute counts as live.
            if (!live || tdu_str_parse_bool(live, nullptr)) m->live_count++;
            free(live);
        }
    }
    xmlFreeTextReader(r);
    // A journal cut short (its writer still at work, or gone) keeps what it
    // holds so far.
    if (any && version < 3 && m->group_id) return 0;
    TDU_LOG_LIMITED("mlib", TDU_LOG_WARNING, "mlib: bad journal format in %s%s",
                    tdu_log_escape(m->path).c_str(), rv < 0 ? " (not well-formed)" : "");
    return TDU_ERR_BAD_FORMAT;
}

// ---- observers -----------------------------------------------------------------

// Calls fn for every delegate; the list is read again after each call, since
// a callback may add or remove delegates.
template <typename F> void _each_delegate(_mlib* me, F fn) {
    for (size_t i = 0; i < me->_delegate_list.size(); i++)
        fn(me->_delegate_list[i]);
}

_mlib_media* _media_at(_mlib* me, size_t i) {
    return static_cast<_mlib_media*>(me->_entry_list[i]);
}

bool _same_group(const _mlib_media* a, const char* group_id) {
    return a->group_id && group_id && strcmp(a->group_id, group_id) == 0;
}

// Finds the new entry's place in its group, then announces it. Delegates hear of the group before
// the member: add_group or rename_group is sent ahead of add_media. An entry without a group id is
// announced alone and leads nothing.
void mlib_on_entry_added(_flib* lib, int32_t, _flib_entry* e) {
    auto* me = static_cast<_mlib*>(lib);
    auto* m = static_cast<_mlib_media*>(e);
    auto add_media = [&] {
        _each_delegate(me, [&](_mlib_delegate* d) {
            if (d->add_media) d->add_media(d->ctx, m);
        });
    };
    if (!m->group_id) {
        add_media();
        return;
    }
    _mlib_media* leader = nullptr;
    bool members = false;
    for (size_t i = 0; i < me->_entry_list.size(); i++) {
        _mlib_media* other = _media_at(me, i);
        // m itself is skipped, so it makes no difference whether the list already holds it.
        if (other == m || !_same_group(other, m->group_id)) continue;
        members = true;
        if (other->leader) {
            leader = other;
            break;
        }
    }
    if (leader) {
        // A journal takes the lead from the present leader, even from an older journal. If a movie
        // leads the group and a journal arrives, delegates get rename_group(movie, journal) and
        // then add_media(journal). Another kind of entry joins without changing the lead.
        if (m->type == MLIB_TYPE_JOURNAL) {
            leader->leader = false;
            m->leader = true;
            _each_delegate(me, [&](_mlib_delegate* d) {
                if (d->rename_group) d->rename_group(d->ctx, leader, m);
            });
        }
        add_media();
    } else if (!members) {
        m->leader = true;
        _each_delegate(me, [&](_mlib_delegate* d) {
            if (d->add_group) d->add_group(d->ctx, m);
        });
        add_media();
    } else {
        add_media();
    }
}

// Mirrors the arrival: remove_media is sent first, then the group either passes to another entry
// or ends. Removing an entry that does not lead changes nothing for its group.
void mlib_on_entry_removed(_flib* lib, int32_t, _flib_entry* e) {
    auto* me = static_cast<_mlib*>(lib);
    auto* m = static_cast<_mlib_media*>(e);
    _each_delegate(me, [&](_mlib_delegate* d) {
        if (d->remove_media) d->remove_media(d->ctx, m);
    });
    if (!m->leader) return;
    _mlib_media* first = nullptr;
    _mlib_media* last_journal = nullptr;
    // m is not skipped in this scan, which relies on its having left _entry_list already.
    for (size_t i = 0; i < me->_entry_list.size(); i++) {
        _mlib_media* other = _media_at(me, i);
        if (!_same_group(other, m->group_id)) continue;
        if (!first) first = other;
        if (other->type == MLIB_TYPE_JOURNAL) last_journal = other;
    }
    // The last journal in the list is preferred, otherwise the first remaining member. With movie
    // A, journal B and journal C left, the lead goes to C; with movies A and D left, it goes to A.
    _mlib_media* next = last_journal ? last_journal : first;
    if (next) {
        next->leader = true;
        _each_delegate(me, [&](_mlib_delegate* d) {
            if (d->rename_group) d->rename_group(d->ctx, m, next);
        });
    } else {
        _each_delegate(me, [&](_mlib_delegate* d) {
            if (d->remove_group) d->remove_group(d->ctx, m);
        });
    }
}

_flib_entry* _mlib_create_entry(_flib*, const char* path) {
    auto* m = new (std::nothrow) _mlib_media();
    if (!m) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "out of memory");
    m->path = strdup(path);
    if (!m->path) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "out of memory");
    return m;
}

// _shared holds one reference, taken when mlib_get_shared first runs and given back in
// _shared_stop.
tdu_once _shared_once;
_mlib* _shared = nullptr;

} // namespace

// ---- naming ---------------------------------------------------------------------

int32_t mlib_get_media_path(char* buf, int32_t size, const char* name) {
    if (!_is_plain_name(name)) return _bad_name(buf, size, name);
    return _copy_out(buf, size, _media_path(name));
}

// Creates the folder as well. On success the result is that of tdu_mkdir, not the length of the
// path as in mlib_get_media_path; a bad buffer takes precedence over a failed mkdir.
int32_t mlib_get_in_progress_dir(char* buf, int32_t size) {
    std::string dir = _media_path(IN_PROGRESS_NAME);
    int32_t rv = tdu_mkdir(dir.c_str());
    int32_t n = _copy_out(buf, size, dir);
    return n < 0 ? n : rv;
}

int32_t mlib_get_in_progress_path(char* buf, int32_t size, const char* name) {
    if (!_is_plain_name(name)) return _bad_name(buf, size, name);
    std::string dir = _media_path(IN_PROGRESS_NAME);
    // The folder is made on demand, so a caller can create its file at the returned path without
    // calling mlib_get_in_progress_dir first.
    if (!tdu_is_dir(dir.c_str())) tdu_mkdir(dir.c_str());
    return _copy_out(buf, size, dir + "/" + name);
}

bool mlib_media_file_exists(const char* name) {
    if (!_is_plain_name(name)) return false;
    return tdu_file_exists(_media_path(name).c_str());
}

// Tries the name as it is, then with a number before the last dot: "clip.mov" with the format
// "-%d" gives clip.mov, clip-1.mov, clip-2.mov and so on until one is free. index_format must take
// a single int. The name is not reserved, since no file is created.
int32_t mlib_make_unique_name(char* buf, int32_t size, const char* preferred, const char* index_format) {
    if (!_is_plain_name(preferred)) return _bad_name(buf, size, preferred);
    std::string name = preferred;
    if (mlib_media_file_exists(name.c_str())) {
        std::string pref = preferred;
        size_t dot = pref.rfind('.');
        // Without a dot the number goes at the end of the name.
        if (dot == std::string::npos) dot = pref.size();
        for (int n = 1; n < INT_MAX; n++) {
            char index[64];
            snprintf(index, sizeof index, index_format, n);
            name = pref.substr(0, dot) + index + pref.substr(dot);
            if (!mlib_media_file_exists(name.c_str())) break;
        }
    }
    return _copy_out(buf, size, name);
}

int32_t mlib_timestamp_name(char* buf, int32_t size) {
    struct tm tm = {};
    tdu_wtime_to_local(tdu_wtime(), &tm);
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0, hence the additions. Zero-padded fields from
    // year down to second make the names sort by time.
    snprintf(text, sizeof text, "%04d-%02d-%02d %02d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
    return _copy_out(buf, size, text);
}

int32_t mlib_new_mid(char* buf, int32_t size) {
    char* uuid = tdu_apl_uuid_string();
    if (!uuid) return TDU_ERR(TDU_ERR_SYSTEM, "%s", "cannot make a uuid");
    int32_t rv = _copy_out(buf, size, uuid);
    free(uuid);
    return rv;
}

// Escapes the MID behind the prefix; mlib_mid_from_url undoes both steps. The caller frees the
// result.
char* mlib_url_from_mid(const char* mid) {
    if (!mid) return nullptr;
    char* escaped = tdu_url_escape(mid, nullptr);
    if (!escaped) return nullptr;
    std::string url = std::string("mid:") + escaped;
    free(escaped);
    return strdup(url.c_str());
}

c3_ref<c3_string> mlib_create_mid_url(const char* mid) {
    char* url = mlib_url_from_mid(mid);
    if (!url) return nullptr;
    c3_ref<c3_string> s = c3_string_create(url);
    free(url);
    return s;
}

// The prefix test is case-sensitive; the four characters of "mid:" are skipped before unescaping.
char* mlib_mid_from_url(const char* url) {
    if (!url || strncmp(url, "mid:", 4) != 0) return nullptr;
    return tdu_url_unescape(url + 4);
}

bool mlib_is_library_extension(const char* ext) {
    for (const char* own : _library_exts)
        if (_ext_is(ext, own)) return true;
    return false;
}

// MID "abc" with the extension "tdlink" gives "#abc.tdlink". The '#' marks a name that carries a
// MID, and mlib_mid_from_filename refuses names without it.
char* mlib_filename_from_mid(const char* mid, const char* ext) {
    if (!mid) return nullptr;
    char* escaped = tdu_url_escape(mid, nullptr);
    if (!escaped) return nullptr;
    std::string name = std::string("#") + escaped;
    free(escaped);
    if (ext) name += std::string(".") + ext;
    return strdup(name.c_str());
}

char* mlib_mid_from_filename(const char* name) {
    if (!name || name[0] != '#') return nullptr;
    std::string rest = name + 1;
    // Cuts at the last dot, so "#abc.tdlink" gives "abc".
    size_t dot = rest.rfind('.');
    if (dot != std::string::npos) rest.resize(dot);
    return tdu_url_unescape(rest.c_str());
}

char* mlib_file_url_from_path(const char* path) {
    if (!path) return nullptr;
    char* escaped = tdu_url_escape(path, "/");
    if (!escaped) return nullptr;
    std::string url = std::string("file://") + escaped;
    free(escaped);
    return strdup(url.c_str());
}

char* mlib_path_from_file_url(const char* url) {
    if (!url || !tdu_url_has_scheme(url, "file")) return nullptr;
    const char* rest = url + 5;
    if (strncmp(rest, "//", 2) == 0) {
        rest += 2;
        // Only the local host: "file:///path" or "file://localhost/path".
        if (strncmp(rest, "localhost/", 10) == 0) rest += 9;
        // Of the ten characters matched in "localhost/" nine are skipped, which keeps the slash as
        // the start of the path. Another host name leaves a different character here and is
        // refused.
        if (*rest != '/') return nullptr;
    }
    return tdu_url_unescape(rest);
}

bool mlib_is_in_media_dir(const char* path) {
    return mlib_is_in_folder(path, mlib_media_dir());
}

// Both sides are resolved with realpath, so links and ".." are gone before the comparison, and a
// path that does not exist is not inside. The slash test after the prefix keeps /media2/x out of
// /media; the folder itself does not count as inside.
bool mlib_is_in_folder(const char* path, const char* folder) {
    if (!path || !folder) return false;
    char* real = realpath(path, nullptr);
    char* dir = realpath(folder, nullptr);
    bool inside = false;
    if (real && dir) {
        size_t n = strlen(dir);
        inside = strncmp(real, dir, n) == 0 && real[n] == '/' && real[n + 1] != '\0';
    }
    free(real);
    free(dir);
    return inside;
}

// The signature is a CRC-32 over the file size (eight bytes, low byte first), the head and the
// tail. The middle of a large file is not read, so files of equal size that differ only there get
// the same value. *signature is written on success alone.
int32_t mlib_file_signature_lite(const char* path, uint32_t* signature) {
    _crc_init();
    int64_t size = tdu_get_file_size(path);
    if (size < 0) return TDU_ERR(size, "cannot get size of file %s", path);
    uint32_t c = 0xFFFFFFFFu;
    uint8_t size_bytes[8];
    for (int i = 0; i < 8; i++)
        size_bytes[i] = uint8_t(uint64_t(size) >> (8 * i));
    c = _crc_feed(c, size_bytes, 8);
    FILE* f = fopen(path, "rb");
    if (!f) return TDU_ERR(tdu_err_from_errno(), "cannot open file %s", path);
    uint8_t buf[1024];
    int32_t rv = 0;
    // fread may deliver less than asked, so the loop counts what arrived; getting nothing before n
    // is used up is an error.
    auto feed = [&](int64_t n) {
        while (n > 0 && rv == 0) {
            size_t want = size_t(n < int64_t(sizeof buf) ? n : int64_t(sizeof buf));
            size_t got = fread(buf, 1, want, f);
            if (got == 0) {
                rv = TDU_ERR(TDU_ERR_IO, "cannot read file %s", path);
                break;
            }
            c = _crc_feed(c, buf, got);
            n -= int64_t(got);
        }
    };
    int64_t head = size < SIGNATURE_HEAD_BYTES ? size : SIGNATURE_HEAD_BYTES;
    feed(head);
    // The tail starts no earlier than the end of the head, so no byte is fed twice. Size 2000000:
    // the head ends at 1048576, the tail starts at 1873024, and the 824448 bytes between are left
    // out. Size 1100000: 973024 lies inside the head, so the tail starts at 1048576 and has 51424
    // bytes.
    int64_t tail_from = size - SIGNATURE_TAIL_BYTES > head ? size - SIGNATURE_TAIL_BYTES : head;
    if (rv == 0 && tdu_fseek(f, tail_from, SEEK_SET) < 0)
        TDU_ERR(TDU_ERR_IO, "cannot reach pos %lld in file %s", static_cast<long long>(tail_from), path);
    if (rv == 0) feed(size - tail_from);
    if (rv == 0 && tdu_ftell(f) != size) rv = TDU_ERR(TDU_ERR_IO, "inconsistent size in file %s", path);
    fclose(f);
    if (rv == 0) *signature = ~c;
    return rv;
}

// ---- slots -----------------------------------------------------------------------

bool mlib_path_filter(_flib*, const char* path) {
    // Plain files pass whatever their extension. A folder passes just when it is a segmented
    // recording, which leaves out the in-progress folder and other subfolders.
    if (!tdu_is_dir(path)) return true;
    return _is_bundle_path(path);
}

// Fills the entry from its file name, then from its contents. A negative result means that the
// file cannot serve as an entry; 0 is also returned for a file that offers no metadata.
int32_t mlib_load_entry(_flib*, _flib_entry* e) {
    auto* m = static_cast<_mlib_media*>(e);
    _clear_entry(m);
    const char* name = tdu_path_basename(m->path);
    const char* ext = tdu_path_extension(name);
    if (!ext) return 0;
    // The MID from the file name is a fallback: one found in the contents replaces it and sets
    // mid_found.
    m->mid = mlib_mid_from_filename(name);
    static const char* const media_exts[] = {"mov",     "mp4",     "m4v",  "m4a", "caf",
                                             "tdvideo", "tdaudio", "jpeg", "jpg", "png"};
    for (const char* media_ext : media_exts) {
        if (!_ext_is(ext, media_ext)) continue;
        if (_is_bundle_path(m->path) && _bundle_has_no_segment(m->path)) {
            TDU_LOG_LIMITED("mlib", TDU_LOG_INFO, "mlib: %s has no segment yet",
                            tdu_log_escape(m->path).c_str());
            return TDU_ERR_ILLEGAL_STATE;
        }
        media_metadata* md = _read_qtf_metadata(m->path);
        // A recording without readable metadata remains an entry, with the MID from its name and
        // type 0.
        if (!md) return 0;
        if (md->mid) {
            _set(&m->mid, md->mid);
            m->mid_found = true;
        }
        if (md->group_id) _set(&m->group_id, md->group_id);
        if (md->type >= 0) m->type = md->type;
        // Channel 0 becomes angle 1, which leaves angle 0 to mean none.
        if (md->channel >= 0) m->angle = md->channel + 1;
        media_metadata_free(md);
        return 0;
    }
    if (_ext_is(ext, "tdart") || _ext_is(ext, "tdsrc") || _ext_is(ext, "tdfx")) {
        m->type = _ext_is(ext, "tdart")   ? MLIB_TYPE_ART
                  : _ext_is(ext, "tdsrc") ? MLIB_TYPE_SRC
                                          : MLIB_TYPE_FX;
        return _load_bundle_file(m);
    }
    if (_ext_is(ext, "tdlink")) {
        m->type = MLIB_TYPE_LINK;
        return _load_link(m);
    }
    if (_ext_is(ext, "tdjrnl")) {
        m->type = MLIB_TYPE_JOURNAL;
        return _load_journal(m);
    }
    return 0;
}

// The strings come from strdup and the object from new, hence free for the former and delete for
// the latter. NULL is ignored.
void mlib_free_entry(_flib*, _flib_entry* e) {
    if (!e) return;
    auto* m = static_cast<_mlib_media*>(e);
    _clear_entry(m);
    free(m->path);
    delete m;
}

// ---- the library ------------------------------------------------------------------

namespace {
const char* const* _media_dir_paths() {
    // Static because the address is returned: the _flib constructor reads the array after this
    // function has ended.
    static const char* paths[1];
    paths[0] = mlib_media_dir();
    return paths;
}
} // namespace

_mlib::_mlib() : _flib(_media_dir_paths(), 1) {
    // The slots are set after the base constructor has returned, so code in that constructor
    // cannot rely on them.
    path_filter = mlib_path_filter;
    create_entry = _mlib_create_entry;
    load_entry = mlib_load_entry;
    free_entry = mlib_free_entry;
    entry_added = mlib_on_entry_added;
    entry_removed = mlib_on_entry_removed;
}

_mlib* mlib_get_shared() {
    // detach leaves the reference with the static pointer, so callers get a borrowed pointer and
    // must not release it.
    tdu_once_run(_shared_once, [] { _shared = mlib_create().detach(); });
    return _shared;
}

namespace {

// The shared library stops watching its folders and goes; what its queue
// still runs for it keeps it until then.
bool _shared_stop() {
    if (!_shared_once.done.load()) return true;
    _mlib* lib = std::exchange(_shared, nullptr);
    if (flib_is_auto_detection_enabled(lib)) flib_set_auto_detection_enabled(lib, false);
    c3_release(lib);
    // With the once reset, a later mlib_get_shared creates a new library instead of returning
    // NULL.
    tdu_once_reset(_shared_once);
    return true;
}

tdu_runtime_service _shared_service = {"media library", TDU_RUNTIME_RANK_LIBRARY + 20, nullptr, _shared_stop};
tdu_runtime_registration _shared_registration(&_shared_service);

} // namespace

c3_ref<_mlib> mlib_create() {
    // The nothrow new turns a lack of memory into an empty reference instead of an exception.
    return c3_ref<_mlib>::adopt(new (std::nothrow) _mlib());
}

void mlib_set_auto_detection_enabled(_mlib* me, bool enabled) {
    flib_set_auto_detection_enabled(me, enabled);
}
bool mlib_is_auto_detection_enabled(_mlib* me) {
    return flib_is_auto_detection_enabled(me);
}
void mlib_rescan(_mlib* me) {
    flib_rescan(me);
}
bool mlib_is_processing(_mlib* me) {
    return flib_is_processing(me);
}
void mlib_invoke_when_idle(_mlib* me, void (*fn)(void* ctx), void* ctx) {
    flib_invoke_when_idle(me, fn, ctx);
}

// fn runs during a walk by index over the live list, so it should not add or remove entries: that
// would shift the ones after it.
void mlib_enum_media(_mlib* me, void (*fn)(_mlib_media* entry, void* ctx), void* ctx) {
    dispatch_assert_queue(me->_queue.get());
    for (size_t i = 0; i < me->_entry_list.size(); i++)
        fn(_media_at(me, i), ctx);
}

// The start and finish calls form a pair around the work on the file itself and take the same
// path, as mlib_delete_media shows.
void mlib_start_adding_file(_mlib* me, const char* path) {
    flib_start_adding_file(me, path);
}
void mlib_finish_adding_file(_mlib* me, const char* path) {
    flib_finish_adding_file(me, path);
}
void mlib_start_removing_file(_mlib* me, const char* path) {
    flib_start_removing_file(me, path);
}
void mlib_finish_removing_file(_mlib* me, const char* path) {
    flib_finish_removing_file(me, path);
}
void mlib_start_changing_file(_mlib* me, const char* path) {
    flib_start_changing_file(me, path);
}
void mlib_finish_changing_file(_mlib* me, const char* path) {
    flib_finish_changing_file(me, path);
}
void mlib_start_renaming_file(_mlib* me, const char* old_path, const char* new_path) {
    flib_start_renaming_file(me, old_path, new_path);
}
void mlib_finish_renaming_file(_mlib* me, const char* old_path, const char* new_path) {
    flib_finish_renaming_file(me, old_path, new_path);
}
void mlib_notify_added_file(_mlib* me, const char* path) {
    flib_notify_added_file(me, path);
}
void mlib_notify_removed_file(_mlib* me, const char* path) {
    flib_notify_removed_file(me, path);
}

// With update, the delegate first hears of the present state, groups through their leaders and
// then the media, in the order mlib_on_entry_added uses. It joins the list after this replay.
void mlib_add_delegate(_mlib* me, _mlib_delegate* d, bool update) {
    dispatch_assert_queue(me->_queue.get());
    if (update) {
        for (size_t i = 0; i < me->_entry_list.size(); i++)
            if (_media_at(me, i)->leader && d->add_group) d->add_group(d->ctx, _media_at(me, i));
        for (size_t i = 0; i < me->_entry_list.size(); i++)
            if (d->add_media) d->add_media(d->ctx, _media_at(me, i));
    }
    me->_delegate_list.push_back(d);
}

// Takes the delegate off the list, then with update replays the state the other way round, media
// before groups. A delegate that is not on the list gets no calls.
void mlib_remove_delegate(_mlib* me, _mlib_delegate* d, bool update) {
    dispatch_assert_queue(me->_queue.get());
    auto it = std::find(me->_delegate_list.begin(), me->_delegate_list.end(), d);
    if (it == me->_delegate_list.end()) return;
    me->_delegate_list.erase(it);
    if (!update) return;
    for (size_t i = 0; i < me->_entry_list.size(); i++)
        if (d->remove_media) d->remove_media(d->ctx, _media_at(me, i));
    for (size_t i = 0; i < me->_entry_list.size(); i++)
        if (_media_at(me, i)->leader && d->remove_group) d->remove_group(d->ctx, _media_at(me, i));
}

// A medium is preferred to a link with the same MID: the walk returns at the first match that is
// no link and otherwise falls back to the last link seen.
_mlib_media* mlib_lookup_media_by_mid(_mlib* me, const char* mid) {
    dispatch_assert_queue(me->_queue.get());
    if (!mid) return nullptr;
    _mlib_media* link = nullptr;
    for (size_t i = 0; i < me->_entry_list.size(); i++) {
        _mlib_media* m = _media_at(me, i);
        if (!m->mid || strcmp(m->mid, mid) != 0) continue;
        if (m->type != MLIB_TYPE_LINK) return m;
        link = m;
    }
    return link;
}

// Paths are compared as text, so the caller must pass the spelling that the entry holds; links and
// ".." are not resolved.
_mlib_media* mlib_lookup_media_by_path(_mlib* me, const char* path) {
    dispatch_assert_queue(me->_queue.get());
    if (!path) return nullptr;
    for (size_t i = 0; i < me->_entry_list.size(); i++)
        if (strcmp(_media_at(me, i)->path, path) == 0) return _media_at(me, i);
    return nullptr;
}

int32_t mlib_delete_media(_mlib* me, _mlib_media* entry) {
    if (!entry) return 0;
    // Copied so that nothing after the start call has to read the entry.
    std::string path = entry->path;
    mlib_start_removing_file(me, path.c_str());
    // A segmented recording is a folder: its whole tree goes (links inside
    // are removed, never followed).
    if (tdu_is_dir(path.c_str()) && !tdu_is_symlink(path.c_str()) && _is_bundle_path(path.c_str()))
        tdu_remove_dir(path.c_str(), true);
    else
        tdu_remove_file(path.c_str());
    int32_t rv = 0;
    // Success is judged by what is left on disk, not by the result of the removal. The link test
    // also covers a link whose target is gone.
    if (tdu_file_exists(path.c_str()) || tdu_is_symlink(path.c_str())) {
        TDU_LOG_LIMITED("mlib", TDU_LOG_WARNING, "mlib: WARNING: not able to delete file %s",
                        tdu_log_escape(path.c_str()).c_str());
        rv = TDU_ERR(TDU_ERR_IO, "not able to delete file %s", path.c_str());
    }
    mlib_finish_removing_file(me, path.c_str());
    return rv;
}

// Deletes the members first and the leader last. If the leader went early, mlib_on_entry_removed
// would pass the lead to a member about to be deleted and send rename_group for it. An error does
// not stop the loop; the first one is returned.
int32_t mlib_delete_group(_mlib* me, const char* group_id) {
    dispatch_assert_queue(me->_queue.get());
    if (!group_id) return 0;
    _mlib_media* leader = nullptr;
    int32_t first_error = 0;
    size_t i = 0;
    while (i < me->_entry_list.size()) {
        _mlib_media* m = _media_at(me, i);
        if (!_same_group(m, group_id)) {
            i++;
            continue;
        }
        if (m->leader) {
            // A group has at most one leader; a second one would mean that the bookkeeping of the
            // entry slots is broken.
            TDU_ASSERT(!leader);
            leader = m;
            i++;
            continue;
        }
        // i is not advanced, which relies on the deleted entry leaving the list and the next one
        // moving into its place.
        int32_t rv = mlib_delete_media(me, m);
        if (rv < 0 && first_error == 0) first_error = rv;
    }
    if (leader) {
        int32_t rv = mlib_delete_media(me, leader);
        if (rv < 0 && first_error == 0) first_error = rv;
    }
    return first_error;
}

// Returns the MID of a link to url in a string that the caller frees. An existing link with the
// same target is reused, so asking twice does not make a second file.
char* mlib_create_link(_mlib* me, const char* url) {
    dispatch_assert_queue(me->_queue.get());
    TDU_ASSERT(url);
    for (size_t i = 0; i < me->_entry_list.size(); i++) {
        _mlib_media* m = _media_at(me, i);
        if (m->type == MLIB_TYPE_LINK && m->mid && m->target_url && strcmp(m->target_url, url) == 0)
            return strdup(m->mid);
    }
    char* mid = nullptr;
    // A "phid:" URL lends its own id as MID, so the same URL leads to the same MID and file name.
    // Other URLs, and ids that are too long, get a UUID.
    if (strncmp(url, "phid:", 5) == 0) {
        char* id = tdu_url_unescape(url + 5);
        if (id && strlen(id) < PHID_MID_MAX_BYTES)
            mid = id;
        else
            free(id);
    }
    if (!mid) mid = tdu_apl_uuid_string();
    if (!mid) return nullptr;
    mlib_create_link_with_mid(me, url, mid);
    return mid;
}

// The file is named after the MID, so a link written with a MID already in use replaces the
// earlier file.
void mlib_create_link_with_mid(_mlib* me, const char* url, const char* mid) {
    TDU_ASSERT(url);
    TDU_ASSERT(mid);
    char* name = mlib_filename_from_mid(mid, "tdlink");
    if (!name) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "out of memory");
    std::string path = _media_path(name);
    free(name);
    auto* entry = static_cast<_mlib_media*>(flib_start_adding_custom_processed_file(me, path.c_str()));
    FILE* f = fopen(path.c_str(), "wb");
    if (f) {
        // Every attribute value is escaped, the MID too, and '<' with '&'
        // and '"': a raw '<' in an attribute makes the whole file unreadable,
        // so the link would be lost at the next scan.
        char url_text[LINK_URL_MAX_BYTES + 1];
        char host_text[LINK_HOST_MAX_BYTES + 1];
        tdu_xml_enc(url, LINK_ESCAPED, url_text, sizeof url_text);
        char* host = tdu_apl_host_localized_name();
        tdu_xml_enc(host ? host : "", LINK_ESCAPED, host_text, sizeof host_text);
        free(host);
        char* mid_text = tdu_xml_enc_a(mid, LINK_ESCAPED);
        fprintf(f, "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<tdlink>\n\t<mid value=\"%s\"/>\n",
                mid_text ? mid_text : "");
        fprintf(f, "\t<target url=\"%s\"/>\n\t<origin hostname=\"%s\"/>\n</tdlink>\n", url_text, host_text);
        free(mid_text);
        fclose(f);
    }
    // mlib_load_entry is not called here, so the fields that _load_link would fill are set
    // directly, before the entry is handed back to the base library.
    entry->type = MLIB_TYPE_LINK;
    _set(&entry->mid, mid);
    _set(&entry->target_url, url);
    flib_finish_adding_custom_processed_file(me, entry);
}

// Loads one file outside a library; the caller releases the entry with mlib_media_free. Passing
// NULL as the library works because the slot functions used by the two ignore that argument; one
// that began to use it would break both.
_mlib_media* mlib_media_load(const char* path) {
    auto* m = static_cast<_mlib_media*>(_mlib_create_entry(nullptr, path));
    if (mlib_load_entry(nullptr, m) < 0) {
        mlib_free_entry(nullptr, m);
        return nullptr;
    }
    return m;
}

void mlib_media_free(_mlib_media* entry) {
    mlib_free_entry(nullptr, entry);
}
