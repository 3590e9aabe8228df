// What the HLS tests let ffmpeg and ffprobe judge: recordings made by
// ffmpeg, the segments a broadcast service stored, and the packet times of
// both.
#pragma once

#include "hls_service.hpp"
#include "support/media_test_tools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace hls_test {

// A movie made by ffmpeg: 160x120 test picture at 25 frames per second with
// a key frame every second and no scene cuts, and/or a 44,100 Hz sine in
// AAC. kind: "av", "video", "audio", "bframes" (av with two B-frames),
// "pcm" (16-bit PCM audio only);
// extra goes before the output name. Empty when ffmpeg failed.
inline std::string make_movie(const std::string& path, const std::string& kind, double seconds,
                              const std::string& extra = "") {
    std::string video = "-f lavfi -i testsrc=size=160x120:rate=25 ";
    std::string audio = "-f lavfi -i sine=f=440:r=44100 ";
    std::string vcodec = std::string("-c:v libx264 -preset veryfast -g 25 -sc_threshold 0 -bf ") +
                         (kind == "bframes" ? "2 " : "0 ");
    bool audio_only = kind == "audio" || kind == "pcm";
    std::string in = kind == "video" ? video : audio_only ? audio : video + audio;
    std::string codecs = kind == "video"   ? vcodec
                         : kind == "pcm"   ? "-c:a pcm_s16le "
                         : kind == "audio" ? "-c:a aac "
                                           : vcodec + "-c:a aac ";
    std::string out;
    if (media_test::run("ffmpeg -v error -y " + in + "-t " + std::to_string(seconds) + " " + codecs + extra +
                            " " + shell_quote(path),
                        &out) != 0) {
        ADD_FAILURE() << "ffmpeg: " << out;
        return "";
    }
    return path;
}

struct packet_times {
    std::vector<double> video, audio; // presentation times in seconds, sorted
    bool first_video_key = false;
};

// ffprobe's packets of a file, their times moved by -offset.
inline packet_times probe_times(const std::string& path, double offset = 0) {
    std::string out;
    media_test::run("ffprobe -v error -show_entries packet=codec_type,pts_time,flags -of csv=p=0 " +
                        shell_quote(path),
                    &out);
    packet_times t;
    std::istringstream in(out);
    std::string line;
    bool first_video = true;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        std::string x;
        while (std::getline(fields, x, ','))
            f.push_back(x);
        if (f.size() < 3 || f[1] == "N/A") continue;
        double pts = strtod(f[1].c_str(), nullptr) - offset;
        if (f[0] == "video") {
            if (first_video) t.first_video_key = f[2].find('K') != std::string::npos;
            first_video = false;
            t.video.push_back(pts);
        } else if (f[0] == "audio") {
            t.audio.push_back(pts);
        }
    }
    std::sort(t.video.begin(), t.video.end());
    std::sort(t.audio.begin(), t.audio.end());
    return t;
}

// The format name and the codec names of a file's streams, "mpegts h264 aac".
inline std::string probe_format(const std::string& path) {
    std::string format, streams;
    media_test::run("ffprobe -v error -show_entries format=format_name -of csv=p=0 " + shell_quote(path),
                    &format);
    media_test::run("ffprobe -v error -show_entries stream=index,codec_name -of csv=p=0 " + shell_quote(path),
                    &streams);
    std::string all = format.substr(0, format.find('\n'));
    std::vector<std::string> seen; // a program lists its streams once more
    std::istringstream in(streams);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || std::find(seen.begin(), seen.end(), line) != seen.end()) continue;
        seen.push_back(line);
        all += " " + line.substr(line.find(',') + 1);
    }
    return all;
}

// The messages of `ffmpeg -v error` decoding a file (empty when clean).
inline std::string decode_errors(const std::string& path) {
    std::string out;
    if (media_test::run("ffmpeg -v error -i " + shell_quote(path) + " -f null - 2>&1", &out) != 0 &&
        out.empty())
        out = "ffmpeg failed";
    return out;
}

// Every time of `want` once in `got`, and nothing else (1.5 ms apart at most:
// the transport stream counts in 90 kHz).
inline void expect_same_times(const std::vector<double>& got, const std::vector<double>& want,
                              const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); i++)
        ASSERT_NEAR(got[i], want[i], 0.0015) << what << " " << i;
}

// The number after "key": in a JSON text, NAN when it is not there.
inline double json_number(const std::string& json, const std::string& key) {
    size_t at = json.find("\"" + key + "\":");
    if (at == std::string::npos) return NAN;
    return strtod(json.c_str() + at + key.size() + 3, nullptr);
}

struct upload_log {
    request start;
    std::vector<std::string> progress; // bodies of the progress reports
    std::vector<std::string> puts;     // paths
    bool stopped = false;
};

// The service's reports up to the stop (or up to the end of its output).
inline upload_log read_until_stop(service& svc) {
    upload_log log;
    request r;
    while (!log.stopped && svc.next(&r)) {
        if (r.path == "/start") log.start = r;
        if (r.method == "PUT") log.puts.push_back(r.path);
        if (r.path == "/progress") log.progress.push_back(r.body);
        if (r.path == "/stop") log.stopped = true;
    }
    // Two reports may be in flight at once and arrive in either order.
    std::sort(log.progress.begin(), log.progress.end(), [](const std::string& a, const std::string& b) {
        return json_number(a, "sequence") < json_number(b, "sequence");
    });
    return log;
}

inline std::vector<double> durations(const upload_log& log) {
    std::vector<double> d;
    for (const std::string& p : log.progress)
        d.push_back(json_number(p, "duration"));
    return d;
}

// The stored file of a reported segment: its URL's last path component with
// ".ts" appended, as the service stores it.
inline std::string stored_file(const std::string& store, const std::string& report) {
    size_t at = report.find("\"uri\":\"");
    std::string uri = report.substr(at + 7, report.find('"', at + 7) - at - 7);
    return store + "/" + uri.substr(uri.rfind('/') + 1) + ".ts";
}

// Every stored segment is a transport stream of the recording's codecs that
// decodes without a message and opens on a key frame; together they hold
// every frame of the recording once at its movie time, and so does the
// service's playlist.
// align_video: the video times are compared from the first frame on;
// audio_count_only: only the number of AAC frames is known.
inline void judge_upload(const std::string& store, const upload_log& log, const std::string& codecs,
                         packet_times want, bool align_video = false, bool audio_count_only = false) {
    ASSERT_FALSE(log.progress.empty());
    packet_times got;
    for (size_t i = 0; i < log.progress.size(); i++) {
        SCOPED_TRACE("segment " + std::to_string(i));
        std::string seg = stored_file(store, log.progress[i]);
        EXPECT_EQ(json_number(log.progress[i], "sequence"), double(i));
        EXPECT_EQ(json_number(log.progress[i], "size"), double(std::filesystem::file_size(seg)));
        EXPECT_EQ(probe_format(seg), "mpegts " + codecs);
        EXPECT_EQ(decode_errors(seg), "");
        packet_times t = probe_times(seg, 10.0); // the stream's times start 10 s after the movie's
        if (codecs.find("h264") != std::string::npos) {
            EXPECT_TRUE(t.first_video_key);
        }
        got.video.insert(got.video.end(), t.video.begin(), t.video.end());
        got.audio.insert(got.audio.end(), t.audio.begin(), t.audio.end());
    }
    std::sort(got.video.begin(), got.video.end());
    std::sort(got.audio.begin(), got.audio.end());
    std::string playlist = store + "/playlist.m3u8";
    EXPECT_EQ(decode_errors(playlist), "");
    packet_times all = probe_times(playlist, 10.0);
    if (align_video && !got.video.empty() && !want.video.empty()) {
        // The multiplexer places a stream with B-frames as a whole one
        // composition offset early; every frame is still there once.
        double shift = got.video[0] - want.video[0];
        for (double& t : got.video)
            t -= shift;
        for (double& t : all.video)
            t -= shift;
    }
    expect_same_times(got.video, want.video, "video");
    if (audio_count_only) {
        EXPECT_EQ(got.audio.size(), want.audio.size()) << "audio";
    } else {
        expect_same_times(got.audio, want.audio, "audio");
    }
    expect_same_times(all.video, want.video, "playlist video");
    // The playlist reader times AAC frames after the first of a PES packet
    // its own way; they are all there.
    EXPECT_EQ(all.audio.size(), want.audio.size()) << "playlist audio";
}

inline void expect_durations(const upload_log& log, const std::vector<double>& want) {
    std::vector<double> got = durations(log);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_NEAR(got[i], want[i], 1e-9) << "segment " << i;
}

} // namespace hls_test
