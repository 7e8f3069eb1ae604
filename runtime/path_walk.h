// Resolving a path to the directory that holds its file's name, and that
// name, link by link over directory handles: what a replacement needs to
// put a new file under the name that holds the old one, and to keep every
// later step on the directory it found.
#pragma once

#include <stdint.h>

#include "host.h"

inline constexpr int path_name_size = 256;  // a name component and its zero
// Links followed in one resolution, as the system follows them in one
// lookup; one more fails with host_error_loop.
inline constexpr int path_link_limit = 40;

// The code of a resolution whose file kept changing while it was resolved
// (the system's answer and the walk's disagreed each time, and not the same
// way each time: a name renamed over again and again, as an editor saves).
// No errno.
inline constexpr uint32_t path_changed = 0x10000;

// Resolves path to the directory that holds the file's last name, open
// (readable where its permissions let it be, so that it can be flushed),
// and that name (path_name_size bytes); info is what the name is, not
// following it.  A path that ends in a slash names a directory, whose name
// is then ".".  The file is the one the system finds for the path, and the
// path fails as the system fails it (ENOENT, ENOTDIR, ELOOP after 40 links,
// ENAMETOOLONG, EACCES); a link whose text does not lead where the link
// does (one of /proc's, to a removed file or to a file in another mount
// namespace) fails with ENOENT, since no name here holds its file; a name
// that changes under every attempt gives path_changed.  Nothing stays open
// after a failure.
uint32_t resolve_path(const char* path, uint32_t* directory, char* name, HostFileInfo* info);

// The room for the path that shows a user where the found directory is.
inline constexpr int path_shown_size = 4096;

// resolve_path, and the path by which the user reaches the directory it
// found (path_shown_size bytes): the path as given up to its last name,
// with the text of each link in the last place put where the link was
// (from the root when the text is absolute); "" for the current directory,
// else ending with a slash, so that a name behind it names a file in that
// directory.  "" too where that does not fit, or when the resolution fails.
uint32_t resolve_path_shown(const char* path, uint32_t* directory, char* name, HostFileInfo* info, char* shown);

// The walk that resolve_path makes after the system has answered for the
// whole path: component by component, each link counted against
// path_link_limit by the walk itself.  Its results are resolve_path's; it
// does not check that the name it finds holds the file the system finds.
uint32_t walk_path(const char* path, uint32_t* directory, char* name, HostFileInfo* info);
