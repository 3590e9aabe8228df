/*
 * Opens a movie file or a recording directory and gives out its tracks, its text properties and
 * its XMP packet. Opening picks the mode from the path and must come first: a plain file leaves an
 * open stream and cursors on the root and moov atoms, a directory leaves the track list parsed
 * from info.json. Each request for a track then moves the moov cursor to the next trak, or an
 * index to the next entry, and binds a source to a new track object. Metadata is read on its own
 * path at the first query and kept in the base class.
 */
#include "media/qtr/qtf_reader.hpp"

#include "foundation/tdu_err.hpp"
#include "foundation/tdu_file.hpp"
#include "foundation/tdu_json.hpp"
#include "foundation/tdu_str.hpp"
#include "media/qtf/qtf_dest.hpp"
#include "media/qtr/qtf_source_seg.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

const c3_class qtf_reader_class = {"qtf_reader", &c3_obj_class};
const c3_class qtf_reader_file_class = {"qtf_reader_file", &qtf_reader_class};

namespace {

// In bytes. It bounds the buffers for info.json and metadata.json, both of which are read whole
// into memory before parsing.
constexpr int64_t INFO_FILE_MAX = 1000000;

void _clear_props(qtf_reader* me) {
    // The items are plain structs, so the strings they own are freed one by one before the count
    // drops to zero.
    for (int32_t i = 0; i < me->props.count; i++)
        qtf_meta_prop_clear(&me->props.items[i]);
    me->props.count = 0;
}

// The whole file into a heap buffer (free); its size in *size.
int32_t _read_whole(const char* path, int64_t size, char** out) {
    *out = nullptr;
    // Cleared first, so that a failure that sets no errno is told as a plain I/O error instead of
    // with a stale code.
    errno = 0;
    FILE* f = fopen(path, "rb");
    if (!f) return TDU_ERR(errno ? tdu_err_from_errno() : TDU_ERR_IO, "cannot open file %s", path);
    // The extra byte holds the closing NUL and keeps the request above zero for an empty file.
    char* buf = static_cast<char*>(malloc(size_t(size) + 1));
    if (!buf) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "cannot alloc a file buffer");
    errno = 0;
    size_t n = size > 0 ? fread(buf, 1, size_t(size), f) : 0;
    // The size was taken before the file was opened. A file that has shrunk since comes up short
    // here and is an error; bytes added since are not read.
    bool failed = n != size_t(size);
    // Picked before fclose, which ends the use of f and may change errno.
    int32_t code = ferror(f) && errno ? tdu_err_from_errno() : TDU_ERR_IO;
    fclose(f);
    if (failed) {
        free(buf);
        return TDU_ERR(code, "cannot read file %s", path);
    }
    buf[size] = 0;
    *out = buf;
    return 0;
}

} // namespace

// Checks the fixed parts first, then what lies between them. For prefix "a-", suffix ".b" and name
// "a-17.b", np is 2, ns is 2 and n is 6, so positions 2 and 3 must be digits. The length test
// demands at least one character there, and a NULL name is simply no match.
bool _qtf_is_writer_name(const char* name, const char* prefix, const char* suffix) {
    if (!name) return false;
    size_t np = strlen(prefix), ns = strlen(suffix), n = strlen(name);
    if (n <= np + ns || strncmp(name, prefix, np) != 0 || strcmp(name + n - ns, suffix) != 0) return false;
    for (size_t i = np; i < n - ns; i++)
        if (name[i] < '0' || name[i] > '9') return false;
    // One to ten digits pass. As only digits may stand between the fixed parts, a name cannot
    // bring a path separator of its own into a joined path.
    return n - ns - np <= 10;
}

// Runs after the destructor of a derived reader. The strings go first, while the list still holds
// the pointers to them.
qtf_reader::~qtf_reader() {
    _clear_props(this);
    _tdu_list_resize(&props, 0);
    free(xmp);
}

c3_ref<qtf_reader> qtf_reader_create() {
    return c3_ref<qtf_reader>::adopt(new qtf_reader());
}

c3_ref<qtf_reader_file> qtf_reader_file_create() {
    return c3_ref<qtf_reader_file>::adopt(new qtf_reader_file());
}

qtf_reader_file::~qtf_reader_file() {
    free(path);
    // The entries are plain structs too, so the names have to be freed before the list that points
    // to them goes.
    for (int32_t i = 0; i < entries.count; i++)
        free(entries.items[i].name);
    _tdu_list_resize(&entries, 0);
}

// A source gets the flag when its track is created, so a change reaches only tracks fetched later.
// The assertion admits turning it off with a file open, but not on.
bool qtf_reader_file_set_growing(qtf_reader_file* me, bool growing) {
    TDU_ASSERT(!me->file || !growing);
    bool previous = me->growing;
    me->growing = growing;
    return previous;
}

// Does nothing without an open file, so error paths and a new open can call it in any state. The
// root and moov cursors hold the same stream pointer and must not be used again until the next
// open.
void qtf_reader_file_close(qtf_reader_file* me) {
    if (me->file) fclose(me->file);
    me->file = nullptr;
}

// Tells of the plain file's stream only: a segmented recording keeps no stream here, so the answer
// is false after a successful open of a directory.
bool qtf_reader_file_is_open(const qtf_reader_file* me) {
    return me->file != nullptr;
}

namespace {

// The level tests rest on a token being reported at the level of the container it stands in. In
// {"tracks":[{"codec":"avc"}]} the key "tracks" and its array are at level 1, the track object at
// level 2 and its keys and values at level 3. Tokens elsewhere are ignored, but a syntax error
// anywhere fails the open.
int32_t _parse_info_file(qtf_reader_file* me, const char* info_path) {
    int64_t size = tdu_get_file_size(info_path);
    // A failed size query gives a negative value, which ends here as well.
    if (size < 0 || size > INFO_FILE_MAX) return TDU_ERR(TDU_ERR_IO, "%s", "bad media info file size");
    char* buf;
    int32_t rv = _read_whole(info_path, size, &buf);
    if (rv < 0) return rv;
    tdu_json json;
    tdu_json_init_with_buf(&json, buf, size_t(size));
    bool in_tracks = false, in_entry = false, tracks_key = false;
    int32_t key = 0; // 1 codec, 2 name
    qtf_reader_track_entry entry = {};
    rv = 0;
    for (;;) {
        int32_t e = tdu_json_next(&json);
        if (e == TDU_JSON_ELEM_UNDEFINED) {
            rv = TDU_ERR(TDU_ERR_BAD_FORMAT, "bad json format in %s", info_path);
            break;
        }
        if (e == TDU_JSON_ELEM_END) break;
        if (!in_tracks) {
            if (tracks_key && e == TDU_JSON_ELEM_ARRAY && json.level == 1) {
                in_tracks = true;
            } else {
                // Holds for one token only, since the next one overwrites it. An array therefore
                // counts as the track list only when it is the direct value of the "tracks" key.
                tracks_key =
                    e == TDU_JSON_ELEM_KEY && json.level == 1 && tdu_json_str_equals(&json, "tracks");
            }
            continue;
        }
        if (json.level <= 1) {
            // The array closed, or any other top-level token.
            in_tracks = tracks_key = false;
            continue;
        }
        if (e == TDU_JSON_ELEM_OBJ && json.level == 2) {
            free(entry.name);
            entry = {};
            in_entry = true;
        } else if (e == TDU_JSON_ELEM_OBJ_END && json.level == 2 && in_entry) {
            *_tdu_list_pre_add(&me->entries) = entry;
            // The list entry owns the name now. Without this reset the free calls in this function
            // would release it a second time.
            entry = {};
            in_entry = false;
        } else if (in_entry && json.level == 3 && e == TDU_JSON_ELEM_KEY) {
            // The key has to survive until the next token, so this branch skips the reset at the
            // end of the loop. A value that is not a string reaches that reset, and a later string
            // cannot be taken for it.
            key = tdu_json_str_equals(&json, "codec") ? 1 : tdu_json_str_equals(&json, "name") ? 2 : 0;
            continue;
        } else if (in_entry && json.level == 3 && e == TDU_JSON_ELEM_STR && key) {
            if (key == 1) {
                // Any other codec text gives 0, for which a generic track is created later.
                entry.codec = tdu_json_str_equals(&json, "avc")   ? QTF_TRACK_CODEC_AVC
                              : tdu_json_str_equals(&json, "aac") ? QTF_TRACK_CODEC_AAC
                                                                  : 0;
            } else {
                // A second "name" in the same object replaces the first.
                free(entry.name);
                entry.name = tdu_json_str(&json);
            }
        }
        key = 0;
    }
    // Set only when parsing stopped inside a track object. Entries completed before an error stay
    // in the list until the next open or the destructor.
    free(entry.name);
    free(buf);
    return rv;
}

} // namespace

// Whatever was open before is dropped first, even if the new path then fails to open. Every
// failure after the stream was opened closes it again, so a later track request reports an illegal
// state instead of using half-filled cursors.
int32_t qtf_reader_file_open(qtf_reader_file* me, const char* path) {
    qtf_reader_file_close(me);
    free(me->path);
    me->path = strdup(path);
    if (!me->path) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "cannot copy a path");
    char p[QTF_PATH_MAX];
    int32_t rv;
    for (int32_t i = 0; i < me->entries.count; i++)
        free(me->entries.items[i].name);
    me->entries.count = 0;
    me->next_track = 0;
    if (tdu_is_dir(path)) {
        if ((rv = _qtf_path_join(p, path, "info.json")) < 0) return rv;
        if (!tdu_file_exists(p)) return TDU_ERR(TDU_ERR_FILE_NOT_FOUND, "%s", "missing media info file");
        me->mode = QTF_READER_MODE_SEGMENTED;
        return _parse_info_file(me, p);
    }
    me->mode = QTF_READER_MODE_PLAIN;
    errno = 0;
    me->file = fopen(path, "rb");
    if (!me->file) return TDU_ERR(errno ? tdu_err_from_errno() : TDU_ERR_IO, "cannot open file %s", path);
    rv = qtf_get_root_atom(me->file, &me->root);
    if (rv < 0) {
        qtf_reader_file_close(me);
        return TDU_ERR_PASS(rv, "cannot get root atom of file %s", path);
    }
    // The search leaves the root cursor just behind moov, while me->moov starts as a cursor at its
    // own first child.
    rv = qtf_find_atom_by_fourcc(&me->root, qtf_fourcc("moov"), &me->moov);
    if (rv <= 0) {
        qtf_reader_file_close(me);
        return rv < 0 ? TDU_ERR_PASS(rv, "%s", "error searching for moov atom")
                      : TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "moov atom not found");
    }
    qtf_scan_atom mvhd;
    // This moves me->moov itself, so the first track search goes on behind mvhd; track_rewind goes
    // back to the first child.
    rv = qtf_find_atom_by_fourcc(&me->moov, qtf_fourcc("mvhd"), &mvhd);
    if (rv <= 0) {
        qtf_reader_file_close(me);
        return rv < 0 ? TDU_ERR_PASS(rv, "cannot get mvhd atom of file %s", path)
                      : TDU_ERR(TDU_ERR_BAD_FORMAT, "mvhd atom not present in file %s", path);
    }
    if ((rv = qtf_get_mvhd_params(&mvhd, &me->mvhd)) < 0) {
        qtf_reader_file_close(me);
        return TDU_ERR_PASS(rv, "cannot get mvhd params of file %s", path);
    }
    return 0;
}

// Works at any point of the iteration, also after the last track. Tracks already given out keep
// their own sources and are not touched.
int32_t qtf_reader_file::track_rewind() {
    if (mode == QTF_READER_MODE_SEGMENTED) {
        next_track = 0;
        return 0;
    }
    if (!file) return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "no open file");
    int32_t rv = qtf_rewind(&moov);
    if (rv < 0) return TDU_ERR_PASS(rv, "%s", "cannot rewind moov atom");
    return 0;
}

namespace {

// Turns "not found" into a format error. The search begins at the parent's cursor and only moves
// forward, so two children of one parent have to be asked for in their file order, as with hdlr
// before minf.
int32_t _find_required(qtf_scan_atom* parent, const char (&name)[5], qtf_scan_atom* child) {
    int32_t rv = qtf_find_atom_by_fourcc(parent, qtf_fourcc(name), child);
    if (rv < 0) return TDU_ERR_PASS(rv, "error searching for %s atom", name);
    if (rv == 0) return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s atom not found", name);
    return 1;
}

int32_t _mode0_track_get_next(qtf_reader_file* me, c3_ref<qtf_track>* out) {
    if (!me->file) return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "no open file");
    qtf_scan_atom trak, t, mdia, hdlr, minf, stbl, stsd, entry;
    // The moov cursor moves past this trak at once. If something below fails, the next call goes
    // on with the trak after it.
    int32_t rv = qtf_find_atom_by_fourcc(&me->moov, qtf_fourcc("trak"), &trak);
    if (rv < 0) return TDU_ERR_PASS(rv, "%s", "error searching for trak atom");
    if (rv == 0) return 0;
    // The search runs on a copy, so that the source is bound to a trak whose cursor is still at
    // the first child.
    t = trak;
    if ((rv = _find_required(&t, "mdia", &mdia)) < 0) return rv;
    if ((rv = _find_required(&mdia, "hdlr", &hdlr)) < 0) return rv;
    uint32_t h[6];
    if ((rv = qtf_get_hdlr_params(&hdlr, h)) < 0) return TDU_ERR_PASS(rv, "%s", "error getting hdlr params");
    if ((rv = _find_required(&mdia, "minf", &minf)) < 0) return rv;
    if ((rv = _find_required(&minf, "stbl", &stbl)) < 0) return rv;
    if ((rv = _find_required(&stbl, "stsd", &stsd)) < 0) return rv;
    rv = qtf_get_next_atom(&stsd, &entry);
    if (rv < 0) return TDU_ERR_PASS(rv, "%s", "error reading format atom");
    // A sample description table without entries gives type 0, which matches no format below and
    // ends in one of the generic tracks.
    int32_t type = rv == 1 ? entry.fourcc : 0;

    c3_ref<qtf_source_file> source = qtf_source_file_create();
    qtf_source_file_set_growing(source.get(), me->growing);
    qtf_source_file_bind(source.get(), &me->root, &me->mvhd, &trak);
    c3_ref<qtf_track> track;
    // The words of hdlr are version and flags, a predefined word, then the handler type, which
    // tells video from sound.
    int32_t handler = int32_t(h[2]);
    if (handler == qtf_fourcc("vide")) {
        if (type == qtf_fourcc("avc1")) {
            track = qtf_track_avc_create();
        } else if (type == qtf_fourcc("hvc1")) {
            track = qtf_track_video_create();
            track->codec = QTF_TRACK_CODEC_HEVC;
        } else {
            track = qtf_track_create();
            track->codec = QTF_TRACK_CODEC_VIDEO;
        }
    } else if (handler == qtf_fourcc("soun")) {
        if (type == qtf_fourcc("mp4a")) {
            track = qtf_track_aac_create();
        } else {
            track = qtf_track_create();
            track->codec = type == qtf_fourcc(".mp3")   ? QTF_TRACK_CODEC_MP3
                           : type == qtf_fourcc("ac-3") ? QTF_TRACK_CODEC_AC3
                           : type == qtf_fourcc("lpcm") ? QTF_TRACK_CODEC_LPCM
                                                        : QTF_TRACK_CODEC_AUDIO;
        }
    } else {
        // Tracks of other kinds are handed out too, so the caller sees each trak that has the
        // required atoms.
        track = qtf_track_create();
    }
    _qtf_track_set_source(track.get(), source.get());
    // A failed or not-yet-possible open is tried again by the first sample.
    qtf_track_open(track.get());
    *out = track;
    return 1;
}

int32_t _mode1_track_get_next(qtf_reader_file* me, c3_ref<qtf_track>* out) {
    if (me->next_track >= me->entries.count) return 0;
    // The index moves on before the name is checked, so a bad entry is reported once and the next
    // call goes on with the one after it.
    const qtf_reader_track_entry* e = &me->entries.items[me->next_track++];
    // Only the writer's own directory names are followed.
    if (!_qtf_is_writer_name(e->name, "track-", ""))
        return TDU_ERR(TDU_ERR_BAD_FORMAT, "bad track name in media info file of %s", me->path);
    char dir[QTF_PATH_MAX];
    int32_t rv = _qtf_path_join(dir, me->path, e->name);
    if (rv < 0) return rv;
    c3_ref<qtf_source_seg> source = qtf_source_seg_create();
    qtf_source_seg_set_path(source.get(), dir);
    c3_ref<qtf_track> track;
    if (e->codec == QTF_TRACK_CODEC_AAC)
        track = qtf_track_aac_create();
    else if (e->codec == QTF_TRACK_CODEC_AVC)
        track = qtf_track_avc_create();
    else
        track = qtf_track_create();
    _qtf_track_set_source(track.get(), source.get());
    qtf_track_open(track.get());
    *out = track;
    return 1;
}

// The packet of an "XMP_" atom or an XMP "uuid" atom from offset on.
int32_t _read_xmp(qtf_reader* me, FILE* f, int64_t offset, int64_t size, const char* text) {
    // The size comes from the file, so it is bounded (at 67108864 bytes) before it decides an
    // allocation.
    if (size < 0 || size > (1 << 26)) return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "bad xmp packet size");
    int32_t rv = tdu_fseek(f, offset, SEEK_SET);
    if (rv < 0) return TDU_ERR_PASS(rv, "%s", text);
    char* packet = static_cast<char*>(malloc(size_t(size) + 1));
    if (!packet) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "cannot alloc an xmp packet");
    if (size > 0 && fread(packet, 1, size_t(size), f) != size_t(size)) {
        free(packet);
        // The tracks use the same stream, so the end-of-file mark must not stay behind for them.
        clearerr(f);
        return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", text);
    }
    packet[size] = 0;
    // The old packet goes only when the new one is complete. With several packets in a file, the
    // last one read stays.
    free(me->xmp);
    me->xmp = packet;
    return 0;
}

int32_t _read_meta(qtf_reader* me, const qtf_scan_atom* meta) {
    // This first pass has no array and only counts; the second one below fills.
    int32_t n = qtf_get_meta_array(meta, nullptr, 0);
    if (n < 0) return TDU_ERR_PASS(n, "%s", "error decoding meta atom");
    _clear_props(me);
    if (n == 0) return 0;
    _tdu_list_reserve(&me->props, n);
    // The filling pass clears a slot before it writes to it, which frees the pointers found there,
    // so the slots must start as zeros. The count is set before that pass, so strings stored ahead
    // of an error are still found and freed later.
    memset(static_cast<void*>(me->props.items), 0, sizeof(qtf_meta_prop) * size_t(n));
    me->props.count = n;
    int32_t rv = qtf_get_meta_array(meta, me->props.items, n);
    if (rv < 0) return TDU_ERR_PASS(rv, "%s", "error decoding meta atom");
    return 0;
}

const uint8_t XMP_UUID[16] = {0xBE, 0x7A, 0xCF, 0xCB, 0x97, 0xA9, 0x42, 0xE8,
                              0x9C, 0x71, 0x99, 0x94, 0x91, 0xE3, 0xAF, 0xAC};

int32_t _mode0_read_metadata(qtf_reader_file* me) {
    if (!me->file) return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "no open file");
    // A copy is walked, because me->root keeps its position from the open and is what new sources
    // are bound to.
    qtf_scan_atom root = me->root, a;
    int32_t rv = qtf_rewind(&root);
    if (rv < 0) return TDU_ERR_PASS(rv, "%s", "cannot rewind root atom");
    for (;;) {
        // Each cursor carries its own file offset and seeks before it reads, so the nested reads
        // below do not disturb this walk.
        rv = qtf_get_next_atom(&root, &a);
        if (rv < 0) return TDU_ERR_PASS(rv, "%s", "cannot get root child atom");
        if (rv == 0) return 0;
        if (a.fourcc == qtf_fourcc("uuid") && a.body_size >= 16) {
            uint8_t id[16];
            if ((rv = tdu_fseek(a.file, a.body_offset, SEEK_SET)) < 0)
                return TDU_ERR_PASS(rv, "%s", "cannot move to uuid atom body");
            if (fread(id, 1, 16, a.file) != 16) {
                clearerr(a.file);
                return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "cannot read uuid atom id");
            }
            // The packet is what follows the 16 id bytes: a body of 1016 bytes gives a packet of
            // 1000. A uuid atom with another id is passed over.
            if (memcmp(id, XMP_UUID, 16) == 0 &&
                (rv = _read_xmp(me, a.file, a.body_offset + 16, a.body_size - 16,
                                "cannot read uuid atom body")) < 0)
                return rv;
        } else if (a.fourcc == qtf_fourcc("moov")) {
            qtf_scan_atom c;
            for (;;) {
                rv = qtf_get_next_atom(&a, &c);
                if (rv < 0) return TDU_ERR_PASS(rv, "%s", "cannot get moov child atom");
                if (rv == 0) break;
                if (c.fourcc == qtf_fourcc("meta")) {
                    if ((rv = _read_meta(me, &c)) < 0) return rv;
                } else if (c.fourcc == qtf_fourcc("udta")) {
                    qtf_scan_atom u;
                    for (;;) {
                        rv = qtf_get_next_atom(&c, &u);
                        if (rv < 0) return TDU_ERR_PASS(rv, "%s", "cannot get udta child atom");
                        if (rv == 0) break;
                        if (u.fourcc == qtf_fourcc("XMP_")) {
                            if ((rv = _read_xmp(me, u.file, u.body_offset, u.body_size,
                                                "cannot move to xmp body")) < 0)
                                return rv;
                        } else if (u.fourcc == qtf_fourcc("meta")) {
                            // Common muxers keep their metadata items here.
                            if ((rv = _read_meta(me, &u)) < 0) return rv;
                        }
                    }
                }
            }
        }
    }
}

int32_t _mode1_read_metadata(qtf_reader_file* me) {
    char p[QTF_PATH_MAX];
    int32_t rv = _qtf_path_join(p, me->path, "metadata.json");
    if (rv < 0) return rv;
    if (!tdu_file_exists(p)) return 0;
    int64_t size = tdu_get_file_size(p);
    // The file can vanish between the two calls, which then counts as having no metadata, just
    // like a missing file.
    if (size == TDU_ERR_FILE_NOT_FOUND) return 0;
    if (size < 0) return TDU_ERR_PASS(int32_t(size), "cannot get size of %s", p);
    if (size > INFO_FILE_MAX) return TDU_ERR(TDU_ERR_IO, "%s", "bad metadata file size");
    char* buf;
    if ((rv = _read_whole(p, size, &buf)) < 0) return rv;
    tdu_json json;
    tdu_json_init_with_buf(&json, buf, size_t(size));
    // The key read last and still waiting for its value. It is owned here until a property takes
    // it over.
    char* key = nullptr;
    rv = 0;
    int32_t skip_level = -1; // inside a dropped object or array value
    for (;;) {
        int32_t e = tdu_json_next(&json);
        if (e == TDU_JSON_ELEM_UNDEFINED) {
            rv = TDU_ERR(TDU_ERR_BAD_FORMAT, "bad json format in %s", p);
            break;
        }
        if (e == TDU_JSON_ELEM_END) {
            if (key) rv = TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "unexpected key");
            break;
        }
        // Drops tokens up to the close at the level where the container was opened. In
        // {"a":{"b":[1]},"c":"x"} skip_level is 1: the "]" comes at level 2 and is ignored, the
        // "}" at level 1 ends the skip and frees key "a", and "c" is stored as usual.
        if (skip_level >= 0) {
            if ((e == TDU_JSON_ELEM_OBJ_END || e == TDU_JSON_ELEM_ARRAY_END) && json.level == skip_level) {
                skip_level = -1;
                free(key);
                key = nullptr;
            }
            continue;
        }
        if (json.level != 1) continue;
        if (e == TDU_JSON_ELEM_KEY) {
            if (key) {
                rv = TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "two consecutive keys");
                break;
            }
            key = tdu_json_str(&json);
            continue;
        }
        if (!key && e != TDU_JSON_ELEM_OBJ_END && e != TDU_JSON_ELEM_ARRAY_END) {
            rv = TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "missing key");
            break;
        }
        if (e == TDU_JSON_ELEM_STR) {
            // A repeated key adds a second property; the lookup then finds the first one.
            qtf_meta_prop* prop = _tdu_list_pre_add(&me->props);
            prop->key = key;
            prop->type = QTF_META_PROP_STRING;
            prop->value = tdu_json_str(&json);
            key = nullptr;
        } else if (e == TDU_JSON_ELEM_OBJ || e == TDU_JSON_ELEM_ARRAY) {
            skip_level = 1;
        } else if (key) {
            // Numbers, booleans and null are not kept, and their key goes with them.
            free(key);
            key = nullptr;
        }
    }
    // Still set when the loop ended with an error between a key and its value.
    free(key);
    free(buf);
    return rv;
}

} // namespace

int32_t qtf_reader_file::track_get_next(c3_ref<qtf_track>* out) {
    *out = nullptr;
    return mode == QTF_READER_MODE_SEGMENTED ? _mode1_track_get_next(this, out)
                                             : _mode0_track_get_next(this, out);
}

int32_t qtf_reader_file::read_metadata() {
    return mode == QTF_READER_MODE_SEGMENTED ? _mode1_read_metadata(this) : _mode0_read_metadata(this);
}

namespace {
void _read_metadata_once(qtf_reader* me) {
    if (me->metadata_read) return;
    // Set before the read, so that a failed read is not repeated by every query. The error itself
    // is dropped, and queries answer from what was stored before it.
    me->metadata_read = true;
    me->read_metadata();
}
} // namespace

const char* qtf_reader_get_metadata(qtf_reader* me, const char* key) {
    _read_metadata_once(me);
    for (int32_t i = 0; i < me->props.count; i++) {
        const qtf_meta_prop* p = &me->props.items[i];
        // Properties without a key or with a value that is not text are passed over. The pointer
        // refers to the property's own string and lasts only as long as the property.
        if (p->key && p->type == QTF_META_PROP_STRING && strcmp(p->key, key) == 0) return p->value;
    }
    return nullptr;
}

const char* qtf_reader_get_xmp(qtf_reader* me) {
    _read_metadata_once(me);
    return me->xmp;
}
