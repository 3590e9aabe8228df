/*
 * Walks the atom tree of QuickTime and MP4 files and decodes single atoms into structs and arrays.
 * Navigation works on cursors: the root covers the whole file, and each step advances the parent
 * and yields a child that is itself a cursor, inheriting the stream and the brand flag on which
 * some layouts depend. The decoders load a bounded run of bytes through the helpers at the top and
 * test the byte reader for overrun after taking their fields, which is how short atoms show up.
 * Most work from the atom's body offset, independent of its cursor.
 */
#include "media/qtr/qtf_scan.hpp"

#include "foundation/tdu_br.hpp"
#include "foundation/tdu_bw.hpp"
#include "foundation/tdu_err.hpp"
#include "foundation/tdu_file.hpp"
#include "foundation/tdu_log.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int32_t FOURCC_FTYP = qtf_fourcc("ftyp");
constexpr int32_t FOURCC_QT = qtf_fourcc("qt  ");

// Tells a file that ends too early from a device error: without a stream error or an errno the
// data is at fault. The marks are cleared on both ways out, because the stream goes on being used
// for other reads.
int32_t _read_error(FILE* file) {
    if (feof(file) || !ferror(file) || errno == 0) {
        clearerr(file);
        return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "unexpected end of qt file");
    }
    clearerr(file);
    return TDU_ERR(tdu_err_from_errno(), "%s", "error on qt file read");
}

int32_t _read_n(FILE* file, void* out, size_t n) {
    // The error path looks at errno, so a value left by an earlier call must not be there.
    errno = 0;
    if (fread(out, 1, n, file) != n) return _read_error(file);
    return 0;
}

int32_t _seek(FILE* file, int64_t offset) {
    // Offsets are computed from file contents, so a negative one is told as a format error before
    // the seek.
    if (offset < 0) return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "negative file offset");
    return tdu_fseek(file, offset, SEEK_SET);
}

// n bytes at offset (which the caller knows to be there) into buf.
int32_t _read_at(FILE* file, int64_t offset, void* buf, size_t n) {
    int32_t rv = _seek(file, offset);
    if (rv == 0) rv = _read_n(file, buf, n);
    return rv;
}

// Up to cap of the `avail` bytes at offset into buf, and a reader over
// them. A layout is read from the reader: the fields that a run too short
// for it lacks leave the reader overrun instead of coming from whatever
// follows in the file.
int32_t _load_at(FILE* file, int64_t offset, int64_t avail, uint8_t* buf, size_t cap, tdu_br* r) {
    // With 6 bytes left and a 24-byte buffer, 6 are read and the reader ends after them. When
    // avail is zero or less, nothing is read and the reader is empty, so the first field taken
    // overruns it.
    size_t n = avail <= 0 ? 0 : avail < int64_t(cap) ? size_t(avail) : cap;
    int32_t rv = n > 0 ? _read_at(file, offset, buf, n) : 0;
    // Over the bytes read only: no reader is made over bytes never filled.
    bool filled = n > 0 && rv == 0;
    tdu_br_init(r, filled ? buf : nullptr, filled ? n : 0);
    return rv;
}

// A wrong type is a mistake of the calling code, not of the file, hence the different error code.
int32_t _check_type(const qtf_scan_atom* atom, int32_t fourcc, const char* name) {
    if (atom->fourcc != fourcc)
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "operation allowed on a %s atom only", name);
    return 0;
}

// The first bytes of the body of an atom of the wanted type (at most cap of
// them) into buf, and a reader over them.
int32_t _load(const qtf_scan_atom* atom, int32_t fourcc, const char* name, uint8_t* buf, size_t cap,
              tdu_br* r) {
    int32_t rv = _check_type(atom, fourcc, name);
    if (rv < 0) return rv;
    rv = _load_at(atom->file, atom->body_offset, atom->body_size, buf, cap, r);
    if (rv < 0) return TDU_ERR_PASS(rv, "%s read error", name);
    return 0;
}

int32_t _short(const char* name) {
    return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s atom too short", name);
}

} // namespace

// ---- strings -----------------------------------------------------------------------

const char* qtf_fourcc_to_str(int32_t fourcc, char* buffer, bool terminate) {
    // Used when the caller gives no buffer, and overwritten by the next such call, so two results
    // cannot be held at once. A buffer of the caller needs 4 bytes, or 5 with terminate.
    static char shared[5];
    char* b = buffer ? buffer : shared;
    tdu_bw_u32be_at(b, uint32_t(fourcc));
    if (terminate || !buffer) b[4] = 0;
    return b;
}

// The source is a Pascal string: one length byte, then the text. For size 32 a length byte of 40
// is cut to 31, which leaves room for the NUL. The source must really hold the bytes its length
// claims, up to that cut.
void qtf_pstrlcpy(char* destination, size_t size, const uint8_t* source) {
    if (size == 0) return;
    size_t n = source[0];
    if (n > size - 1) n = size - 1;
    memcpy(destination, source + 1, n);
    destination[n] = 0;
}

// ---- cursors -----------------------------------------------------------------------

int32_t qtf_adjust_root_atom(qtf_scan_atom* root) {
    if (root->fourcc != -1)
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "operation allowed on the root atom only");
    // Output still buffered on this stream has to reach the file before its end is measured.
    fflush(root->file);
    int32_t rv = tdu_fseek(root->file, 0, SEEK_END);
    if (rv < 0) return TDU_ERR_PASS(rv, "%s", "cannot seek qt input file");
    int64_t size = tdu_ftell(root->file);
    if (size < 0) return TDU_ERR_PASS(int32_t(size), "%s", "cannot seek qt input file");
    // Only the size changes. The cursor keeps its place, so on a growing file a walk that had
    // reached the end can go on with the atoms added since.
    root->body_size = size;
    return 0;
}

// The file must begin with a complete ftyp atom. The brands are looked at here, before other atoms
// are handed out, because a child copies the flags its parent has at that moment.
int32_t qtf_get_root_atom(FILE* file, qtf_scan_atom* root) {
    *root = {};
    root->file = file;
    // Marks the root, which has no header of its own; its body is the file from offset 0.
    root->fourcc = -1;
    int32_t rv = qtf_adjust_root_atom(root);
    if (rv < 0) return TDU_ERR_PASS(rv, "%s", "cannot get qt input file size");
    qtf_scan_atom ftyp;
    rv = qtf_get_next_atom(root, &ftyp);
    if (rv < 0) return TDU_ERR_PASS(rv, "%s", "cannot read first atom");
    if (rv == 0 || ftyp.fourcc != FOURCC_FTYP)
        return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "cannot find ftyp atom");
    // The major brand, the minor version, the compatible brands: a "qt  "
    // brand (not the version word) marks a QuickTime file.
    uint8_t buf[256];
    // Goes in pieces of 256 bytes, so a long brand list needs no allocation. Fewer than 4 bytes at
    // the end are no brand and are ignored.
    for (int64_t at = 0; at + 4 <= ftyp.body_size; at += int64_t(sizeof buf)) {
        tdu_br r;
        rv = _load_at(file, ftyp.body_offset + at, ftyp.body_size - at, buf, sizeof buf, &r);
        if (rv < 0) return TDU_ERR_PASS(rv, "%s", "cannot read ftyp atom");
        // i counts words from the start of the body, not of the piece: the second piece starts at
        // 64. Word 1 is the minor version, whose value may look like a brand by chance.
        for (int64_t i = at / 4; tdu_br_remaining(&r) >= 4; i++)
            if (int32_t(tdu_br_u32be(&r)) == FOURCC_QT && i != 1) root->flags |= QTF_SCAN_FLAG_QT_BRAND;
    }
    // Reading ftyp moved the cursor, so it is set back and a walk of the root sees ftyp again as
    // its first child.
    rv = qtf_rewind(root);
    if (rv < 0) return TDU_ERR_PASS(rv, "%s", "cannot rewind qt input file");
    return 0;
}

// Gives 1 and the child under the cursor, 0 at the end, or an error. At the top level an atom that
// does not fit in the file counts as the end and the cursor stays on it, so the call can be
// repeated after the root size was adjusted. Inside another atom the same state is an error.
int32_t qtf_get_next_atom(qtf_scan_atom* parent, qtf_scan_atom* child) {
    int64_t end = parent->body_offset + parent->body_size;
    if (parent->next_offset > end)
        return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "unexpected child atom length (offset=%d sub_offset=%d)",
                       int(parent->body_offset), int(parent->next_offset));
    *child = {};
    if (parent->next_offset == end) return 0;
    bool top = parent->fourcc == -1;
    // Not negative, as the cursor was checked against the end above.
    int64_t left = end - parent->next_offset;
    // A top-level header that is not complete yet: not there yet.
    if (left < 8 && top) return 0;
    // Sample descriptions and user data may end in a 32-bit zero terminator.
    bool terminated =
        left == 4 && (parent->fourcc == qtf_fourcc("avc1") || parent->fourcc == qtf_fourcc("hvc1") ||
                      parent->fourcc == qtf_fourcc("udta"));
    if (left < 8 && !terminated)
        return TDU_ERR(TDU_ERR_BAD_FORMAT, "invalid child atom size bigger than parent (%lld bytes left)",
                       (long long)left);
    uint8_t head[16];
    tdu_br r;
    // At most 16 bytes, enough for a header with a 64-bit size. If fewer are left, the reader
    // overruns only when such a size is really asked for.
    int32_t rv = _load_at(parent->file, parent->next_offset, left, head, sizeof head, &r);
    if (rv < 0) return TDU_ERR_PASS(rv, "cannot read atom header (pos=%lld)", (long long)parent->next_offset);
    uint32_t size32 = tdu_br_u32be(&r);
    uint32_t type = tdu_br_fourcc(&r);
    // A zero size is the terminator inside the atoms named above. At the top level the walk ends
    // there too, and the cursor does not move.
    if (size32 == 0 && (top || terminated)) return 0;
    // A 32-bit size counts its own 8 header bytes, so 2 to 7 cannot be right. The value 1 is left
    // out because it announces a 64-bit size, and 4 leftover bytes that are not zero are no
    // terminator.
    if (size32 == 0 || (size32 >= 2 && size32 <= 7) || terminated)
        return TDU_ERR(TDU_ERR_BAD_FORMAT, "invalid child atom size %u", size32);
    int64_t size = size32;
    uint32_t header = 8;
    // A size of 1 means that the real size follows the type as 64 bits. With 100 there, the header
    // takes 16 bytes and the body 84.
    if (size32 == 1) {
        uint64_t ext = tdu_br_u64be(&r);
        if (!tdu_br_ok(&r)) {
            if (top) return 0;
            return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "invalid child atom size bigger than parent");
        }
        // The extended size includes its 16-byte header, and it must fit the signed type used for
        // offsets.
        if (ext <= 15 || ext > uint64_t(INT64_MAX))
            return TDU_ERR(TDU_ERR_BAD_FORMAT, "invalid child atom extended size %lld", (long long)ext);
        size = int64_t(ext);
        header = 16;
    }
    // From here on the child lies within its parent, so the additions to its offset cannot run
    // past the parent's end.
    if (size > left) {
        if (top) return 0;
        return TDU_ERR(TDU_ERR_BAD_FORMAT, "invalid child atom size %lld bigger than parent",
                       (long long)size);
    }
    // The rewind below works from these fields: it picks the layout by type, parent type and brand
    // flag and may read from the body, so all of them must be set before it.
    child->file = parent->file;
    child->flags = parent->flags;
    child->fourcc = int32_t(type);
    child->parent_fourcc = parent->fourcc;
    child->header_size = header;
    child->body_offset = parent->next_offset + header;
    child->body_size = size - header;
    rv = qtf_rewind(child);
    if (rv < 0) return TDU_ERR_PASS(rv, "%s", "error while rewinding child atom");
    // Moves only after everything succeeded; after an error the cursor still stands on the same
    // atom.
    parent->next_offset += size;
    return 1;
}

// Sets the cursor to the first child. Some atoms hold fixed fields ahead of their children, and
// skip is the length of those fields; for types without an entry here it is 0. Apart from the
// cursor nothing in the atom changes.
int32_t qtf_rewind(qtf_scan_atom* atom) {
    int32_t t = atom->fourcc;
    int64_t skip = 0;
    if (t == -1) {
        skip = 0;
    } else if (t == qtf_fourcc("stsd") || t == qtf_fourcc("keys")) {
        // The version and flags word and the entry count.
        skip = 8;
    } else if (t == qtf_fourcc("avc1") || t == qtf_fourcc("hvc1")) {
        // The fixed part of a video sample description, the same 78 bytes that
        // qtf_get_video_sample_description reads.
        skip = 78;
    } else if (t == qtf_fourcc("iinf")) {
        skip = 6;
    } else if (t == qtf_fourcc("meta")) {
        skip = 4;
        if ((atom->flags & QTF_SCAN_FLAG_QT_BRAND) && atom->body_size >= 4) {
            // QuickTime's "meta" has no version word, but some writers put
            // one there anyway; a child size of 0 is never valid, so a zero
            // word can only be that version.
            uint8_t head[4];
            tdu_br r;
            int32_t rv = _load_at(atom->file, atom->body_offset, atom->body_size, head, sizeof head, &r);
            if (rv < 0) return TDU_ERR_PASS(rv, "%s", "cannot read meta atom");
            // Any other value is the size of the first child, which then starts right at the body.
            skip = tdu_br_u32be(&r) == 0 ? 4 : 0;
        }
    } else if (t == qtf_fourcc(".mp3") || t == qtf_fourcc("ac-3") || t == qtf_fourcc("lpcm") ||
               t == qtf_fourcc("mp4a")) {
        // The same type can also appear deeper down, where it is not a sample description. Only
        // the parent tells the two apart.
        if (atom->parent_fourcc == qtf_fourcc("stsd")) {
            uint8_t head[10];
            tdu_br r;
            int32_t rv = _load_at(atom->file, atom->body_offset, atom->body_size, head, sizeof head, &r);
            if (rv < 0) return TDU_ERR_PASS(rv, "%s", "cannot get sound sample description version");
            tdu_br_skip(&r, 8); // reserved, data reference index
            uint16_t version = tdu_br_u16be(&r);
            // Without a version word the place of the children is unknown, so a short description
            // is an error here and not an atom without children.
            if (!tdu_br_ok(&r))
                return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "sound sample description too short");
            if (version > 2) return TDU_ERR(TDU_ERR_NOT_SUPPORTED, "mp4a version %d not supported", version);
            if (version > 0 && !(atom->flags & QTF_SCAN_FLAG_QT_BRAND))
                TDU_LOG_LIMITED("qtf_scan", TDU_LOG_WARNING,
                                "WARNING: sound sample description ver > 0 allowed in quicktime file only");
            // Version 0 has 28 bytes of fields. Version 1 adds four 32-bit words, 28 + 16 = 44,
            // and version 2 adds 36 bytes instead, 28 + 36 = 64.
            skip = version == 0 ? 28 : version == 1 ? 44 : 64;
        } else {
            skip = 8;
        }
    }
    // Children start at the end of the body at the latest, so that a short
    // atom has no children rather than children outside it.
    if (t != -1 && skip > atom->body_size) skip = atom->body_size;
    atom->next_offset = atom->body_offset + skip;
    return 0;
}

// Starts at the parent's cursor and leaves it behind the match, so repeated calls give one match
// after the other. To find something that lies earlier, the parent has to be rewound first.
int32_t qtf_find_atom_by_fourcc(qtf_scan_atom* parent, int32_t fourcc, qtf_scan_atom* child) {
    for (;;) {
        int32_t rv = qtf_get_next_atom(parent, child);
        if (rv < 0) return TDU_ERR_PASS(rv, "%s", "cannot get child atom");
        if (rv == 0) return 0;
        if (child->fourcc == fourcc) return 1;
    }
}

// The result is the full body size, also when less was copied: a body of 100 bytes with a capacity
// of 40 writes 40 and returns 100, which tells the caller to come back with more room.
int32_t qtf_get_atom_data(const qtf_scan_atom* atom, void* buffer, int32_t capacity) {
    if (atom->body_size >= (int64_t(1) << 31))
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "doesn't apply to atoms bigger than 2GB");
    size_t n = size_t(atom->body_size < capacity ? atom->body_size : capacity);
    if (n == 0) return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "no atom data to read");
    int32_t rv = _read_at(atom->file, atom->body_offset, buffer, n);
    if (rv < 0) return TDU_ERR_PASS(rv, "%s", "cannot read atom data");
    return int32_t(atom->body_size);
}

// ---- fixed-layout atoms ------------------------------------------------------------

namespace {

// A 64-bit field in version 1, a 32-bit one in version 0.
uint64_t _versioned(tdu_br* r, bool v1) {
    return v1 ? tdu_br_u64be(r) : tdu_br_u32be(r);
}

} // namespace

int32_t qtf_get_mvhd_params(const qtf_scan_atom* atom, qtf_mvhd_params* p) {
    // Version 1 takes 112 bytes, version 0 with its four-byte times takes 100.
    uint8_t buf[112];
    tdu_br r;
    int32_t rv = _load(atom, qtf_fourcc("mvhd"), "mvhd", buf, sizeof buf, &r);
    if (rv < 0) return rv;
    p->version_flags = tdu_br_u32be(&r);
    int version = int(p->version_flags >> 24);
    // The version is judged only if its word was really read; otherwise the function runs on and
    // reports the atom as too short.
    if (tdu_br_ok(&r) && version != 0 && version != 1)
        return TDU_ERR(TDU_ERR_BAD_FORMAT, "unsupported mvhd version %d", version);
    p->creation_time = _versioned(&r, version == 1);
    p->modification_time = _versioned(&r, version == 1);
    p->time_scale = tdu_br_u32be(&r);
    p->duration = _versioned(&r, version == 1);
    p->preferred_rate = tdu_br_u32be(&r);
    p->preferred_volume = tdu_br_u16be(&r);
    tdu_br_skip(&r, 10); // reserved
    for (uint32_t& m : p->matrix)
        m = tdu_br_u32be(&r);
    for (uint32_t& d : p->pre_defined)
        d = tdu_br_u32be(&r);
    p->next_track_id = tdu_br_u32be(&r);
    return tdu_br_ok(&r) ? 0 : _short("mvhd");
}

int32_t qtf_get_tkhd_params(const qtf_scan_atom* atom, qtf_tkhd_params* p) {
    *p = {};
    // Version 1 takes 96 bytes, version 0 takes 84.
    uint8_t buf[96];
    tdu_br r;
    int32_t rv = _load(atom, qtf_fourcc("tkhd"), "tkhd", buf, sizeof buf, &r);
    if (rv < 0) return rv;
    p->version_flags = tdu_br_u32be(&r);
    int version = int(p->version_flags >> 24);
    if (tdu_br_ok(&r) && version != 0 && version != 1)
        return TDU_ERR(TDU_ERR_BAD_FORMAT, "unsupported tkhd version %d", version);
    p->creation_time = _versioned(&r, version == 1);
    p->modification_time = _versioned(&r, version == 1);
    p->track_id = tdu_br_u32be(&r);
    tdu_br_skip(&r, 4); // reserved
    p->duration = _versioned(&r, version == 1);
    tdu_br_skip(&r, 8); // reserved
    p->layer = int16_t(tdu_br_u16be(&r));
    p->alternate_group = int16_t(tdu_br_u16be(&r));
    // 8.8 fixed point, so 0x0100 is full volume, 1.0.
    p->volume = float(tdu_br_fixed16be(&r, 8));
    tdu_br_skip(&r, 2); // reserved
    // The last number of each matrix row is 2.30 fixed point and the others are 16.16, so 1.0 is
    // 0x40000000 in the former and 0x00010000 in the latter.
    for (int i = 0; i < 9; i++)
        p->matrix[i] = float(tdu_br_fixed32be(&r, (i == 2 || i == 5 || i == 8) ? 30 : 16));
    // 16.16 fixed point: 0x07800000 is a width of 1920.
    p->width = float(tdu_br_fixed32be(&r, 16));
    p->height = float(tdu_br_fixed32be(&r, 16));
    return tdu_br_ok(&r) ? 0 : _short("tkhd");
}

int32_t qtf_get_mdhd_params(const qtf_scan_atom* atom, qtf_mdhd_params* p) {
    // Version 1 takes 36 bytes; any other version is read in the 24-byte layout of version 0.
    uint8_t buf[36];
    tdu_br r;
    int32_t rv = _load(atom, qtf_fourcc("mdhd"), "mdhd", buf, sizeof buf, &r);
    if (rv < 0) return rv;
    p->version_flags = tdu_br_u32be(&r);
    // Version 1 carries 64-bit times; the 32-bit fields keep their low
    // halves, which is all a time scale and a duration in range need.
    bool v1 = (p->version_flags >> 24) == 1;
    p->creation_time = uint32_t(_versioned(&r, v1));
    p->modification_time = uint32_t(_versioned(&r, v1));
    p->time_scale = tdu_br_u32be(&r);
    uint64_t d = _versioned(&r, v1);
    // Clamped, unlike the two times above. Cutting off the high half would turn a duration of
    // 0x100000005 into 5, while the clamp gives the largest 32-bit value.
    p->duration = d > UINT32_MAX ? UINT32_MAX : uint32_t(d);
    p->language = tdu_br_u16be(&r);
    p->quality = tdu_br_u16be(&r);
    return tdu_br_ok(&r) ? 0 : _short("mdhd");
}

namespace {
// For atoms whose wanted part is six 32-bit words, the first of them version and flags. The words
// are handed out in file order without interpretation; callers pick them by index.
int32_t _six_words(const qtf_scan_atom* atom, int32_t fourcc, const char* name, uint32_t p[6]) {
    uint8_t buf[24];
    tdu_br r;
    int32_t rv = _load(atom, fourcc, name, buf, sizeof buf, &r);
    if (rv < 0) return rv;
    for (int i = 0; i < 6; i++)
        p[i] = tdu_br_u32be(&r);
    return tdu_br_ok(&r) ? 0 : _short(name);
}
} // namespace

// Word 2 is the handler type. The handler's name, which follows the six words, is not read.
int32_t qtf_get_hdlr_params(const qtf_scan_atom* atom, uint32_t params[6]) {
    return _six_words(atom, qtf_fourcc("hdlr"), "hdlr", params);
}

int32_t qtf_get_trex_params(const qtf_scan_atom* atom, uint32_t params[6]) {
    return _six_words(atom, qtf_fourcc("trex"), "trex", params);
}

int32_t qtf_get_cslg_params(const qtf_scan_atom* atom, uint32_t params[6]) {
    // The head word and five values of 8 bytes in version 1; version 0 uses 24 of the 44 bytes.
    uint8_t buf[44];
    tdu_br r;
    int32_t rv = _load(atom, qtf_fourcc("cslg"), "cslg", buf, sizeof buf, &r);
    if (rv < 0) return rv;
    params[0] = tdu_br_u32be(&r);
    bool wide = (params[0] >> 24) == 1;
    for (int i = 1; i < 6; i++) {
        // Version 1 carries 64-bit values; the words keep them clamped to
        // the 32-bit range their users work in.
        int64_t x = wide ? int64_t(tdu_br_u64be(&r)) : int32_t(tdu_br_u32be(&r));
        // The values are signed and are stored as the bit pattern of an int32_t: -5000000000 from
        // a version 1 atom is clamped to INT32_MIN and kept as 0x80000000.
        params[i] = uint32_t(int32_t(x < INT32_MIN ? INT32_MIN : x > INT32_MAX ? INT32_MAX : x));
    }
    return tdu_br_ok(&r) ? 0 : _short("cslg");
}

int32_t qtf_get_tfhd_params(const qtf_scan_atom* atom, qtf_tfhd_params* p) {
    *p = {};
    // Room for the case in which all optional fields are present: 4 + 4 + 8 + 4 * 4 = 32.
    uint8_t buf[32];
    tdu_br r;
    int32_t rv = _load(atom, qtf_fourcc("tfhd"), "tfhd", buf, sizeof buf, &r);
    if (rv < 0) return rv;
    p->tf_flags = tdu_br_u32be(&r);
    p->track_id = tdu_br_u32be(&r);
    // An optional field takes up space only when its flag is set, so the order of these lines is
    // the layout. With flags 0x28 the word after the track id is the duration and the next one the
    // sample flags. Absent fields stay 0, and tf_flags tells them from a stored 0.
    if (p->tf_flags & 0x01) p->base_data_offset = tdu_br_u64be(&r);
    if (p->tf_flags & 0x02) p->sample_description_index = tdu_br_u32be(&r);
    if (p->tf_flags & 0x08) p->default_sample_duration = tdu_br_u32be(&r);
    if (p->tf_flags & 0x10) p->default_sample_size = tdu_br_u32be(&r);
    if (p->tf_flags & 0x20) p->default_sample_flags = tdu_br_u32be(&r);
    return tdu_br_ok(&r) ? 0 : _short("tfhd");
}

int32_t qtf_get_trun_params(const qtf_scan_atom* atom, qtf_trun_params* p) {
    *p = {};
    uint8_t buf[16];
    tdu_br r;
    int32_t rv = _load(atom, qtf_fourcc("trun"), "trun", buf, sizeof buf, &r);
    if (rv < 0) return rv;
    p->tr_flags = tdu_br_u32be(&r);
    p->sample_count = tdu_br_u32be(&r);
    if (p->tr_flags & 0x001) p->data_offset = int32_t(tdu_br_u32be(&r));
    if (p->tr_flags & 0x004) p->first_sample_flags = tdu_br_u32be(&r);
    if (!tdu_br_ok(&r)) return _short("trun");
    // Where the records start depends on which optional words were there: 8 bytes into the body
    // without them, 12 with one, 16 with both.
    p->first_record_offset = atom->body_offset + int64_t(r.pos);
    int32_t* indexes[4] = {&p->duration_index, &p->size_index, &p->flags_index, &p->composition_offset_index};
    int32_t next = 0;
    // Gives each known field its place within a record, or -1 when the run does not carry it.
    // Flags 0xA01 have bits 0x200 and 0x800, so the size is word 0, the composition offset word 1,
    // and the other two are -1.
    for (int bit = 0; bit < 4; bit++)
        *indexes[bit] = (p->tr_flags & (0x100u << bit)) ? next++ : -1;
    // Counts all eight per-sample bits, not only the four known ones, so that a field this code
    // does not know still widens the record and the step from one to the next stays right.
    p->words_per_record = uint32_t(__builtin_popcount((p->tr_flags >> 8) & 0xFF));
    return 0;
}

// p must come from qtf_get_trun_params on the same atom, and words must have room for sample_count
// * words_per_record values.
int32_t qtf_get_trun_records(const qtf_scan_atom* atom, const qtf_trun_params* p, uint32_t* words) {
    int32_t rv = _check_type(atom, qtf_fourcc("trun"), "trun");
    if (rv < 0) return rv;
    // Computed in 64 bits: a 32-bit sample count times at most 8 words times 4 bytes cannot
    // overflow there.
    int64_t count = int64_t(p->sample_count) * p->words_per_record;
    int64_t room = atom->body_offset + atom->body_size - p->first_record_offset;
    // Refused before anything is read, so a sample count larger than the atom does not lead to
    // reads from whatever follows it.
    if (count * 4 > room) return _short("trun");
    uint8_t buf[4096];
    // Goes in pieces of up to 1024 words. What is left is a multiple of 4 bytes, so each round
    // stores at least one word and no word is split. Records without fields give a count of 0 and
    // no round at all.
    for (int64_t done = 0; done < count;) {
        tdu_br r;
        rv = _load_at(atom->file, p->first_record_offset + done * 4, (count - done) * 4, buf, sizeof buf, &r);
        if (rv < 0) return TDU_ERR_PASS(rv, "%s", "cannot get data from trun atom");
        while (tdu_br_remaining(&r) >= 4)
            words[done++] = tdu_br_u32be(&r);
    }
    return 0;
}

// The two words are horizontal and vertical spacing. They are handed out as stored, so a caller
// that divides by one must expect 0.
int32_t qtf_get_pasp_pixel_aspect_ratio(const qtf_scan_atom* atom, uint32_t* h, uint32_t* v) {
    uint8_t buf[8];
    tdu_br r;
    int32_t rv = _load(atom, qtf_fourcc("pasp"), "pasp", buf, sizeof buf, &r);
    if (rv < 0) return rv;
    *h = tdu_br_u32be(&r);
    *v = tdu_br_u32be(&r);
    return tdu_br_ok(&r) ? 0 : _short("pasp");
}

// ---- tables ------------------------------------------------------------------------

namespace {

// The first `capacity` of the count entries of entry_size bytes that follow
// a table's head of head_size bytes, for a reader; the count is checked
// against the room the atom has for entries. Returns the entry count.
int32_t _table_entries(const qtf_scan_atom* atom, const char* name, size_t head_size, uint32_t count,
                       int64_t entry_size, int32_t capacity, std::vector<uint8_t>* bytes, tdu_br* r) {
    // Bounding the count by the atom's size comes before the allocation. With a 24-byte body and
    // an 8-byte head the room is 16, so two entries of 8 bytes pass and a count of 3 is an error.
    int64_t room = atom->body_size - int64_t(head_size);
    if (count > uint32_t(INT32_MAX) || int64_t(count) * entry_size > room)
        return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s atom entry count %u exceeds its size", name, count);
    // Only what the caller can take is loaded. A capacity of 0 or less loads nothing, so a first
    // call can ask for the count alone and a second one fill an array of that size.
    int32_t n = capacity < int32_t(count) ? (capacity > 0 ? capacity : 0) : int32_t(count);
    bytes->resize(size_t(n) * size_t(entry_size));
    int32_t rv =
        _load_at(atom->file, atom->body_offset + int64_t(head_size), room, bytes->data(), bytes->size(), r);
    if (rv < 0) return TDU_ERR_PASS(rv, "cannot get data from %s atom", name);
    // The count in the atom, not the number loaded, so callers must bound their loops by both this
    // and their capacity.
    return int32_t(count);
}

// A table whose head is the version/flags word and the entry count.
int32_t _table(const qtf_scan_atom* atom, int32_t fourcc, const char* name, int64_t entry_size,
               int32_t capacity, std::vector<uint8_t>* bytes, tdu_br* r) {
    uint8_t head[8];
    tdu_br h;
    int32_t rv = _load(atom, fourcc, name, head, sizeof head, &h);
    if (rv < 0) return rv;
    tdu_br_skip(&h, 4); // version and flags
    uint32_t count = tdu_br_u32be(&h);
    if (!tdu_br_ok(&h)) return _short(name);
    return _table_entries(atom, name, sizeof head, count, entry_size, capacity, bytes, r);
}

} // namespace

int32_t qtf_get_elst_array(const qtf_scan_atom* atom, qtf_elst_entry* entries, int32_t capacity) {
    uint8_t head[8];
    tdu_br h;
    int32_t rv = _load(atom, qtf_fourcc("elst"), "elst", head, sizeof head, &h);
    if (rv < 0) return rv;
    // Read on its own here because the version decides the entry size: 8 + 8 + 4 bytes in version
    // 1, 4 + 4 + 4 otherwise.
    int version = tdu_br_u8(&h);
    tdu_br_skip(&h, 3); // flags
    uint32_t count = tdu_br_u32be(&h);
    if (!tdu_br_ok(&h)) return _short("elst");
    std::vector<uint8_t> bytes;
    tdu_br r;
    int32_t n =
        _table_entries(atom, "elst", sizeof head, count, version == 1 ? 20 : 12, capacity, &bytes, &r);
    // Checked only when entries are to be decoded; a call that merely counts passes for other
    // versions too.
    if (n > 0 && capacity > 0 && version != 0 && version != 1)
        return TDU_ERR(TDU_ERR_BAD_FORMAT, "unsupported elst version %d", version);
    bool v1 = version == 1;
    for (int32_t i = 0; i < n && i < capacity; i++) {
        qtf_elst_entry* e = &entries[i];
        e->segment_duration = v1 ? tdu_br_u64be(&r) : tdu_br_u32be(&r);
        // Signed, and widened from 32 bits with its sign: 0xFFFFFFFF becomes -1, the value that
        // marks an empty edit.
        e->media_time = v1 ? int64_t(tdu_br_u64be(&r)) : int32_t(tdu_br_u32be(&r));
        e->media_rate = tdu_br_u32be(&r);
    }
    return n;
}

// Both atoms list where the chunks start in the file, one with 32-bit and the other with 64-bit
// offsets. The caller gets 64 bits either way and need not care which one a track has.
int32_t qtf_get_stco_array(const qtf_scan_atom* atom, uint64_t* offsets, int32_t capacity) {
    bool co64 = atom->fourcc == qtf_fourcc("co64");
    if (!co64 && atom->fourcc != qtf_fourcc("stco"))
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "operation allowed on a stco or co64 atom only");
    std::vector<uint8_t> bytes;
    tdu_br r;
    int32_t count = _table(atom, atom->fourcc, co64 ? "co64" : "stco", co64 ? 8 : 4, capacity, &bytes, &r);
    // An error from the table is negative, so the loop does not run and the code is passed on.
    for (int32_t i = 0; i < count && i < capacity; i++)
        offsets[i] = co64 ? tdu_br_u64be(&r) : tdu_br_u32be(&r);
    return count;
}

int32_t qtf_get_stsz_array(const qtf_scan_atom* atom, uint32_t* common_size, uint32_t* sizes,
                           int32_t capacity) {
    // The common size comes before the count; a common size leaves no table.
    uint8_t head[12];
    tdu_br h;
    int32_t rv = _load(atom, qtf_fourcc("stsz"), "stsz", head, sizeof head, &h);
    if (rv < 0) return rv;
    tdu_br_skip(&h, 4); // version and flags
    uint32_t common = tdu_br_u32be(&h);
    uint32_t count = tdu_br_u32be(&h);
    if (!tdu_br_ok(&h)) return _short("stsz");
    if (common != 0) {
        // No table follows, so there is no room to compare the count with; it only has to fit the
        // return type.
        if (count > uint32_t(INT32_MAX))
            return TDU_ERR(TDU_ERR_BAD_FORMAT, "stsz atom entry count %u exceeds its size", count);
        int32_t n = capacity < int32_t(count) ? capacity : int32_t(count);
        // With somewhere to put the common size the array is left alone, and the caller needs no
        // memory per sample. Without it the array is filled, so that the caller can treat both
        // forms alike.
        if (common_size) {
            *common_size = common;
        } else {
            for (int32_t i = 0; i < n; i++)
                sizes[i] = common;
        }
        return int32_t(count);
    }
    // Zero tells the caller that the sizes differ and are in the array.
    if (common_size) *common_size = 0;
    std::vector<uint8_t> bytes;
    tdu_br r;
    int32_t n = _table_entries(atom, "stsz", sizeof head, count, 4, capacity, &bytes, &r);
    for (int32_t i = 0; i < n && i < capacity; i++)
        sizes[i] = tdu_br_u32be(&r);
    return n;
}

int32_t qtf_get_stsc_array(const qtf_scan_atom* atom, qtf_stsc_entry* entries, int32_t capacity) {
    std::vector<uint8_t> bytes;
    tdu_br r;
    int32_t count = _table(atom, qtf_fourcc("stsc"), "stsc", 12, capacity, &bytes, &r);
    // An entry holds from its first chunk, counted from 1, up to the one before the next entry's.
    // Entries (1, 4) and (3, 2) mean 4 samples in each of chunks 1 and 2, and 2 in each from chunk
    // 3 on.
    for (int32_t i = 0; i < count && i < capacity; i++) {
        entries[i].first_chunk = tdu_br_u32be(&r);
        entries[i].samples_per_chunk = tdu_br_u32be(&r);
        entries[i].sample_description_index = tdu_br_u32be(&r);
    }
    return count;
}

int32_t qtf_get_stts_array(const qtf_scan_atom* atom, qtf_stts_entry* entries, int32_t capacity) {
    std::vector<uint8_t> bytes;
    tdu_br r;
    int32_t count = _table(atom, qtf_fourcc("stts"), "stts", 8, capacity, &bytes, &r);
    // Each entry is a run: sample_count samples in a row that last sample_delta each, in units of
    // the media time scale.
    for (int32_t i = 0; i < count && i < capacity; i++) {
        entries[i].sample_count = tdu_br_u32be(&r);
        entries[i].sample_delta = tdu_br_u32be(&r);
    }
    return count;
}

// Runs as in stts, with a composition offset in place of the duration. The atom's version is
// skipped along the way and not reported to the caller.
int32_t qtf_get_ctts_array(const qtf_scan_atom* atom, qtf_ctts_entry* entries, int32_t capacity) {
    std::vector<uint8_t> bytes;
    tdu_br r;
    int32_t count = _table(atom, qtf_fourcc("ctts"), "ctts", 8, capacity, &bytes, &r);
    for (int32_t i = 0; i < count && i < capacity; i++) {
        entries[i].sample_count = tdu_br_u32be(&r);
        entries[i].sample_offset = tdu_br_u32be(&r);
    }
    return count;
}

// Sample numbers count from 1 here, so number 1 is the sample with index 0.
int32_t qtf_get_stss_array(const qtf_scan_atom* atom, uint32_t* numbers, int32_t capacity) {
    std::vector<uint8_t> bytes;
    tdu_br r;
    int32_t count = _table(atom, qtf_fourcc("stss"), "stss", 4, capacity, &bytes, &r);
    for (int32_t i = 0; i < count && i < capacity; i++)
        numbers[i] = tdu_br_u32be(&r);
    return count;
}

int32_t qtf_get_sdtp_array(const qtf_scan_atom* atom, int32_t capacity, uint8_t* bytes) {
    // One byte a sample after the version/flags word; the count of samples
    // comes from the sample size table.
    uint8_t head[4];
    tdu_br h;
    int32_t rv = _load(atom, qtf_fourcc("sdtp"), "sdtp", head, sizeof head, &h);
    if (rv < 0) return rv;
    tdu_br_skip(&h, 4); // version and flags
    if (!tdu_br_ok(&h) || atom->body_size - 4 > INT32_MAX)
        return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "bad sdtp atom size");
    // The atom stores no count, so this is every byte behind the head word and may exceed the
    // number of samples.
    int32_t n = int32_t(atom->body_size - 4);
    // Unlike in the other tables, asking for more than there is counts as an error, because the
    // capacity here is the number of samples and each needs its byte.
    if (capacity > n)
        return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s",
                       "sample_count exceedes the number of sample the atom can store");
    if (capacity > 0 && (rv = _read_at(atom->file, atom->body_offset + 4, bytes, size_t(capacity))) < 0)
        return TDU_ERR_PASS(rv, "%s", "cannot get sdtp table");
    return n;
}

// ---- metadata ----------------------------------------------------------------------

void qtf_meta_prop_clear(qtf_meta_prop* prop) {
    // Whether value is freed depends on type, so the two must be set together. The reset to zeros
    // makes a second clear harmless, but a property that was never initialised must not be passed
    // in.
    free(prop->key);
    if (prop->type == QTF_META_PROP_STRING) free(prop->value);
    *prop = {};
}

namespace {
// A heap copy (free) of the n bytes at offset, NUL-terminated.
int32_t _read_text(FILE* file, int64_t offset, size_t n, char** out) {
    // Sizes must be bounded by the caller, as running out of memory is fatal here.
    char* text = static_cast<char*>(malloc(n + 1));
    if (!text) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "cannot alloc a metadata text");
    int32_t rv = n > 0 ? _read_at(file, offset, text, n) : 0;
    if (rv < 0) {
        free(text);
        return rv;
    }
    // Metadata text is stored in the file without a terminator.
    text[n] = 0;
    *out = text;
    return 0;
}
} // namespace

// Works in two steps: the keys atom gives each slot its name, then the items of ilst bring the
// values by slot number. The slots must be zeroed or hold valid properties, since they are cleared
// before use. The result is the number of keys declared, even if capacity is smaller, or 0 when
// the atom has no keyed items.
int32_t qtf_get_meta_array(const qtf_scan_atom* meta_in, qtf_meta_prop* props, int32_t capacity) {
    qtf_scan_atom meta = *meta_in;
    int32_t rv = qtf_rewind(&meta);
    if (rv < 0) return TDU_ERR_PASS(rv, "%s", "cannot rewind meta atom");
    qtf_scan_atom hdlr, keys, ilst;
    // The three searches share one cursor, so hdlr, keys and ilst are expected in this order.
    rv = qtf_find_atom_by_fourcc(&meta, qtf_fourcc("hdlr"), &hdlr);
    if (rv < 0) return TDU_ERR_PASS(rv, "%s", "error searching for keys atom");
    if (rv == 0) return 0;
    // Only a handler of subtype "mdta" names its items by keys.
    uint8_t head[12];
    tdu_br h;
    if ((rv = _load(&hdlr, qtf_fourcc("hdlr"), "hdlr", head, sizeof head, &h)) < 0)
        return TDU_ERR_PASS(rv, "%s", "cannot get meta hdlr mdta");
    tdu_br_skip(&h, 8); // version and flags, predefined
    if (int32_t(tdu_br_fourcc(&h)) != qtf_fourcc("mdta") || !tdu_br_ok(&h)) return 0;
    rv = qtf_find_atom_by_fourcc(&meta, qtf_fourcc("keys"), &keys);
    if (rv < 0) return TDU_ERR_PASS(rv, "%s", "error searching for keys atom");
    if (rv == 0) return 0;
    rv = qtf_find_atom_by_fourcc(&meta, qtf_fourcc("ilst"), &ilst);
    if (rv < 0) return TDU_ERR_PASS(rv, "%s", "error searching for keys atom");
    if (rv == 0) return 0;
    if ((rv = _load(&keys, qtf_fourcc("keys"), "keys", head, 8, &h)) < 0) return rv;
    tdu_br_skip(&h, 4); // version and flags
    uint32_t n = tdu_br_u32be(&h);
    if (!tdu_br_ok(&h)) return _short("keys");
    // Every key entry takes at least its 8-byte header.
    if (n > uint32_t(INT32_MAX) || int64_t(n) * 8 > keys.body_size - 8)
        return TDU_ERR(TDU_ERR_BAD_FORMAT, "keys atom entry count %u exceeds its size", n);
    // A call without room only wants the count; the array is not touched and may be NULL.
    if (capacity <= 0) return int32_t(n);
    int32_t want = capacity < int32_t(n) ? capacity : int32_t(n);
    int32_t filled = 0;
    while (filled < want) {
        qtf_scan_atom entry;
        rv = qtf_get_next_atom(&keys, &entry);
        if (rv <= 0) return rv < 0 ? TDU_ERR_PASS(rv, "%s", "cannot get keys child atom") : 0;
        if (entry.fourcc != qtf_fourcc("mdta")) continue;
        // The size is bounded before it decides an allocation.
        if (entry.body_size > 65536) return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "metadata key too long");
        char* key;
        if ((rv = _read_text(entry.file, entry.body_offset, size_t(entry.body_size), &key)) < 0)
            return TDU_ERR_PASS(rv, "%s", "cannot read keys mdta atom");
        // Frees what an earlier use may have left in the slot.
        qtf_meta_prop_clear(&props[filled]);
        props[filled].key = key;
        filled++;
    }
    for (;;) {
        qtf_scan_atom item;
        rv = qtf_get_next_atom(&ilst, &item);
        if (rv < 0) return TDU_ERR_PASS(rv, "%s", "error getting next meta value atom");
        if (rv == 0) break;
        // In this form the item's type field is no character code but the number of its key,
        // counted from 1: type 2 belongs to props[1].
        int32_t index = item.fourcc;
        // Items beyond the slots filled above are passed over, and so are those whose slot already
        // has a typed value, so the first such value of a key stays.
        if (index < 1 || index > capacity || index > filled || props[index - 1].type != 0) continue;
        qtf_scan_atom data;
        rv = qtf_get_next_atom(&item, &data);
        if (rv <= 0) return TDU_ERR_PASS(rv < 0 ? rv : TDU_ERR_BAD_FORMAT, "%s", "error getting data atom");
        if (data.fourcc != qtf_fourcc("data"))
            return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "bad atom 0x%08x in meta value", uint32_t(data.fourcc));
        if ((rv = _load(&data, qtf_fourcc("data"), "data", head, 8, &h)) < 0) return rv;
        uint32_t type = tdu_br_u32be(&h);
        tdu_br_skip(&h, 4); // locale
        // A value atom without room for its type and locale words is broken.
        if (!tdu_br_ok(&h)) return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "data atom shorter than its header");
        qtf_meta_prop* prop = &props[index - 1];
        if (type == 1) {
            // What remains behind the type and locale words. It cannot be negative, because both
            // words were read.
            int64_t len = data.body_size - 8;
            if (len > (1 << 24)) return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "metadata value too long");
            char* value;
            if ((rv = _read_text(data.file, data.body_offset + 8, size_t(len), &value)) < 0)
                return TDU_ERR_PASS(rv, "%s", "cannot read data atom");
            prop->value = value;
        }
        // For other types only the type is recorded and value stays NULL, so the key is still
        // known to exist.
        prop->type = int32_t(type);
    }
    return int32_t(n);
}

// ---- sample descriptions -------------------------------------------------------------

namespace {
// The first bytes of a sample description's body and a reader over them.
int32_t _load_description(const qtf_scan_atom* atom, uint8_t* buf, size_t cap, tdu_br* r) {
    // Does not check the atom's type, since sample descriptions come under many. The caller has to
    // know whether the entry is video or sound.
    int32_t rv = _seek(atom->file, atom->body_offset);
    if (rv < 0) return TDU_ERR_PASS(rv, "%s", "cannot move to sample description");
    size_t n = atom->body_size < int64_t(cap) ? size_t(atom->body_size) : cap;
    if (n > 0 && (rv = _read_n(atom->file, buf, n)) < 0)
        return TDU_ERR_PASS(rv, "%s", "cannot read sample description");
    tdu_br_init(r, buf, n);
    tdu_br_skip(r, 6); // reserved
    return 0;
}
} // namespace

int32_t qtf_get_video_sample_description(const qtf_scan_atom* atom, qtf_video_sample_desc* d) {
    // The whole fixed part. Child atoms such as the decoder configuration come after it and are
    // reached through the cursor.
    uint8_t buf[78];
    tdu_br r;
    int32_t rv = _load_description(atom, buf, sizeof buf, &r);
    if (rv < 0) return rv;
    d->data_reference_index = tdu_br_u16be(&r);
    d->version = tdu_br_u32be(&r); // version and revision
    d->vendor = tdu_br_u32be(&r);
    d->temporal_quality = tdu_br_u32be(&r);
    d->spatial_quality = tdu_br_u32be(&r);
    d->width = tdu_br_u16be(&r);
    d->height = tdu_br_u16be(&r);
    d->horizontal_resolution = tdu_br_u32be(&r);
    d->vertical_resolution = tdu_br_u32be(&r);
    d->data_size = tdu_br_u32be(&r);
    d->frame_count = tdu_br_u16be(&r);
    const uint8_t* name = tdu_br_span(&r, 32);
    d->depth = tdu_br_u16be(&r);
    d->color_table_id = tdu_br_u16be(&r);
    // Must come before name is used: a reader that ran out has no 32 bytes to point to.
    if (!tdu_br_ok(&r)) return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "video sample description too short");
    if (atom->flags & QTF_SCAN_FLAG_QT_BRAND) {
        // In QuickTime files the first byte of the field is the length of the name.
        qtf_pstrlcpy(d->compressor_name, sizeof d->compressor_name, name);
    } else {
        memcpy(d->compressor_name, name, 31);
        d->compressor_name[31] = 0;
    }
    return 0;
}

int32_t qtf_get_sound_sample_description(const qtf_scan_atom* atom, qtf_sound_sample_desc* d) {
    *d = {};
    // Sized for the longest layout, that of version 2.
    uint8_t buf[64];
    tdu_br r;
    int32_t rv = _load_description(atom, buf, sizeof buf, &r);
    if (rv < 0) return rv;
    d->data_reference_index = tdu_br_u16be(&r);
    d->is_quicktime = (atom->flags & QTF_SCAN_FLAG_QT_BRAND) ? 1 : 0;
    // The same 8 bytes mean different things in the two formats: QuickTime has version, revision
    // and vendor there, MP4 has reserved words. So only QuickTime files get to the
    // version-dependent fields below.
    if (d->is_quicktime) {
        d->version = tdu_br_u16be(&r);
        d->revision = tdu_br_u16be(&r);
        d->vendor = tdu_br_u32be(&r);
    } else {
        d->reserved1 = tdu_br_u32be(&r);
        d->reserved2 = tdu_br_u32be(&r);
    }
    d->channel_count = tdu_br_u16be(&r);
    d->sample_size = tdu_br_u16be(&r);
    d->compression_id = int16_t(tdu_br_u16be(&r));
    d->packet_size = tdu_br_u16be(&r);
    // 48000 Hz is stored as 0xBB800000. Read as a signed number that would be negative, hence the
    // unsigned conversion.
    d->sample_rate = double(tdu_br_u32be(&r)) / 65536.0; // unsigned 16.16
    if (d->is_quicktime && tdu_br_ok(&r)) {
        if (d->version == 1) {
            d->samples_per_packet = tdu_br_u32be(&r);
            d->bytes_per_packet = tdu_br_u32be(&r);
            d->bytes_per_frame = tdu_br_u32be(&r);
            d->bytes_per_sample = tdu_br_u32be(&r);
        } else if (d->version == 2) {
            d->size_of_struct_only = tdu_br_u32be(&r);
            d->audio_sample_rate = tdu_br_f64be(&r);
            d->num_audio_channels = tdu_br_u32be(&r);
            d->always_7f000000 = tdu_br_u32be(&r);
            d->const_bits_per_channel = tdu_br_u32be(&r);
            d->format_specific_flags = tdu_br_u32be(&r);
            d->const_bytes_per_audio_packet = tdu_br_u32be(&r);
            d->const_lpcm_frames_per_audio_packet = tdu_br_u32be(&r);
        } else if (d->version != 0) {
            return TDU_ERR(TDU_ERR_NOT_SUPPORTED, "unknown qt sound sample description %d", d->version);
        }
    }
    if (!tdu_br_ok(&r)) return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "sound sample description too short");
    // The reader stands behind the last field taken, so this follows the version: 28 bytes into
    // the body for the common fields alone, 44 with those of version 1, 64 with those of version
    // 2.
    d->children_offset = atom->body_offset + int64_t(r.pos);
    return 0;
}

// ---- avcC ----------------------------------------------------------------------------

namespace {

// The most bytes the fields of an avcC record take: its head, and 31
// sequence and 255 picture parameter sets of up to 65535 bytes after their
// sizes. Bytes past them are extensions this reader has no use for.
constexpr int64_t AVCC_MAX = 7 + (31 + 255) * (2 + 65535);

// The avcC body (as much as its fields can take) and a reader over it, past
// the version byte.
int32_t _load_avcC(const qtf_scan_atom* atom, std::vector<uint8_t>* bytes, tdu_br* r) {
    // A claimed body size beyond 7 + 286 * 65537 = 18743589 bytes does not enlarge the buffer
    // further.
    bytes->resize(size_t(atom->body_size < AVCC_MAX ? atom->body_size : AVCC_MAX));
    int32_t rv = _load(atom, qtf_fourcc("avcC"), "avcC", bytes->data(), bytes->size(), r);
    if (rv < 0) return rv;
    uint8_t version = tdu_br_u8(r);
    if (!tdu_br_ok(r)) return _short("avcC");
    if (version != 1) return TDU_ERR(TDU_ERR_BAD_FORMAT, "unsupported avcC atom version %d", version);
    return 0;
}

// Steps over a list of parameter sets, each after its 16-bit size.
void _skip_par_sets(tdu_br* r, uint32_t count) {
    // The count is at most 255. A size that points past the data overruns the reader, and the
    // callers notice it at their next check.
    for (uint32_t i = 0; i < count; i++)
        tdu_br_skip(r, tdu_br_u16be(r));
}

} // namespace

// Counts the parameter sets and steps over them, without copying. Passing over the sets is needed
// to find the picture set count, which lies behind the sequence sets, and it proves that the lists
// are complete.
int32_t qtf_get_avcC_params(const qtf_scan_atom* atom, qtf_avcC_params* p) {
    std::vector<uint8_t> bytes;
    tdu_br r;
    int32_t rv = _load_avcC(atom, &bytes, &r);
    if (rv < 0) return rv;
    p->configuration_version = 1;
    p->profile = tdu_br_u8(&r);
    p->compatibility = tdu_br_u8(&r) & 0xFC;
    p->level = tdu_br_u8(&r);
    // The low two bits hold the length size minus one: 0xFF gives 3 + 1 = 4 bytes ahead of each
    // NAL unit.
    p->nal_length_size = (tdu_br_u8(&r) & 3) + 1u;
    // The upper three bits are reserved, and usually set: 0xE1 means one set.
    p->sps_count = tdu_br_u8(&r) & 31;
    _skip_par_sets(&r, p->sps_count);
    p->pps_count = tdu_br_u8(&r);
    _skip_par_sets(&r, p->pps_count);
    return tdu_br_ok(&r) ? 0 : _short("avcC");
}

namespace {
// Serves both lists, which lie one after the other in the same form. The result is the number of
// bytes copied and not the length of the set: a 30-byte set with a capacity of 16 gives 16.
int32_t _avcC_par_set(const qtf_scan_atom* atom, bool pps, int32_t index, uint8_t* buffer, int32_t capacity) {
    std::vector<uint8_t> bytes;
    tdu_br r;
    int32_t rv = _load_avcC(atom, &bytes, &r);
    if (rv < 0) return rv;
    tdu_br_skip(&r, 4); // profile, compatibility, level, NAL unit length size
    for (int list = 0; list < 2; list++) {
        uint32_t count = tdu_br_u8(&r);
        if (!tdu_br_ok(&r)) return _short("avcC");
        // Only the sequence count shares its byte with reserved bits; the picture count uses all
        // eight.
        if (list == 0) count &= 31;
        bool wanted = (list == 1) == pps;
        if (wanted && index >= int32_t(count))
            return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "bad parameter set index %d", index);
        if (!wanted) {
            // The list of sequence sets has to be passed over to get to the picture sets, as there
            // is no offset to them.
            _skip_par_sets(&r, count);
            continue;
        }
        _skip_par_sets(&r, uint32_t(index));
        uint16_t len = tdu_br_u16be(&r);
        const uint8_t* set = tdu_br_span(&r, len);
        if (!set) return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "cannot read parameter set");
        int32_t n = len < capacity ? len : capacity;
        if (n > 0) memcpy(buffer, set, size_t(n));
        return n;
    }
    return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "bad parameter set index %d", index);
}
} // namespace

int32_t qtf_get_avcC_seq_par_set(const qtf_scan_atom* atom, int32_t index, uint8_t* buffer,
                                 int32_t capacity) {
    return _avcC_par_set(atom, false, index, buffer, capacity);
}

int32_t qtf_get_avcC_pic_par_set(const qtf_scan_atom* atom, int32_t index, uint8_t* buffer,
                                 int32_t capacity) {
    return _avcC_par_set(atom, true, index, buffer, capacity);
}

// ---- MPEG-4 descriptors ---------------------------------------------------------------

int32_t qtf_get_esds_root_mp4_descriptor(const qtf_scan_atom* atom, qtf_mp4_descriptor* d) {
    *d = {};
    // Behind the version and flags word there must be at least one byte, and the rest must fit an
    // int32_t.
    if (atom->body_size - 4 <= 0 || atom->body_size - 4 > INT32_MAX)
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "atom esds has a bad size of %d", int(atom->body_size - 4));
    d->file = atom->file;
    // A stand-alone frame around the whole body, without a header of its own, so that the step
    // function below can treat it like any parent descriptor.
    d->start = d->next_offset = atom->body_offset + 4;
    d->header_size = 0;
    d->length = uint32_t(atom->body_size - 4);
    return 0;
}

int32_t qtf_get_esds_next_mp4_descriptor(qtf_mp4_descriptor* parent, qtf_mp4_descriptor* child) {
    // Returns the child's tag, or 0 at the end of the parent, and moves the parent behind the
    // child's whole content, however much of the child is read later.
    int64_t end = parent->start + parent->header_size + parent->length;
    if (parent->next_offset >= end) {
        *child = {};
        return 0;
    }
    // The tag, then the length in up to four 7-bit groups, the high bit set
    // on all but the last.
    uint8_t head[5];
    tdu_br r;
    int32_t rv =
        _load_at(parent->file, parent->next_offset, end - parent->next_offset, head, sizeof head, &r);
    if (rv < 0) return TDU_ERR_PASS(rv, "%s", "cannot read mp4 descriptor");
    uint8_t tag = tdu_br_u8(&r), b;
    uint32_t length = 0;
    uint32_t header = 1;
    // Each byte adds 7 bits. The bytes 0x81 0x00 give 1 * 128 + 0 = 128 with a 3-byte header, and
    // 0x80 0x80 0x80 0x22 give 34 with a 5-byte one. The loop ends after four length bytes, so the
    // value stays below 2^28.
    do {
        b = tdu_br_u8(&r);
        length = length * 128 + (b & 0x7F);
        header++;
    } while ((b & 0x80) && header < 5);
    // An empty descriptor is refused too, and a child may not reach beyond its parent.
    if (!tdu_br_ok(&r) || length == 0 || parent->next_offset + header + length > end)
        return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "inconsistent mp4 descriptor length");
    *child = {};
    child->file = parent->file;
    child->start = parent->next_offset;
    // Points at the first content byte. Where a descriptor has fixed fields ahead of its children,
    // the caller must move this past them before asking for a child.
    child->next_offset = child->start + header;
    child->header_size = header;
    child->length = length;
    child->tag = tag;
    parent->next_offset += header + length;
    return tag;
}

int32_t qtf_get_audio_specific_config(const qtf_scan_atom* atom, uint8_t* buffer, int32_t capacity) {
    // Goes down three levels: the elementary stream descriptor (tag 3), in it the decoder
    // configuration (tag 4), and in that the decoder specific information (tag 5), whose content
    // is the wanted bytes. The result is their full length, also when capacity cut the copy, or 0
    // when there are none.
    qtf_mp4_descriptor root, es, dcd, dsi;
    int32_t rv = qtf_get_esds_root_mp4_descriptor(atom, &root);
    if (rv < 0) return TDU_ERR_PASS(rv, "%s", "cannot get mp4 descriptor");
    for (;;) {
        rv = qtf_get_esds_next_mp4_descriptor(&root, &es);
        if (rv < 0) return TDU_ERR_PASS(rv, "%s", "cannot get mp4 descriptor");
        if (rv == 0) return 0;
        if (es.tag != 3) continue;
        // The elementary stream id and flags, then what the flags say is
        // there: a depended-on stream id, a URL, an OCR stream id.
        int64_t es_end = es.start + es.header_size + es.length;
        // The largest head possible: id, flags, depended-on id, URL length, URL of up to 255 bytes
        // and OCR id.
        uint8_t head[2 + 1 + 2 + 1 + 255 + 2];
        tdu_br r;
        rv = _load_at(es.file, es.next_offset, es_end - es.next_offset, head, sizeof head, &r);
        if (rv < 0) return TDU_ERR_PASS(rv, "%s", "cannot read mp4 es desc");
        tdu_br_skip(&r, 2); // elementary stream id
        uint8_t flags = tdu_br_u8(&r);
        if (flags & 0x80) tdu_br_skip(&r, 2);
        if (flags & 0x40) tdu_br_skip(&r, tdu_br_u8(&r));
        if (flags & 0x20) tdu_br_skip(&r, 2);
        if (!tdu_br_ok(&r)) return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "unexpected end of file");
        // The child descriptors begin behind the optional fields actually present.
        es.next_offset += int64_t(r.pos);
        rv = qtf_get_esds_next_mp4_descriptor(&es, &dcd);
        if (rv < 0) return TDU_ERR_PASS(rv, "%s", "cannot get mp4 sub-descriptor");
        if (rv != 4) continue;
        if (dcd.length < 13) return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "unexpected end of file");
        // The decoder configuration starts with 13 bytes of fixed fields: object type, stream
        // type, buffer size and two bit rates, 1 + 1 + 3 + 4 + 4.
        dcd.next_offset += 13;
        rv = qtf_get_esds_next_mp4_descriptor(&dcd, &dsi);
        if (rv < 0) return TDU_ERR_PASS(rv, "%s", "cannot get mp4 sub-sub-descriptor");
        if (rv != 5) return 0;
        int32_t n = int32_t(dsi.length) < capacity ? int32_t(dsi.length) : capacity;
        if (n > 0 && (rv = _read_at(dsi.file, dsi.next_offset, buffer, size_t(n))) < 0)
            return TDU_ERR_PASS(rv, "%s", "cannot read mp4 specific conf desc");
        return int32_t(dsi.length);
    }
}

// ---- item info ---------------------------------------------------------------------------

void qtf_infe_free(qtf_infe_data* r) {
    // Takes a partly filled struct as well, since it is allocated as zeros and free ignores NULL.
    // The error path of qtf_get_infe_data relies on that.
    if (!r) return;
    free(r->item_name);
    free(r->content_type);
    free(r->content_encoding);
    free(r->content_location);
    free(r->content_md5);
    free(r->group_ids);
    free(r);
}

namespace {
// A heap copy (free) of the NUL-terminated string at the reader; NULL and
// the reader overrun when no NUL is left in it.
char* _cstring(tdu_br* r) {
    size_t left = tdu_br_remaining(r);
    // A span of no bytes gives the current position without moving the reader.
    const uint8_t* at = left ? tdu_br_span(r, 0) : nullptr;
    const void* nul = at ? memchr(at, 0, left) : nullptr;
    if (!nul) {
        // Asking for one byte more than there is overruns the reader on purpose, so the caller can
        // take several strings and check once at the end.
        tdu_br_skip(r, left + 1);
        return nullptr;
    }
    size_t n = size_t(static_cast<const uint8_t*>(nul) - at);
    char* s = static_cast<char*>(malloc(n + 1));
    if (!s) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "cannot alloc a string");
    // Takes the NUL along, which ends the copy and leaves the reader at the next field. An empty
    // string thus gives an allocated "", not NULL.
    tdu_br_bytes(r, s, n + 1);
    return s;
}
} // namespace

int32_t qtf_get_infe_data(const qtf_scan_atom* atom, qtf_infe_data** out) {
    *out = nullptr;
    if (atom->flags & QTF_SCAN_FLAG_QT_BRAND)
        return TDU_ERR(TDU_ERR_NOT_IMPLEMENTED, "%s", "'infe' atoms are not supported in quicktime files");
    // What is left after the fields is told as a 32-bit count.
    if (atom->body_size >= (int64_t(1) << 31)) return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "infe atom too big");
    // The whole body is loaded, as the strings in it have no length given in advance.
    std::vector<uint8_t> bytes(size_t(atom->body_size));
    tdu_br br;
    int32_t rv = _load_at(atom->file, atom->body_offset, atom->body_size, bytes.data(), bytes.size(), &br);
    if (rv < 0) return TDU_ERR_PASS(rv, "%s", "infe read error");
    // Zeroed, so fields that a version does not have read as 0 or NULL.
    auto* r = static_cast<qtf_infe_data*>(calloc(1, sizeof(qtf_infe_data)));
    if (!r) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "cannot alloc qtf_infe_data");
    r->version = tdu_br_u8(&br);
    r->flags = tdu_br_u24be(&br);
    // From versions above 2 only version and flags are taken, and everything behind them is
    // counted in remaining.
    if (r->version <= 2) {
        r->item_id = tdu_br_u16be(&br);
        r->item_protection_index = tdu_br_u16be(&br);
        if (r->version == 2) r->item_type = tdu_br_fourcc(&br);
        r->item_name = _cstring(&br);
        if (r->version < 2 || int32_t(r->item_type) == qtf_fourcc("mime")) {
            r->content_type = _cstring(&br);
            // The encoding may be left out at the end of the atom, so it is read only if bytes are
            // left. Without this test its absence would look like a truncated atom.
            if (tdu_br_remaining(&br) > 0) r->content_encoding = _cstring(&br);
        } else if (int32_t(r->item_type) == qtf_fourcc("uri ")) {
            r->content_type = _cstring(&br);
        }
        // The extension is optional in version 1, so fewer than 4 bytes behind the strings are no
        // error and go into remaining.
        if (r->version == 1 && tdu_br_remaining(&br) >= 4) {
            r->extension_type = tdu_br_fourcc(&br);
            if (int32_t(r->extension_type) == qtf_fourcc("fdel")) {
                r->content_location = _cstring(&br);
                r->content_md5 = _cstring(&br);
                r->content_length = tdu_br_u64be(&br);
                r->transfer_length = tdu_br_u64be(&br);
                r->entry_count = tdu_br_u8(&br);
                // The overrun check keeps a count that was never read from leading to an
                // allocation; no entries leave group_ids NULL.
                if (tdu_br_ok(&br) && r->entry_count) {
                    tdu_br ids = tdu_br_block(&br, size_t(r->entry_count) * 4);
                    r->group_ids = static_cast<uint32_t*>(calloc(r->entry_count, sizeof(uint32_t)));
                    if (!r->group_ids) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "cannot alloc infe group ids");
                    for (int i = 0; i < r->entry_count; i++)
                        r->group_ids[i] = tdu_br_u32be(&ids);
                }
            }
        }
    }
    // One check for all fields and strings above. What was allocated up to here is released, and
    // the caller's pointer stays NULL.
    if (!tdu_br_ok(&br)) {
        qtf_infe_free(r);
        return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "infe atom too short");
    }
    // Bytes behind the parsed fields are not an error; the caller learns how many there are.
    r->remaining = int64_t(tdu_br_remaining(&br));
    *out = r;
    return 0;
}
