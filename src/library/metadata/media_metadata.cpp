/*
 * Reads and writes the record that ties a media file to the library: source name, media ID, group
 * ID, type and channel. Readers start from an empty record and fill in what the container offers:
 * QuickTime metadata and an XMP packet, image XMP, or the information dictionary of an audio file.
 * Writers go the other way through _items, which lists only the set items under the keys that suit
 * the target. The type is stored as a coarse text, so reading it back needs to know which kinds of
 * track the file has. Strings in a record are malloc memory owned by it and freed by
 * media_metadata_free.
 */
#include "library/metadata/media_metadata.hpp"

#include "foundation/tdu_err.hpp"
#include "foundation/tdu_file.hpp"
#include "foundation/tdu_libxml2.hpp"
#include "foundation/tdu_log.hpp"
#include "foundation/tdu_str.hpp"
#include "library/metadata/mio_mwriter.hpp"
#include "library/metadata/tdlxmp.hpp"
#include "media/qtf/qtf_writer.hpp"
#include "media/qtr/qtf_reader.hpp"
#include "media/qtr/qtf_track.hpp"
#include "platform/audio_file.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

// The second class names the first as its parent, so an audio-file writer is also a mio_mwriter,
// while a plain one fails the test for mio_mwriter_eaf_class. media_metadata_write_to_mwriter
// chooses its keys by that test.
const c3_class mio_mwriter_class = {"mio_mwriter", &c3_obj_class};
const c3_class mio_mwriter_eaf_class = {"mio_mwriter_eaf", &mio_mwriter_class};

namespace {

constexpr const char* RDF_NS_URI = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";

// Null stays null, meaning unset. The copy also comes back null when memory runs out, which
// media_metadata_copy checks for.
char* _dup_or_null(const char* text) {
    return text ? strdup(text) : nullptr;
}

// Frees the old value before copying, so text must not point into *field. A null text clears the
// field, and with repeated items the last one wins.
void _replace(char** field, const char* text) {
    free(*field);
    *field = _dup_or_null(text);
}

// The integer at the start of text (an optional sign, then digits).
bool _parse_int(const char* text, int32_t* out) {
    // On failure *out is left alone, so callers can pass a field that already holds its default.
    if (!text) return false;
    const char* end = text + strlen(text);
    const char* begin = text;
    // std::from_chars accepts a minus sign but not a plus, so the plus is stepped over here.
    if (*begin == '+') begin++;
    int32_t v = 0;
    auto [ptr, ec] = std::from_chars(begin, end, v);
    // Text after the digits is ignored, so "12abc" gives 12. Leading spaces, no digits and values
    // outside 32 bits fail.
    if (ec != std::errc() || ptr == begin) return false;
    *out = v;
    return true;
}

// A non-negative decimal integer at the start of text.
bool _parse_channel(const char* text, int32_t* out) {
    // Looking at the first character rejects both signs, so "-1" and "+2" leave the channel as it
    // was, although _parse_int would take them.
    if (!text || *text < '0' || *text > '9') return false;
    return _parse_int(text, out);
}

// Ignores case, so "MOV" matches "mov"; a path without an extension matches nothing.
bool _ext_is(const char* ext, const char* name) {
    return ext && tdu_str_casecmp(ext, name) == 0;
}

std::string _int_text(int32_t v) {
    // The longest value, -2147483648, takes 11 characters, so the conversion cannot fail and its
    // error code is dropped. to_chars writes no terminator, hence the string is built from the end
    // pointer.
    char buf[16];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    return std::string(buf, ptr);
}

// The items of a record in writing order: (key, value) for each set item.
std::vector<std::pair<const char*, std::string>> _items(const media_metadata* md, bool audio_file) {
    std::vector<std::pair<const char*, std::string>> items;
    if (md->source_name)
        items.emplace_back(audio_file ? MEDIA_METADATA_AF_KEY_SOURCE_NAME : MEDIA_METADATA_KEY_SOURCE_NAME,
                           md->source_name);
    if (md->mid)
        items.emplace_back(audio_file ? MEDIA_METADATA_AF_KEY_MEDIA_ID : MEDIA_METADATA_KEY_MEDIA_ID,
                           md->mid);
    if (md->group_id)
        items.emplace_back(audio_file ? MEDIA_METADATA_AF_KEY_GROUP_ID : MEDIA_METADATA_KEY_GROUP_ID,
                           md->group_id);
    // Types without a text, such as plain audio, video or image, are not written at all;
    // _read_quicktime works them out again from the tracks.
    if (const char* text = media_metadata_type_text(md->type))
        items.emplace_back(audio_file ? MEDIA_METADATA_AF_KEY_MEDIA_TYPE : MEDIA_METADATA_KEY_MEDIA_TYPE,
                           text);
    // -1 means no channel, since 0 is a valid one.
    if (md->channel != -1) {
        items.emplace_back(audio_file ? MEDIA_METADATA_AF_KEY_CHANNEL : MEDIA_METADATA_KEY_CHANNEL,
                           _int_text(md->channel));
        // The angle is the same number counted from one: channel 0 is written as angle 1. Audio
        // files get the channel only.
        if (!audio_file) items.emplace_back(MEDIA_METADATA_KEY_ANGLE, _int_text(md->channel + 1));
    }
    return items;
}

// The program's items inside an XMP packet, as attributes of the RDF
// description or as elements of their own.
void _read_xmp_packet(const char* path, const char* xmp, media_metadata* md, bool has_audio, bool has_video) {
    // Declared before the reader is made, so it covers the reader's whole life.
    tdu_libxml2_quiet_scope quiet;
    xmlTextReaderPtr reader = xmlReaderForMemory(xmp, int(strlen(xmp)), "xmp:", nullptr, TDU_LIBXML2_QUIET);
    if (!reader) return;
    const auto* ns = reinterpret_cast<const xmlChar*>(TDLXMP_NS_URI);
    int rv;
    // 1 means a node was read; other results end the loop, and a negative one is reported after
    // it.
    while ((rv = tdu_libxml2_read(reader)) == 1) {
        if (xmlTextReaderNodeType(reader) != XML_READER_TYPE_ELEMENT) continue;
        const char* uri = reinterpret_cast<const char*>(xmlTextReaderConstNamespaceUri(reader));
        const char* name = reinterpret_cast<const char*>(xmlTextReaderConstLocalName(reader));
        if (!uri || !name) continue;
        // Items may be packed as attributes of the description, so those are looked up by
        // namespace and local name, whatever prefix the packet uses.
        if (strcmp(uri, RDF_NS_URI) == 0 && strcmp(name, "Description") == 0) {
            auto attr = [&](const char* local) {
                return reinterpret_cast<char*>(
                    xmlTextReaderGetAttributeNs(reader, reinterpret_cast<const xmlChar*>(local), ns));
            };
            char* v;
            // The attribute text belongs to libxml2 and must go back through xmlFree, while the
            // record's strings are released with free; _replace therefore makes a copy.
            if ((v = attr("SourceName"))) _replace(&md->source_name, v), xmlFree(v);
            if ((v = attr("MediaID"))) _replace(&md->mid, v), xmlFree(v);
            if ((v = attr("GroupID"))) _replace(&md->group_id, v), xmlFree(v);
            if ((v = attr("MediaType")))
                md->type = media_metadata_type_from_text(v, has_audio, has_video), xmlFree(v);
            if ((v = attr("Channel"))) _parse_channel(v, &md->channel), xmlFree(v);
            // Only the attributes are done here. Child elements of the description come up as
            // later nodes of the same loop.
            continue;
        }
        if (strcmp(uri, TDLXMP_NS_URI) != 0) continue;
        // Checked before reading the text, so an unknown element of the namespace is passed over
        // without consuming its content.
        bool ours = strcmp(name, "SourceName") == 0 || strcmp(name, "MediaID") == 0 ||
                    strcmp(name, "GroupID") == 0 || strcmp(name, "MediaType") == 0 ||
                    strcmp(name, "Channel") == 0;
        if (!ours) continue;
        std::string item = name; // the reader moves on while reading the text
        char* text = nullptr;
        if (tdu_libxml2_read_element_text(reader, &text) != 1) {
            free(text);
            // Makes the warning after the loop fire, as the loop's own condition is not evaluated
            // again after the break.
            rv = -1; // the packet ends inside an item
            break;
        }
        if (item == "SourceName")
            _replace(&md->source_name, text);
        else if (item == "MediaID")
            _replace(&md->mid, text);
        else if (item == "GroupID")
            _replace(&md->group_id, text);
        else if (item == "MediaType")
            md->type = media_metadata_type_from_text(text, has_audio, has_video);
        else
            _parse_channel(text, &md->channel);
        free(text);
    }
    xmlFreeTextReader(reader);
    // The items read before the fault stay.
    if (rv < 0)
        TDU_LOG_LIMITED("media_metadata", TDU_LOG_WARNING, "media_metadata: bad XMP packet in %s",
                        tdu_log_escape(path).c_str());
}

// Sources are applied from weakest to strongest: angle, then channel, then the XMP packet, and
// last the tracks for a type still unset. Gives null only when memory runs out or the file cannot
// be opened; a file without metadata still gives a record.
media_metadata* _read_quicktime(const char* path) {
    media_metadata* md = media_metadata_create();
    if (!md) return nullptr;
    c3_ref<qtf_reader_file> reader = qtf_reader_file_create();
    int32_t rv = reader ? qtf_reader_file_open(reader.get(), path) : TDU_ERR_SYSTEM;
    if (rv < 0) {
        tdu_err_report(rv, "_read_qtf_metadata", __FILE__, __LINE__, 0, "cannot open %s", path);
        media_metadata_free(md);
        return nullptr;
    }
    // The tracks are walked before the metadata, because the text "source" can only be turned into
    // a type once these two flags are known.
    bool has_video = false, has_audio = false;
    for (;;) {
        c3_ref<qtf_track> track;
        if (reader->track_get_next(&track) != 1 || !track) break;
        if (track->codec == QTF_TRACK_CODEC_AVC || track->codec == QTF_TRACK_CODEC_HEVC) has_video = true;
        if (track->codec & QTF_TRACK_CODEC_AUDIO) has_audio = true;
    }
    qtf_reader* r = reader.get();
    const char* fake = qtf_reader_get_metadata(r, MEDIA_METADATA_KEY_FAKE_VIDEO);
    // A file marked this way has a video track that must not count: with an audio track beside it,
    // "source" becomes source audio and a missing type becomes plain audio.
    if (fake && tdu_str_parse_bool(fake, nullptr)) has_video = false;
    _replace(&md->source_name, qtf_reader_get_metadata(r, MEDIA_METADATA_KEY_SOURCE_NAME));
    _replace(&md->mid, qtf_reader_get_metadata(r, MEDIA_METADATA_KEY_MEDIA_ID));
    _replace(&md->group_id, qtf_reader_get_metadata(r, MEDIA_METADATA_KEY_GROUP_ID));
    int32_t v;
    // The order matters: angle "3" sets channel 2, and a readable channel item then replaces it.
    // If that item is missing or unreadable, the value from the angle stays.
    if (_parse_int(qtf_reader_get_metadata(r, MEDIA_METADATA_KEY_ANGLE), &v)) md->channel = v - 1;
    if (_parse_int(qtf_reader_get_metadata(r, MEDIA_METADATA_KEY_CHANNEL), &v)) md->channel = v;
    if (const char* text = qtf_reader_get_metadata(r, MEDIA_METADATA_KEY_MEDIA_TYPE)) {
        int32_t type = media_metadata_type_from_text(text, has_audio, has_video);
        // A text that gives no valid type leaves the record unset, so the track-based choice below
        // can still apply.
        if (type >= 0) md->type = type;
    }
    // Done before the reader is closed, as the packet text was obtained from it. Items in the
    // packet replace those read above.
    if (const char* xmp = qtf_reader_get_xmp(r)) _read_xmp_packet(path, xmp, md, has_audio, has_video);
    qtf_reader_file_close(reader.get());
    // Plain types come from the tracks alone. With neither audio nor video the type stays unset.
    if (md->type == MEDIA_METADATA_TYPE_NONE) {
        if (has_video && has_audio)
            md->type = MLIB_TYPE_AUDIO_VIDEO;
        else if (has_video)
            md->type = MLIB_TYPE_VIDEO;
        else if (has_audio)
            md->type = MLIB_TYPE_AUDIO;
    }
    return md;
}

} // namespace

media_metadata* media_metadata_create() {
    // calloc leaves the strings null, but type and channel need their own unset values, since zero
    // would read as channel 0.
    auto* md = static_cast<media_metadata*>(calloc(1, sizeof(media_metadata)));
    if (!md) return nullptr;
    md->type = MEDIA_METADATA_TYPE_NONE;
    md->channel = -1;
    return md;
}

// Gives a complete copy or null. md must not be null, unlike in media_metadata_free.
media_metadata* media_metadata_copy(const media_metadata* md) {
    media_metadata* copy = media_metadata_create();
    if (!copy) return nullptr;
    copy->source_name = _dup_or_null(md->source_name);
    copy->mid = _dup_or_null(md->mid);
    copy->group_id = _dup_or_null(md->group_id);
    copy->type = md->type;
    copy->channel = md->channel;
    // A string set in the original but null in the copy means strdup failed; the partial copy is
    // freed rather than returned with an item missing.
    if ((md->source_name && !copy->source_name) || (md->mid && !copy->mid) ||
        (md->group_id && !copy->group_id)) {
        media_metadata_free(copy);
        return nullptr;
    }
    return copy;
}

void media_metadata_free(media_metadata* md) {
    if (!md) return;
    free(md->source_name);
    free(md->mid);
    free(md->group_id);
    free(md);
}

// Three source types share one text, so the audio and video distinction is lost in writing. The
// result is a constant not to be freed, or null for a type that is not stored.
const char* media_metadata_type_text(int32_t type) {
    switch (type) {
    case MLIB_TYPE_SOURCE_AUDIO:
    case MLIB_TYPE_SOURCE_VIDEO:
    case MLIB_TYPE_SOURCE_AUDIO_VIDEO:
        return "source";
    case MLIB_TYPE_COMPOSITION:
        return "composition";
    case MLIB_TYPE_LIVE:
        return "live";
    default:
        return nullptr;
    }
}

// Undoes the mapping above with the help of the flags: source video is written as "source" and
// read back with has_video true and has_audio false, which gives source video again. The match is
// case-sensitive, and "source" without either flag gives no type.
int32_t media_metadata_type_from_text(const char* text, bool has_audio, bool has_video) {
    if (!text) return MEDIA_METADATA_TYPE_NONE;
    if (strcmp(text, "source") == 0) {
        if (has_video) return has_audio ? MLIB_TYPE_SOURCE_AUDIO_VIDEO : MLIB_TYPE_SOURCE_VIDEO;
        return has_audio ? MLIB_TYPE_SOURCE_AUDIO : MEDIA_METADATA_TYPE_NONE;
    }
    if (strcmp(text, "composition") == 0) return MLIB_TYPE_COMPOSITION;
    if (strcmp(text, "live") == 0) return MLIB_TYPE_LIVE;
    return MEDIA_METADATA_TYPE_NONE;
}

// Unset items are skipped, not cleared, so a value the writer already has under such a key is not
// touched by this call.
void media_metadata_write_to_qtf(const media_metadata* md, qtf_writer* writer) {
    for (const auto& [key, value] : _items(md, false))
        qtf_writer_set_metadata(writer, key, value.c_str());
}

void media_metadata_write_to_mwriter(const media_metadata* md, mio_mwriter* writer) {
    bool audio_file = c3_is_class(writer, &mio_mwriter_eaf_class);
    for (const auto& [key, value] : _items(md, audio_file))
        writer->set_metadata(writer, key, value.c_str());
}

media_metadata* media_metadata_from_xmp(const tdlxmp_metadata* xmp) {
    media_metadata* md = media_metadata_create();
    if (!md) return nullptr;
    md->source_name = _dup_or_null(xmp->source_name);
    md->mid = _dup_or_null(xmp->mid);
    md->group_id = _dup_or_null(xmp->group_id);
    // No tracks are known here, so "source" yields no type while "composition" and "live" come
    // through. The image reader sets its own type afterwards.
    md->type = media_metadata_type_from_text(xmp->media_type, false, false);
    md->channel = xmp->channel;
    return md;
}

// Chooses the reader by extension alone, without looking at the content. An unknown or missing
// extension gives null without an error report.
media_metadata* _read_qtf_metadata(const char* path) {
    const char* ext = tdu_path_extension(path);
    bool jpeg = _ext_is(ext, "jpeg") || _ext_is(ext, "jpg");
    if (jpeg || _ext_is(ext, "png")) {
        _tdlxmp_init();
        tdlxmp_metadata* xmp = nullptr;
        int32_t rv = jpeg ? tdlxmp_read_jpeg(path, &xmp) : tdlxmp_read_png(path, &xmp);
        if (rv != 0) return nullptr;
        media_metadata* md = media_metadata_from_xmp(xmp);
        // The record holds copies by now, so the XMP result can be freed whether or not the record
        // could be made.
        tdlxmp_metadata_free(xmp);
        // An image is an image whatever media type its packet names.
        if (md) md->type = MLIB_TYPE_IMAGE;
        return md;
    }
    if (_ext_is(ext, "mov") || _ext_is(ext, "mp4") || _ext_is(ext, "m4v") || _ext_is(ext, "tdvideo") ||
        _ext_is(ext, "tdaudio"))
        return _read_quicktime(path);
    if (_ext_is(ext, "caf")) return media_metadata_read_audio_file(path);
    return nullptr;
}

media_metadata* media_metadata_read_audio_file(const char* path) {
    std::vector<std::pair<std::string, std::string>> info;
    // A CAF file without an information chunk has an empty dictionary.
    if (audio_file_read_info(path, &info) < 0) return nullptr;
    media_metadata* md = media_metadata_create();
    if (!md) return nullptr;
    const char* type = nullptr;
    // The loop binds by reference, which matters for the type below: its pointer must lead into
    // info, which lives until the end of the function. A copied pair would leave it dangling after
    // each round.
    for (const auto& [key, value] : info) {
        int32_t v;
        if (key == MEDIA_METADATA_AF_KEY_CHANNEL && _parse_int(value.c_str(), &v))
            md->channel = v;
        else if (key == MEDIA_METADATA_AF_KEY_GROUP_ID)
            _replace(&md->group_id, value.c_str());
        else if (key == MEDIA_METADATA_AF_KEY_MEDIA_ID)
            _replace(&md->mid, value.c_str());
        else if (key == MEDIA_METADATA_AF_KEY_MEDIA_TYPE)
            type = value.c_str();
    }
    // An audio file needs no track flags, so "source" is source audio directly. A missing or
    // unknown text gives plain audio, so the type is always set here.
    if (type && strcmp(type, "composition") == 0)
        md->type = MLIB_TYPE_COMPOSITION;
    else if (type && strcmp(type, "source") == 0)
        md->type = MLIB_TYPE_SOURCE_AUDIO;
    else if (type && strcmp(type, "live") == 0)
        md->type = MLIB_TYPE_LIVE;
    else
        md->type = MLIB_TYPE_AUDIO;
    return md;
}

// lookup must return malloc memory or null: the record keeps the three strings as they are, and
// the type and channel texts are freed here.
media_metadata* media_metadata_read_with(char* (*lookup)(const char* key, void* ctx), void* ctx) {
    media_metadata* md = media_metadata_create();
    if (!md) return nullptr;
    // Tries the QuickTime key first and the audio-file key only when that gives null, so a present
    // but empty value still wins.
    auto either = [&](const char* qt_key, const char* af_key) {
        char* v = lookup(qt_key, ctx);
        return v ? v : lookup(af_key, ctx);
    };
    md->source_name = either(MEDIA_METADATA_KEY_SOURCE_NAME, MEDIA_METADATA_AF_KEY_SOURCE_NAME);
    md->mid = either(MEDIA_METADATA_KEY_MEDIA_ID, MEDIA_METADATA_AF_KEY_MEDIA_ID);
    md->group_id = either(MEDIA_METADATA_KEY_GROUP_ID, MEDIA_METADATA_AF_KEY_GROUP_ID);
    char* type = either(MEDIA_METADATA_KEY_MEDIA_TYPE, MEDIA_METADATA_AF_KEY_MEDIA_TYPE);
    // Read as audio without video, so "source" becomes source audio.
    md->type = media_metadata_type_from_text(type, true, false);
    free(type);
    int32_t v;
    char* channel = either(MEDIA_METADATA_KEY_CHANNEL, MEDIA_METADATA_AF_KEY_CHANNEL);
    // The angle is asked for only when neither channel key exists; a channel that is present but
    // unreadable leaves -1. Channel "5" gives 5, while angle "5" gives 4.
    if (channel) {
        if (_parse_int(channel, &v)) md->channel = v;
    } else if ((channel = lookup(MEDIA_METADATA_KEY_ANGLE, ctx))) {
        if (_parse_int(channel, &v)) md->channel = v - 1;
    }
    free(channel);
    return md;
}

int32_t media_metadata_update_f(const media_metadata* md, const char* path) {
    // Borrows the strings of md, so it must not be passed to tdlxmp_metadata_free. The cast is
    // needed because the type text is a constant and the field is not.
    tdlxmp_metadata xmp = {md->source_name, md->mid, md->group_id,
                           const_cast<char*>(media_metadata_type_text(md->type)), md->channel};
    _tdlxmp_init();
    const char* ext = tdu_path_extension(path);
    int32_t rv;
    if (_ext_is(ext, "jpeg") || _ext_is(ext, "jpg")) {
        rv = tdlxmp_update_jpeg(path, &xmp);
    } else if (_ext_is(ext, "png")) {
        rv = tdlxmp_update_png(path, &xmp);
    } else if (_ext_is(ext, "mov") || _ext_is(ext, "mp4") || _ext_is(ext, "m4v")) {
        rv = tdlxmp_update_mov(path, &xmp);
        // A file that cannot be updated as MOV is tried as MP4. A -1 from the second try does not
        // replace the first error: -2 then -1 reports -2, while -2 then 0 is a success.
        if (rv != 0) {
            int32_t rv4 = tdlxmp_update_mp4(path, &xmp);
            if (rv4 != -1) rv = rv4;
        }
    } else {
        // Accepts fewer extensions than the reader: "caf", "tdvideo" and "tdaudio" can be read but
        // are refused here.
        return TDU_ERR(TDU_ERR_BAD_FORMAT, "unrecognized %s extension", ext ? ext : "");
    }
    // Turns the toolkit's results into the program's error codes; a value outside 0, -1 and -2 is
    // reported with its number.
    switch (rv) {
    case 0:
        return 0;
    case -1:
        return TDU_ERR(TDU_ERR_IO, "cannot open %s", path);
    case -2:
        return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "cannot update %s", path);
    default:
        return TDU_ERR(TDU_ERR_NOT_IMPLEMENTED, "unrecognized xmp tooklit result %d", rv);
    }
}
