// rtmp_streamer: the base of a publishing streamer. It owns one RTMP client
// connection, opens it, obtains a message stream from the server (connect,
// releaseStream, FCPublish, createStream), reports connection failures to
// its owner as numbered events and closes in order (flush, FCUnpublish,
// closeStream, deleteStream, close of the connection). A subclass publishes
// the media through two hooks: stream created and closing.
//
// The stream name is a secret: nothing here logs it, and every line of the
// dump of received messages shows "<key>" where the server echoes it.
//
// Threads: create, the setters and open from the owner's thread (open blocks
// for the handshake and must not run on the main queue); close from any
// thread. The command steps, the hooks and the close sequence run on the
// connection's queue; events and the close completion on the owner's queue
// (the main queue unless set).
#pragma once

#include "broadcast/esocket.hpp"
#include "broadcast/rtmp.hpp"
#include "foundation/c3_obj.hpp"
#include "foundation/dispatch.hpp"

#include <atomic>
#include <cstdint>
#include <string>

extern const c3_class rtmp_streamer_class;

// Events to the owner. Events 1 to 4 are the error kinds of the connection
// (a failed handshake makes open return false instead); the session raises
// event 4 itself when the server refuses connect, createStream or the
// publish (code 5, with the status code of a refused publish in the text),
// when connect cannot be sent (code 6) and when the server reports an error
// status on a stream that was running (code 7, the status code in the
// text). The error fields say why; the owner then closes.
inline constexpr int32_t RTMP_STREAMER_EVENT_CLOSED = 1;   // the server closed the connection
inline constexpr int32_t RTMP_STREAMER_EVENT_SYSTEM = 2;   // system error (errno in the error fields)
inline constexpr int32_t RTMP_STREAMER_EVENT_TLS = 3;      // socket-layer error
inline constexpr int32_t RTMP_STREAMER_EVENT_SESSION = 4;  // the server does not take its part
inline constexpr int32_t RTMP_STREAMER_EVENT_END = 5;      // the whole recording has been sent
inline constexpr int32_t RTMP_STREAMER_EVENT_NO_MEDIA = 6; // recording unreadable or without its tracks
inline constexpr int32_t RTMP_STREAMER_EVENT_FIRST_SECOND = 7;

using rtmp_streamer_event_fn = void (*)(void* context, int32_t event);

struct rtmp_streamer : c3_obj {
    std::string url;
    std::string name;
    c3_ref<rtmp> conn;
    int32_t stream_id = 0;
    bool started = false;
    std::atomic<bool> stop_requested{false};
    bool closing = false;
    void (*stream_created_hook)(rtmp_streamer* me) = nullptr;
    void (*closing_hook)(rtmp_streamer* me) = nullptr;
    c3_ref<dispatch_queue> main_queue;
    rtmp_streamer_event_fn event_fn = nullptr;
    void* event_ctx = nullptr;
    int32_t error_kind = 0, error_code = 0, error_direction = 0;
    const char* error_text = nullptr;
    std::string error_text_kept; // what error_text points to, the key replaced by "<key>"
    rtmp_dump_sink dump_sink{rtmp_dump_to_log, nullptr}; // behind the redaction of the key

    rtmp_streamer();
    ~rtmp_streamer() override;
};

// A new streamer with a new connection whose error callback is the streamer.
// clock: the connection's handshake limit and watch (NULL: the monotonic
// clock).
c3_ref<rtmp_streamer> rtmp_streamer_create(tdu_clock* clock = nullptr);
// Sets up a streamer made by a subclass (called by its creator).
void rtmp_streamer_init(rtmp_streamer* me, tdu_clock* clock);
// Only before open. The queue is retained (the previous one released).
void rtmp_streamer_set_main_queue(rtmp_streamer* me, dispatch_queue* queue);
void rtmp_streamer_set_event_callback(rtmp_streamer* me, void* context, rtmp_streamer_event_fn fn);
// Where the dump of received messages goes, after the key is replaced by
// "<key>" (copied; before open).
void rtmp_streamer_set_dump_sink(rtmp_streamer* me, const rtmp_dump_sink* sink);
// Opens the connection (blocking handshake); false with the error fields set
// when it fails; true once connect has been posted. url is what connect
// sends, name the stream name (the key).
bool rtmp_streamer_open(rtmp_streamer* me, esocket* io, const char* url, const char* name);
// Copies the error fields; any output may be NULL.
void rtmp_streamer_get_error(const rtmp_streamer* me, int32_t* kind, int32_t* code, int32_t* direction,
                             const char** text);
// Starts the close sequence (abort: no FCUnpublish, closeStream or
// deleteStream); no event reaches the owner from now on; fn (context) on the
// owner's queue once it has finished. Once per open.
void rtmp_streamer_close(rtmp_streamer* me, bool abort, void* context, void (*fn)(void* context));
// The queue of the connection (from a successful open until closed).
dispatch_queue* rtmp_streamer_queue(const rtmp_streamer* me);
// Posts event to the owner's queue (on the connection's queue): nothing while
// closing or without an event callback, nor once a stop was requested.
void rtmp_streamer_raise_event(rtmp_streamer* me, int32_t event);
// The session cannot go on (on the connection's queue): the error fields
// become kind 4 with code and text (one log line) and event 4 is raised,
// unless an error was recorded before. The connection stays usable, so that
// a close still ends the stream in order.
void rtmp_streamer_fail(rtmp_streamer* me, int32_t code, const std::string& text);
// "<key>" in place of every occurrence of name in text (an empty name
// replaces nothing).
std::string rtmp_streamer_redact(const std::string& text, const std::string& name);
