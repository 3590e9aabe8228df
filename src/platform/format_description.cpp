/*
 * Builds descriptions of video and audio streams and answers queries about them. Each create
 * function checks its input first, then fills the fields that apply to its kind of stream in a new
 * object and hands it over through the output reference, which stays unchanged on an error. Fields
 * that do not apply keep their defaults, and the queries rely on this: H.264 lookups work on the
 * stored parameter sets, while an HEVC record is kept whole as the magic cookie. Pointers returned
 * by the queries refer to storage inside the description and are valid only while it lives.
 */
#include "platform/format_description.hpp"

#include "foundation/tdu_bw.hpp"
#include "foundation/tdu_err.hpp"

#include <cerrno>
#include <new>

const c3_class format_description_class = {"format_description", &c3_obj_class};

namespace {

c3_ref<format_description> _new_description() {
    auto* fd = new (std::nothrow) format_description();
    if (!fd) TDU_FATAL(tdu_err_from_sys(ENOMEM), "%s", "cannot alloc format_description object");
    return c3_ref<format_description>::adopt(fd);
}

} // namespace

int32_t format_description_create_from_h264_parameter_sets(int32_t count, const uint8_t* const* sets,
                                                           const size_t* sizes,
                                                           int32_t nal_unit_header_length,
                                                           c3_ref<format_description>* out) {
    // These are the sizes H.264 length prefixes can have; 3 is not among them.
    if (nal_unit_header_length != 1 && nal_unit_header_length != 2 && nal_unit_header_length != 4)
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "format_description: NAL length size %d",
                       nal_unit_header_length);
    int32_t sps = 0, pps = 0;
    for (int32_t i = 0; i < count; i++) {
        if (!sets || !sizes || !sets[i] || sizes[i] == 0)
            return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "format_description: parameter set %d is empty", i);
        // The low five bits of the first byte are the NAL unit type: 0x67 & 0x1F is 7 and 0x68 &
        // 0x1F is 8.
        int type = sets[i][0] & 0x1F;
        if (type == 7) {
            sps++;
        } else if (type == 8) {
            pps++;
        } else {
            return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "format_description: parameter set %d has NAL type %d",
                           i, type);
        }
    }
    // A count of zero or less skips the loop and is rejected here.
    if (!sps || !pps)
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "format_description: SPS or PPS missing");
    auto fd = _new_description();
    fd->media_type = MEDIA_TYPE_VIDEO;
    fd->media_subtype = VIDEO_CODEC_TYPE_H264;
    fd->nal_unit_header_length = nal_unit_header_length;
    // Sets are stored in the order given, so the index used in later lookups is the caller's own.
    for (int32_t i = 0; i < count; i++)
        fd->parameter_sets.emplace_back(sets[i], sets[i] + sizes[i]);
    *out = std::move(fd);
    return 0;
}

int32_t format_description_create_from_hevc_configuration(const uint8_t* record, size_t size,
                                                          c3_ref<format_description>* out) {
    // The fixed part of the record is 23 bytes long, so this length also covers the read of byte
    // 21 below.
    if (!record || size < 23 || record[0] != 1)
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s",
                       "format_description: not an HEVC configuration record");
    auto fd = _new_description();
    fd->media_type = MEDIA_TYPE_VIDEO;
    fd->media_subtype = VIDEO_CODEC_TYPE_HEVC;
    // The low two bits hold the length size minus one, so a byte of 0x0F gives 3 + 1 = 4.
    fd->nal_unit_header_length = (record[21] & 3) + 1;
    // parameter_sets stays empty for HEVC, so an H.264 parameter set lookup on this description
    // reports an error and no avcC can be made from it.
    fd->magic_cookie.assign(record, record + size);
    *out = std::move(fd);
    return 0;
}

int32_t format_description_create_for_image_buffer(const pixel_buffer* pb, c3_ref<format_description>* out) {
    if (!pb) return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "format_description: no image buffer");
    auto fd = _new_description();
    fd->media_type = MEDIA_TYPE_VIDEO;
    fd->media_subtype = pb->format;
    fd->dimensions = {pb->width, pb->height};
    const auto* par = pixel_buffer_get_attachment(pb, PIXEL_BUFFER_ATTACHMENT_PIXEL_ASPECT_RATIO, nullptr);
    // The attachment is a variant, and std::get would throw if it held another type.
    if (par && std::holds_alternative<pixel_aspect_ratio>(*par)) {
        auto r = std::get<pixel_aspect_ratio>(*par);
        // A ratio with a zero or negative term is ignored and 1:1 stays in place. The presentation
        // size divides by the vertical term, so it must never become 0.
        if (r.horizontal_spacing > 0 && r.vertical_spacing > 0) fd->pixel_aspect = r;
    }
    *out = std::move(fd);
    return 0;
}

int32_t format_description_create_audio(const audio_stream_description* asbd, const uint8_t* cookie,
                                        size_t cookie_size, c3_ref<format_description>* out) {
    // Written as a negated comparison so that a NaN sample rate is rejected too. A null cookie is
    // accepted only together with size 0.
    if (!asbd || !(asbd->sample_rate > 0) || asbd->channels_per_frame == 0 || (cookie_size && !cookie))
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "format_description: bad audio stream description");
    auto fd = _new_description();
    fd->media_type = MEDIA_TYPE_AUDIO;
    fd->media_subtype = asbd->format_id;
    fd->asbd = *asbd;
    if (cookie_size) fd->magic_cookie.assign(cookie, cookie + cookie_size);
    *out = std::move(fd);
    return 0;
}

presentation_size format_description_get_presentation_dimensions(const format_description* fd,
                                                                 bool use_pixel_aspect_ratio) {
    presentation_size s{static_cast<double>(fd->dimensions.width),
                        static_cast<double>(fd->dimensions.height)};
    // Only the width is scaled; the height stays as stored. A 720x576 picture with a 16:15 ratio
    // gives 720 * 16 / 15 = 768 by 576. The division is done in double, so fractions are kept.
    if (use_pixel_aspect_ratio)
        s.width = s.width * fd->pixel_aspect.horizontal_spacing / fd->pixel_aspect.vertical_spacing;
    return s;
}

int32_t format_description_get_h264_parameter_set_at_index(const format_description* fd, size_t index,
                                                           const uint8_t** set, size_t* size, size_t* count,
                                                           int32_t* nal_unit_header_length) {
    // Written before the index test, so a caller can learn the count without knowing a valid
    // index.
    if (count) *count = fd->parameter_sets.size();
    if (nal_unit_header_length) *nal_unit_header_length = fd->nal_unit_header_length;
    if (index >= fd->parameter_sets.size())
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "format_description: no parameter set %zu", index);
    if (set) *set = fd->parameter_sets[index].data();
    if (size) *size = fd->parameter_sets[index].size();
    return 0;
}

// Sorts the stored sets by type, then writes the header, the sequence sets and the picture sets.
// All limits are tested before out is cleared, so a false result leaves its contents alone.
bool format_description_make_h264_avcC(const format_description* fd, std::vector<uint8_t>* out) {
    // These point into the description's own sets, so nothing is copied until the record is
    // written.
    std::vector<const std::vector<uint8_t>*> sps, pps;
    for (const auto& set : fd->parameter_sets) {
        // Each set is written behind a 16-bit length, which cannot express more than 0xFFFF bytes.
        // The empty test also protects the read of the first byte.
        if (set.empty() || set.size() > 0xFFFF) return false;
        int type = set[0] & 0x1F;
        if (type == 7) sps.push_back(&set);
        if (type == 8) pps.push_back(&set);
    }
    // The record counts sequence sets in five bits and picture sets in one byte, hence 31 and 255.
    if (sps.empty() || pps.empty() || sps.size() > 31 || pps.size() > 255) return false;
    const std::vector<uint8_t>& first = *sps[0];
    out->clear();
    out->push_back(1);
    // Profile, compatibility and level are taken from the bytes after the NAL header of the first
    // sequence set. A set shorter than four bytes is padded with zeros.
    for (size_t i = 1; i < 4; i++)
        out->push_back(i < first.size() ? first[i] : 0);
    // The upper six bits are reserved ones and the lower two hold the length size minus one: 4
    // gives 0xFF, 2 gives 0xFD.
    out->push_back(uint8_t(0xFC | ((fd->nal_unit_header_length - 1) & 3)));
    // The upper three bits are reserved ones, so two sequence sets give 0xE2.
    out->push_back(uint8_t(0xE0 | sps.size()));
    auto put = [out](const std::vector<uint8_t>& set) {
        size_t at = out->size();
        // Room for the length must exist before it is written in place. The address is computed
        // after the resize because growing the vector can move its storage.
        out->resize(at + 2);
        tdu_bw_u16be_at(out->data() + at, uint32_t(set.size()));
        out->insert(out->end(), set.begin(), set.end());
    };
    for (const auto* s : sps)
        put(*s);
    out->push_back(uint8_t(pps.size()));
    for (const auto* p : pps)
        put(*p);
    return true;
}

const audio_stream_description*
format_description_get_stream_basic_description(const format_description* fd) {
    // The media type decides, because asbd exists in video descriptions as well, only zeroed.
    return fd->media_type == MEDIA_TYPE_AUDIO ? &fd->asbd : nullptr;
}

const uint8_t* format_description_get_magic_cookie(const format_description* fd, size_t* size) {
    if (size) *size = fd->magic_cookie.size();
    // data() of an empty vector need not be null, so null is returned explicitly.
    return fd->magic_cookie.empty() ? nullptr : fd->magic_cookie.data();
}
