/*
 * Moves a small record between memory and the XMP packet of a media file. Reading and updating
 * both start in _open, which checks the file's format and leaves the open file and its packet in
 * an _xmp_file, whose destructor releases them on each way out. Reading copies the properties into
 * malloc strings; updating edits the packet in memory and then hands it back to the file. The
 * namespace is registered before the first property is touched. An exception from exempi becomes
 * the failure value passed to _guarded.
 */
#include "library/metadata/tdlxmp.hpp"

#include "foundation/tdu_err.hpp"
#include "foundation/tdu_thread.hpp"

#include <exempi/xmp.h>

#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// exempi catches what the toolkit throws and reports it through
// xmp_get_error; this guard keeps anything that escapes all the same (an
// allocation failure inside a C++ helper) from unwinding through our code.
template <typename F> auto _guarded(F&& fn, decltype(fn()) failed) noexcept -> decltype(fn()) {
    // fn must return a value, since `failed` has the same type; cleanup calls pass false and
    // ignore the result.
    try {
        return fn();
    } catch (...) {
        return failed;
    }
}

// One open file with its XMP; closes and frees whatever it holds.
struct _xmp_file {
    // Either can be set without the other: _open may fail after opening the file, and
    // tdlxmp_update clears the file once it has closed it.
    XmpFilePtr file = nullptr;
    XmpPtr xmp = nullptr;
    ~_xmp_file() {
        if (xmp) _guarded([&] { return xmp_free(xmp); }, false);
        if (file) {
            _guarded([&] { return xmp_files_close(file, XMP_CLOSE_NOOPTION); }, false);
            _guarded([&] { return xmp_files_free(file); }, false);
        }
    }
};

// Opens path when the toolkit sees it as `format`, and reads its XMP (an
// empty packet when the file has none). false when either fails.
bool _open(_xmp_file* f, const char* path, uint32_t format, int options) {
    // The contents decide, not the name: a PNG called photo.jpg fails here instead of being
    // handled as a JPEG.
    XmpFileType found = _guarded([&] { return xmp_files_check_file_format(path); }, XMP_FT_UNKNOWN);
    if (uint32_t(found) != format) return false;
    f->file =
        _guarded([&] { return xmp_files_open_new(path, XmpOpenFileOptions(options)); }, XmpFilePtr(nullptr));
    if (!f->file) return false;
    f->xmp = _guarded([&] { return xmp_files_get_new_xmp(f->file); }, XmpPtr(nullptr));
    if (!f->xmp) f->xmp = _guarded([] { return xmp_new_empty(); }, XmpPtr(nullptr));
    return f->xmp != nullptr;
}

bool _register_namespace() {
    return _guarded(
        [] {
            // The toolkit may settle on another prefix and reports it in this string; it is
            // dropped, because properties are addressed by URI.
            XmpStringPtr registered = xmp_string_new();
            if (!registered) return false;
            bool ok = xmp_register_namespace(TDLXMP_NS_URI, TDLXMP_NS_PREFIX, registered);
            xmp_string_free(registered);
            return ok;
        },
        false);
}

// A copy of a non-empty text property, or NULL.
char* _get_text(XmpPtr xmp, const char* name) {
    // An empty value counts as absent and gives NULL. The text belongs to the toolkit's string, so
    // it is copied before that string is freed.
    return _guarded(
        [&]() -> char* {
            XmpStringPtr value = xmp_string_new();
            if (!value) return nullptr;
            char* copy = nullptr;
            if (xmp_get_property(xmp, TDLXMP_NS_URI, name, value, nullptr)) {
                const char* text = xmp_string_cstr(value);
                if (text && *text) copy = strdup(text);
            }
            xmp_string_free(value);
            return copy;
        },
        static_cast<char*>(nullptr));
}

bool _set_text(XmpPtr xmp, const char* name, const char* value) {
    return _guarded(
        [&] {
            // NULL means that the property shall not exist, so it is deleted, and that counts as
            // success.
            if (value) return xmp_set_property(xmp, TDLXMP_NS_URI, name, value, 0);
            xmp_delete_property(xmp, TDLXMP_NS_URI, name);
            return true;
        },
        false);
}

// Bits of exempi's open options: 0x11 is XMP_OPEN_READ (0x01) with XMP_OPEN_STRICTLY (0x10); 0x16
// is XMP_OPEN_FORUPDATE (0x02) and XMP_OPEN_ONLYXMP (0x04) with XMP_OPEN_STRICTLY.
constexpr int OPEN_READ_STRICTLY = 0x11;
constexpr int OPEN_UPDATE_XMP_ONLY_STRICTLY = 0x16;

} // namespace

void tdlxmp_metadata_free(tdlxmp_metadata* md) {
    if (!md) return;
    free(md->source_name);
    free(md->mid);
    free(md->group_id);
    free(md->media_type);
    free(md);
}

bool tdlxmp_init() {
    return _guarded([] { return xmp_init(); }, false);
}

void _tdlxmp_init() {
    static tdu_once once;
    tdu_once_run(once, [] { TDU_ASSERT(tdlxmp_init()); });
}

int32_t tdlxmp_read(const char* path, uint32_t format, tdlxmp_metadata** out) {
    *out = nullptr;
    _xmp_file f;
    if (!_open(&f, path, format, OPEN_READ_STRICTLY)) return -1;
    auto* md = static_cast<tdlxmp_metadata*>(calloc(1, sizeof(tdlxmp_metadata)));
    if (!md) return -1;
    // calloc leaves the strings NULL, but 0 is a valid channel, so "none" is set by hand.
    md->channel = -1;
    _register_namespace();
    md->source_name = _get_text(f.xmp, "SourceName");
    md->mid = _get_text(f.xmp, "MediaID");
    md->group_id = _get_text(f.xmp, "GroupID");
    md->media_type = _get_text(f.xmp, "MediaType");
    int32_t channel = -1;
    if (_guarded([&] { return xmp_get_property_int32(f.xmp, TDLXMP_NS_URI, "Channel", &channel, nullptr); },
                 false) &&
        channel >= 0)
        md->channel = channel;
    *out = md;
    return 0;
}

int32_t tdlxmp_update(const char* path, uint32_t format, const tdlxmp_metadata* md) {
    _xmp_file f;
    if (!_open(&f, path, format, OPEN_UPDATE_XMP_ONLY_STRICTLY)) return -1;
    _register_namespace();
    // `ok` stands on the right of each && below, so a property is attempted even after an earlier
    // one failed.
    bool ok = _set_text(f.xmp, "SourceName", md->source_name);
    ok = _set_text(f.xmp, "MediaID", md->mid) && ok;
    ok = _set_text(f.xmp, "GroupID", md->group_id) && ok;
    ok = _set_text(f.xmp, "MediaType", md->media_type) && ok;
    ok = _guarded(
             [&] {
                 if (md->channel >= 0)
                     return xmp_set_property_int32(f.xmp, TDLXMP_NS_URI, "Channel", md->channel, 0);
                 xmp_delete_property(f.xmp, TDLXMP_NS_URI, "Channel");
                 return true;
             },
             false) &&
         ok;
    // So far the changes exist in the packet in memory; a failure up to this check returns before
    // the packet is handed to the file.
    if (!ok || !_guarded([&] { return xmp_files_can_put_xmp(f.file, f.xmp); }, false)) return -2;
    if (!_guarded([&] { return xmp_files_put_xmp(f.file, f.xmp); }, false)) return -2;
    // The close writes the file; a failure there is a failed update.
    bool closed = _guarded([&] { return xmp_files_close(f.file, XMP_CLOSE_NOOPTION); }, false);
    _guarded([&] { return xmp_files_free(f.file); }, false);
    // Cleared so that ~_xmp_file does not close and free the file again; the packet is still left
    // to it.
    f.file = nullptr;
    return closed ? 0 : -2;
}

int32_t tdlxmp_read_jpeg(const char* path, tdlxmp_metadata** out) {
    return tdlxmp_read(path, TDLXMP_FORMAT_JPEG, out);
}
int32_t tdlxmp_read_png(const char* path, tdlxmp_metadata** out) {
    return tdlxmp_read(path, TDLXMP_FORMAT_PNG, out);
}
int32_t tdlxmp_read_mov(const char* path, tdlxmp_metadata** out) {
    return tdlxmp_read(path, TDLXMP_FORMAT_MOV, out);
}
int32_t tdlxmp_read_mp4(const char* path, tdlxmp_metadata** out) {
    return tdlxmp_read(path, TDLXMP_FORMAT_MP4, out);
}
int32_t tdlxmp_update_jpeg(const char* path, const tdlxmp_metadata* md) {
    return tdlxmp_update(path, TDLXMP_FORMAT_JPEG, md);
}
int32_t tdlxmp_update_png(const char* path, const tdlxmp_metadata* md) {
    return tdlxmp_update(path, TDLXMP_FORMAT_PNG, md);
}
int32_t tdlxmp_update_mov(const char* path, const tdlxmp_metadata* md) {
    return tdlxmp_update(path, TDLXMP_FORMAT_MOV, md);
}
int32_t tdlxmp_update_mp4(const char* path, const tdlxmp_metadata* md) {
    return tdlxmp_update(path, TDLXMP_FORMAT_MP4, md);
}
