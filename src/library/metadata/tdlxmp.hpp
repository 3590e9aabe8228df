// The XMP wrapper: reads and updates the program's own XMP properties inside
// media files and images through exempi.
//
// The properties live in the namespace TDLXMP_NS_URI with the suggested
// prefix "tdl": SourceName, MediaID, GroupID, MediaType (texts) and Channel
// (an integer). Nothing the toolkit raises reaches the caller: a file the
// toolkit cannot handle is an error result, never an end of the process.
// Any thread, after _tdlxmp_init; each call opens its own file objects.
#pragma once

#include <cstdint>

// The fixed URI of the program's XMP namespace, for reading and writing.
inline constexpr const char* TDLXMP_NS_URI = "http://ns.tovarine.com/xmp/tdl/1.0/";
inline constexpr const char* TDLXMP_NS_PREFIX = "tdl";

// The toolkit's file formats (four-character codes).
inline constexpr uint32_t TDLXMP_FORMAT_JPEG = 0x4A504547u; // 'JPEG'
inline constexpr uint32_t TDLXMP_FORMAT_PNG = 0x504E4720u;  // 'PNG '
inline constexpr uint32_t TDLXMP_FORMAT_MOV = 0x4D4F5620u;  // 'MOV '
inline constexpr uint32_t TDLXMP_FORMAT_MP4 = 0x4D503420u;  // 'MP4 '

struct tdlxmp_metadata {
    char* source_name; // each a heap string (malloc) or NULL
    char* mid;
    char* group_id;
    char* media_type; // the type's text form
    int32_t channel;  // -1 none
};

void tdlxmp_metadata_free(tdlxmp_metadata* md);

// Initialises the toolkit; true when it is ready.
bool tdlxmp_init();
// Runs tdlxmp_init once per process; a failure is fatal.
void _tdlxmp_init();

// 0 and a new record in *out (freed with tdlxmp_metadata_free), or nonzero
// (-1: the file cannot be opened as `format`).
int32_t tdlxmp_read(const char* path, uint32_t format, tdlxmp_metadata** out);
// Sets the properties the record has and deletes the others; 0, -1 (cannot
// open as `format`) or -2 (cannot update).
int32_t tdlxmp_update(const char* path, uint32_t format, const tdlxmp_metadata* md);

int32_t tdlxmp_read_jpeg(const char* path, tdlxmp_metadata** out);
int32_t tdlxmp_read_png(const char* path, tdlxmp_metadata** out);
int32_t tdlxmp_read_mov(const char* path, tdlxmp_metadata** out);
int32_t tdlxmp_read_mp4(const char* path, tdlxmp_metadata** out);
int32_t tdlxmp_update_jpeg(const char* path, const tdlxmp_metadata* md);
int32_t tdlxmp_update_png(const char* path, const tdlxmp_metadata* md);
int32_t tdlxmp_update_mov(const char* path, const tdlxmp_metadata* md);
int32_t tdlxmp_update_mp4(const char* path, const tdlxmp_metadata* md);
