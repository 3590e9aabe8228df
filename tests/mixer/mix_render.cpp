// mix_render --scene FILE --frames N --out DIR [--start-ms T] [--period-ms P]
//
// Renders a scene file: input channels fed from raw frame files (or the test
// picture) through the mixer context's frame hand-over, one channel drawn
// over the whole picture, each frame read back with glReadPixels into
// DIR/frame-KKKK.png with the line "frame K TS WxH PATH" on standard output.
// A channel takes its frames via="raw" (the raw frame hand-over, the
// default), "cv" (a pixel buffer whose rows are buffer_width pixels long,
// handed over with the display size width x par by height), "push" (a
// pushable sink without a queue, given the frame info first) or
// "push-queue" (a pushable with a queue of its own; each hand-over is waited
// for before the frame is drawn; black_from is the sink's end). Formats:
// rgb24 (raw only), i420, uyvy, and nv12, nv12f, bgra (not raw).
// A view of an image or a text resource instead draws that resource at its
// pixel size, centred over a background colour, after the line
// "res image|text WxH alpha=F".
// Instead of a view, a <video> element holds a filter tree: <flt name="NAME">
// nodes, each built by its maker: "input" (with channel="I") by the input
// maker on that channel, any other name by the maker of that name ("gen",
// "image", "logo", the transitions and multiviews); an unknown maker is a
// bad scene, a maker that makes no filter (a channel outside -1..10, "cut")
// leaves its place empty. A node has <inputs> (a tree or <none/> per input channel),
// <props> (read into the maker's property bundle, then loaded on this
// thread: an "image" value of "image" or "logo" becomes its image; a
// <pblob> holds hex records {id, size, value} of the blob-stored properties:
// 4 bytes for a bool, an int32 or a float, a float list's elements back to
// back) and, for inputs, <vptz> (written into the input maker's hub as a
// camera writes it). The tree is built into the output's input; HOST attributes level,
// outside, autodetach and start are applied to the node's filter in that
// order before frame 0.
// <switch frame="K" [force="1"]> holds a new tree and optionally
// <transition> with one <flt> (the transition's node); before frame K the
// output's input 0 is switched from the tree shown to the new one (kept
// overlays, overlays sent in and out, zooms in and out of multiviews,
// transitions around changed bases), after the line "switch K D" (D: the
// duration of what it started, in seconds). Trees in <switch> take no HOST
// attributes.
// <flt name="layout"> paints up to six inputs into the rectangles of its
// <rect channel="C" x="X" y="Y" width="W" height="H"/> elements (user-
// interface units, origin bottom left); <flt name="preview"> paints input 0
// and, at a level above 0, inputs 1 to 4 as thumbnails. Both scale by
// <scene ui2vp_scale="S"> (the output's own value when absent).
// <flt name="shape-composition" template="PATH"> is made by the shape
// composition maker from the template file PATH (as given, read without
// network, entities or DTD): its <props> set the template's properties by
// name, the bindings run and the image and text shapes are loaded before
// frame 0; its <inputs> (six channels) feed the video shapes.
// The picture is painted by an output of the mixer: voutput_image (read
// back with glReadPixels) or, with <scene output="cv">, voutput_cv into a
// 'BGRA' pixel buffer; <scene aspect="A"> sets the output's frame aspect
// ratio (default W/H); <scene image_budget="B"> gives the context's decoded
// pictures and rendered texts a budget of B bytes instead of 512 MiB. Each
// frame line ends with " graph=TREE", the output's input after the frame: a
// filter as its class name with its inputs in parentheses, "-" for an empty
// channel, a vinput as "vinput:I".
// <channel index="I" camera="synthetic" width="W" height="H"/> is a camera
// over the synthetic capture device (a W x H picture at 30 frames per
// second), attached to channel I as a mixer host attaches a camera, with a
// frame clock of its own on the main queue at 1000 / P frames per second.
// A scene with a camera renders frame k at TS ms of wall-clock time after
// frame 0, which waits until the first frame of every camera has reached its
// channel; at the end the cameras are detached (each completion waited for)
// and the line "detached" printed. <scene movie="PATH"> renders through
// voutput_cv and also pulls every frame into a movie written to PATH (as
// given) at media time TS x 1000 us; the line "movie PATH" follows its close.
// A scene that is not well formed, an element or attribute it does not
// know, a missing attribute, a bad number (also a <props> value that is not
// a whole decimal or 0x integer, or a finite real), a channel file or
// template that is not a regular file (never waited on nor read), or a
// template that cannot be read or asks for more than a template may: a line
// on standard error, exit 2, nothing written. Of a channel file only the
// frames that --frames renders are read.
#include "foundation/tdu_err.hpp"
#include "foundation/tdu_file.hpp"
#include "foundation/tdu_runtime.hpp"
#include "media/mflow/mflow_vcontext.hpp"
#include "mixer/context/vcontext.hpp"
#include "mixer/context/vcontext_res.hpp"
#include "mixer/context/vcontext_pushable.hpp"
#include "mixer/context/vcontext_shader.hpp"
#include "mixer/filter/vfilter_layout.hpp"
#include "mixer/filter/vfilter_overlay.hpp"
#include "mixer/filter/vfilter_preview.hpp"
#include "mixer/shape/vfilter_shape_compo.hpp"
#include "mixer/context/vgl_context.hpp"
#include "mixer/filter/vgen.hpp"
#include "mixer/filter/vinput.hpp"
#include "mixer/maker/vmaker_def.hpp"
#include "mixer/maker/vmaker_input.hpp"
#include "mixer/maker/vmaker_registry.hpp"
#include "mixer/shape/vmaker_shape_compo.hpp"
#include "mixer/maker/vprop_bundle.hpp"
#include "mixer/context/voutput.hpp"
#include "foundation/tdu_enc.hpp"
#include "mixer/maker/vprop_defs.hpp"
#include "mixer/context/vptz_hub.hpp"
#include "platform/pixel_buffer.hpp"

#include "mix_render_host.hpp"
#include "mixer_render.hpp"
#include "support/tool_help.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int k_bad_scene = 2;
constexpr int32_t k_max_size = 8192;

struct bad_scene {
    std::string what;
};

// How a channel's frames reach the context.
enum class via_kind { raw, cv, push, push_queue };

struct channel_def {
    int32_t index = 0;
    bool test = false;
    bool camera = false; // the synthetic camera, attached as a mixer source
    std::string file;
    int32_t type = 0;
    uint32_t pixel_format = 0; // of the pixel buffers (every via but raw)
    via_kind via = via_kind::raw;
    int32_t width = 0, height = 0, buffer_width = 0, rotation = 0;
    float par = 1.0f;
    std::optional<int64_t> black_from;
    std::vector<uint8_t> data;
    size_t frame_size = 0;
    size_t frame_count = 0;
};

// A view of a resource: an image URL or a text with its style.
struct res_view {
    bool is_text = false;
    std::string image;
    std::string text;
    std::optional<std::string> style;
    std::optional<std::pair<float, float>> target;
    uint32_t bg = 0x000000ff;
};

// One node of a <video> tree.
struct vptz_conf {
    int32_t width = 0, height = 0, basis = 0;
    float scale = 1.0f;
};
struct flt_node {
    std::string kind;
    std::optional<int32_t> channel;
    std::string template_path;                             // shape-composition
    std::vector<std::pair<std::string, std::string>> host; // in document order of the rule
    bool has_inputs = false;
    std::vector<std::unique_ptr<flt_node>> inputs; // NULL: <none/>
    // <props>: key, value element name, value text (the src of an <image>).
    struct prop_value {
        std::string key, kind, text;
    };
    std::vector<prop_value> props;
    std::vector<std::string> pblobs; // hex texts
    std::optional<vptz_conf> vptz;
    std::vector<std::pair<int32_t, vfilter_layout_rect>> rects; // of a layout, by channel
};

// A tree switch before frame `frame`.
struct switch_def {
    int64_t frame = 0;
    bool force = false;
    std::unique_ptr<flt_node> tree;
    std::unique_ptr<flt_node> transition;
};

struct scene {
    int32_t width = 0, height = 0;
    std::vector<switch_def> switches;
    float aspect = 0.0f; // 0: W/H
    bool cv_output = false;
    std::optional<float> ui2vp_scale;
    std::unique_ptr<flt_node> video;
    std::map<int32_t, channel_def> channels;
    std::optional<int32_t> view_channel;
    std::optional<res_view> view_res;
    std::vector<int64_t> frame_ts;
    std::optional<std::string> movie;
    std::optional<int64_t> image_budget;
};

template <typename T> bool parse_int(const char* s, T* out) {
    if (s == nullptr || *s == '\0') return false;
    const char* end = s + strlen(s);
    auto [p, ec] = std::from_chars(s, end, *out);
    return ec == std::errc() && p == end;
}

bool parse_float(const char* s, float* out) {
    if (s == nullptr || *s == '\0') return false;
    const char* end = s + strlen(s);
    auto [p, ec] = std::from_chars(s, end, *out);
    return ec == std::errc() && p == end && std::isfinite(*out);
}

// The attributes of an element, each allowed name at most once.
std::map<std::string, std::string> attributes(xmlNodePtr n, const std::set<std::string>& allowed) {
    std::map<std::string, std::string> out;
    for (xmlAttrPtr a = n->properties; a != nullptr; a = a->next) {
        std::string name = reinterpret_cast<const char*>(a->name);
        if (a->ns != nullptr || allowed.count(name) == 0) {
            throw bad_scene{"unknown attribute '" + name + "' of <" + reinterpret_cast<const char*>(n->name) +
                            ">"};
        }
        xmlChar* v = xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(a));
        out[name] = v != nullptr ? reinterpret_cast<const char*>(v) : "";
        xmlFree(v);
    }
    return out;
}

const std::string& required(const std::map<std::string, std::string>& attrs, const char* name,
                            const char* elem) {
    auto it = attrs.find(name);
    if (it == attrs.end()) throw bad_scene{std::string("<") + elem + "> needs the attribute '" + name + "'"};
    return it->second;
}

template <typename T> T number(const std::string& text, const char* name, T lo, T hi) {
    T v{};
    if (!parse_int(text.c_str(), &v) || v < lo || v > hi) {
        throw bad_scene{std::string("bad number for '") + name + "': '" + text + "'"};
    }
    return v;
}

std::string folder_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

channel_def read_channel(xmlNodePtr n, const std::string& scene_dir, int64_t frames) {
    channel_def ch;
    bool is_test = false, is_camera = false;
    for (xmlAttrPtr a = n->properties; a != nullptr; a = a->next) {
        if (strcmp(reinterpret_cast<const char*>(a->name), "test") == 0) is_test = true;
        if (strcmp(reinterpret_cast<const char*>(a->name), "camera") == 0) is_camera = true;
    }
    if (is_camera) {
        auto attrs = attributes(n, {"index", "camera", "width", "height"});
        ch.index = number<int32_t>(required(attrs, "index", "channel"), "index", 0, 10);
        if (attrs["camera"] != "synthetic")
            throw bad_scene{"bad value for 'camera': '" + attrs["camera"] + "'"};
        // 4:2:0 pictures: even sizes.
        ch.width = number<int32_t>(required(attrs, "width", "channel"), "width", 2, 4096);
        ch.height = number<int32_t>(required(attrs, "height", "channel"), "height", 2, 4096);
        if (ch.width % 2 != 0 || ch.height % 2 != 0) throw bad_scene{"a camera's width and height are even"};
        ch.camera = true;
        return ch;
    }
    if (is_test) {
        auto attrs = attributes(n, {"index", "test"});
        ch.index = number<int32_t>(required(attrs, "index", "channel"), "index", 0, 10);
        if (attrs["test"] != "1") throw bad_scene{"bad value for 'test': '" + attrs["test"] + "'"};
        ch.test = true;
        return ch;
    }
    auto attrs = attributes(n, {"index", "file", "format", "width", "height", "buffer_width", "rotation",
                                "par", "black_from", "via"});
    ch.index = number<int32_t>(required(attrs, "index", "channel"), "index", 0, 10);
    ch.file = required(attrs, "file", "channel");
    if (ch.file.empty()) throw bad_scene{"empty 'file'"};
    if (ch.file[0] != '/') ch.file = scene_dir + "/" + ch.file;
    const std::string& format = required(attrs, "format", "channel");
    // format: raw buffer type (0: none) and pixel format (0: none)
    const std::map<std::string, std::pair<int32_t, uint32_t>> formats = {
        {"rgb24", {VCONTEXT_BUFFER_RGB, 0}},
        {"i420", {VCONTEXT_BUFFER_YUV420P, PIXEL_FORMAT_Y420}},
        {"uyvy", {VCONTEXT_BUFFER_YUV422, PIXEL_FORMAT_2VUY}},
        {"nv12", {0, PIXEL_FORMAT_420V}},
        {"nv12f", {0, PIXEL_FORMAT_420F}},
        {"bgra", {0, PIXEL_FORMAT_BGRA}},
    };
    auto f = formats.find(format);
    if (f == formats.end()) throw bad_scene{"bad value for 'format': '" + format + "'"};
    ch.type = f->second.first;
    ch.pixel_format = f->second.second;
    const std::string via = attrs.count("via") ? attrs["via"] : "raw";
    if (via == "raw") {
        ch.via = via_kind::raw;
    } else if (via == "cv") {
        ch.via = via_kind::cv;
    } else if (via == "push") {
        ch.via = via_kind::push;
    } else if (via == "push-queue") {
        ch.via = via_kind::push_queue;
    } else {
        throw bad_scene{"bad value for 'via': '" + via + "'"};
    }
    if ((ch.via == via_kind::raw && ch.type == 0) || (ch.via != via_kind::raw && ch.pixel_format == 0)) {
        throw bad_scene{"format '" + format + "' cannot go via '" + via + "'"};
    }
    ch.width = number<int32_t>(required(attrs, "width", "channel"), "width", 1, k_max_size);
    ch.height = number<int32_t>(required(attrs, "height", "channel"), "height", 1, k_max_size);
    ch.buffer_width = ch.width;
    if (attrs.count("buffer_width")) {
        ch.buffer_width = number<int32_t>(attrs["buffer_width"], "buffer_width", ch.width, k_max_size);
    }
    if (attrs.count("rotation")) {
        ch.rotation = number<int32_t>(attrs["rotation"], "rotation", 0, 270);
        if (ch.rotation % 90 != 0) throw bad_scene{"bad value for 'rotation': '" + attrs["rotation"] + "'"};
    }
    if (attrs.count("par") && (!parse_float(attrs["par"].c_str(), &ch.par) || ch.par <= 0.0f)) {
        throw bad_scene{"bad number for 'par': '" + attrs["par"] + "'"};
    }
    if (attrs.count("black_from"))
        ch.black_from = number<int64_t>(attrs["black_from"], "black_from", 0, INT64_MAX);

    const size_t bw = static_cast<size_t>(ch.buffer_width), h = static_cast<size_t>(ch.height);
    const size_t cw = (bw + 1) / 2, chh = (h + 1) / 2;
    if (ch.type == VCONTEXT_BUFFER_RGB) {
        ch.frame_size = bw * h * 3;
    } else if (ch.type == VCONTEXT_BUFFER_YUV422) {
        ch.frame_size = cw * 4 * h;
    } else if (ch.pixel_format == PIXEL_FORMAT_BGRA) {
        ch.frame_size = bw * 4 * h;
    } else { // 4:2:0, three planes or two
        ch.frame_size = bw * h + 2 * cw * chh;
    }
    // Only a regular file, and no more of it than the frames to render show
    // (at least one frame, to know that it holds one).
    int64_t size = 0;
    const int fd = tdu_open_regular_file(ch.file.c_str(), &size);
    if (fd == TDU_ERR_ILLEGAL_STATE) throw bad_scene{"'" + ch.file + "' is not a regular file"};
    if (fd < 0) throw bad_scene{"cannot read '" + ch.file + "': " + strerror(errno)};
    const size_t wanted = std::min(static_cast<size_t>(size) / ch.frame_size, std::max<size_t>(frames, 1));
    ch.data.resize(wanted * ch.frame_size);
    size_t got = 0;
    while (got < ch.data.size()) {
        const size_t step = std::min<size_t>(ch.data.size() - got, 1 << 30);
        const int32_t n = tdu_read_fully_32(fd, &ch.data[got], static_cast<int32_t>(step));
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    ch.frame_count = got / ch.frame_size;
    ch.data.resize(ch.frame_count * ch.frame_size);
    if (ch.frame_count == 0) throw bad_scene{"'" + ch.file + "' holds no whole frame"};
    return ch;
}

// Frame k of a channel as a pixel buffer over the file's bytes: the picture
// is width pixels wide, its rows buffer_width pixels long.
c3_ref<pixel_buffer> frame_buffer(channel_def& ch, uint8_t* y) {
    const size_t bw = static_cast<size_t>(ch.buffer_width), h = static_cast<size_t>(ch.height);
    const size_t cw = (bw + 1) / 2, chh = (h + 1) / 2;
    c3_ref<pixel_buffer> pb;
    int32_t rc = 0;
    if (ch.pixel_format == PIXEL_FORMAT_Y420) {
        void* planes[3] = {y, y + bw * h, y + bw * h + cw * chh};
        const size_t rows[3] = {bw, cw, cw};
        rc = pixel_buffer_create_with_planar_bytes(ch.pixel_format, ch.width, ch.height, 3, planes, rows,
                                                   nullptr, nullptr, &pb);
    } else if (ch.pixel_format == PIXEL_FORMAT_420V || ch.pixel_format == PIXEL_FORMAT_420F) {
        void* planes[2] = {y, y + bw * h};
        const size_t rows[2] = {bw, 2 * cw};
        rc = pixel_buffer_create_with_planar_bytes(ch.pixel_format, ch.width, ch.height, 2, planes, rows,
                                                   nullptr, nullptr, &pb);
    } else {
        const size_t row = ch.pixel_format == PIXEL_FORMAT_BGRA ? 4 * bw : 4 * cw;
        rc = pixel_buffer_create_with_bytes(ch.pixel_format, ch.width, ch.height, y, row, nullptr, nullptr,
                                            &pb);
    }
    if (rc < 0) fprintf(stderr, "mix_render: cannot wrap frame of channel %d (%d)\n", ch.index, rc);
    return pb;
}

uint32_t colour(const std::string& text) {
    uint32_t v = 0;
    if (text.size() != 10 || text.compare(0, 2, "0x") != 0)
        throw bad_scene{"bad colour for 'bg': '" + text + "'"};
    const char* b = text.c_str() + 2;
    auto [p, ec] = std::from_chars(b, b + 8, v, 16);
    if (ec != std::errc() || p != b + 8) throw bad_scene{"bad colour for 'bg': '" + text + "'"};
    return v;
}

// <view channel="I"/>, <view image="URL" [bg]/> or
// <view text="T" [style="CSS"] [target="WxH"] [bg]/>.
void read_view(xmlNodePtr n, scene* sc) {
    auto va = attributes(n, {"channel", "image", "text", "style", "target", "bg"});
    const int kinds = static_cast<int>(va.count("channel") + va.count("image") + va.count("text"));
    if (kinds != 1) throw bad_scene{"<view> needs exactly one of 'channel', 'image' and 'text'"};
    if (va.count("channel")) {
        if (va.size() != 1) throw bad_scene{"<view channel> takes no other attribute"};
        sc->view_channel = number<int32_t>(va["channel"], "channel", 0, 10);
        return;
    }
    res_view v;
    if (va.count("bg")) v.bg = colour(va["bg"]);
    if (va.count("image")) {
        if (va.count("style") || va.count("target")) throw bad_scene{"<view image> takes only 'bg'"};
        v.image = va["image"];
    } else {
        v.is_text = true;
        v.text = va["text"];
        if (va.count("style")) v.style = va["style"];
        if (va.count("target")) {
            const std::string& t = va["target"];
            const size_t x = t.find('x');
            if (x == std::string::npos) throw bad_scene{"bad value for 'target': '" + t + "'"};
            const int32_t w = number<int32_t>(t.substr(0, x), "target", 1, k_max_size);
            const int32_t h = number<int32_t>(t.substr(x + 1), "target", 1, k_max_size);
            v.target = std::make_pair(static_cast<float>(w), static_cast<float>(h));
        }
    }
    sc->view_res = v;
}

std::string elem_name(xmlNodePtr n) {
    return reinterpret_cast<const char*>(n->name);
}

// The element children of n; text other than white space is a bad scene.
std::vector<xmlNodePtr> element_children(xmlNodePtr n) {
    std::vector<xmlNodePtr> out;
    for (xmlNodePtr c = n->children; c != nullptr; c = c->next) {
        if (c->type == XML_COMMENT_NODE) continue;
        if (c->type == XML_TEXT_NODE) {
            for (const xmlChar* t = c->content; t != nullptr && *t != 0; ++t) {
                if (!isspace(*t)) throw bad_scene{"text inside <" + elem_name(n) + ">"};
            }
            continue;
        }
        if (c->type != XML_ELEMENT_NODE) throw bad_scene{"unexpected node inside <" + elem_name(n) + ">"};
        out.push_back(c);
    }
    return out;
}

// A leaf element: text, no elements.
void leaf(xmlNodePtr n) {
    for (xmlNodePtr c = n->children; c != nullptr; c = c->next) {
        if (c->type == XML_ELEMENT_NODE) throw bad_scene{"<" + elem_name(n) + "> holds elements"};
    }
}

std::string text_of(xmlNodePtr n) {
    xmlChar* v = xmlNodeGetContent(n);
    std::string out = v != nullptr ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
    return out;
}

// Reads a <props> element: <key> elements each followed by one value
// element, and <pblob> records.
void read_props(xmlNodePtr n, flt_node* node) {
    attributes(n, {});
    static const std::set<std::string> values = {"integer", "real", "true", "false", "string", "image"};
    std::vector<xmlNodePtr> cs = element_children(n);
    for (size_t i = 0; i < cs.size(); ++i) {
        const std::string name = elem_name(cs[i]);
        attributes(cs[i], {});
        leaf(cs[i]);
        if (name == "pblob") {
            node->pblobs.push_back(text_of(cs[i]));
            continue;
        }
        if (name != "key") throw bad_scene{"unknown element <" + name + "> in <props>"};
        if (i + 1 >= cs.size() || values.count(elem_name(cs[i + 1])) == 0)
            throw bad_scene{"<key> without a value in <props>"};
        const std::string key = text_of(cs[i]);
        xmlNodePtr v = cs[++i];
        const std::string kind = elem_name(v);
        leaf(v);
        if (kind == "image") {
            auto ia = attributes(v, {"src"});
            node->props.push_back({key, kind, required(ia, "src", "image")});
        } else {
            attributes(v, {});
            node->props.push_back({key, kind, text_of(v)});
        }
    }
}

std::unique_ptr<flt_node> read_flt(xmlNodePtr n) {
    if (elem_name(n) != "flt") throw bad_scene{"unknown element <" + elem_name(n) + "> in a tree"};
    auto attrs = attributes(n, {"name", "channel", "level", "outside", "autodetach", "start", "template"});
    auto node = std::make_unique<flt_node>();
    node->kind = required(attrs, "name", "flt");
    if (attrs.count("template")) {
        if (node->kind != "shape-composition")
            throw bad_scene{"<flt name=\"" + node->kind + "\"> takes no 'template'"};
        node->template_path = attrs["template"];
    } else if (node->kind == "shape-composition") {
        throw bad_scene{"<flt name=\"shape-composition\"> needs the attribute 'template'"};
    }
    if (attrs.count("channel")) {
        if (node->kind != "input") throw bad_scene{"<flt name=\"" + node->kind + "\"> takes no 'channel'"};
        node->channel = number<int32_t>(attrs["channel"], "channel", INT32_MIN, INT32_MAX);
    } else if (node->kind == "input") {
        throw bad_scene{"<flt name=\"input\"> needs the attribute 'channel'"};
    }
    for (const char* h : {"level", "outside", "autodetach", "start"}) {
        if (!attrs.count(h)) continue;
        const std::string& v = attrs[h];
        float f = 0.0f;
        if (strcmp(h, "level") == 0 && !parse_float(v.c_str(), &f)) throw bad_scene{"bad number for 'level'"};
        if (strcmp(h, "outside") == 0) number<int32_t>(v, "outside", 0, 31);
        if (strcmp(h, "autodetach") == 0 && v != "0" && v != "1")
            throw bad_scene{"bad value for 'autodetach': '" + v + "'"};
        if (strcmp(h, "start") == 0 && v != "move_in" && v != "move_out" && v != "start")
            throw bad_scene{"bad value for 'start': '" + v + "'"};
        node->host.emplace_back(h, v);
    }
    std::set<std::string> seen;
    for (xmlNodePtr c : element_children(n)) {
        const std::string name = elem_name(c);
        if (name == "rect" && node->kind == "layout") {
            auto ra = attributes(c, {"channel", "x", "y", "width", "height"});
            vfilter_layout_rect r;
            const int32_t ch =
                number<int32_t>(required(ra, "channel", "rect"), "channel", 0, VFILTER_LAYOUT_INPUTS - 1);
            r.x = number<int32_t>(required(ra, "x", "rect"), "x", -k_max_size, k_max_size);
            r.y = number<int32_t>(required(ra, "y", "rect"), "y", -k_max_size, k_max_size);
            r.width = number<int32_t>(required(ra, "width", "rect"), "width", 0, k_max_size);
            r.height = number<int32_t>(required(ra, "height", "rect"), "height", 0, k_max_size);
            if (!element_children(c).empty()) throw bad_scene{"<rect> holds elements"};
            node->rects.emplace_back(ch, r);
            continue;
        }
        if (!seen.insert(name).second) throw bad_scene{"<" + name + "> twice in <flt>"};
        if (name == "inputs") {
            attributes(c, {});
            node->has_inputs = true;
            for (xmlNodePtr i : element_children(c)) {
                if (elem_name(i) == "none") {
                    attributes(i, {});
                    if (!element_children(i).empty()) throw bad_scene{"<none> holds elements"};
                    node->inputs.push_back(nullptr);
                } else {
                    node->inputs.push_back(read_flt(i));
                }
            }
        } else if (name == "props") {
            read_props(c, node.get());
        } else if (name == "vptz" && node->kind == "input") {
            auto va = attributes(c, {"width", "height", "scale", "basis"});
            vptz_conf v;
            v.width = number<int32_t>(required(va, "width", "vptz"), "width", 0, k_max_size);
            v.height = number<int32_t>(required(va, "height", "vptz"), "height", 0, k_max_size);
            v.basis = number<int32_t>(required(va, "basis", "vptz"), "basis", 0, 1);
            if (!parse_float(required(va, "scale", "vptz").c_str(), &v.scale))
                throw bad_scene{"bad number for 'scale': '" + va["scale"] + "'"};
            if (!element_children(c).empty()) throw bad_scene{"<vptz> holds elements"};
            node->vptz = v;
        } else {
            throw bad_scene{"unknown element <" + name + "> in <flt>"};
        }
    }
    return node;
}

// ---- the filters the program paints with ------------------------------------------------

const c3_class view_class{"view", &vsource_class};

// A test filter: the channel's current texture over the whole frame, or a
// resource at its pixel size, centred over a background colour.
struct view_filter : vsource {
    vfilter_prop* props[3] = {};
    vcontext_image* image = nullptr; // borrowed from the scene's resource
    uint32_t bg = 0x000000ff;
    int32_t width = 0, height = 0;

    view_filter() { clazz = &view_class; }
};

bool view_update(vfilter* f, bool) {
    auto* me = static_cast<view_filter*>(f);
    me->local_tex = me->input_tex;
    me->local_tex_matrix = me->input_tex_matrix;
    return false;
}

void view_paint(vfilter* f, const _TDU_GL_M4* m) {
    auto* me = static_cast<view_filter*>(f);
    if (me->image == nullptr && me->input_index >= 0) {
        _vsource_paint(me, m);
        return;
    }
    vcontext_mixer* mx = vcontext_mixer_of(me->vout->context.get());
    vcontext_shader* c = mx->color_shader;
    glUseProgram(c->program);
    glUniformMatrix4fv(vcontext_shader_uniform(c, VRES_SHADER_U_MVP_MATRIX), 1, GL_FALSE, m->m);
    glUniform1i(vcontext_shader_uniform(c, VRES_SHADER_U_MODE), 0);
    const uint32_t bg = me->bg;
    glUniform4f(vcontext_shader_uniform(c, VRES_SHADER_U_COLOR), ((bg >> 24) & 0xff) / 255.0f,
                ((bg >> 16) & 0xff) / 255.0f, ((bg >> 8) & 0xff) / 255.0f, (bg & 0xff) / 255.0f);
    vfilter_draw_frame(me, false);
    const vcontext_image* e = me->image;
    if (e == nullptr) return;
    // The unit quad onto the pixel rectangle of the centred picture.
    const float A = me->vout->frame_aspect_ratio;
    const int32_t w = static_cast<int32_t>(std::lround(e->width));
    const int32_t h = static_cast<int32_t>(std::lround(e->height));
    const int32_t x0 = (me->width - w) / 2, y0 = (me->height - h) / 2;
    const float hx = A * w / me->width, hy = static_cast<float>(h) / me->height;
    const float cx = -A + A * (2.0f * x0 + w) / me->width, cy = 1.0f - (2.0f * y0 + h) / me->height;
    _TDU_GL_M4 mvp{};
    for (int r = 0; r < 4; ++r) {
        mvp.m[r] = m->m[r] * hx;
        mvp.m[4 + r] = m->m[4 + r] * hy;
        mvp.m[8 + r] = m->m[8 + r];
        mvp.m[12 + r] = m->m[r] * cx + m->m[4 + r] * cy + m->m[12 + r];
    }
    vcontext_shader* s = mx->image_shader;
    glUseProgram(s->program);
    const bool premul = (e->alpha_flags & 3) == 3;
    glEnable(GL_BLEND);
    glBlendFuncSeparate(premul ? GL_ONE : GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ZERO, GL_ONE);
    glUniform1i(vcontext_shader_uniform(s, VRES_SHADER_U_ALPHA_MODE), premul ? 2 : 1);
    glUniform1f(vcontext_shader_uniform(s, VRES_SHADER_U_TEX_MODULATION), 1.0f);
    glUniformMatrix4fv(vcontext_shader_uniform(s, VRES_SHADER_U_MVP_MATRIX), 1, GL_FALSE, mvp.m);
    glUniformMatrix3fv(vcontext_shader_uniform(s, VRES_SHADER_U_TEX_MATRIX), 1, GL_FALSE, e->tex_matrix.m);
    vcontext_shader_bind_tex(s, &e->tex);
    mixer_render::draw_full_quad();
    glUseProgram(0);
    glDisable(GL_BLEND);
    VCONTEXT_GL_CHECK();
}

c3_ref<view_filter> make_view(voutput* out, int32_t channel, int32_t w, int32_t h) {
    auto me = c3_ref<view_filter>::adopt(new view_filter());
    const vprop_def_lst* defs = vprop_defs_by_name("input");
    vsource_init(me.get(), out, defs->defs[0], defs->defs[1], defs->defs[2]);
    me->input_index = channel;
    me->update_frame = view_update;
    me->paint = view_paint;
    me->width = w;
    me->height = h;
    me->_frame_params_storage = {h, w, 1.0f};
    me->_helper_w = out->frame_aspect_ratio;
    me->_helper_h = 1.0f;
    return me;
}

// What the program keeps alive beside the graph.
struct build_state {
    voutput* out = nullptr;
    vcontext* ctx = nullptr;
    float target[2] = {0.0f, 0.0f};
    std::vector<c3_ref<vres>> resources;
    std::vector<c3_ref<vptz_hub>> hubs;
    // Nodes do not hold their makers.
    std::vector<c3_ref<vmaker>> makers;
};

struct tree_deleter {
    void operator()(vmaker_def* n) const { vmaker_def_destroy(n); }
};
using tree_ptr = std::unique_ptr<vmaker_def, tree_deleter>;

// The program's own maker of the layout and the preview, which have no
// maker of the system's here: no properties, the layout's rectangles from
// its <rect> elements.
struct host_maker : vmaker {
    std::vector<std::pair<int32_t, vfilter_layout_rect>> rects;

    c3_ref<vfilter> create_filter(voutput* out, vprop_bundle*) override {
        if (strcmp(name, "preview") == 0) return vfilter_preview_create(out);
        c3_ref<vfilter_layout> l = vfilter_layout_create(out);
        for (const auto& [ch, r] : rects)
            vfilter_layout_set_rect(l.get(), ch, &r);
        return l;
    }
};

// Hands the template file to a maker that needs one (the shape
// composition's), as a journal hands it the template element.
void read_template(vmaker* m, const std::string& path) {
    TDU_ASSERT(c3_is_kind_of(m, &vmaker_shape_compo_class));
    const int r = vmaker_shape_compo_read_template_file(static_cast<vmaker_shape_compo*>(m), path.c_str());
    if (r == TDU_ERR_FILE_NOT_FOUND) throw bad_scene{"cannot open the template '" + path + "'"};
    if (r == TDU_ERR_ILLEGAL_STATE) throw bad_scene{"the template '" + path + "' is not a regular file"};
    if (r == TDU_ERR_OVERFLOW)
        throw bad_scene{"the template '" + path + "' asks for more than a template may"};
    if (r != 1) throw bad_scene{"the template '" + path + "' is not well-formed XML, or holds a DTD"};
}

c3_ref<vmaker> maker_for(const flt_node& node, build_state* st) {
    c3_ref<vmaker> m;
    if (node.kind == "layout" || node.kind == "preview") {
        auto h = c3_ref<host_maker>::adopt(new host_maker());
        h->name = node.kind == "layout" ? "layout" : "preview";
        h->rects = node.rects;
        m = h;
    } else if (node.kind == "input") {
        m = vmaker_input_create();
        static_cast<vmaker_input*>(m.get())->index = *node.channel;
        if (node.vptz) {
            c3_ref<vptz_hub> hub = vptz_hub_create();
            // As the camera writes it: the view on last.
            hub->scale.store(node.vptz->scale);
            hub->scale_basis.store(node.vptz->basis);
            hub->out_width.store(node.vptz->width);
            hub->out_height.store(node.vptz->height);
            hub->enabled.store(true);
            vmaker_input_set_vptz_hub(m.get(), hub.get());
            st->hubs.push_back(hub);
        }
    } else {
        m = vmaker_create_by_name(node.kind.c_str());
        if (!m) throw bad_scene{"unknown maker '" + node.kind + "'"};
        if (!node.template_path.empty()) read_template(m.get(), node.template_path);
    }
    st->makers.push_back(m);
    return m;
}

// An <integer> text: a decimal in the int32 range, or "0x" and one to eight
// hexadecimal digits (a colour 0xRRGGBBAA).
bool integer_text(const std::string& text) {
    if (text.rfind("0x", 0) == 0) {
        uint32_t u = 0;
        const char* b = text.c_str() + 2;
        const char* e = text.c_str() + text.size();
        auto [p, ec] = std::from_chars(b, e, u, 16);
        return ec == std::errc() && p == e && e - b <= 8;
    }
    int32_t v = 0;
    return parse_int(text.c_str(), &v);
}

// A <real> text: a finite number.
bool real_text(const std::string& text) {
    float f = 0.0f;
    return parse_float(text.c_str(), &f);
}

// Sets the <props> values on the bundle's properties of those names, and
// the pblob records on the properties of those ids (a change in progress).
void apply_props(vprop_bundle* b, const vmaker* m, const flt_node& node, build_state* st) {
    const int32_t n = m->prop_count;
    const std::string where = "maker '" + node.kind + "': ";
    auto def_at = [m](int32_t i) { return m->prop_defs[i]; };
    auto set = [b, m](int32_t i, const vprop_value* v) {
        vprop_copy(m->prop_defs[i], v, &b->items[i]);
        b->modified_mask |= i < 32 ? 1u << i : 0u;
    };
    for (const flt_node::prop_value& pv : node.props) {
        int32_t i = 0;
        while (i < n && pv.key != def_at(i)->name)
            ++i;
        if (i == n) throw bad_scene{where + "no property '" + pv.key + "'"};
        const vprop_def* def = def_at(i);
        vprop_value v = {.i64 = 0};
        c3_ref<c3_obj> keep;
        const int32_t t = def->type_id;
        const bad_scene bad_value{where + "bad value '" + pv.text + "' for property '" + pv.key + "'"};
        if (pv.kind == "integer" && t == VPROP_TYPE_INT32) {
            if (!integer_text(pv.text)) throw bad_value;
            v.i32 = vprop_parse_integer(pv.text.c_str());
        } else if (pv.kind == "real" && t == VPROP_TYPE_FLOAT32) {
            if (!real_text(pv.text)) throw bad_value;
            v.f32 = vprop_parse_real(pv.text.c_str());
        } else if ((pv.kind == "true" || pv.kind == "false") && t == VPROP_TYPE_BOOL) {
            v.i32 = pv.kind == "true" ? 1 : 0;
        } else if (pv.kind == "string" && t == VPROP_TYPE_STRING) {
            keep = c3_string_create(pv.text.c_str());
        } else if (pv.kind == "image" && (t == VPROP_TYPE_IMAGE || t == VPROP_TYPE_IMAGE_DEF)) {
            c3_ref<vres_image_def> d = vres_image_def_create();
            vres_image_def_set_src(d.get(), pv.text.c_str());
            if (t == VPROP_TYPE_IMAGE && st == nullptr) {
                // checked only
            } else if (t == VPROP_TYPE_IMAGE) {
                // Loaded now, at the output's size.
                c3_ref<vres> res = vcontext_acquire_res(st->ctx, d.get(), st->target, nullptr);
                st->resources.push_back(res);
                keep = res;
            } else {
                keep = d;
            }
        } else {
            throw bad_scene{where + "<" + pv.kind + "> does not fit property '" + pv.key + "'"};
        }
        if (keep) v.obj = keep.get();
        set(i, &v);
    }
    for (const std::string& hex : node.pblobs) {
        // Records {id, size, value} of 32-bit little-endian words.
        std::vector<uint8_t> bytes(hex.size() / 2 + 1);
        const char* end = nullptr;
        const int32_t len =
            tdu_hex_decode(hex.c_str(), &end, bytes.data(), static_cast<int32_t>(bytes.size()));
        while (*end != 0 && isspace(static_cast<unsigned char>(*end)))
            ++end;
        if (*end != 0) throw bad_scene{where + "bad <pblob>"};
        auto word = [&](int32_t at) {
            return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
                   static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
        };
        for (int32_t at = 0; at < len;) {
            if (len - at < 8) throw bad_scene{where + "bad <pblob>"};
            const int32_t id = static_cast<int32_t>(word(at));
            const uint32_t size = word(at + 4);
            at += 8;
            if (size > static_cast<uint32_t>(len - at)) throw bad_scene{where + "bad <pblob>"};
            // The id -1 marks the properties never stored in a blob.
            int32_t i = 0;
            while (i < n && (def_at(i)->prop_id != id || id == -1))
                ++i;
            if (i == n) throw bad_scene{where + "no property of id " + std::to_string(id)};
            const int32_t t = def_at(i)->type_id;
            vprop_value v = {.i64 = 0};
            c3_ref<c3_array> lst;
            if (t == VPROP_TYPE_FLOAT32_LIST && size % 4 == 0) {
                // A float list: its elements back to back.
                lst = c3_array_f32_create(static_cast<int32_t>(size / 4));
                if (size > 0) memcpy(lst->data, bytes.data() + at, size);
                v.obj = lst.get();
            } else if (size == 4 &&
                       (t == VPROP_TYPE_INT32 || t == VPROP_TYPE_FLOAT32 || t == VPROP_TYPE_BOOL)) {
                v.i32 = static_cast<int32_t>(word(at));
            } else {
                throw bad_scene{where + "bad <pblob> record of id " + std::to_string(id)};
            }
            set(i, &v);
            at += static_cast<int32_t>(size);
        }
    }
}

// The maker's bundle with the <props> values, processed (a template's
// bindings run) and then loaded on this thread.
c3_ref<vprop_bundle> bundle_for(vmaker* m, const flt_node& node, build_state* st) {
    c3_ref<vprop_bundle> bundle = vprop_bundle_create(m);
    vprop_bundle_begin_change(bundle.get());
    try {
        apply_props(bundle.get(), m, node, st);
    } catch (const bad_scene&) {
        vprop_bundle_end_change(bundle.get());
        throw;
    }
    vprop_bundle_end_change(bundle.get());
    c3_ref<vprop_holder> holder = vprop_holder_create(bundle.get());
    bundle.reset();
    m->process_props(holder.get(), VMAKER_ALL_PROPS);
    m->load_props(st->ctx, holder.get(), VMAKER_ALL_PROPS);
    return holder->props;
}

// The maker tree of a <flt> tree.
tree_ptr tree_for(const flt_node& node, build_state* st) {
    c3_ref<vmaker> m = maker_for(node, st);
    tree_ptr n(vmaker_def_create(static_cast<int32_t>(node.inputs.size())));
    if (!n) throw bad_scene{"out of memory"};
    n->vmaker = m.get();
    n->bundle = bundle_for(m.get(), node, st).detach();
    for (size_t i = 0; i < node.inputs.size(); ++i) {
        if (node.inputs[i]) n->children[i] = tree_for(*node.inputs[i], st).release();
    }
    return n;
}

// Checks a tree before anything is made: every maker exists and every
// <props> value fits its property.
void check_tree(const flt_node& node) {
    build_state none;
    c3_ref<vmaker> m = maker_for(node, &none);
    // Sources have no inputs (other makers' filters are checked once made).
    const bool source = m->kind == VMAKER_KIND_INPUT || m->kind == VMAKER_KIND_GENERATOR;
    if (source && !node.inputs.empty()) {
        throw bad_scene{"filter '" + node.kind + "' has 0 inputs, not " + std::to_string(node.inputs.size())};
    }
    if (node.kind == "logo" || node.kind == "layout" || node.kind == "preview") {
        const size_t count = node.kind == "logo" ? 1 : VFILTER_LAYOUT_INPUTS;
        if (node.has_inputs && node.inputs.size() != count) {
            throw bad_scene{"filter '" + node.kind + "' has " + std::to_string(count) + " inputs, not " +
                            std::to_string(node.inputs.size())};
        }
        if (node.kind != "logo" && (!node.props.empty() || !node.pblobs.empty()))
            throw bad_scene{"filter '" + node.kind + "' has no properties"};
    }
    if (node.kind == "shape-composition") {
        // Six inputs that feed its video shapes, and no properties.
        if (node.has_inputs && node.inputs.size() != VFILTER_SHAPE_COMPO_INPUTS) {
            throw bad_scene{"filter 'shape-composition' has " + std::to_string(VFILTER_SHAPE_COMPO_INPUTS) +
                            " inputs, not " + std::to_string(node.inputs.size())};
        }
    }
    c3_ref<vprop_bundle> b = vprop_bundle_create(m.get());
    vprop_bundle_begin_change(b.get());
    try {
        apply_props(b.get(), m.get(), node, nullptr);
    } catch (const bad_scene&) {
        vprop_bundle_end_change(b.get());
        throw;
    }
    vprop_bundle_end_change(b.get());
    for (const auto& i : node.inputs) {
        if (i) check_tree(*i);
    }
}

// Every node made a filter with as many inputs as the node lists.
void check_built(const vfilter* f, const flt_node& node) {
    // A maker may make no filter (an input channel the context lacks, a
    // kind without a filter): the graph goes without it.
    if (f == nullptr) return;
    if (node.has_inputs && static_cast<int32_t>(node.inputs.size()) != f->input_count_max) {
        throw bad_scene{"filter '" + node.kind + "' has " + std::to_string(f->input_count_max) +
                        " inputs, not " + std::to_string(node.inputs.size())};
    }
    for (size_t i = 0; i < node.inputs.size(); ++i) {
        if (node.inputs[i]) check_built(f->inputs[i], *node.inputs[i]);
    }
}

// HOST attributes, after the graph is in place.
void apply_host(vfilter* f, const flt_node& node) {
    for (size_t i = 0; i < node.inputs.size(); ++i) {
        if (node.inputs[i]) apply_host(f->inputs[i], *node.inputs[i]);
    }
    for (const auto& [name, v] : node.host) {
        if (name == "level") {
            float level = 0.0f;
            parse_float(v.c_str(), &level);
            f->set_level(f, level);
        } else if (name == "outside") {
            f->set_outside_channel(f, std::stoi(v));
        } else if (name == "autodetach") {
            f->set_autodetach(f, v == "1");
        } else if (v == "move_in") {
            f->move_in(f);
        } else if (v == "move_out") {
            f->move_out(f);
        } else {
            f->start(f);
        }
    }
}

// The graph as text: a filter as its class name with its inputs in
// parentheses, "-" for an empty channel, a vinput as "vinput:I".
std::string graph_text(const vfilter* f) {
    if (f == nullptr) return "-";
    if (f->clazz == &vinput_class)
        return "vinput:" + std::to_string(static_cast<const vinput*>(f)->input_index);
    std::string out = f->clazz->name;
    if (f->input_count_max == 0) return out;
    out += '(';
    for (int32_t i = 0; i < f->input_count_max; ++i) {
        if (i > 0) out += ',';
        out += graph_text(f->inputs[i]);
    }
    return out + ')';
}

scene read_scene(const std::string& path, int64_t frames) {
    // No network, no entities, no DTD.
    xmlDocPtr doc =
        xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr) throw bad_scene{"'" + path + "' is not a well-formed XML file"};
    struct doc_guard {
        xmlDocPtr d;
        ~doc_guard() { xmlFreeDoc(d); }
    } guard{doc};
    if (doc->intSubset != nullptr || doc->extSubset != nullptr) throw bad_scene{"a DTD is not allowed"};
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (root == nullptr || strcmp(reinterpret_cast<const char*>(root->name), "scene") != 0) {
        throw bad_scene{"the root element is not <scene>"};
    }
    scene sc;
    auto attrs =
        attributes(root, {"width", "height", "aspect", "output", "ui2vp_scale", "movie", "image_budget"});
    sc.width = number<int32_t>(required(attrs, "width", "scene"), "width", 1, k_max_size);
    sc.height = number<int32_t>(required(attrs, "height", "scene"), "height", 1, k_max_size);
    if (attrs.count("aspect") && (!parse_float(attrs["aspect"].c_str(), &sc.aspect) || sc.aspect <= 0.0f))
        throw bad_scene{"bad number for 'aspect': '" + attrs["aspect"] + "'"};
    if (attrs.count("output")) {
        if (attrs["output"] != "image" && attrs["output"] != "cv")
            throw bad_scene{"bad value for 'output': '" + attrs["output"] + "'"};
        sc.cv_output = attrs["output"] == "cv";
        if (!sc.cv_output && attrs.count("movie")) throw bad_scene{"a movie is pulled from output=\"cv\""};
    }
    if (attrs.count("movie")) {
        if (attrs["movie"].empty()) throw bad_scene{"empty 'movie'"};
        sc.movie = attrs["movie"];
        sc.cv_output = true; // the movie pulls from voutput_cv
    }
    if (sc.aspect == 0.0f) sc.aspect = static_cast<float>(sc.width) / static_cast<float>(sc.height);
    if (attrs.count("image_budget"))
        sc.image_budget = number<int64_t>(attrs["image_budget"], "image_budget", 0, INT64_MAX / 2);
    if (attrs.count("ui2vp_scale")) {
        float s = 0.0f;
        if (!parse_float(attrs["ui2vp_scale"].c_str(), &s) || s < 0.0f)
            throw bad_scene{"bad number for 'ui2vp_scale': '" + attrs["ui2vp_scale"] + "'"};
        sc.ui2vp_scale = s;
    }
    const std::string dir = folder_of(path);
    for (xmlNodePtr n = root->children; n != nullptr; n = n->next) {
        if (n->type == XML_COMMENT_NODE) continue;
        if (n->type == XML_TEXT_NODE) {
            for (const xmlChar* c = n->content; c != nullptr && *c != 0; ++c) {
                if (!isspace(*c)) throw bad_scene{"text inside <scene>"};
            }
            continue;
        }
        if (n->type != XML_ELEMENT_NODE) throw bad_scene{"unexpected node inside <scene>"};
        const std::string name = reinterpret_cast<const char*>(n->name);
        if (n->children != nullptr && name != "video" && name != "switch") {
            for (xmlNodePtr c = n->children; c != nullptr; c = c->next) {
                if (c->type == XML_ELEMENT_NODE) {
                    throw bad_scene{"unknown element <" +
                                    std::string(reinterpret_cast<const char*>(c->name)) + "> in <" + name +
                                    ">"};
                }
            }
        }
        if (name == "channel") {
            channel_def ch = read_channel(n, dir, frames);
            if (sc.channels.count(ch.index))
                throw bad_scene{"channel " + std::to_string(ch.index) + " twice"};
            sc.channels[ch.index] = std::move(ch);
        } else if (name == "view") {
            if (sc.view_channel || sc.view_res || sc.video)
                throw bad_scene{"more than one <view> or <video>"};
            read_view(n, &sc);
        } else if (name == "video") {
            if (sc.view_channel || sc.view_res || sc.video)
                throw bad_scene{"more than one <view> or <video>"};
            attributes(n, {});
            std::vector<xmlNodePtr> tree = element_children(n);
            if (tree.size() != 1) throw bad_scene{"<video> holds one tree"};
            sc.video = read_flt(tree[0]);
        } else if (name == "switch") {
            auto sa = attributes(n, {"frame", "force"});
            switch_def sw;
            sw.frame = number<int64_t>(required(sa, "frame", "switch"), "frame", 0, 1000000);
            if (sa.count("force")) {
                if (sa["force"] != "0" && sa["force"] != "1")
                    throw bad_scene{"bad value for 'force': '" + sa["force"] + "'"};
                sw.force = sa["force"] == "1";
            }
            for (xmlNodePtr c : element_children(n)) {
                if (elem_name(c) == "transition") {
                    attributes(c, {});
                    std::vector<xmlNodePtr> t = element_children(c);
                    if (sw.transition || t.size() != 1) throw bad_scene{"<transition> holds one <flt>"};
                    sw.transition = read_flt(t[0]);
                } else if (sw.tree) {
                    throw bad_scene{"<switch> holds one tree"};
                } else {
                    sw.tree = read_flt(c);
                }
            }
            if (!sw.tree) throw bad_scene{"<switch> holds no tree"};
            for (const flt_node* t : {sw.tree.get(), sw.transition.get()}) {
                std::vector<const flt_node*> todo = {t};
                while (!todo.empty()) {
                    const flt_node* x = todo.back();
                    todo.pop_back();
                    if (x == nullptr) continue;
                    if (!x->host.empty()) throw bad_scene{"a tree in <switch> takes no HOST attributes"};
                    for (const auto& i : x->inputs)
                        todo.push_back(i.get());
                }
            }
            if (!sc.switches.empty() && sw.frame < sc.switches.back().frame)
                throw bad_scene{"<switch> elements out of frame order"};
            sc.switches.push_back(std::move(sw));
        } else if (name == "frame") {
            auto fa = attributes(n, {"ts"});
            sc.frame_ts.push_back(number<int64_t>(required(fa, "ts", "frame"), "ts", INT32_MIN, INT32_MAX));
        } else {
            throw bad_scene{"unknown element <" + name + ">"};
        }
    }
    if (!sc.view_channel && !sc.view_res && !sc.video) throw bad_scene{"the scene has no <view> or <video>"};
    if (!sc.switches.empty() && !sc.video) throw bad_scene{"<switch> needs a <video>"};
    if (sc.video) check_tree(*sc.video);
    for (const switch_def& sw : sc.switches) {
        check_tree(*sw.tree);
        if (sw.transition) check_tree(*sw.transition);
    }
    return sc;
}

int usage(const char* why) {
    fprintf(stderr,
            "mix_render: %s\nusage: mix_render --scene FILE --frames N --out DIR [--start-ms T] [--period-ms "
            "P]\n",
            why);
    return k_bad_scene;
}

} // namespace

int main(int argc, char** argv) {
    if (tool_help_asked(argc, argv)) return tool_help([] { usage("renders scene files into PNG pictures"); });
    std::string scene_path, out_dir;
    int64_t frames = -1, start_ms = 0, period_ms = 40;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) return usage(("missing value of " + a).c_str());
        const char* v = argv[++i];
        if (a == "--scene") {
            scene_path = v;
        } else if (a == "--out") {
            out_dir = v;
        } else if (a == "--frames") {
            if (!parse_int(v, &frames) || frames < 0 || frames > 1000000) return usage("bad --frames");
        } else if (a == "--start-ms") {
            if (!parse_int(v, &start_ms) || start_ms < INT32_MIN || start_ms > INT32_MAX)
                return usage("bad --start-ms");
        } else if (a == "--period-ms") {
            if (!parse_int(v, &period_ms) || period_ms < 0 || period_ms > INT32_MAX)
                return usage("bad --period-ms");
        } else {
            return usage(("unknown option " + a).c_str());
        }
    }
    if (scene_path.empty() || out_dir.empty() || frames < 0)
        return usage("--scene, --frames and --out are required");

    scene sc;
    try {
        sc = read_scene(scene_path, frames);
        if (!sc.frame_ts.empty() && static_cast<int64_t>(sc.frame_ts.size()) != frames) {
            throw bad_scene{"--frames " + std::to_string(frames) + " but the scene has " +
                            std::to_string(sc.frame_ts.size()) + " <frame> elements"};
        }
        if (sc.frame_ts.empty() && frames > 0 && start_ms + (frames - 1) * period_ms > INT32_MAX) {
            throw bad_scene{"the time of the last frame is too large"};
        }
    } catch (const bad_scene& e) {
        fprintf(stderr, "mix_render: bad scene: %s\n", e.what.c_str());
        return k_bad_scene;
    }

    c3_ref<vcontext> ctx = vcontext_create();
    if (sc.image_budget) vcontext_set_image_budget(ctx.get(), *sc.image_budget);
    vcontext_mixer* me = vcontext_mixer_of(ctx.get());

    c3_ref<vres> res;
    if (sc.view_res) {
        const res_view& v = *sc.view_res;
        c3_ref<vres_def> def;
        float target[2] = {static_cast<float>(sc.width), static_cast<float>(sc.height)};
        if (v.is_text) {
            c3_ref<vres_text_def> d = vres_text_def_create();
            vres_text_def_set_content(d.get(), v.text.c_str());
            if (v.style) vres_def_set_style(d.get(), v.style->c_str());
            if (v.target) {
                target[0] = v.target->first;
                target[1] = v.target->second;
            }
            def = d;
        } else {
            c3_ref<vres_image_def> d = vres_image_def_create();
            vres_image_def_set_src(d.get(), v.image.c_str());
            def = d;
        }
        res = vcontext_acquire_res(ctx.get(), def.get(), target, nullptr);
        auto* e = static_cast<vcontext_image*>(res->_res_obj.load());
        printf("res %s %dx%d alpha=%d\n", v.is_text ? "text" : "image",
               e != nullptr ? static_cast<int>(std::lround(e->width)) : 0,
               e != nullptr ? static_cast<int>(std::lround(e->height)) : 0,
               e != nullptr ? e->alpha_flags : 0);
        fflush(stdout);
    }

    // The output and its graph.
    c3_ref<voutput> out;
    c3_ref<voutput_image> out_image;
    c3_ref<voutput_cv> out_cv;
    c3_ref<pixel_buffer> cv_buffer;
    if (sc.cv_output) {
        out_cv = voutput_cv_create(ctx.get());
        out = out_cv;
        if (pixel_buffer_create(PIXEL_FORMAT_BGRA, sc.width, sc.height, &cv_buffer) < 0) {
            fprintf(stderr, "mix_render: cannot make a %dx%d pixel buffer\n", sc.width, sc.height);
            return 1;
        }
    } else {
        out_image = voutput_image_create(ctx.get());
        voutput_image_set_dimension(out_image.get(), sc.width, sc.height);
        out = out_image;
    }
    out->frame_aspect_ratio = sc.aspect;
    out->_helper_w = sc.aspect;
    if (sc.ui2vp_scale) out->ui2vp_scale = *sc.ui2vp_scale;
    build_state st;
    // The tree shown, and the trees of the switches with their transitions.
    tree_ptr shown;
    std::vector<tree_ptr> switches, transitions;
    st.out = out.get();
    st.ctx = ctx.get();
    st.target[0] = static_cast<float>(sc.width);
    st.target[1] = static_cast<float>(sc.height);
    int rc = 0;
    try {
        c3_ref<vfilter> root;
        if (sc.video) {
            shown = tree_for(*sc.video, &st);
            root = vmaker_def_build(out.get(), nullptr, shown.get(), nullptr, false, nullptr);
            check_built(root.get(), *sc.video);
            for (const switch_def& sw : sc.switches) {
                switches.push_back(tree_for(*sw.tree, &st));
                transitions.push_back(sw.transition ? tree_for(*sw.transition, &st) : tree_ptr());
            }
        } else {
            c3_ref<view_filter> view =
                make_view(out.get(), sc.view_channel ? *sc.view_channel : -1, sc.width, sc.height);
            if (res) view->image = static_cast<vcontext_image*>(res->_res_obj.load());
            if (sc.view_res) view->bg = sc.view_res->bg;
            root = view;
        }
        out->lock_op(out.get());
        out->set_input(out.get(), root.get());
        out->unlock_op(out.get());
        if (sc.video) apply_host(root.get(), *sc.video);
    } catch (const bad_scene& e) {
        fprintf(stderr, "mix_render: bad scene: %s\n", e.what.c_str());
        rc = k_bad_scene;
        frames = 0;
    }
    if (rc == 0 && mkdir(out_dir.c_str(), 0777) != 0 && errno != EEXIST) {
        fprintf(stderr, "mix_render: cannot make '%s': %s\n", out_dir.c_str(), strerror(errno));
        rc = 1;
        frames = 0;
    }

    // The pushable sinks, given the frame info before their first frame.
    std::map<int32_t, c3_ref<vcontext_pushable>> sinks;
    for (auto& [index, ch] : sc.channels) {
        if (ch.test || (ch.via != via_kind::push && ch.via != via_kind::push_queue)) continue;
        c3_ref<dispatch_queue> q;
        if (ch.via == via_kind::push_queue) q = dispatch_queue_create("mix_render push");
        c3_ref<vcontext_pushable> p = vcontext_pushable_create(ctx.get(), index, q.get());
        p->begin(p.get());
        p->set_frame_info(p.get(), ch.rotation, static_cast<float>(ch.width) * ch.par,
                          static_cast<float>(ch.height));
        sinks[index] = p;
    }
    // Cameras attached as a mixer host attaches them, on a frame clock of the
    // scene's rate; the movie that pulls every frame.
    std::unique_ptr<mix_render_host::cameras> cams;
    std::unique_ptr<mix_render_host::movie> mov;
    const double hz = period_ms > 0 ? std::clamp(1000.0 / static_cast<double>(period_ms), 0.5, 1000.0) : 30.0;
    for (auto& [index, ch] : sc.channels) {
        if (!ch.camera || rc != 0) continue;
        if (!cams) cams = std::make_unique<mix_render_host::cameras>(ctx.get(), hz);
        if (!cams->add(index, ch.width, ch.height)) rc = 1;
    }
    if (cams && rc == 0 && !cams->wait_first_frames()) rc = 1;
    if (sc.movie && rc == 0) {
        mov = mix_render_host::movie::open(*sc.movie, sc.width, sc.height, hz);
        if (!mov) rc = 1;
    }
    if (rc != 0) frames = 0;
    if (cams) cams->start_clock();
    const int64_t ts0 = sc.frame_ts.empty() ? start_ms : sc.frame_ts[0];

    // Waits until a sink's queue has run what was put on it.
    auto settle = [](vcontext_pushable* p) {
        if (p->_queue) dispatch_sync(p->_queue.get(), [] {});
    };

    {
        const size_t W = static_cast<size_t>(sc.width), H = static_cast<size_t>(sc.height);
        std::vector<uint8_t> rgba(W * H * 4);
        for (int64_t k = 0; k < frames; ++k) {
            const int64_t ts =
                sc.frame_ts.empty() ? start_ms + k * period_ms : sc.frame_ts[static_cast<size_t>(k)];
            if (cams) cams->run_until_ms(ts - ts0);
            vcontext_set_time(ctx.get(), static_cast<int32_t>(ts));
            for (size_t i = 0; i < sc.switches.size(); ++i) {
                if (sc.switches[i].frame != k) continue;
                const float d = vmaker_def_switch(out.get(), 0, shown.get(), switches[i].get(),
                                                  transitions[i].get(), sc.switches[i].force);
                shown = std::move(switches[i]);
                char dur[32];
                snprintf(dur, sizeof dur, "%g", static_cast<double>(d));
                printf("switch %lld %s\n", static_cast<long long>(k), dur);
                fflush(stdout);
            }
            for (auto& [index, ch] : sc.channels) {
                if (ch.test) {
                    vcontext_provide_test_frame(ctx.get(), index);
                    continue;
                }
                if (ch.camera) continue; // its frames come on their own
                vcontext_pushable* sink = sinks.count(index) ? sinks[index].get() : nullptr;
                if (ch.black_from && k >= *ch.black_from) {
                    if (sink == nullptr) {
                        vcontext_provide_black_frame(ctx.get(), index);
                    } else if (k == *ch.black_from) {
                        sink->end(sink);
                        settle(sink);
                    }
                    continue;
                }
                uint8_t* y = &ch.data[static_cast<size_t>(k) % ch.frame_count * ch.frame_size];
                if (ch.via != via_kind::raw) {
                    c3_ref<pixel_buffer> pb = frame_buffer(ch, y);
                    if (!pb) {
                        rc = 1;
                        continue;
                    }
                    if (sink != nullptr) {
                        sink->push_native_frame(sink, ts * 1000, pb.get());
                        settle(sink);
                    } else {
                        vcontext_provide_cv_frame(ctx.get(), index, ch.rotation, pb.get(),
                                                  static_cast<float>(ch.width) * ch.par,
                                                  static_cast<float>(ch.height));
                    }
                    continue;
                }
                const vcontext_frame_info info{ch.type,  ch.par,    ch.buffer_width,
                                               ch.width, ch.height, ch.rotation};
                const size_t luma = static_cast<size_t>(ch.buffer_width) * ch.height;
                const size_t chroma = static_cast<size_t>((ch.buffer_width + 1) / 2) * ((ch.height + 1) / 2);
                const uint8_t* cb = ch.type == VCONTEXT_BUFFER_YUV420P ? y + luma : nullptr;
                const uint8_t* cr = ch.type == VCONTEXT_BUFFER_YUV420P ? y + luma + chroma : nullptr;
                vcontext_provide_frame(ctx.get(), index, k == 0 ? &info : nullptr, y, cb, cr);
            }
            std::vector<uint8_t> rgb(W * H * 3);
            out->lock_op(out.get());
            if (out_cv) {
                if (voutput_cv_render(out_cv.get(), cv_buffer.get(), static_cast<int32_t>(ts)) < 0) rc = 1;
                if (mov && mov->pull(out_cv.get(), static_cast<int32_t>(ts)) < 0) rc = 1;
            } else {
                voutput_image_render(out_image.get(), static_cast<int32_t>(ts));
                voutput_image_read_pixels(out_image.get(), rgba.data());
            }
            const std::string graph = graph_text(out->input);
            out->unlock_op(out.get());
            if (out_cv) {
                // BGRA rows, the first one the top.
                const uint8_t* base = pixel_buffer_get_base_address(cv_buffer.get());
                const size_t row = pixel_buffer_get_bytes_per_row(cv_buffer.get());
                for (size_t yy = 0; yy < H; ++yy) {
                    for (size_t x = 0; x < W; ++x) {
                        const uint8_t* p = base + yy * row + x * 4;
                        uint8_t* q = &rgb[(yy * W + x) * 3];
                        q[0] = p[2];
                        q[1] = p[1];
                        q[2] = p[0];
                    }
                }
            } else {
                // RGBA rows from the bottom.
                for (size_t yy = 0; yy < H; ++yy) {
                    const uint8_t* p = &rgba[(H - 1 - yy) * W * 4];
                    for (size_t x = 0; x < W; ++x) {
                        uint8_t* q = &rgb[(yy * W + x) * 3];
                        q[0] = p[x * 4];
                        q[1] = p[x * 4 + 1];
                        q[2] = p[x * 4 + 2];
                    }
                }
            }
            char name[32];
            snprintf(name, sizeof name, "/frame-%04lld.png", static_cast<long long>(k));
            const std::string path = out_dir + name;
            if (!mixer_render::write_png(path, sc.width, sc.height, rgb)) {
                fprintf(stderr, "mix_render: cannot write '%s'\n", path.c_str());
                rc = 1;
                break;
            }
            printf("frame %lld %lld %dx%d %s graph=%s\n", static_cast<long long>(k),
                   static_cast<long long>(ts), sc.width, sc.height, path.c_str(), graph.c_str());
            fflush(stdout);
        }
    }
    if (cams) {
        if (cams->detach_all()) {
            printf("detached\n");
        } else {
            rc = 1;
        }
        cams.reset();
    }
    if (mov) {
        if (mov->close()) {
            printf("movie %s\n", sc.movie->c_str());
        } else {
            fprintf(stderr, "mix_render: the movie '%s' failed\n", sc.movie->c_str());
            rc = 1;
        }
        mov.reset();
    }
    fflush(stdout);
    sinks.clear();
    out->lock_op(out.get());
    out->set_input(out.get(), nullptr);
    out->unlock_op(out.get());
    out_image.reset();
    out_cv.reset();
    out.reset();
    shown.reset();
    switches.clear();
    transitions.clear();
    st.makers.clear();
    st.resources.clear();
    res.reset();
    // The release step runs on the loading queue: let it finish first.
    dispatch_sync(me->_res_queue.get(), [] {});
    ctx.reset();
    // Releasing the context ends its loading queue's thread; that thread
    // must be gone before the process's exit handlers tear the libraries
    // down under it.
    if (!tdu_runtime_stop()) rc = rc != 0 ? rc : 1;
    return rc;
}
