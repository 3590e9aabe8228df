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
#include <unistd.h>

namespace {

constexpr const char* k_mod = "vcontext";

int32_t rotation_of(QImageIOHandler::Transformations t) {
    if (t == QImageIOHandler::TransformationRotate180) return 180;
    if (t == QImageIOHandler::TransformationRotate90) return 90;
    if (t == QImageIOHandler::TransformationRotate270) return 270;
    return 0; // none, and the mirrored orientations
}

// quiet: a first try whose failure is not reported (another try follows).
bool decode(QIODevice* dev, const char* format, const char* what, vcontext_decoded_image* out,
            int32_t* rotation, bool quiet = false) {
    QImageReader reader(dev, QByteArray(format));
    reader.setAutoTransform(false);
    QImage img;
    if (!reader.read(&img) || img.isNull()) {
        if (quiet) return false;
        tdu_log(k_mod, TDU_LOG_WARNING, "vcontext: cannot decode %s: %s", what,
                reader.errorString().toUtf8().constData());
        return false;
    }
    *rotation = rotation_of(reader.transformation());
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
        tdu_log(k_mod, TDU_LOG_WARNING, "vcontext: cannot convert %s", what);
        return false;
    }
    out->width = rgba.width();
    out->height = rgba.height();
    out->alpha_flags = alpha ? (premul ? 3 : 1) : 0;
    const size_t row = static_cast<size_t>(out->width) * 4;
    out->rgba.resize(row * static_cast<size_t>(out->height));
    for (int32_t y = 0; y < out->height; ++y)
        memcpy(&out->rgba[row * static_cast<size_t>(y)], rgba.constScanLine(y), row);
    return true;
}

bool from_data_url(const char* url, vcontext_decoded_image* out, int32_t* rotation) {
    // A base64 payload is a third larger than the bytes it holds.
    if (static_cast<int64_t>(strlen(url)) > VCONTEXT_IMAGE_MAX_ENCODED / 3 * 4 + 4096) {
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
        const char* format = "";
        if (media_type != nullptr) {
            if (strcasecmp(media_type, "image/jpeg") == 0) format = "jpeg";
            if (strcasecmp(media_type, "image/png") == 0) format = "png";
            if (strcasecmp(media_type, "image/gif") == 0) format = "gif";
        }
        QByteArray bytes = QByteArray::fromRawData(data, len);
        QBuffer buf(&bytes);
        buf.open(QIODevice::ReadOnly);
        ok = decode(&buf, format, "data URL image", out, rotation, *format != '\0');
        if (!ok && *format != '\0') {
            // The media type may lie: read the bytes for what they are.
            buf.seek(0);
            ok = decode(&buf, "", "data URL image", out, rotation);
        }
    }
    free(media_type);
    free(data);
    return ok;
}

bool from_file_url(const char* url, vcontext_decoded_image* out, int32_t* rotation) {
    const QString path = QUrl(QString::fromUtf8(url)).toLocalFile();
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
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        close(fd);
        return false;
    }
    return decode(&file, "", "image file", out, rotation);
}

} // namespace

bool vcontext_load_image_source(const char* url, vcontext_decoded_image* out, int32_t* rotation) {
    *rotation = 0;
    *out = vcontext_decoded_image();
    if (url == nullptr) return false;
    if (tdu_url_has_scheme(url, "data")) return from_data_url(url, out, rotation);
    if (tdu_url_has_scheme(url, "file")) return from_file_url(url, out, rotation);
    return false;
}
