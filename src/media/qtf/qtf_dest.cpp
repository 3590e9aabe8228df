/*
 * Writes a recording as one movie file or as numbered segment files with an index. A file gets its
 * ftyp, an mdat header with an open size, then the inputs' samples, and at its end the moov and
 * the real mdat size. After qtf_dest_open, _qtf_dest_chunk_begin and _qtf_dest_chunk_end bracket
 * the inputs' chunks; the ends of the leading input's chunks flush the other inputs and cut
 * segments. qtf_dest_close finishes the open file, while _qtf_dest_stop first cuts it back to its
 * complete samples. Both rely on the file positions kept in header_end, media_end and
 * complete_end.
 */
#include "media/qtf/qtf_dest.hpp"

#include "foundation/tdu_bw.hpp"
#include "foundation/tdu_str.hpp"
#include "media/qtf/qtf_input.hpp"
#include "media/qtf/qtf_writer.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <unistd.h>

const c3_class qtf_dest_class = {"qtf_dest", &c3_obj_class};

namespace {

qtf_input* _input(const qtf_dest* dest, int32_t i) {
    return static_cast<qtf_input*>(c3_obj_list_get(dest->_inputs.get(), i));
}

bool _failed(const qtf_dest* dest) {
    return dest->_writer && dest->_writer->_error;
}

// A stdio call can fail without setting errno; callers clear it first, so 0 here means that no
// cause is known.
int32_t _errno_or_io() {
    return errno ? tdu_err_from_errno() : TDU_ERR_IO;
}

// Appends one whole line to the index; a line that cannot be written in full
// is taken back, so that readers only ever see complete lines.
int32_t _index_append(qtf_dest* dest, const char* line) {
    // Seeking to the end yields the length to go back to, and also puts the next write in the
    // right place after an earlier line was cut off.
    off_t at = lseek(dest->index_fd, 0, SEEK_END);
    if (at < 0) return TDU_ERR(tdu_err_from_errno(), "%s", "cannot write media index file");
    int32_t n = tdu_str_len(line);
    int32_t rv = tdu_write_fully_32(dest->index_fd, line, n);
    if (rv != n) {
        if (ftruncate(dest->index_fd, at) != 0) {
            // The cut line stays; nothing more can be done about it.
        }
        return TDU_ERR_PASS(rv < 0 ? rv : TDU_ERR_IO, "%s", "cannot write media index file");
    }
    return 0;
}

// On an error after fopen the file stays open in dest->file, and both callers then call
// _segment_discard.
int32_t _segment_begin(qtf_dest* dest) {
    TDU_ASSERT(!dest->file);
    char path[QTF_PATH_MAX];
    if (dest->mode == QTF_WRITER_MODE_SEGMENTED) {
        char name[32] = "";
        tdu_str_catf(name, sizeof name, "seg-%d.mov", dest->segment_number);
        int32_t rv = _qtf_path_join(path, dest->path, name);
        if (rv < 0) return rv;
    } else {
        tdu_strlcpy(path, dest->path, sizeof path);
    }
    errno = 0;
    FILE* file = fopen(path, "wb");
    if (!file) return TDU_ERR(_errno_or_io(), "cannot open output file '%s'", path);
    // Samples go from the producers' buffers to the file without a copy in
    // between, and a failed write is known at once.
    setvbuf(file, nullptr, _IONBF, 0);
    free(dest->_segment_path);
    dest->_segment_path = strdup(path);
    if (!dest->_segment_path) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "cannot copy a segment path");
    dest->file = file;
    int32_t rv = qtf_gen_write_ftyp(dest->ftyp_gen.get(), file);
    if (rv < 0) return TDU_ERR_PASS(rv, "%s", "cannot write ftyp atom");
    dest->header_end = tdu_ftell(file);
    // An mdat of size 0 reaches to the end of the file, so the header is valid while samples are
    // still being added. The 8 bytes of the wide atom before it are room for a 64-bit size.
    static const uint8_t wide_mdat[16] = {0, 0, 0, 8, 'w', 'i', 'd', 'e', 0, 0, 0, 0, 'm', 'd', 'a', 't'};
    errno = 0;
    if (fwrite(wide_mdat, 1, sizeof wide_mdat, file) != sizeof wide_mdat || fflush(file) != 0) {
        rv = TDU_ERR(_errno_or_io(), "%s", "cannot write empty mdat atom");
        return TDU_ERR_PASS(rv, "%s", "cannot write empty mdat atom");
    }
    dest->media_end = dest->complete_end = dest->header_end + 16;
    return 0;
}

// Closes the open file; in mode 1 a segment that did not become a movie is
// removed with it, in mode 0 the file keeps the media data written in full.
void _segment_discard(qtf_dest* dest, int64_t keep) {
    if (!dest->file) return;
    // A keep of 0 leaves the length alone. A failed cut is not returned, and the file is closed
    // all the same.
    if (dest->mode != QTF_WRITER_MODE_SEGMENTED && keep > 0 && ftruncate(fileno(dest->file), keep) != 0) {
        TDU_ERR(tdu_err_from_errno(), "%s", "cannot cut the unfinished media file");
    }
    fclose(dest->file);
    dest->file = nullptr;
    if (dest->mode == QTF_WRITER_MODE_SEGMENTED && dest->_segment_path) unlink(dest->_segment_path);
}

// The track's own copy of its input's configuration bytes.
void _copy_config(qtf_gen_track* t, const uint8_t* config, int32_t size) {
    if (size <= 0) return;
    t->config = static_cast<uint8_t*>(malloc(size_t(size)));
    if (!t->config) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "cannot copy a codec configuration");
    memcpy(t->config, config, size_t(size));
    t->config_length = size;
}

int32_t _write_moov(qtf_dest* dest) {
    int32_t n = dest->_inputs->count;
    // The generator is built at the first moov and used again for later segments, so picture
    // sizes, configurations and time scales stay as they were then; durations and chunk lists are
    // set anew each time.
    if (!dest->moov_gen) {
        TDU_ASSERT(dest->_ref_time_defined);
        dest->moov_gen = qtf_gen_create();
        for (int32_t i = 0; i < n; i++) {
            qtf_input* input = _input(dest, i);
            qtf_gen_track* t = nullptr;
            if (input->codec == QTF_INPUT_CODEC_AVC) {
                auto* avc = static_cast<qtf_input_avc*>(input);
                t = qtf_gen_add_track(dest->moov_gen.get(), QTF_GEN_TRACK_VIDEO);
                t->width = avc->width;
                t->height = avc->height;
                _copy_config(t, avc->avcC, avc->avcC_size);
            } else {
                TDU_ASSERT(input->codec == QTF_INPUT_CODEC_AAC);
                auto* aac = static_cast<qtf_input_aac*>(input);
                t = qtf_gen_add_track(dest->moov_gen.get(), QTF_GEN_TRACK_AUDIO);
                t->channel_count = aac->channel_count;
                t->sample_rate = aac->sample_rate;
                _copy_config(t, aac->es_descriptor, aac->es_descriptor_size);
            }
            t->time_scale = input->time_scale;
            // A track that has not started yet starts with the movie.
            if (dest->mode == QTF_WRITER_MODE_PLAIN && input->first_chunk) {
                // The delay against the movie's start in track units: an input whose first sample
                // came 500000 us after start_time gets 24000 at time scale 48000. In segmented
                // mode none is set here.
                t->start_offset =
                    int32_t(qtf_input_us_to_units(input, input->first_timestamp - dest->start_time));
            }
        }
    }
    const qtf_chunk* lists[64];
    const qtf_chunk** chunk_lists =
        n <= 64 ? lists : static_cast<const qtf_chunk**>(malloc(sizeof(void*) * size_t(n)));
    if (!chunk_lists) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "cannot alloc the chunk lists");
    for (int32_t i = 0; i < n; i++) {
        qtf_input* input = _input(dest, i);
        dest->moov_gen->tracks.items[i].duration = uint32_t(input->total_duration);
        chunk_lists[i] = input->first_chunk;
    }
    int32_t rv = qtf_gen_write_moov(dest->moov_gen.get(), dest->file, chunk_lists);
    if (chunk_lists != lists) free(chunk_lists);
    // The generator reads the chunk lists above, so they are released after it, also when writing
    // failed.
    for (int32_t i = 0; i < n; i++)
        _qtf_input_release_chunks(_input(dest, i));
    return rv < 0 ? TDU_ERR_PASS(rv, "%s", "cannot write moov atom") : 0;
}

// Finishes the open file: the moov, the media data size, the index lines. A
// failure leaves no half-made segment behind (mode 1) and is returned.
int32_t _segment_end(qtf_dest* dest) {
    if (!dest->_ref_time_defined) {
        // Nothing was recorded: the segment is not kept and its number is not
        // used up.
        int32_t rv = 0;
        errno = 0;
        if (fclose(dest->file) != 0) rv = TDU_ERR(_errno_or_io(), "%s", "error closing segment");
        dest->file = nullptr;
        if (dest->mode == QTF_WRITER_MODE_SEGMENTED && dest->_segment_path) unlink(dest->_segment_path);
        return rv;
    }
    // The moov is written from here on, so this is where the mdat ends.
    dest->media_end = tdu_ftell(dest->file);
    if (dest->media_end < 0) {
        _segment_discard(dest, dest->complete_end);
        return TDU_ERR_PASS(int32_t(dest->media_end), "%s", "cannot finish segment");
    }
    qtf_input* first = _input(dest, 0);
    // Read before _write_moov releases the input's chunks; the index line below needs this
    // segment's value.
    int32_t duration = first->total_duration;
    int32_t rv = _write_moov(dest);
    // This seeks back into the header, so it has to follow the moov, which is appended at the
    // current position.
    if (rv == 0) rv = _qtf_dest_write_mdat_size(dest->file, dest->header_end, dest->media_end);
    if (rv < 0) {
        // Cutting at media_end takes a partly written moov off again in plain mode.
        _segment_discard(dest, dest->media_end);
        return rv;
    }
    // A segment's data reaches the disk before its index line is written:
    // after a power loss the index never names a segment that is not there.
    errno = 0;
    if (dest->mode == QTF_WRITER_MODE_SEGMENTED &&
        (fflush(dest->file) != 0 || fsync(fileno(dest->file)) != 0)) {
        rv = TDU_ERR(_errno_or_io(), "%s", "cannot flush segment to disk");
        fclose(dest->file);
        dest->file = nullptr;
        if (dest->_segment_path) unlink(dest->_segment_path);
        return rv;
    }
    errno = 0;
    int closed = fclose(dest->file);
    // The stream is gone even when fclose fails, so it must not be closed again.
    dest->file = nullptr;
    if (closed != 0) {
        rv = TDU_ERR(_errno_or_io(), "%s", "error closing segment");
        if (dest->mode == QTF_WRITER_MODE_SEGMENTED && dest->_segment_path) unlink(dest->_segment_path);
        return rv;
    }
    if (dest->mode == QTF_WRITER_MODE_SEGMENTED) {
        char line[256];
        if (dest->segment_number == 0) {
            int64_t rel = first->first_timestamp - dest->start_time;
            int64_t pts = qtf_input_us_to_units(first, rel);
            // Both times are converted before they are subtracted. With a time scale of 600, a
            // first sample at 100000 us and a first_offset of 50000 give pts 60 and d2p 60 - 30 =
            // 30.
            int64_t d2p = pts - qtf_input_us_to_units(first, rel - first->first_offset);
            line[0] = 0;
            tdu_str_catf(line, sizeof line, "timescale=%d;pts=%lld;d2p=%lld\n", first->time_scale,
                         (long long)pts, (long long)d2p);
            rv = _index_append(dest, line);
        }
        if (rv == 0) {
            line[0] = 0;
            tdu_str_catf(line, sizeof line, "seg=seg-%d.mov;d=%d\n", dest->segment_number, duration);
            rv = _index_append(dest, line);
        }
        if (rv < 0) {
            // Not listed, so not part of the recording.
            if (dest->_segment_path) unlink(dest->_segment_path);
            return rv;
        }
        // The number moves on only for a listed segment, so the index has no gaps.
        dest->segment_number++;
    }
    qtf_writer* writer = dest->_writer;
    // Called once the file is closed and, for a segment, listed, so the receiver finds it
    // finished.
    if (writer && writer->segment_callback) writer->segment_callback(writer->segment_user_data);
    return 0;
}

// Can be called repeatedly, as both handles are reset when they are closed. The lock goes last,
// after the index is closed.
void _close_index_and_lock(qtf_dest* dest) {
    if (dest->index_fd >= 0) {
        close(dest->index_fd);
        dest->index_fd = -1;
    }
    if (dest->lock) {
        tdu_lock_file_close(dest->lock);
        dest->lock = nullptr;
    }
}

void _detach_inputs(qtf_dest* dest) {
    for (int32_t i = 0; i < dest->_inputs->count; i++) {
        qtf_input* input = _input(dest, i);
        if (input->_dest) _qtf_input_close(input);
    }
}

} // namespace

qtf_dest::qtf_dest() {
    clazz = &qtf_dest_class;
}

qtf_dest::~qtf_dest() {
    if (file) fclose(file);
    _close_index_and_lock(this);
    free(path);
    free(_segment_path);
}

c3_ref<qtf_dest> qtf_dest_create() {
    auto* dest = new (std::nothrow) qtf_dest();
    if (!dest) TDU_FATAL(tdu_err_from_sys(ENOMEM), "%s", "cannot alloc qtf_dest object");
    dest->_inputs = c3_obj_list_create();
    dest->ftyp_gen = qtf_gen_create();
    return c3_ref<qtf_dest>::adopt(dest);
}

void qtf_dest_set_mode(qtf_dest* dest, int32_t mode) {
    dest->mode = mode;
}

void qtf_dest_add_input(qtf_dest* dest, qtf_input* input) {
    input->index = dest->_inputs->count;
    c3_obj_list_add(dest->_inputs.get(), input);
}

bool qtf_dest_segment_is_open(const qtf_dest* dest) {
    return dest->file != nullptr;
}

// The inputs are checked before a directory or file is made, so a refused set of inputs leaves
// nothing on disk.
int32_t qtf_dest_open(qtf_dest* dest, qtf_writer* writer, const char* path) {
    int32_t n = dest->_inputs->count;
    if (n == 0) return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "no defined input");
    if (dest->file || dest->_writer) return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "qtf_dest: already open");
    int32_t leading = -1;
    for (int32_t i = 0; i < n; i++) {
        if (!_input(dest, i)->leading) continue;
        if (leading >= 0) return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "too many leading input");
        leading = i;
    }
    // Without a marked input the first that cannot buffer leads, because the check below accepts
    // just one such input; if every input can buffer, input 0 leads.
    if (leading < 0) {
        leading = 0;
        for (int32_t i = 0; i < n; i++) {
            if (!_input(dest, i)->buffering) {
                leading = i;
                break;
            }
        }
    }
    // The others wait in their buffers until a chunk of the leading input ends, so each of them
    // must be able to buffer.
    for (int32_t i = 0; i < n; i++) {
        if (i != leading && !_input(dest, i)->buffering) {
            return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "unsupported unbuffered unleading input %d", i);
        }
    }
    _input(dest, leading)->leading = 1;
    dest->leading_input = leading;
    dest->chunk_input = 0;

    free(dest->path);
    dest->path = strdup(path);
    if (!dest->path) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "cannot copy a path");
    char file_path[QTF_PATH_MAX];
    if (dest->mode == QTF_WRITER_MODE_SEGMENTED) {
        int32_t rv = tdu_mkdir(path);
        if (rv < 0) return TDU_ERR_PASS(rv, "cannot create segmented media track '%s'", path);
        rv = _qtf_path_join(file_path, path, "seg-index");
        if (rv < 0) return rv;
        errno = 0;
        dest->index_fd = open(file_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (dest->index_fd < 0) {
            rv = TDU_ERR(_errno_or_io(), "cannot open output file %s", file_path);
            return TDU_ERR_PASS(rv, "%s", "cannot open index file");
        }
    }
    dest->_writer = writer;
    for (int32_t i = 0; i < n; i++)
        _qtf_input_open(_input(dest, i), dest, writer);
    if (n > 1) {
        for (int32_t i = 0; i < n; i++) {
            qtf_input* input = _input(dest, i);
            if (i != leading && input->buffering) input->buffering(input);
        }
    }
    int32_t rv = 0;
    // The plain file is opened at once; a segment file waits for _qtf_dest_chunk_begin.
    if (dest->mode == QTF_WRITER_MODE_PLAIN) {
        rv = _segment_begin(dest);
        if (rv < 0) {
            _segment_discard(dest, 0);
            rv = TDU_ERR_PASS(rv, "%s", "cannot open output file");
        }
    } else if (dest->mode == QTF_WRITER_MODE_SEGMENTED) {
        rv = _qtf_path_join(file_path, path, "rec-lock");
        if (rv == 0) {
            int32_t err = 0;
            dest->lock = tdu_lock_file_open(file_path, &err);
            if (!dest->lock) {
                rv = err < 0 ? TDU_ERR_PASS(err, "%s", "cannot create recording lock")
                             : TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "cannot create recording lock");
            }
        }
    }
    // Takes back what was set up: the inputs, the index and lock, then the writer, whose absence
    // lets qtf_dest_open run again.
    if (rv < 0) {
        _detach_inputs(dest);
        _close_index_and_lock(dest);
        dest->_writer = nullptr;
        return rv;
    }
    return 0;
}

int32_t qtf_dest_close(qtf_dest* dest) {
    int32_t rv = 0;
    // _segment_end closes the file on every path, so the fclose further down is left for a
    // recording whose writer has failed; that file gets no moov.
    if (dest->file && !_failed(dest)) {
        rv = _segment_end(dest);
        if (rv < 0) rv = TDU_ERR_PASS(rv, "%s", "cannot finish segment");
    }
    for (int32_t i = 0; i < dest->_inputs->count; i++)
        _qtf_input_abort_chunk(_input(dest, i));
    for (int32_t i = 0; i < dest->_inputs->count; i++)
        _qtf_input_release_chunks(_input(dest, i));
    _detach_inputs(dest);
    if (dest->file) {
        errno = 0;
        if (fclose(dest->file) != 0 && rv == 0)
            rv = TDU_ERR(_errno_or_io(), "%s", "error in closing media file");
        dest->file = nullptr;
    }
    if (dest->index_fd >= 0 && close(dest->index_fd) != 0 && rv == 0) {
        rv = TDU_ERR(tdu_err_from_errno(), "%s", "error in closing media index file");
    }
    // Reset whether or not close succeeded, so that _close_index_and_lock does not close the
    // descriptor twice.
    dest->index_fd = -1;
    _close_index_and_lock(dest);
    dest->_writer = nullptr;
    return rv;
}

// The start time also marks that something is recorded: until it is set, _segment_end writes no
// moov and _qtf_dest_chunk_end does not finish a segment.
int32_t _qtf_dest_set_start_time(qtf_dest* dest, int64_t start_time) {
    if (dest->_ref_time_defined)
        return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "qtf_dest: start time defined twice");
    dest->_ref_time_defined = 1;
    dest->start_time = start_time;
    return 0;
}

int32_t _qtf_dest_chunk_begin(qtf_dest* dest, int32_t input_index) {
    if (_failed(dest)) return dest->_writer->_error;
    if (dest->mode == QTF_WRITER_MODE_SEGMENTED && dest->chunk_input == dest->leading_input && !dest->file) {
        // A segment_length below 1 counts as one chunk.
        dest->chunks_left = dest->segment_length > 1 ? dest->segment_length : 1;
        int32_t rv = _segment_begin(dest);
        if (rv < 0) {
            _segment_discard(dest, 0);
            return _qtf_writer_fail(dest->_writer, TDU_ERR_PASS(rv, "%s", "segment begin error"));
        }
    }
    dest->chunk_input = input_index;
    return 0;
}

void _qtf_dest_chunk_end(qtf_dest* dest) {
    // Ends of the other inputs' chunks change nothing; the leading input alone sets the pace.
    if (dest->chunk_input != dest->leading_input || _failed(dest)) return;
    // The others hand over what they hold before the segment can end, so it goes into the same
    // file.
    for (int32_t i = 0; i < dest->_inputs->count; i++) {
        qtf_input* input = _input(dest, i);
        if (i != dest->leading_input && input->flush) input->flush(input);
    }
    if (dest->mode != QTF_WRITER_MODE_SEGMENTED || _failed(dest)) return;
    // With three chunks per segment the count goes 3, 2, 1, and the third end brings it to 0. If
    // no start time is set by then, it stays at 1 and the segment goes on until a chunk ends with
    // one.
    if (dest->chunks_left > 1 || (dest->chunks_left == 1 && dest->_ref_time_defined)) {
        if (--dest->chunks_left == 0) {
            int32_t rv = _segment_end(dest);
            if (rv < 0) _qtf_writer_fail(dest->_writer, TDU_ERR_PASS(rv, "%s", "segment end error"));
        }
    }
}

void _qtf_dest_stop(qtf_dest* dest) {
    if (dest->file) {
        bool any = false;
        for (int32_t i = 0; i < dest->_inputs->count; i++) {
            qtf_input* input = _input(dest, i);
            // A chunk in progress is given up before first_chunk is looked at, so the test sees
            // what remains.
            _qtf_input_abort_chunk(input);
            if (input->first_chunk) any = true;
        }
        if (dest->_ref_time_defined && any) {
            // Keep what was written in full: cut the sample in progress and
            // finish the file with the complete samples.
            fflush(dest->file);
            // After the cut the position is moved as well, because _segment_end takes the end of
            // the media data from it.
            if (ftruncate(fileno(dest->file), dest->complete_end) == 0 &&
                tdu_fseek(dest->file, dest->complete_end, SEEK_SET) == 0) {
                if (_segment_end(dest) < 0)
                    TDU_ERR_PASS(TDU_ERR_IO, "%s", "qtf_dest: the last segment is lost");
            } else {
                TDU_ERR(tdu_err_from_errno(), "%s", "qtf_dest: cannot cut the unfinished sample");
            }
        }
        // Does nothing after _segment_end, which has closed the file; otherwise a segment is
        // removed and a plain file keeps its complete samples.
        _segment_discard(dest, dest->complete_end);
    }
    for (int32_t i = 0; i < dest->_inputs->count; i++)
        _qtf_input_release_chunks(_input(dest, i));
    _close_index_and_lock(dest);
}

int32_t _qtf_path_join(char* buf, const char* dir, const char* name) {
    buf[0] = 0;
    // The result is the length the whole path needs, so a value at or above the limit means that
    // buf holds a cut path. buf must have QTF_PATH_MAX bytes.
    size_t n = tdu_str_catf(buf, QTF_PATH_MAX, "%s%s%s", dir, tdu_path_separator(), name);
    if (n >= QTF_PATH_MAX) return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "path too long: %s", buf);
    return 0;
}

int32_t _qtf_dest_write_mdat_size(FILE* file, int64_t header_end, int64_t media_end) {
    uint8_t bytes[16];
    int64_t at;
    size_t n;
    // The size counts the mdat header and the data. With header_end 32 and 1000 bytes of samples,
    // media_end is 1048 and 1008 goes to offset 40.
    int64_t size = media_end - header_end - 8;
    if (size <= int64_t{UINT32_MAX}) {
        at = header_end + 8;
        tdu_bw_u32be_at(bytes, uint32_t(size));
        n = 4;
    } else {
        // Media data of 4 GiB or more: the "wide" atom's place takes the
        // 64-bit form of the header (size 1, "mdat", 64-bit size).
        uint64_t total = uint64_t(media_end - header_end);
        // This header takes 16 bytes from where the wide atom was, so the total is 8 more than
        // size; the samples do not move, and the offsets in the moov stay right.
        at = header_end;
        tdu_bw_u32be_at(bytes, 1);
        memcpy(bytes + 4, "mdat", 4);
        tdu_bw_be_at(bytes + 8, total, 8);
        n = 16;
    }
    errno = 0;
    if (tdu_fseek(file, at, SEEK_SET) < 0 || fwrite(bytes, 1, n, file) != n || fflush(file) != 0) {
        int32_t rv = TDU_ERR(_errno_or_io(), "cannot write mdat atom size at offset %lld", (long long)at);
        return TDU_ERR_PASS(rv, "%s", "cannot update mdat atom size");
    }
    return 0;
}
