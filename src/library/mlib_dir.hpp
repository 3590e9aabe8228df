// The media folder: where recordings are written and where the media that
// controllers fetch or delete lives.
//
// It is the user's videos folder with the component "Tandrel" appended,
// created with its intermediate folders when missing, or "/tmp" when that
// path cannot be made a folder (one warning line names both). The videos
// folder is, in this order:
//   - the environment variable XDG_VIDEOS_DIR when it holds an absolute path
//     (how tests and sandboxes point the program elsewhere);
//   - XDG_VIDEOS_DIR in $XDG_CONFIG_HOME/user-dirs.dirs (~/.config when
//     unset), as the desktop's user-dirs tool writes it;
//   - $HOME/Videos.
// HOME comes from the environment, else from the password database. The
// path is made once per process, by the first caller, and never changes.
// Any thread.
#pragma once

#include <cstdint>

// The process-wide media folder path; never NULL, never freed.
const char* mlib_media_dir();

// Copies the media folder path into buf, terminated and cut to size bytes
// (nothing is written when size is 0). Returns the path's full length, so a
// result of size or more tells the caller that the copy was cut; a NULL buf
// with a size, or a negative size, is TDU_ERR_ILLEGAL_ARGUMENT.
int32_t mlib_get_media_dir(char* buf, int32_t size);

// The videos folder that the media folder is made in, computed afresh from
// the environment and the user-dirs file as described above; "" when no home
// folder is known. Heap copy for the caller (free).
char* _mlib_videos_dir();
// The user's documents folder, found the same way (XDG_DOCUMENTS_DIR, else
// $HOME/Documents); "" when no home folder is known. Heap copy (free).
char* _mlib_documents_dir();
