// mio_vreader: random access to the frames of a movie (a QuickTime or MP4
// file, or a segmented recording the QuickTime reader accepts). The reader
// knows every frame's presentation time and key-frame flag, finds the frame
// nearest to a time, steps forwards and backwards and decodes the current
// frame into a pixel buffer.
//
// Three levels, each a reference-counted object whose operations are slots:
// mio_vreader (the interface, its default answers and the time helpers),
// mio_vreader_qt (the frame index of the first H.264 or HEVC track, read
// with the QuickTime reader) and mio_vreader_avf (decoding, through its
// platform half MIOVideoReader). Samples are read in decode order (straight
// from their file offsets in a plain file, through the QuickTime reader's
// track in a segmented recording) and decoded by the decompression session
// (H.264 or HEVC); the decoder keeps running while the current index moves
// forward by at most 3 frames, any other move restarts it at the key frame
// at or before the wanted one. The current frame can be handed to a channel
// of the mixer's context.
//
// The movie is outside input: what is wrong with it is a negative value or a
// warning and a missing frame, never an assertion. One caller at a time.
#pragma once

#include "foundation/c3_obj.hpp"
#include "media/qtr/qtf_reader.hpp"
#include "platform/format_description.hpp"
#include "platform/h264_decompression_session.hpp"
#include "platform/pixel_buffer.hpp"
#include "platform/pixel_transfer_session.hpp"

#include <cstdint>
#include <cstdio>
#include <deque>
#include <limits>
#include <string>
#include <vector>

struct vcontext;

extern const c3_class mio_vreader_class;
extern const c3_class mio_vreader_qt_class;
extern const c3_class mio_vreader_avf_class;

// No time.
inline constexpr int64_t MIO_VREADER_NO_TIME = std::numeric_limits<int64_t>::min();
// Plain index entries: bit 31 key frame, bits 0-30 presentation ticks.
inline constexpr uint32_t MIO_VREADER_KEY = 0x80000000u;

struct mio_vreader_qt_ext_sample {
    uint8_t key;
    uint8_t reserved[3];
    int32_t value;
    int64_t dts;
    int64_t pts;
};

struct mio_vreader : c3_obj {
    void (*set_path)(mio_vreader* r, const char* path) = nullptr;
    void (*set_preferred_frame_type)(mio_vreader* r, int32_t type) = nullptr;
    int32_t (*open)(mio_vreader* r) = nullptr;
    void (*close)(mio_vreader* r) = nullptr;
    int32_t (*get_codec)(mio_vreader* r) = nullptr;
    float (*get_frame_rate)(mio_vreader* r) = nullptr;
    void (*get_frame_size)(mio_vreader* r, int32_t* width, int32_t* height) = nullptr;
    void (*get_display_size)(mio_vreader* r, float* width, float* height) = nullptr;
    float (*get_pixel_aspect_ratio)(mio_vreader* r) = nullptr;
    int32_t (*get_rotation)(mio_vreader* r) = nullptr;
    int32_t (*get_frame_count)(mio_vreader* r) = nullptr;
    int64_t (*get_frame_time)(mio_vreader* r, int32_t index) = nullptr;
    bool (*is_key_frame)(mio_vreader* r, int32_t index) = nullptr;
    int64_t (*get_duration)(mio_vreader* r) = nullptr;
    int64_t (*get_start_timecode)(mio_vreader* r) = nullptr;
    int32_t (*get_current_frame_index)(mio_vreader* r) = nullptr;
    void (*set_current_frame_index)(mio_vreader* r, int32_t index) = nullptr;
    int64_t (*get_current_frame_time)(mio_vreader* r) = nullptr;
    int32_t (*get_frame_index_for_time)(mio_vreader* r, int64_t t) = nullptr;
    bool (*move_to_time)(mio_vreader* r, int64_t t) = nullptr;
    bool (*move_to_next_frame)(mio_vreader* r) = nullptr;
    bool (*move_to_previous_frame)(mio_vreader* r) = nullptr;
    int64_t (*get_next_frame_time)(mio_vreader* r) = nullptr;
    int64_t (*get_previous_frame_time)(mio_vreader* r) = nullptr;
    void (*read_current_frame)(mio_vreader* r) = nullptr;
    // The reader keeps the buffer; NULL without a frame.
    pixel_buffer* (*get_current_frame)(mio_vreader* r) = nullptr;
    int32_t (*reserved)(mio_vreader* r) = nullptr; // answers 0
    // Hands the current frame (black without one) to a channel of the mixer's
    // context, with the track's rotation and display size.
    void (*push_current_frame_to_mixer)(mio_vreader* r, vcontext* ctx, int32_t channel) = nullptr;
    void (*clear_mixer_input)(mio_vreader* r, vcontext* ctx, int32_t channel) = nullptr;
    bool (*relax)(mio_vreader* r) = nullptr;
    bool (*is_relaxed)(mio_vreader* r) = nullptr;

    mio_vreader();
    ~mio_vreader() override = default;
};

struct mio_vreader_qt : mio_vreader {
    bool ext_index = false;
    int32_t rotation = 0;
    float display_width = 0;
    float display_height = 0;
    int32_t frame_width = 0;
    int32_t frame_height = 0;
    float pixel_aspect_ratio = std::numeric_limits<float>::quiet_NaN();
    int32_t time_scale = 0;
    int64_t start_offset_value = 0;
    int64_t start_offset_scale = 1;
    std::vector<uint32_t> samples;
    std::vector<mio_vreader_qt_ext_sample> ext_samples;
    int32_t us_per_tick_num = 1;
    int32_t us_per_tick_den = 1;
    int32_t tolerance = 0;
    int32_t codec = 0;

    mio_vreader_qt();
};

class MIOVideoReader;

struct mio_vreader_avf : mio_vreader_qt {
    int32_t end_ticks = 0;
    int32_t inconsistent_frames = 0;
    MIOVideoReader* native = nullptr; // owned

    mio_vreader_avf();
    ~mio_vreader_avf() override;
};

// One sample in decode order, as the decoder is fed.
struct mio_vreader_decode_entry {
    int64_t pts; // ticks; negative for samples left out of the index
    bool key;
    int64_t offset; // in the file (plain files)
    int32_t size;
    int32_t duration; // ticks
};

// What decoding needs of the track, gathered by the walk that reads the index.
struct mio_vreader_track_info {
    std::vector<mio_vreader_decode_entry> decode_order; // every sample
    // End of the movie in track ticks: the movie header's duration, or the
    // end of the last sample when the file tells none.
    int64_t movie_end = 0;
    float nominal_rate = 0;            // samples per second of the track's own timing
    bool plain_file = false;           // samples can be read by their offsets
    c3_ref<format_description> format; // NULL when the track cannot be decoded
};

class MIOVideoReader {
  public:
    explicit MIOVideoReader(mio_vreader_avf* me) : _me(me) {}
    ~MIOVideoReader();
    MIOVideoReader(const MIOVideoReader&) = delete;
    MIOVideoReader& operator=(const MIOVideoReader&) = delete;

    int32_t open();
    void close();
    // Restarts decoding at the key frame at or before ticks; false on failure.
    bool openReaderAtTicks(int64_t ticks);
    void closeReader();
    void readCurrentFrame();
    void setCurrentFrameIndex(int32_t i);
    bool moveToTime(int64_t t);
    bool moveToNextFrame();
    bool moveToPreviousFrame();
    pixel_buffer* currentFrame();
    void pushCurrentFrameToMixer(vcontext* ctx, int32_t channel);
    // Time of the first frame's timecode in microseconds; 0 without a
    // timecode track.
    int64_t startTimecode();
    bool relax();
    bool isRelaxed() const { return !_session; }

    bool hasPath = false;
    std::string path;
    int32_t preferredFrameType = 0;
    int32_t currentFrameIndex = 0;
    float frameRate() const { return _open ? _frameRate : 0.0f; }
    // How many times decoding was (re)started.
    int32_t readerStarts() const { return _readerStarts; }
    // How many times a recording's samples were walked from the first one
    // (plain files are read by offset and never walked).
    int32_t trackWalks() const { return _trackWalks; }

  private:
    static void _output(void* refcon, void* frame_refcon, int32_t status, pixel_buffer* image, media_time pts,
                        media_time duration);
    bool _nextPicture(int64_t* pts, c3_ref<pixel_buffer>* out);
    bool _feedOne();
    bool _readSample(int32_t k, const qtf_frag** frag);
    void _dropTrack();

    mio_vreader_avf* _me;
    bool _open = false;
    bool _closed = false;
    bool _fatalError = false;
    float _frameRate = 0;
    c3_ref<pixel_buffer> _cvFrame;
    int32_t _readerNextFrameIndex = 0;
    int32_t _readerStarts = 0;
    // Decoding state.
    mio_vreader_track_info _info;
    FILE* _plain = nullptr;        // the movie, for reads by offset
    c3_ref<qtf_reader_file> _file; // segmented recordings: walked in order
    int32_t _trackWalks = 0;
    c3_ref<qtf_track> _track;
    c3_ref<h264_decompression_session> _session;
    int32_t _decodeNext = 0; // next decode-order sample to feed
    int32_t _trackAt = -1;   // decode-order sample the track describes
    bool _flushed = false;
    int64_t _dropBefore = 0;
    std::deque<std::pair<int64_t, c3_ref<pixel_buffer>>> _pictures;
    std::vector<uint8_t> _buf;
    c3_ref<pixel_transfer_session> _bgra;
};

c3_ref<mio_vreader_avf> mio_vreader_avf_create();

// Reads the frame index of the first H.264 or HEVC track of path: 0 or a
// negative value. info, when given, gets what decoding needs (every sample in
// decode order with the time under which it is indexed, the movie's end...).
int32_t _mio_vreader_qt_read_metadata(mio_vreader_qt* r, const char* path, bool ext,
                                      mio_vreader_track_info* info = nullptr);
