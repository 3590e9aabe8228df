/*
 * Runs one recording from open to close: it creates the destinations, gives them their inputs and
 * writes the two JSON files that stand beside the tracks of a segmented recording. The mode
 * decides the layout and is read when an input is added, again at open and again at close, so it
 * is set first and then left alone. Inputs and destinations report back through the last two
 * functions, one spreading the start time, the other stopping the recording. Both work with
 * _error, which keeps the first failure until the next open and becomes the result of close.
 */
#include "media/qtf/qtf_writer.hpp"

#include "foundation/tdu_file.hpp"
#include "foundation/tdu_log.hpp"
#include "foundation/tdu_sb.hpp"
#include "foundation/tdu_str.hpp"
#include "media/qtf/qtf_dest.hpp"
#include "media/qtf/qtf_input.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>

const c3_class qtf_writer_class = {"qtf_writer", &c3_obj_class};

namespace {

qtf_dest* _dest(const qtf_writer* writer, int32_t i) {
    return static_cast<qtf_dest*>(c3_obj_list_get(writer->_dests.get(), i));
}

qtf_input* _first_input(const qtf_dest* dest) {
    return static_cast<qtf_input*>(c3_obj_list_get(dest->_inputs.get(), 0));
}

// A null text becomes an empty one, so stored metadata keys and values can go to strcmp and the
// JSON writer without a check. The copy is released with free.
char* _dup(const char* text) {
    char* copy = strdup(text ? text : "");
    if (!copy) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "cannot copy a text");
    return copy;
}

// A JSON string: quotation marks, backslashes and control characters escaped.
void _append_json_string(tdu_sb* sb, const char* text) {
    tdu_sb_append(sb, "\"");
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++) {
        switch (*p) {
        case '"':
            tdu_sb_append(sb, "\\\"");
            break;
        case '\\':
            tdu_sb_append(sb, "\\\\");
            break;
        case '\b':
            tdu_sb_append(sb, "\\b");
            break;
        case '\f':
            tdu_sb_append(sb, "\\f");
            break;
        case '\n':
            tdu_sb_append(sb, "\\n");
            break;
        case '\r':
            tdu_sb_append(sb, "\\r");
            break;
        case '\t':
            tdu_sb_append(sb, "\\t");
            break;
        default:
            if (*p < 0x20) {
                tdu_sb_append_f(sb, "\\u%04x", *p);
            } else {
                tdu_sb_append_r(sb, p, 1);
            }
        }
    }
    tdu_sb_append(sb, "\"");
}

// Writes a whole text file under a temporary name and moves it into place,
// so that a reader never sees it half written. 0 or an error.
int32_t _write_text_file(const char* path, const tdu_sb* sb) {
    char tmp[QTF_PATH_MAX] = "";
    // The temporary file lies in the same directory as the target, which keeps the rename within
    // one file system. A result that reaches the buffer size means the name was cut, and a cut
    // name could hit another file.
    if (tdu_str_catf(tmp, sizeof tmp, "%s.tmp", path) >= sizeof tmp) {
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "path too long: %s", path);
    }
    errno = 0;
    FILE* f = fopen(tmp, "wb");
    if (!f) return TDU_ERR(errno ? tdu_err_from_errno() : TDU_ERR_IO, "cannot open %s", tmp);
    size_t n = size_t(tdu_sb_len(sb));
    bool ok = fwrite(tdu_sb_cstr(sb), 1, n, f) == n;
    // The flush stands before "&& ok" so that it runs even after a short write; it brings out
    // errors that buffering would otherwise hide until fclose.
    ok = fflush(f) == 0 && ok;
    // The cause is taken now because fclose may change errno. A failure that left errno at zero is
    // reported as a plain I/O error.
    int32_t err = ok ? 0 : (errno ? tdu_err_from_errno() : TDU_ERR_IO);
    if (fclose(f) != 0 && ok) {
        ok = false;
        err = errno ? tdu_err_from_errno() : TDU_ERR_IO;
    }
    // The rename comes only after a successful close, so an incomplete file does not replace a
    // good one from an earlier write.
    if (ok && rename(tmp, path) != 0) {
        ok = false;
        err = tdu_err_from_errno();
    }
    if (!ok) {
        unlink(tmp);
        return TDU_ERR(err, "cannot write %s", path);
    }
    return 0;
}

// Needs the segmented layout, where each destination has exactly one input, because a track is
// described by the codec of its first input. The entries follow the order of _dests.
int32_t _write_info(qtf_writer* me) {
    tdu_sb* sb = tdu_sb_create();
    tdu_sb_append(sb, "{\n  \"tracks\":[\n");
    for (int32_t i = 0; i < me->_dests->count; i++) {
        qtf_dest* dest = _dest(me, i);
        TDU_ASSERT(dest->_inputs->count == 1);
        int32_t codec = _first_input(dest)->codec;
        tdu_sb_append(sb, "    {\n");
        tdu_sb_append(sb, codec == QTF_INPUT_CODEC_AVC   ? "      \"codec\":\"avc\",\n"
                          : codec == QTF_INPUT_CODEC_AAC ? "      \"codec\":\"aac\",\n"
                                                         : "      \"codec\":null,\n");
        // Has to match the directory name that _open_segmented builds from the same index:
        // destination 0 is "track-0" in both places.
        tdu_sb_append_f(sb, "      \"name\":\"track-%d\"\n", i);
        tdu_sb_append(sb, i + 1 < me->_dests->count ? "    },\n" : "    }\n");
    }
    tdu_sb_append(sb, "  ]\n}\n");
    char path[QTF_PATH_MAX];
    int32_t rv = _qtf_path_join(path, me->path, "info.json");
    if (rv == 0) rv = _write_text_file(path, sb);
    tdu_sb_destroy(sb);
    return rv < 0 ? TDU_ERR_PASS(rv, "%s", "cannot write media info file") : 0;
}

// Only when the metadata changed; the flag stays set when the file could not
// be written.
int32_t _qtf_writer_write_metadata(qtf_writer* me) {
    if (!me->metadata_changed) return 0;
    tdu_sb* sb = tdu_sb_create();
    tdu_sb_append(sb, "{\n");
    for (int32_t i = 0; i < me->metadata.count; i++) {
        const qtf_meta_prop& prop = me->metadata.items[i];
        tdu_sb_append(sb, " ");
        _append_json_string(sb, prop.key);
        tdu_sb_append(sb, ":");
        // A property of another type keeps its key and gets null, so the object stays valid JSON.
        if (prop.type == QTF_META_PROP_STRING) {
            _append_json_string(sb, prop.value);
        } else {
            tdu_sb_append(sb, "null");
        }
        tdu_sb_append(sb, i + 1 < me->metadata.count ? ",\n" : "\n");
    }
    tdu_sb_append(sb, "}\n");
    char path[QTF_PATH_MAX];
    int32_t rv = _qtf_path_join(path, me->path, "metadata.json");
    if (rv == 0) rv = _write_text_file(path, sb);
    tdu_sb_destroy(sb);
    if (rv < 0) return TDU_ERR_PASS(rv, "%s", "cannot write media metadata file");
    // Cleared only once the file is in place. The write at close then happens only if
    // qtf_writer_set_metadata was called after the one at open.
    me->metadata_changed = 0;
    return 0;
}

// Closes every destination; the first error is kept.
int32_t _close_dests(qtf_writer* me, int32_t count) {
    // The count lets a failed open close just the destinations it had opened. An error does not
    // end the loop, so the later destinations are closed too.
    int32_t first = 0;
    for (int32_t i = 0; i < count; i++) {
        int32_t rv = qtf_dest_close(_dest(me, i));
        if (rv < 0 && first == 0) first = TDU_ERR_PASS(rv, "close error on dest %d", i);
    }
    return first;
}

int32_t _open_segmented(qtf_writer* me, const char* path) {
    int32_t rv = tdu_mkdir(path);
    if (rv < 0) return TDU_ERR_PASS(rv, "cannot create segmented media file '%s'", path);
    // Counts the destinations that are open. If the second of three fails, the loop leaves with 1,
    // and only destination 0 is closed below; the one that failed is not.
    int32_t opened = 0;
    for (; opened < me->_dests->count; opened++) {
        qtf_dest* dest = _dest(me, opened);
        char name[32] = "";
        tdu_str_catf(name, sizeof name, "track-%d", opened);
        char track_path[QTF_PATH_MAX];
        rv = _qtf_path_join(track_path, path, name);
        if (rv < 0) break;
        qtf_dest_set_mode(dest, QTF_WRITER_MODE_SEGMENTED);
        rv = qtf_dest_open(dest, me, track_path);
        if (rv < 0) {
            rv = TDU_ERR_PASS(rv, "cannot create segmented media track '%s'", track_path);
            break;
        }
    }
    if (rv == 0) rv = _write_info(me);
    if (rv == 0) rv = _qtf_writer_write_metadata(me);
    // Exactly one input defines the start time. A single track does so whatever its codec; with
    // several, the first H.264 track is taken, so AAC, AVC, AVC gives index 1. Several tracks
    // without H.264 make the open fail.
    if (rv == 0) {
        qtf_input* start = nullptr;
        if (me->_dests->count == 1) {
            start = _first_input(_dest(me, 0));
        } else {
            for (int32_t i = 0; i < me->_dests->count && !start; i++) {
                qtf_input* input = _first_input(_dest(me, i));
                if (input->codec == QTF_INPUT_CODEC_AVC) start = input;
            }
        }
        if (start) {
            start->start_time_input = 1;
        } else {
            rv = TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "video input is missing");
        }
    }
    if (rv < 0) _close_dests(me, opened);
    return rv;
}

int32_t _open_plain(qtf_writer* me, const char* path) {
    // qtf_writer_add_input puts all plain inputs into one destination, so a count of zero means
    // that no input was added.
    if (me->_dests->count != 1) return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "no defined input");
    qtf_dest* dest = _dest(me, 0);
    qtf_dest_set_mode(dest, QTF_WRITER_MODE_PLAIN);
    int32_t rv = qtf_dest_open(dest, me, path);
    if (rv < 0) return TDU_ERR_PASS(rv, "cannot create plain media file '%s'", path);
    for (int32_t i = 0; i < dest->_inputs->count; i++) {
        qtf_input* input = static_cast<qtf_input*>(dest->_inputs->items[i]);
        // Assigned for every input, so the flag is also cleared on those that do not lead.
        input->start_time_input = i == dest->leading_input;
    }
    return 0;
}

} // namespace

qtf_writer::qtf_writer() {
    clazz = &qtf_writer_class;
}

qtf_writer::~qtf_writer() {
    // The writer must be closed before its last reference goes; destruction does not finish the
    // tracks.
    TDU_ASSERT(!_open);
    free(path);
    // The entries hold raw pointers, so their strings are freed before the list is emptied.
    for (int32_t i = 0; i < metadata.count; i++) {
        free(metadata.items[i].key);
        free(metadata.items[i].value);
    }
    _tdu_list_resize(&metadata, 0);
}

c3_ref<qtf_writer> qtf_writer_create() {
    auto* writer = new (std::nothrow) qtf_writer();
    if (!writer) TDU_FATAL(tdu_err_from_sys(ENOMEM), "%s", "cannot alloc qtf_writer object");
    writer->_dests = c3_obj_list_create();
    return c3_ref<qtf_writer>::adopt(writer);
}

void qtf_writer_set_mode(qtf_writer* writer, int32_t mode) {
    writer->mode = mode;
}

void qtf_writer_set_start_time_callback(qtf_writer* writer, void* user_data,
                                        void (*callback)(void* user_data, int64_t start_time_us)) {
    writer->start_time_user_data = user_data;
    writer->start_time_callback = callback;
}

void qtf_writer_set_segment_callback(qtf_writer* writer, void* user_data, void (*callback)(void* user_data)) {
    writer->segment_user_data = user_data;
    writer->segment_callback = callback;
}

// The mode must already be set. Three inputs give three destinations in segmented mode, but one
// destination with three inputs in plain mode. In any other mode the input is ignored.
void qtf_writer_add_input(qtf_writer* writer, qtf_input* input) {
    if (writer->mode == QTF_WRITER_MODE_SEGMENTED ||
        (writer->mode == QTF_WRITER_MODE_PLAIN && !writer->_dests->count)) {
        c3_ref<qtf_dest> dest = qtf_dest_create();
        c3_obj_list_add(writer->_dests.get(), dest.get());
    } else if (writer->mode != QTF_WRITER_MODE_PLAIN) {
        return;
    }
    qtf_dest_add_input(_dest(writer, writer->_dests->count - 1), input);
}

// Changes made while a segmented recording is open reach "metadata.json" at close. The order of
// first setting is the order in the file.
void qtf_writer_set_metadata(qtf_writer* writer, const char* key, const char* value) {
    qtf_meta_prop* prop = nullptr;
    for (int32_t i = 0; i < writer->metadata.count && !prop; i++) {
        if (strcmp(writer->metadata.items[i].key, key) == 0) prop = &writer->metadata.items[i];
    }
    if (prop) {
        free(prop->value);
    } else {
        prop = _tdu_list_pre_add(&writer->metadata);
        prop->key = _dup(key);
    }
    prop->type = QTF_META_PROP_STRING;
    prop->value = _dup(value);
    writer->metadata_changed = 1;
}

int32_t qtf_writer_open(qtf_writer* writer, const char* path) {
    if (writer->_open) return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "qtf_writer: already open");
    if (!path || !*path) return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "qtf_writer: no path");
    // Stored before the destinations are opened, because the info and metadata writers build their
    // file names from it.
    free(writer->path);
    writer->path = _dup(path);
    // An earlier recording's failure must not make this one refuse its start time or fail at
    // close.
    writer->_error = 0;
    int32_t rv = 0;
    if (writer->mode == QTF_WRITER_MODE_SEGMENTED) {
        rv = _open_segmented(writer, path);
    } else if (writer->mode == QTF_WRITER_MODE_PLAIN) {
        rv = _open_plain(writer, path);
    }
    if (rv < 0) return rv;
    // Set only after success, so after a failed open the writer can be opened again or released.
    writer->_open = 1;
    return 0;
}

int32_t qtf_writer_close(qtf_writer* writer) {
    if (!writer->_open) return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "qtf_writer: not open");
    int32_t rv = 0;
    // A metadata error is held back until the destinations are closed; otherwise their tracks
    // would stay unfinished.
    if (writer->mode == QTF_WRITER_MODE_SEGMENTED) rv = _qtf_writer_write_metadata(writer);
    int32_t closed = writer->mode == QTF_WRITER_MODE_SEGMENTED || writer->mode == QTF_WRITER_MODE_PLAIN
                         ? _close_dests(writer, writer->_dests->count)
                         : 0;
    // Cleared whatever went wrong, so a failed close cannot be repeated and the destructor's
    // assertion holds.
    writer->_open = 0;
    if (writer->_error)
        return TDU_ERR_PASS(writer->_error, "%s", "qtf_writer: the recording stopped on an error");
    // The failure that stopped the recording goes first, then the metadata error, then the first
    // close error.
    return rv < 0 ? rv : closed;
}

bool qtf_writer_is_open(const qtf_writer* writer) {
    return writer->_open;
}

int32_t qtf_writer_get_error(const qtf_writer* writer) {
    return writer->_error;
}

// The callback runs only after every destination has accepted the time. If one refuses, the
// recording stops and the callback is not made.
int32_t _qtf_writer_define_start_time(qtf_writer* writer, int64_t start_time) {
    if (writer->_error) return writer->_error;
    for (int32_t i = 0; i < writer->_dests->count; i++) {
        int32_t rv = _qtf_dest_set_start_time(_dest(writer, i), start_time);
        if (rv < 0) return _qtf_writer_fail(writer, rv);
    }
    if (writer->start_time_callback) writer->start_time_callback(writer->start_time_user_data, start_time);
    return 0;
}

int32_t _qtf_writer_fail(qtf_writer* writer, int32_t err) {
    if (writer->_error) return err;
    // Set before the destinations are stopped, so a failure reported during that step returns at
    // the check above instead of stopping them again. A later caller gets its own error back,
    // while _error keeps the first.
    writer->_error = err;
    char* text = tdu_err_message(err);
    tdu_log("qtf_writer", TDU_LOG_ERROR, "qtf_writer: recording stopped: %s", text ? text : "error");
    free(text);
    for (int32_t i = 0; i < writer->_dests->count; i++)
        _qtf_dest_stop(_dest(writer, i));
    return err;
}
