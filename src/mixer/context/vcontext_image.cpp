/*
 * Turns the picture behind a "data:" or "file:" URL into tightly packed RGBA bytes plus the
 * rotation that makes it upright. The entry point clears its outputs and picks a reader by scheme;
 * both readers bound the encoded size, wrap the bytes in a Qt device and pass it to one shared
 * decoder. That decoder charges the optional budget at 4 bytes a pixel, returns the charge on its
 * own failures, and on success hands it to the caller in budget_bytes. The budget's counters are
 * atomic, so pictures may be charged and given back from several threads.
 */
#include "mixer/context/vcontext_image.hpp"

#include "foundation/tdu_err.hpp"
#include "foundation/tdu_file.hpp"
#include "foundation/tdu_log.hpp"
#include "foundation/tdu_url.hpp"

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QImageIOHandler>
#include <QImageReader>
#include <QUrl>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

constexpr const char* k_mod = "vcontext";

// Compares whole values, not bits: Qt builds the 270 degree value from the bits of 90 and 180, so
// a bit test would match the wrong case.
int32_t rotation_of(QImageIOHandler::Transformations t) {
    if (t == QImageIOHandler::TransformationRotate180) return 180;
    if (t == QImageIOHandler::TransformationRotate90) return 90;
    if (t == QImageIOHandler::TransformationRotate270) return 270;
    return 0; // none, and the mirrored orientations
}

// failed lets a caller try again with another format; refused means the budget said no, which
// another format would not change.
enum class decoded { ok, failed, refused };

// quiet: a first try whose failure is not reported (another try follows).
decoded decode(QIODevice* dev, const char* format, const char* what, vcontext_image_budget* budget,
               vcontext_decoded_image* out, int32_t* rotation, bool quiet = false) {
    QImageReader reader(dev, QByteArray(format));
    // Pixels stay as stored and the orientation is only reported. Were the reader to turn them
    // too, a caller applying rotation would turn the picture twice.
    reader.setAutoTransform(false);
    // The header tells the size, so a picture past the budget is never
    // decoded. Without a size there, the decoder's own allocation limit
    // bounds the one picture and the budget is asked once it is decoded.
    const QSize header = reader.size();
    // What this call holds of the budget at the moment; each failing return below must give it
    // back first.
    int64_t taken = 0;
    if (budget != nullptr && header.isValid() &&
        !vcontext_image_budget_admit(budget, header.width(), header.height(), what, &taken))
        return decoded::refused;
    QImage img;
    if (!reader.read(&img) || img.isNull()) {
        if (taken > 0) vcontext_image_budget_give(budget, taken);
        if (quiet) return decoded::failed;
        tdu_log(k_mod, TDU_LOG_WARNING, "vcontext: cannot decode %s: %s", what,
                reader.errorString().toUtf8().constData());
        return decoded::failed;
    }
    // Compares the charge with the real size, which also catches a charge of 0: a 100 x 50 picture
    // without a header size has taken 0 against 20000, so it is admitted here.
    if (budget != nullptr && taken != static_cast<int64_t>(img.width()) * img.height() * 4) {
        // No size in the header, or another one than the picture has.
        if (taken > 0) vcontext_image_budget_give(budget, taken);
        taken = 0;
        if (!vcontext_image_budget_admit(budget, img.width(), img.height(), what, &taken))
            return decoded::refused;
    }
    *rotation = rotation_of(reader.transformation());
    // Read before the conversion, since the RGBA8888 result has an alpha channel even when the
    // source has none.
    const bool alpha = img.hasAlphaChannel();
    bool premul = false;
    switch (img.format()) {
    case QImage::Format_ARGB32_Premultiplied:
    case QImage::Format_RGBA8888_Premultiplied:
    case QImage::Format_ARGB8565_Premultiplied:
    case QImage::Format_ARGB6666_Premultiplied:
    case QImage::Format_ARGB8555_Premultiplied:
    case QImage::Format_ARGB4444_Premultiplied:
    case QImage::Format_A2BGR30_Premultiplied:
    case QImage::Format_A2RGB30_Premultiplied:
    case QImage::Format_RGBA64_Premultiplied:
    case QImage::Format_RGBA16FPx4_Premultiplied:
    case QImage::Format_RGBA32FPx4_Premultiplied:
        premul = true;
        break;
    default:
        break;
    }
    // Keep the samples as the flags describe them.
    QImage rgba =
        img.convertToFormat(premul ? QImage::Format_RGBA8888_Premultiplied : QImage::Format_RGBA8888);
    if (rgba.isNull()) {
        if (taken > 0) vcontext_image_budget_give(budget, taken);
        tdu_log(k_mod, TDU_LOG_WARNING, "vcontext: cannot convert %s", what);
        return decoded::failed;
    }
    out->width = rgba.width();
    out->height = rgba.height();
    // Gives 0 for opaque, 1 for straight alpha and 3 for premultiplied alpha.
    out->alpha_flags = alpha ? (premul ? 3 : 1) : 0;
    out->budget_bytes = taken;
    // At 4 bytes a pixel a row needs no padding, so the rows lie end to end in the vector.
    const size_t row = static_cast<size_t>(out->width) * 4;
    out->rgba.resize(row * static_cast<size_t>(out->height));
    for (int32_t y = 0; y < out->height; ++y)
        memcpy(&out->rgba[row * static_cast<size_t>(y)], rgba.constScanLine(y), row);
    return decoded::ok;
}

bool from_data_url(const char* url, vcontext_image_budget* budget, vcontext_decoded_image* out,
                   int32_t* rotation) {
    // A base64 payload is a third larger than the bytes it holds.
    if (static_cast<int64_t>(strlen(url)) > VCONTEXT_IMAGE_MAX_ENCODED / 3 * 4 + 4096) {
        // Reached above 89482580 characters: 67108864 / 3 * 4 is 89478484, and 4096 more leave
        // room for the text before the payload. Nothing has been decoded or allocated yet.
        tdu_log(k_mod, TDU_LOG_WARNING, "vcontext: data URL image larger than %lld bytes",
                static_cast<long long>(VCONTEXT_IMAGE_MAX_ENCODED));
        return false;
    }
    char* media_type = nullptr;
    char* data = nullptr;
    int32_t len = 0;
    const int32_t rc = tdu_url_decode_data_scheme(url, &media_type, &data, &len);
    bool ok = false;
    if (rc == 1 && len > 0) {
        // Stays empty for other media types; the reader then detects the format itself, and the
        // first try is already the reported one.
        const char* format = "";
        if (media_type != nullptr) {
            if (strcasecmp(media_type, "image/jpeg") == 0) format = "jpeg";
            if (strcasecmp(media_type, "image/png") == 0) format = "png";
            if (strcasecmp(media_type, "image/gif") == 0) format = "gif";
        }
        // Borrows data without copying, so data may be freed only after this block, when the
        // buffer and the array are gone.
        QByteArray bytes = QByteArray::fromRawData(data, len);
        QBuffer buf(&bytes);
        buf.open(QIODevice::ReadOnly);
        decoded d = decode(&buf, format, "data URL image", budget, out, rotation, *format != '\0');
        // The failed first try has given its charge back, so the second is not counted twice.
        if (d == decoded::failed && *format != '\0') {
            // The media type may lie: read the bytes for what they are.
            buf.seek(0);
            d = decode(&buf, "", "data URL image", budget, out, rotation);
        }
        ok = d == decoded::ok;
    }
    free(media_type);
    free(data);
    return ok;
}

bool from_file_url(const char* url, vcontext_image_budget* budget, vcontext_decoded_image* out,
                   int32_t* rotation) {
    const QString path = QUrl(QString::fromUtf8(url)).toLocalFile();
    // A URL that names no local file ends here without a log line.
    if (path.isEmpty()) return false;
    const QByteArray native = QFile::encodeName(path);
    // A FIFO must not stall the loading queue, nor a device fill memory.
    int64_t size = 0;
    const int fd = tdu_open_regular_file(native.constData(), &size);
    if (fd == TDU_ERR_ILLEGAL_STATE) {
        tdu_log(k_mod, TDU_LOG_WARNING, "vcontext: image '%s' is not a regular file", native.constData());
        return false;
    }
    if (fd < 0) {
        tdu_log(k_mod, TDU_LOG_WARNING, "vcontext: cannot open image '%s': %s", native.constData(),
                strerror(errno));
        return false;
    }
    if (size > VCONTEXT_IMAGE_MAX_ENCODED) {
        tdu_log(k_mod, TDU_LOG_WARNING, "vcontext: image '%s' larger than %lld bytes", native.constData(),
                static_cast<long long>(VCONTEXT_IMAGE_MAX_ENCODED));
        close(fd);
        return false;
    }
    QFile file;
    // Once open succeeds the QFile closes fd; until then this function must.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        close(fd);
        return false;
    }
    const std::string what = "image '" + tdu_log_escape(native.constData()) + "'";
    return decode(&file, "", what.c_str(), budget, out, rotation) == decoded::ok;
}

} // namespace

// Lock-free: a failed exchange reloads used, and the limit is tested again against the new value.
// With a limit of 100 and 70 used, 30 bytes fit and 31 do not.
bool vcontext_image_budget_take(vcontext_image_budget* b, int64_t bytes) {
    int64_t used = b->used.load();
    do {
        if (bytes > b->limit.load() - used) return false;
    } while (!b->used.compare_exchange_weak(used, used + bytes));
    return true;
}

// Pass exactly the amount taken, once; nothing here stops used from falling below zero.
void vcontext_image_budget_give(vcontext_image_budget* b, int64_t bytes) {
    b->used.fetch_sub(bytes);
}

bool vcontext_image_budget_admit(vcontext_image_budget* b, int64_t w, int64_t h, const char* what,
                                 int64_t* taken) {
    // A 1920 x 1080 picture costs 8294400 bytes, so 64 of them fit in 512 MiB and a 65th depends
    // on reclaim.
    const int64_t bytes = w * h * 4;
    if (vcontext_image_budget_take(b, bytes) ||
        (b->reclaim && b->reclaim() && vcontext_image_budget_take(b, bytes))) {
        *taken = bytes;
        return true;
    }
    // Usage is rounded up to whole MiB, so a single byte in use shows as 1. The counters are read
    // afresh and may have moved since the refusal.
    constexpr int64_t mib = 1024 * 1024;
    tdu_log(k_mod, TDU_LOG_WARNING,
            "vcontext: %s of %lldx%lld refused: past the image budget of %lld MiB (%lld MiB in use)", what,
            static_cast<long long>(w), static_cast<long long>(h),
            static_cast<long long>(b->limit.load() / mib),
            static_cast<long long>((b->used.load() + mib - 1) / mib));
    return false;
}

bool vcontext_load_image_source(const char* url, vcontext_decoded_image* out, int32_t* rotation,
                                vcontext_image_budget* budget) {
    *rotation = 0;
    *out = vcontext_decoded_image();
    // Tested after the outputs are cleared, so even a null url leaves an empty picture.
    if (url == nullptr) return false;
    if (tdu_url_has_scheme(url, "data")) return from_data_url(url, budget, out, rotation);
    if (tdu_url_has_scheme(url, "file")) return from_file_url(url, budget, out, rotation);
    return false;
}
