/*
 * Walks the chunks of a CAF file from front to back and returns the text pairs of the first
 * information chunk it meets. The file size is taken first, because each chunk's stated size is
 * held against the bytes that remain before it is used to skip or to allocate. The texts are cut
 * out of one in-memory copy of the chunk by a helper that advances a shared position, and the
 * caller's vector is replaced only once every pair has parsed.
 */
#include "platform/audio_file.hpp"

#include "foundation/tdu_br.hpp"
#include "foundation/tdu_err.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// Information chunks hold a few short texts; anything larger is not ours.
constexpr int64_t kMaxInfoChunk = 1 << 20;

// unique_ptr skips its deleter for a null pointer, so a failed fopen never reaches fclose.
struct _file_closer {
    void operator()(FILE* f) const { fclose(f); }
};

// The zero-terminated text at *pos inside [0, size); false when it runs out.
bool _text(const std::vector<uint8_t>& body, size_t* pos, std::string* out) {
    // With *pos at the end of body the search length is 0 and nothing is found, so a missing text
    // is reported like an unterminated one.
    const void* end = memchr(body.data() + *pos, 0, body.size() - *pos);
    if (!end) return false;
    size_t n = size_t(static_cast<const uint8_t*>(end) - (body.data() + *pos));
    out->assign(reinterpret_cast<const char*>(body.data() + *pos), n);
    *pos += n + 1;
    return true;
}

} // namespace

int32_t audio_file_read_info(const char* path, std::vector<std::pair<std::string, std::string>>* out) {
    std::unique_ptr<FILE, _file_closer> f(fopen(path, "rb"));
    if (!f) return TDU_ERR(tdu_err_from_sys(errno), "audio_file: cannot open %s", path);
    if (fseeko(f.get(), 0, SEEK_END) != 0) return TDU_ERR(TDU_ERR_IO, "%s", "audio_file: cannot seek");
    int64_t file_size = ftello(f.get());
    uint8_t head[12];
    // A failed ftello gives -1, which the size test also turns away.
    if (file_size < 8 || fseeko(f.get(), 0, SEEK_SET) != 0 || fread(head, 1, 8, f.get()) != 8 ||
        memcmp(head, "caff", 4) != 0 || tdu_br_u16be_at(head + 4) != 1)
        return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "audio_file: not a CAF file");
    int64_t at = 8;
    while (at + 12 <= file_size) {
        if (fseeko(f.get(), at, SEEK_SET) != 0 || fread(head, 1, 12, f.get()) != 12)
            return TDU_ERR(TDU_ERR_IO, "%s", "audio_file: cannot read a chunk header");
        int64_t size = int64_t(tdu_br_be_at(head + 4, 8));
        int64_t left = file_size - (at + 12);
        // Only the audio data's size may be unknown (-1), and it runs to the end.
        if (size == -1 && memcmp(head, "data", 4) == 0) return 0;
        if (size < 0 || size > left)
            return TDU_ERR(TDU_ERR_BAD_FORMAT, "audio_file: chunk '%.4s' runs past the end of the file",
                           reinterpret_cast<const char*>(head));
        if (memcmp(head, "info", 4) == 0) {
            if (size < 4 || size > kMaxInfoChunk)
                return TDU_ERR(TDU_ERR_BAD_FORMAT, "audio_file: bad information chunk size %lld",
                               (long long)size);
            std::vector<uint8_t> body(static_cast<size_t>(size));
            // The header read left the file position at the chunk's body, so no seek is needed.
            if (fread(body.data(), 1, body.size(), f.get()) != body.size())
                return TDU_ERR(TDU_ERR_IO, "%s", "audio_file: cannot read the information chunk");
            uint64_t count = tdu_br_u32be_at(body.data());
            // Each pair takes at least its two zero bytes, so a 10-byte chunk can hold at most (10
            // - 4) / 2 = 3 pairs.
            if (count > (body.size() - 4) / 2)
                return TDU_ERR(TDU_ERR_BAD_FORMAT,
                               "audio_file: information chunk count %llu exceeds its size",
                               (unsigned long long)count);
            std::vector<std::pair<std::string, std::string>> pairs;
            size_t pos = 4;
            for (uint64_t i = 0; i < count; i++) {
                std::string key, value;
                if (!_text(body, &pos, &key) || !_text(body, &pos, &value))
                    return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s",
                                   "audio_file: unterminated text in the information chunk");
                pairs.emplace_back(std::move(key), std::move(value));
            }
            *out = std::move(pairs);
            return 1;
        }
        // A chunk at 8 with 100 bytes of body puts the next header at 120.
        at += 12 + size;
    }
    return 0;
}
