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
#include <sstream>
#include <string>
#include <vector>

namespace hls_test {

// A movie made by ffmpeg: 160x120 test picture at 25 frames per second with
// a key frame every second and no scene cuts, and/or a 44,100 Hz sine in
// AAC. kind: "av", "video", "audio", "bframes" (av with two B-frames);
// extra goes before the output name. Empty when ffmpeg failed.
inline std::string make_movie(const std::string& path, const std::string& kind, double seconds,
                              const std::string& extra = "") {
    std::string video = "-f lavfi -i testsrc=size=160x120:rate=25 ";
    std::string audio = "-f lavfi -i sine=f=440:r=44100 ";
    std::string vcodec = std::string("-c:v libx264 -preset veryfast -g 25 -sc_threshold 0 -bf ") +
                         (kind == "bframes" ? "2 " : "0 ");
    std::string in = kind == "video" ? video : kind == "audio" ? audio : video + audio;
    std::string codecs = kind == "video" ? vcodec : kind == "audio" ? "-c:a aac " : vcodec + "-c:a aac ";
    std::string out;
    if (media_test::run("ffmpeg -v error -y " + in + "-t " + std::to_string(seconds) + " " + codecs + extra +
                            " '" + path + "'",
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
    media_test::run(
        "ffprobe -v error -show_entries packet=codec_type,pts_time,flags -of csv=p=0 '" + path + "'", &out);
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
    media_test::run("ffprobe -v error -show_entries format=format_name -of csv=p=0 '" + path + "'", &format);
    media_test::run("ffprobe -v error -show_entries stream=index,codec_name -of csv=p=0 '" + path + "'",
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
    if (media_test::run("ffmpeg -v error -i '" + path + "' -f null - 2>&1", &out) != 0 && out.empty())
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

} // namespace hls_test
