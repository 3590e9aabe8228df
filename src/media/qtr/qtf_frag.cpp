/*
 * Walks the samples of one track in order, giving for each its file offset, size, duration,
 * composition offset and sync flag. One kind of fragment reads the sample tables of a "trak", the
 * other the runs of a "moof"; both are filled by their open function and then stepped with
 * sample_next, which returns 1 for a sample, 0 at the end and a negative error. The tables are
 * loaded whole at open, and stepping moves a few cursors through them without reading the file.
 * Each position builds on the sample before it, so a fragment can only be walked forward.
 */
#include "media/qtr/qtf_frag.hpp"

#include "foundation/tdu_err.hpp"
#include "foundation/tdu_log.hpp"

#include <cstdlib>
#include <cstring>

const c3_class qtf_frag_class = {"qtf_frag", &c3_obj_class};
const c3_class qtf_frag_moov_class = {"qtf_frag_moov", &qtf_frag_class};
const c3_class qtf_frag_moof_class = {"qtf_frag_moof", &qtf_frag_class};

namespace {

// A count of zero gives null, and the code relies on that: an empty ctts table leaves
// dts2pts_entries null and is then treated like a missing one. The memory is zeroed.
template <class T> T* _alloc(int32_t n, const char* what) {
    if (n <= 0) return nullptr;
    T* p = static_cast<T*>(calloc(size_t(n), sizeof(T)));
    if (!p) TDU_FATAL(TDU_ERR_SYSTEM, "%s", what);
    return p;
}

// Stores the error in the fragment, so each later sample_next fails at once instead of going on
// with cursors that no longer agree.
int32_t _inconsistent(qtf_frag* frag, const char* what) {
    frag->error = TDU_ERR(TDU_ERR_BAD_FORMAT, "inconsistent sample tables (%s)", what);
    return frag->error;
}

} // namespace

c3_ref<qtf_frag> qtf_frag_create() {
    return c3_ref<qtf_frag>::adopt(new qtf_frag());
}

c3_ref<qtf_frag_moov> qtf_frag_moov_create() {
    return c3_ref<qtf_frag_moov>::adopt(new qtf_frag_moov());
}

c3_ref<qtf_frag_moof> qtf_frag_moof_create() {
    return c3_ref<qtf_frag_moof>::adopt(new qtf_frag_moof());
}

// ---- sample tables of a "trak" -----------------------------------------------------------

qtf_frag_moov::~qtf_frag_moov() {
    free(sample_sizes);
    free(chunk_offsets);
    free(sample2chunk_entries);
    free(sample2time_entries);
    free(dts2pts_entries);
    free(sync_samples);
}

// Loads the tables in pairs of calls, the first with a null array to get the count, the second to
// fill an array of that size. On an error the arrays loaded so far stay with the object and are
// freed by its destructor. Whether the tables agree with each other is checked later, in
// sample_next.
int32_t qtf_frag_moov_open(qtf_frag_moov* me, const qtf_scan_atom* trak_in) {
    me->file = trak_in->file;
    // The search moves a position inside the atom, so it works on a copy and leaves the caller's
    // atom as it was.
    qtf_scan_atom trak = *trak_in, mdia, minf, stbl, a;
    int32_t rv = qtf_rewind(&trak);
    if (rv < 0) return TDU_ERR_PASS(rv, "%s", "cannot rewind trak atom");
    if ((rv = qtf_find_atom_by_fourcc(&trak, qtf_fourcc("mdia"), &mdia)) <= 0)
        return rv < 0 ? TDU_ERR_PASS(rv, "%s", "error searching for mdia atom")
                      : TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "mdia atom not found");
    if ((rv = qtf_find_atom_by_fourcc(&mdia, qtf_fourcc("minf"), &minf)) <= 0)
        return rv < 0 ? TDU_ERR_PASS(rv, "%s", "error searching for minf atom")
                      : TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "minf atom not found");
    if ((rv = qtf_find_atom_by_fourcc(&minf, qtf_fourcc("stbl"), &stbl)) <= 0)
        return rv < 0 ? TDU_ERR_PASS(rv, "%s", "error searching for stbl atom")
                      : TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "stbl atom not found");

    // Rewinds before each search because the atoms inside stbl may come in any order. The result
    // lands in the shared variable a, so each table must be read before the next find.
    auto find = [&](const char(&name)[5]) -> int32_t {
        qtf_rewind(&stbl);
        int32_t r = qtf_find_atom_by_fourcc(&stbl, qtf_fourcc(name), &a);
        if (r < 0) return TDU_ERR_PASS(r, "error searching for %s atom", name);
        return r;
    };

    // stsz
    if ((rv = find("stsz")) <= 0)
        return rv < 0 ? rv : TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "stsz atom not found");
    uint32_t common = 0;
    int32_t n = qtf_get_stsz_array(&a, &common, nullptr, 0);
    if (n < 0) return TDU_ERR_PASS(n, "%s", "cannot get sample size count from stsz atom");
    me->sample_count = n;
    me->common_size = common;
    // A common size other than zero holds for all samples, and the file then has no size list.
    // sample_sizes stays null, which is how _size_of tells the two cases apart.
    if (common == 0 && n > 0) {
        me->sample_sizes = _alloc<uint32_t>(n, "cannot alloc sample size array");
        if ((rv = qtf_get_stsz_array(&a, nullptr, me->sample_sizes, n)) < 0)
            return TDU_ERR_PASS(rv, "%s", "cannot get sample sizes from stsz atom");
    }
    // stco / co64
    if ((rv = find("stco")) == 0) rv = find("co64");
    if (rv <= 0) return rv < 0 ? rv : TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "neither stco nor co64 atom found");
    if ((n = qtf_get_stco_array(&a, nullptr, 0)) < 0)
        return TDU_ERR_PASS(n, "%s", "cannot get data offset from stco atom");
    me->chunk_count = n;
    me->chunk_offsets = _alloc<uint64_t>(n, "cannot alloc chunk offset array");
    if (n > 0 && (rv = qtf_get_stco_array(&a, me->chunk_offsets, n)) < 0)
        return TDU_ERR_PASS(rv, "%s", "cannot get data offset from stco atom");
    // stsc
    if ((rv = find("stsc")) <= 0)
        return rv < 0 ? rv : TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "stsc atom not found");
    if ((n = qtf_get_stsc_array(&a, nullptr, 0)) < 0)
        return TDU_ERR_PASS(n, "%s", "cannot get sample to chunk mapping from stsc atom");
    me->sample2chunk_count = n;
    me->sample2chunk_entries = _alloc<qtf_stsc_entry>(n, "cannot alloc sample to chunk array");
    if (n > 0 && (rv = qtf_get_stsc_array(&a, me->sample2chunk_entries, n)) < 0)
        return TDU_ERR_PASS(rv, "%s", "cannot get sample to chunk mapping from stsc atom");
    // stts
    if ((rv = find("stts")) <= 0)
        return rv < 0 ? rv : TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "stts atom not found");
    if ((n = qtf_get_stts_array(&a, nullptr, 0)) < 0)
        return TDU_ERR_PASS(n, "%s", "cannot get sample to time mapping from stts atom");
    me->sample2time_count = n;
    me->sample2time_entries = _alloc<qtf_stts_entry>(n, "cannot alloc sample to time array");
    if (n > 0 && (rv = qtf_get_stts_array(&a, me->sample2time_entries, n)) < 0)
        return TDU_ERR_PASS(rv, "%s", "cannot get sample to time mapping from stts atom");
    // ctts (optional)
    if ((rv = find("ctts")) < 0) return TDU_ERR_PASS(rv, "%s", "error reading ctts atom");
    // Without this table the entries stay null and sample_next reports a composition offset of 0
    // for each sample.
    if (rv == 1) {
        if ((n = qtf_get_ctts_array(&a, nullptr, 0)) < 0)
            return TDU_ERR_PASS(n, "%s", "error reading ctts atom");
        me->dts2pts_count = n;
        me->dts2pts_entries = _alloc<qtf_ctts_entry>(n, "cannot alloc cts to pts array");
        if (n > 0 && (rv = qtf_get_ctts_array(&a, me->dts2pts_entries, n)) < 0)
            return TDU_ERR_PASS(rv, "%s", "error reading ctts atom");
    }
    // stss (optional)
    if ((rv = find("stss")) < 0) return TDU_ERR_PASS(rv, "%s", "error reading stss atom");
    bool has_stss = rv == 1;
    if (has_stss) {
        if ((n = qtf_get_stss_array(&a, nullptr, 0)) < 0)
            return TDU_ERR_PASS(n, "%s", "error reading stss atom");
        // The pointer, not the count, tells _sync_update whether a table exists, so room for one
        // element is allocated even when there are none.
        me->sync_count = n;
        // An empty table still means "no sample is a sync sample".
        me->sync_samples = _alloc<uint32_t>(n > 0 ? n : 1, "cannot alloc sample sync array");
        if (n > 0 && (rv = qtf_get_stss_array(&a, me->sync_samples, n)) < 0)
            return TDU_ERR_PASS(rv, "%s", "error reading stss atom");
    }
    // A null table makes every sample a sync sample, which is what the format says when stss is
    // absent.
    if (!has_stss || me->sample_count == 0) {
        TDU_LOG_LIMITED("qtf_frag_moov", TDU_LOG_WARNING, "qtf_frag_moov: WARNING: no stss atom found");
        free(me->sync_samples);
        me->sync_samples = nullptr;
        me->sync_count = 0;
    }
    return 0;
}

namespace {

uint32_t _size_of(const qtf_frag_moov* me, int32_t i) {
    return me->sample_sizes ? me->sample_sizes[i] : me->common_size;
}

// Chunks covered by stsc entry i.
int64_t _run_chunks(const qtf_frag_moov* me, int32_t i) {
    // An entry holds from its first chunk up to the first chunk of the next entry, and the last
    // one up to the end of the chunk table. With 5 chunks and entries starting at 1 and 4, entry 0
    // covers 4 - 1 = 3 chunks and entry 1 covers 5 - 4 + 1 = 2. Entries out of order give zero or
    // less, which the callers refuse.
    const qtf_stsc_entry* e = me->sample2chunk_entries;
    if (i + 1 < me->sample2chunk_count) return int64_t(e[i + 1].first_chunk) - e[i].first_chunk;
    return int64_t(me->chunk_count) - e[i].first_chunk + 1;
}

void _sync_update(qtf_frag_moov* me) {
    if (!me->sync_samples) {
        me->sync = true;
        return;
    }
    // The table numbers samples from 1 while sample_index starts at 0. With sync samples 1 and 31,
    // index 30 becomes number 31: the cursor skips 1 and finds a match. It only moves forward,
    // which relies on an ascending table.
    uint32_t number = uint32_t(me->sample_index) + 1;
    while (me->_stss_idx < me->sync_count && me->sync_samples[me->_stss_idx] < number)
        me->_stss_idx++;
    me->sync = me->_stss_idx < me->sync_count && me->sync_samples[me->_stss_idx] == number;
}

// Moves to the next stts (or ctts) entry that has samples; false when none is left.
bool _next_time_entry(const qtf_stts_entry* entries, int32_t count, int32_t* idx, uint32_t* rem) {
    // Entries for zero samples are passed over, because the caller's countdown needs at least one
    // sample to use up.
    while (*idx < count && entries[*idx].sample_count == 0)
        (*idx)++;
    if (*idx >= count) return false;
    *rem = entries[*idx].sample_count;
    return true;
}

} // namespace

// The first call places all cursors on sample 0; later calls advance each by one sample. The rem
// fields count what is left of the current chunk, stsc entry, stts entry and ctts entry, including
// the current sample or chunk, so a table is only looked at again when its count reaches zero.
int32_t qtf_frag_moov::sample_next() {
    if (error) return TDU_ERR(error, "%s", "qtf frag in error");
    if (sample_count <= 0) return 0;
    static_assert(sizeof(qtf_ctts_entry) == sizeof(qtf_stts_entry));
    // Lets _next_time_entry serve both tables. Only sample_count is read through this pointer; the
    // offsets are taken from dts2pts_entries itself.
    auto* ctts = reinterpret_cast<const qtf_stts_entry*>(dts2pts_entries);
    if (_first) {
        _first = false;
        sample_index = 0;
        if (chunk_count <= 0 || sample2chunk_count <= 0 || sample2time_count <= 0)
            return _inconsistent(this, "empty table");
        // Chunks are numbered from 1 in stsc. A later start would leave the first chunks without a
        // samples-per-chunk value.
        if (sample2chunk_entries[0].first_chunk != 1) return _inconsistent(this, "first chunk");
        _c_idx = 0;
        _s2c_idx = 0;
        _c_s_rem = sample2chunk_entries[0].samples_per_chunk;
        _s2c_c_rem = _run_chunks(this, 0);
        if (_c_s_rem == 0 || _s2c_c_rem <= 0) return _inconsistent(this, "stsc");
        _s2t_idx = 0;
        if (!_next_time_entry(sample2time_entries, sample2time_count, &_s2t_idx, &_s2t_s_rem))
            return _inconsistent(this, "stts");
        duration = int32_t(sample2time_entries[_s2t_idx].sample_delta);
        cts_offset = 0;
        if (dts2pts_entries) {
            _d2p_idx = 0;
            if (!_next_time_entry(ctts, dts2pts_count, &_d2p_idx, &_d2p_rem))
                return _inconsistent(this, "ctts");
            cts_offset = int32_t(dts2pts_entries[_d2p_idx].sample_offset);
        }
        offset = int64_t(chunk_offsets[0]);
        size = int32_t(_size_of(this, 0));
        _stss_idx = 0;
        _sync_update(this);
        return 1;
    }
    // Stops on the last sample without moving, so further calls return 0 again.
    if (sample_index >= sample_count - 1) return 0;
    sample_index++;
    // Kept because size is replaced below, while the new offset depends on the size of the sample
    // just left.
    int64_t previous_size = size;
    // Samples lie back to back within a chunk, and only a new chunk takes its offset from the
    // table. A sample at 1000 with 300 bytes is followed by one at 1300 unless the chunk ends
    // there.
    if (--_c_s_rem == 0) {
        if (++_c_idx >= chunk_count) return _inconsistent(this, "chunk count");
        if (--_s2c_c_rem <= 0) {
            if (++_s2c_idx >= sample2chunk_count) return _inconsistent(this, "stsc count");
            // The next entry must begin at exactly the chunk just reached. _c_idx counts from 0,
            // so index 3 has to meet first_chunk 4.
            if (int64_t(sample2chunk_entries[_s2c_idx].first_chunk) != int64_t(_c_idx) + 1)
                return _inconsistent(this, "stsc first chunk");
            _s2c_c_rem = _run_chunks(this, _s2c_idx);
            if (_s2c_c_rem <= 0) return _inconsistent(this, "stsc run");
        }
        _c_s_rem = sample2chunk_entries[_s2c_idx].samples_per_chunk;
        if (_c_s_rem == 0) return _inconsistent(this, "stsc samples per chunk");
        offset = int64_t(chunk_offsets[_c_idx]);
    } else {
        // Offsets from a damaged table may be anything: they wrap here and
        // fail when the consumer seeks.
        offset = int64_t(uint64_t(offset) + uint64_t(previous_size));
    }
    size = int32_t(_size_of(this, sample_index));
    // For entries of 2 samples lasting 1000 and 1 lasting 1500, the count starts at 2, falls to 1
    // on the second sample and to 0 on the third, which then takes 1500. If samples remain but
    // entries do not, the tables are inconsistent.
    if (--_s2t_s_rem == 0) {
        _s2t_idx++;
        if (!_next_time_entry(sample2time_entries, sample2time_count, &_s2t_idx, &_s2t_s_rem))
            return _inconsistent(this, "stts count");
        duration = int32_t(sample2time_entries[_s2t_idx].sample_delta);
    }
    if (dts2pts_entries && --_d2p_rem == 0) {
        _d2p_idx++;
        if (!_next_time_entry(ctts, dts2pts_count, &_d2p_idx, &_d2p_rem))
            return _inconsistent(this, "ctts count");
        cts_offset = int32_t(dts2pts_entries[_d2p_idx].sample_offset);
    }
    _sync_update(this);
    return 1;
}

// ---- runs of a movie fragment --------------------------------------------------------------

qtf_frag_moof::~qtf_frag_moof() {
    while (runs) {
        qtf_trun_run* next = runs->next;
        free(runs->words);
        free(runs);
        runs = next;
    }
}

namespace {

// Leaves runs null, so the destructor finds nothing to free after a failed open.
void _free_runs(qtf_frag_moof* me) {
    while (me->runs) {
        qtf_trun_run* next = me->runs->next;
        free(me->runs->words);
        free(me->runs);
        me->runs = next;
    }
}

// Appends one run per trun atom in file order, which matters because a run without its own data
// offset continues where the previous one ended. On an error the runs read so far stay linked for
// the caller to free.
int32_t _read_all_trun_atoms(qtf_frag_moof* me, qtf_scan_atom* traf) {
    qtf_rewind(traf);
    qtf_trun_run** tail = &me->runs;
    for (;;) {
        qtf_scan_atom trun;
        int32_t rv = qtf_find_atom_by_fourcc(traf, qtf_fourcc("trun"), &trun);
        if (rv < 0) return TDU_ERR_PASS(rv, "%s", "trun search error");
        if (rv == 0) return 0;
        qtf_trun_params p;
        if ((rv = qtf_get_trun_params(&trun, &p)) < 0) return TDU_ERR_PASS(rv, "%s", "trun read error");
        // Computed in 64 bits and checked against the bytes left in the atom before anything is
        // allocated, so a damaged count cannot ask for a huge buffer. 100 records of 2 words need
        // 800 bytes after first_record_offset.
        int64_t words = int64_t(p.sample_count) * p.words_per_record;
        int64_t room = trun.body_offset + trun.body_size - p.first_record_offset;
        if (words * 4 > room || words > INT32_MAX / 4)
            return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "unexpected trun params");
        auto* run = static_cast<qtf_trun_run*>(calloc(1, sizeof(qtf_trun_run)));
        if (!run) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "cannot alloc trun data");
        run->params = p;
        *tail = run;
        // The run is already linked when its records are read, so a read error does not lose it.
        tail = &run->next;
        // Records without any words leave the pointer null; the values of such samples come from
        // the defaults.
        if (words > 0) {
            run->words = static_cast<uint32_t*>(malloc(size_t(words) * 4));
            if (!run->words) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "cannot alloc trun data");
            if ((rv = qtf_get_trun_records(&trun, &p, run->words)) < 0)
                return TDU_ERR_PASS(rv, "%s", "trun read error");
        }
    }
}

} // namespace

// Returns 1 when the track has runs in this fragment, 0 when it has none, or an error. Defaults
// are laid in layers: the trex values first, then those that tfhd carries, and _moof_update lets
// the values of a sample override both.
int32_t qtf_frag_moof_open(qtf_frag_moof* me, const qtf_scan_atom* moof_in, uint32_t track_id,
                           const uint32_t* trex) {
    me->file = moof_in->file;
    if (trex) {
        // A zero size or duration leaves the present default in place, whereas the flags are taken
        // even when zero, since zero is a meaningful value there.
        if (trex[4]) me->default_sample_size = trex[4];
        if (trex[3]) me->default_sample_duration = trex[3];
        me->default_sample_flags = trex[5];
    }
    qtf_scan_atom moof = *moof_in, traf, tfhd_atom;
    qtf_rewind(&moof);
    qtf_tfhd_params tfhd;
    int32_t rv;
    for (int32_t traf_index = 0;; traf_index++) {
        rv = qtf_find_atom_by_fourcc(&moof, qtf_fourcc("traf"), &traf);
        if (rv < 0) return TDU_ERR_PASS(rv, "%s", "error searching for traf atom");
        if (rv == 0) return 0;
        qtf_scan_atom t = traf;
        rv = qtf_find_atom_by_fourcc(&t, qtf_fourcc("tfhd"), &tfhd_atom);
        if (rv < 0) return TDU_ERR_PASS(rv, "%s", "error searching for tfhd atom");
        if (rv == 0) return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "tfhd atom not found");
        if ((rv = qtf_get_tfhd_params(&tfhd_atom, &tfhd)) < 0)
            return TDU_ERR_PASS(rv, "%s", "tfhd read error");
        // Trafs of other tracks are skipped but still counted by traf_index. The first one with a
        // matching id ends the search, and its tfhd is used below.
        if (tfhd.track_id != track_id) continue;
        if (tfhd.tf_flags & 0x01) {
            me->base_data_offset = int64_t(tfhd.base_data_offset);
        } else if (traf_index == 0) {
            // Without an explicit base, the offsets of the first traf count from the first byte of
            // the moof atom, header included. For a later traf the base would depend on the data
            // of the traf before it, which is not worked out here, so the open fails.
            me->base_data_offset = moof_in->body_offset - moof_in->header_size;
        } else {
            rv = TDU_ERR(TDU_ERR_NOT_IMPLEMENTED, "%s", "missing base_data_offset");
            return TDU_ERR_PASS(rv, "%s", "cannot establish fragment base data offset");
        }
        break;
    }
    // Each flag bit says that the matching field is present in tfhd; the other defaults keep the
    // value set above.
    if (tfhd.tf_flags & 0x10) me->default_sample_size = tfhd.default_sample_size;
    if (tfhd.tf_flags & 0x08) me->default_sample_duration = tfhd.default_sample_duration;
    if (tfhd.tf_flags & 0x20) me->default_sample_flags = tfhd.default_sample_flags;
    if ((rv = _read_all_trun_atoms(me, &traf)) < 0) {
        _free_runs(me);
        return TDU_ERR_PASS(rv, "%s", "trun read error");
    }
    return me->runs ? 1 : 0;
}

namespace {

// Records are stored one after another: with 3 words per record, field 1 of record 2 is word 2 * 3
// + 1 = 7. Field must not be negative, so callers test the index first.
uint32_t _word(const qtf_trun_run* run, uint32_t index, int32_t field) {
    return run->words[size_t(index) * run->params.words_per_record + size_t(field)];
}

void _moof_update(qtf_frag_moof* me, int64_t previous_size) {
    const qtf_trun_run* run = me->_run;
    const qtf_trun_params& p = run->params;
    // By default a sample follows the one before it, also across runs. The sum is unsigned because
    // offsets from a damaged file may wrap, which a signed sum must not do.
    me->offset = int64_t(uint64_t(me->offset) + uint64_t(previous_size));
    // A run with its own data offset starts afresh from the base: base 5000 and offset 120 give
    // 5120, and if that sample has 400 bytes the next lies at 5520. The data offset is signed and
    // is widened with its sign, so it may point before the base.
    if (me->_index == 0 && (p.tr_flags & 0x001))
        me->offset = int64_t(uint64_t(me->base_data_offset) + uint64_t(int64_t(p.data_offset)));
    me->size = int32_t(p.size_index >= 0 ? _word(run, me->_index, p.size_index) : me->default_sample_size);
    me->duration = int32_t(p.duration_index >= 0 ? _word(run, me->_index, p.duration_index)
                                                 : me->default_sample_duration);
    me->cts_offset =
        p.composition_offset_index >= 0 ? int32_t(_word(run, me->_index, p.composition_offset_index)) : 0;
    uint32_t flags;
    // The special flags for the first sample win over its record, so a run can mark its opening
    // sample as sync and leave the rest to the default.
    if (me->_index == 0 && (p.tr_flags & 0x004))
        flags = p.first_sample_flags;
    else if (p.flags_index >= 0)
        flags = _word(run, me->_index, p.flags_index);
    else
        flags = me->default_sample_flags;
    // This bit marks a sample that is not a sync sample: flags 0x01010000 give false, 0x02000000
    // give true.
    me->sync = !(flags & 0x10000);
}

} // namespace

int32_t qtf_frag_moof::sample_next() {
    if (error) return TDU_ERR(error, "%s", "qtf frag in error");
    // Read before _moof_update replaces size, as the next offset is built from it.
    int64_t previous_size = size;
    if (_first) {
        _first = false;
        _run = runs;
        while (_run && _run->params.sample_count == 0)
            _run = _run->next;
        if (!_run) return 0;
        _index = 0;
        // Used by a first run without a data offset; its samples then begin right at the base.
        offset = base_data_offset;
        _moof_update(this, 0);
        return 1;
    }
    if (!_run) return 0;
    // Runs without samples are skipped here as on the first call, because _moof_update reads
    // record _index of the run. At the end _run is null, and further calls return 0.
    if (++_index >= _run->params.sample_count) {
        do {
            _run = _run->next;
        } while (_run && _run->params.sample_count == 0);
        if (!_run) return 0;
        _index = 0;
    }
    _moof_update(this, previous_size);
    return 1;
}
