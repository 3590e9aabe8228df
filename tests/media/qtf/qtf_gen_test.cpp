/*
 * Checks the movie headers the generator writes, byte by byte, without encoding any media. A test
 * fills in a track, describes its samples with a chunk_list, and has write_moov send the finished
 * moov through a temporary file into memory. It then looks up atoms by path and compares their
 * fields and tables with values worked out by hand. Track fields have to be set before the write,
 * and the chunk_list must outlive it, because the generator gets only a raw pointer to the first
 * chunk.
 */
#include "media/qtf/qtf_gen.hpp"

#include "support/qtf_test_tools.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

using namespace qtf_test;

namespace {

// Chunks of the given sample counts; sample k of the whole list has size
// 100 + k, the given duration and composition offset.
struct chunk_list {
    // Holds the references that keep the chunks alive; the next links are set from plain pointers.
    std::vector<c3_ref<qtf_chunk>> chunks;
    // offsets needs an entry for every entry of counts, since both are indexed by chunk. k runs on
    // across chunks, so counts {3, 2} give sizes 100, 101, 102 in the first chunk and 103, 104 in
    // the second, which shows up any sample that is lost or out of order.
    chunk_list(std::vector<int> counts, std::vector<int64_t> offsets, int32_t duration, int32_t cto = 0) {
        int k = 0;
        for (size_t i = 0; i < counts.size(); i++) {
            c3_ref<qtf_chunk> c = qtf_chunk_create();
            c->offset = offsets[i];
            for (int j = 0; j < counts[i]; j++, k++)
                *_tdu_list_pre_add(&c->entries) = {100 + k, duration, cto};
            // Must come before push_back, while back() is still the preceding chunk.
            if (!chunks.empty()) chunks.back()->next = c.get();
            chunks.push_back(c);
        }
    }
    // Cuts the links first, so no chunk points at a neighbour that the vector has already
    // released.
    ~chunk_list() {
        for (auto& c : chunks)
            c->next = nullptr;
    }
    const qtf_chunk* first() const { return chunks.empty() ? nullptr : chunks[0].get(); }
};

// lists goes in as a bare pointer without a count, so it needs a head for each track of gen. The
// file starts out empty, so the position after the write is the moov's length; a failed ftell
// gives -1 and is clamped to an empty result. The checks are EXPECT because ASSERT cannot be used
// in a function that returns a value.
bytes write_moov(qtf_gen* gen, std::vector<const qtf_chunk*> lists) {
    FILE* f = tmpfile();
    EXPECT_EQ(qtf_gen_write_moov(gen, f, lists.data()), 0);
    long n = ftell(f);
    rewind(f);
    bytes b(size_t(n > 0 ? n : 0));
    EXPECT_EQ(fread(b.data(), 1, b.size(), f), b.size());
    fclose(f);
    return b;
}

// Dimensions and durations vary by test; the time scale is 600 unless the caller overwrites it
// through the returned pointer.
qtf_gen_track* add_video(qtf_gen* gen, int w, int h, uint32_t duration, int32_t start_offset = 0) {
    qtf_gen_track* t = qtf_gen_add_track(gen, QTF_GEN_TRACK_VIDEO);
    t->time_scale = 600;
    t->width = w;
    t->height = h;
    t->duration = duration;
    t->start_offset = start_offset;
    static const uint8_t avcC[] = {1, 0x4d, 0, 0x1e, 0xff, 0xe1, 0, 0};
    // The track gets its own heap copy, which no test frees, rather than a pointer to the static
    // array.
    t->config = static_cast<uint8_t*>(malloc(sizeof avcC));
    memcpy(t->config, avcC, sizeof avcC);
    t->config_length = sizeof avcC;
    return t;
}

} // namespace

TEST(qtf_gen, ftyp_bytes) {
    c3_ref<qtf_gen> gen = qtf_gen_create();
    // The leading size, 0x14, counts the whole atom including its header, hence the 20 bytes
    // expected in the file below.
    const uint8_t expected[20] = {0,   0,   0, 0x14, 'f', 't', 'y', 'p', 'q', 't',
                                  ' ', ' ', 0, 0,    0,   0,   'q', 't', ' ', ' '};
    EXPECT_EQ(memcmp(gen->ftyp_bytes, expected, 20), 0);
    FILE* f = tmpfile();
    ASSERT_EQ(qtf_gen_write_ftyp(gen.get(), f), 0);
    EXPECT_EQ(ftell(f), 20);
    fclose(f);
}

TEST(qtf_gen, video_track_tables) {
    c3_ref<qtf_gen> gen = qtf_gen_create();
    add_video(gen.get(), 640, 360, 100);
    chunk_list list({3, 2}, {36, 5000}, 20);
    bytes moov = write_moov(gen.get(), {list.first()});
    ASSERT_EQ(be32(moov, 0), moov.size());
    EXPECT_EQ(std::string(moov.begin() + 4, moov.begin() + 8), "moov");

    std::string stbl = "moov/trak/mdia/minf/stbl/";
    // All five samples last 20, so they merge into one run although they lie in two chunks.
    EXPECT_EQ(runs(body_at(moov, stbl + "stts")), (std::vector<std::pair<uint32_t, uint32_t>>{{5, 20}}));
    EXPECT_EQ(runs(body_at(moov, stbl + "ctts")), (std::vector<std::pair<uint32_t, uint32_t>>{{5, 0}}));
    // The first sample of each chunk counts as a sync sample: 1, then 1 + 3 = 4.
    EXPECT_EQ(table32(body_at(moov, stbl + "stss")), (std::vector<uint32_t>{1, 4}));
    bytes stsc = body_at(moov, stbl + "stsc");
    ASSERT_EQ(stsc.size(), 8u + 24);
    EXPECT_EQ(be32(stsc, 4), 2u);
    // {first chunk, samples per chunk, description}
    EXPECT_EQ((std::vector<uint32_t>{be32(stsc, 8), be32(stsc, 12), be32(stsc, 16)}),
              (std::vector<uint32_t>{1, 3, 1}));
    EXPECT_EQ((std::vector<uint32_t>{be32(stsc, 20), be32(stsc, 24), be32(stsc, 28)}),
              (std::vector<uint32_t>{2, 2, 1}));
    // This table starts at 12 rather than 8 because stsz has a common sample size field ahead of
    // its count.
    EXPECT_EQ(table32(body_at(moov, stbl + "stsz"), 12), (std::vector<uint32_t>{100, 101, 102, 103, 104}));
    EXPECT_EQ(table32(body_at(moov, stbl + "stco")), (std::vector<uint32_t>{36, 5000}));

    bytes avc1 = body_at(moov, stbl + "stsd/avc1");
    ASSERT_EQ(avc1.size(), 98u);    // 90 + avcC (8 + 8) - header
    EXPECT_EQ(be16(avc1, 24), 640); // offset 32 of the atom
    EXPECT_EQ(be16(avc1, 26), 360);
    // The compressor name is a counted string: its length, 5, comes before the text.
    EXPECT_EQ(avc1[42], 5);
    EXPECT_EQ(std::string(avc1.begin() + 43, avc1.begin() + 48), "H.264");
    EXPECT_EQ(be16(avc1, 76), 0xFFFF);
    EXPECT_EQ(be32(avc1, 94), 0u); // the 4 closing zero bytes
    bytes tkhd = body_at(moov, "moov/trak/tkhd");
    // Track dimensions are 16.16 fixed point, so the pixels sit in the upper half.
    EXPECT_EQ(be32(tkhd, 76), 640u << 16);
    EXPECT_EQ(be32(tkhd, 80), 360u << 16);
    EXPECT_EQ(be32(tkhd, 0), 0x0Fu);
    EXPECT_EQ(be32(tkhd, 12), 1u); // track ID
    bytes mvhd = body_at(moov, "moov/mvhd");
    ASSERT_EQ(mvhd.size(), 100u);
    EXPECT_EQ(be32(mvhd, 12), 600u);
    EXPECT_EQ(be32(mvhd, 96), 2u); // next track ID
    bytes hdlr = body_at(moov, "moov/trak/mdia/hdlr");
    EXPECT_EQ(std::string(hdlr.begin() + 8, hdlr.begin() + 16), "videzelk");
    // The name starts at 25, after its length byte at 24, and runs to the end of the atom.
    EXPECT_EQ(std::string(hdlr.begin() + 25, hdlr.end()), "Tovarine AV");
    EXPECT_EQ(body_at(moov, "moov/meta/hdlr").size(), 26u);
}

// The movie, its tracks and their edit lists last as long as the tracks:
// movie duration = the longest track's delay plus media duration.
TEST(qtf_gen, durations_and_edit_lists) {
    struct edit {
        uint32_t duration;
        int32_t media_time;
    };
    // Track durations and edit durations are in the movie's scale of 600, media times in the
    // track's own. In the third case a delay of 45000 at 90000 becomes 300 and the media becomes
    // 600, 900 together. An edit with media time -1 is an empty one that makes the delay. A
    // negative offset trims instead: -60 leaves 540 of 600 and starts at 60, or at 60 + 48 = 108
    // when the first composition offset is 48.
    struct {
        int32_t time_scale, start_offset;
        uint32_t media_duration;
        uint32_t track_duration;
        std::vector<edit> edits;
        int32_t first_cto = 0;
    } cases[] = {
        {600, 0, 1000, 1000, {{1000, 0}}},
        {600, 300, 700, 1000, {{300, -1}, {700, 0}}},
        {90000, 45000, 90000, 900, {{300, -1}, {600, 0}}},
        {600, -60, 600, 540, {{540, 60}}},
        {44100, 0, 44100 * 2, 1200, {{1200, 0}}},
        // Reordered frames: the presentation starts at the first sample's
        // composition offset.
        {600, 0, 1000, 1000, {{1000, 48}}, 48},
        {600, 300, 700, 1000, {{300, -1}, {700, 48}}, 48},
        {600, -60, 600, 540, {{540, 108}}, 48},
    };
    for (const auto& c : cases) {
        c3_ref<qtf_gen> gen = qtf_gen_create();
        qtf_gen_track* t = add_video(gen.get(), 16, 16, c.media_duration, c.start_offset);
        t->time_scale = c.time_scale;
        chunk_list list({1}, {36}, int32_t(c.media_duration), c.first_cto);
        bytes moov = write_moov(gen.get(), {list.first()});
        EXPECT_EQ(be32(body_at(moov, "moov/trak/tkhd"), 20), c.track_duration) << c.start_offset;
        EXPECT_EQ(be32(body_at(moov, "moov/mvhd"), 16), c.track_duration);
        EXPECT_EQ(be32(body_at(moov, "moov/trak/mdia/mdhd"), 16), c.media_duration);
        bytes elst = body_at(moov, "moov/trak/edts/elst");
        // Fatal, because the loop below reads 12 bytes for each expected edit.
        ASSERT_EQ(elst.size(), 8 + 12 * c.edits.size());
        ASSERT_EQ(be32(elst, 4), c.edits.size());
        for (size_t i = 0; i < c.edits.size(); i++) {
            EXPECT_EQ(be32(elst, 8 + 12 * i), c.edits[i].duration);
            // be32 yields an unsigned value; the cast turns 0xFFFFFFFF back into -1.
            EXPECT_EQ(int32_t(be32(elst, 12 + 12 * i)), c.edits[i].media_time);
            EXPECT_EQ(be32(elst, 16 + 12 * i), 0x00010000u);
        }
    }
}

TEST(qtf_gen, audio_track) {
    c3_ref<qtf_gen> gen = qtf_gen_create();
    qtf_gen_track* t = qtf_gen_add_track(gen.get(), QTF_GEN_TRACK_AUDIO);
    t->time_scale = 44100;
    t->channel_count = 2;
    t->sample_rate = 44100;
    t->duration = 2048;
    const uint8_t esd[] = {3, 0x19, 0, 1, 0};
    t->config = static_cast<uint8_t*>(malloc(sizeof esd));
    memcpy(t->config, esd, sizeof esd);
    t->config_length = sizeof esd;
    // Two packets of 1024 make up the track duration of 2048.
    chunk_list list({2}, {36}, 1024);
    bytes moov = write_moov(gen.get(), {list.first()});
    std::string stsd = "moov/trak/mdia/minf/stbl/stsd/";
    bytes hdlr = body_at(moov, "moov/trak/mdia/hdlr");
    EXPECT_EQ(std::string(hdlr.begin() + 8, hdlr.begin() + 12), "soun");
    EXPECT_EQ(be16(body_at(moov, "moov/trak/tkhd"), 36), 0x0100);
    EXPECT_EQ(body_at(moov, "moov/trak/mdia/minf/smhd").size(), 8u);
    bytes mp4a = body_at(moov, stsd + "mp4a");
    EXPECT_EQ(be16(mp4a, 8), 1);       // sound description version 1
    EXPECT_EQ(be16(mp4a, 16), 2);      // channels
    EXPECT_EQ(be16(mp4a, 20), 0xFFFE); // compression id
    // The rate is 16.16 fixed point; 44100 shifted by 16 fits 32 bits only as unsigned.
    EXPECT_EQ(be32(mp4a, 24), 44100u << 16);
    EXPECT_EQ(be32(mp4a, 28), 1024u);
    EXPECT_EQ(be32(mp4a, 36), 2u); // bytes per frame
    EXPECT_EQ(be32(body_at(moov, stsd + "mp4a/chan"), 4), 0x00650002u);
    bytes frma = body_at(moov, stsd + "mp4a/wave/frma");
    EXPECT_EQ(std::string(frma.begin(), frma.end()), "mp4a");
    bytes esds = body_at(moov, stsd + "mp4a/wave/esds");
    // The configuration follows 4 bytes of version and flags, unchanged.
    EXPECT_EQ(bytes(esds.begin() + 4, esds.end()), bytes(esd, esd + sizeof esd));
    // The wave container ends with an 8-byte terminator of type 0.
    bytes wave = body_at(moov, stsd + "mp4a/wave");
    EXPECT_EQ(bytes(wave.end() - 8, wave.end()), (bytes{0, 0, 0, 8, 0, 0, 0, 0}));
    // Even a table without entries would have 8 bytes of body, so an empty result means the atom
    // is absent.
    EXPECT_TRUE(body_at(moov, "moov/trak/mdia/minf/stbl/ctts").empty());
    EXPECT_TRUE(body_at(moov, "moov/trak/mdia/minf/stbl/stss").empty());
}

TEST(qtf_gen, chunk_offsets_beyond_4_gib_use_co64) {
    // The last offset that fits 32 bits, and the first that does not. One large offset moves the
    // whole table to 64-bit entries, the small 36 included.
    for (int64_t last : {int64_t{0xFFFFFFFF}, int64_t{0x100000000}}) {
        c3_ref<qtf_gen> gen = qtf_gen_create();
        add_video(gen.get(), 16, 16, 60);
        chunk_list list({1, 1}, {36, last}, 30);
        bytes moov = write_moov(gen.get(), {list.first()});
        std::string stbl = "moov/trak/mdia/minf/stbl/";
        if (last <= 0xFFFFFFFF) {
            EXPECT_EQ(table32(body_at(moov, stbl + "stco")), (std::vector<uint32_t>{36, 0xFFFFFFFF}));
            EXPECT_TRUE(body_at(moov, stbl + "co64").empty());
        } else {
            bytes co64 = body_at(moov, stbl + "co64");
            ASSERT_EQ(co64.size(), 8u + 16);
            EXPECT_EQ(be64(co64, 8), 36u);
            EXPECT_EQ(be64(co64, 16), 0x100000000u);
            EXPECT_TRUE(body_at(moov, stbl + "stco").empty());
        }
    }
}

// One tree and one buffer for every moov; each follows its own lists.
TEST(qtf_gen, second_moov_follows_new_lists) {
    c3_ref<qtf_gen> gen = qtf_gen_create();
    add_video(gen.get(), 16, 16, 100);
    chunk_list a({3, 2}, {36, 900}, 20);
    bytes first = write_moov(gen.get(), {a.first()});
    qtf_gen_atom* tree = gen->moov;
    chunk_list b({4, 4, 1}, {36, 900, 1800}, 30, 60);
    // Set by hand to match the new list: 9 samples of 30.
    gen->tracks.items[0].duration = 270;
    bytes second = write_moov(gen.get(), {b.first()});
    EXPECT_EQ(gen->moov, tree);
    std::string stbl = "moov/trak/mdia/minf/stbl/";
    EXPECT_EQ(runs(body_at(second, stbl + "stts")), (std::vector<std::pair<uint32_t, uint32_t>>{{9, 30}}));
    EXPECT_EQ(runs(body_at(second, stbl + "ctts")), (std::vector<std::pair<uint32_t, uint32_t>>{{9, 60}}));
    EXPECT_EQ(table32(body_at(second, stbl + "stss")), (std::vector<uint32_t>{1, 5, 9}));
    // The counts 4, 4, 1 need two entries, since the second chunk repeats the first.
    EXPECT_EQ(body_at(second, stbl + "stsc").size(), 8u + 24);
    EXPECT_EQ(table32(body_at(second, stbl + "stsz"), 12).size(), 9u);
    // Four more samples, one more chunk and one more sync sample add 16 + 4 + 4 = 24 bytes; the
    // run tables and stsc keep their length.
    EXPECT_EQ(second.size() - first.size(), 4u * 4 + 4 + 4 /* sizes, chunk offset, sync sample */);
    EXPECT_EQ(be32(second, 0), second.size());
}

// Runs split where the value changes, across chunk boundaries.
TEST(qtf_gen, runs_across_chunks) {
    c3_ref<qtf_gen> gen = qtf_gen_create();
    add_video(gen.get(), 16, 16, 100);
    chunk_list list({2, 2}, {36, 400}, 20);
    // The durations become 20, 10, 10, 20 and the offsets 0, 0, 0, 40. The two tens lie on either
    // side of the chunk boundary and must still form one run.
    list.chunks[0]->entries.items[1].duration = 10;
    list.chunks[1]->entries.items[0].duration = 10;
    list.chunks[1]->entries.items[1].composition_offset = 40;
    bytes moov = write_moov(gen.get(), {list.first()});
    std::string stbl = "moov/trak/mdia/minf/stbl/";
    EXPECT_EQ(runs(body_at(moov, stbl + "stts")),
              (std::vector<std::pair<uint32_t, uint32_t>>{{1, 20}, {2, 10}, {1, 20}}));
    EXPECT_EQ(runs(body_at(moov, stbl + "ctts")),
              (std::vector<std::pair<uint32_t, uint32_t>>{{3, 0}, {1, 40}}));
    // Equal chunk sizes: one stsc entry.
    EXPECT_EQ(body_at(moov, stbl + "stsc").size(), 8u + 12);
}
