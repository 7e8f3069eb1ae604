// Resolving a path over the host layer's directory-relative calls.
#include "path_walk.h"

#include <string.h>

namespace {

// The part of the path still to be resolved, and room for a link's text in
// front of it.
constexpr size_t path_room = 8192;
char remaining[path_room];
char spliced[path_room];

// The directory from which the relative part of remaining is resolved, as
// a path that shows the user where it is: "" (the current directory) or a
// path ending with a slash; shown_fits is false once it has outgrown its
// room.
char shown_prefix[path_shown_size];
size_t shown_length = 0;
bool shown_fits = true;

void show_more(const char* text, size_t length)
{
    if (!shown_fits || length >= sizeof shown_prefix - shown_length) {
        shown_fits = false;
        return;
    }
    memcpy(shown_prefix + shown_length, text, length);
    shown_length += length;
}

// A directory as a base for names: readable where its permissions allow, so
// that it can be flushed, else only searchable.  follow: name may be a link
// to it, which the system follows.
uint32_t open_base(uint32_t from, const char* name, bool follow, uint32_t* handle)
{
    uint32_t code = host_open_directory_at(from, name, true, follow, handle);
    if (code == host_error_access_denied)
        code = host_open_directory_at(from, name, false, follow, handle);
    return code;
}

// The root in front of path (host_root_length: "/", or on Windows "C:\\"
// and the like) as a name of its own, opened as the base of what follows.
uint32_t open_root(const char* path, size_t root_length, uint32_t* handle)
{
    char root[path_name_size];
    if (root_length >= sizeof root)
        return host_error_name_too_long;
    memcpy(root, path, root_length);
    root[root_length] = 0;
    return open_base(host_working_directory, root, false, handle);
}

// The link component (in base) ends at remaining[end]: remaining becomes the
// link's text followed by what came after the component.  An absolute text
// starts again from the root.
uint32_t follow_link(uint32_t* base, const char* component, size_t end)
{
    size_t length = 0;
    uint32_t code = host_read_link_at(*base, component, spliced, sizeof spliced, &length);
    if (code != 0)
        return code;
    if (length == 0)
        return host_error_no_such_file;
    const size_t rest = strlen(remaining + end);
    if (length + rest >= sizeof spliced)
        return host_error_name_too_long;
    memcpy(spliced + length, remaining + end, rest + 1);
    memcpy(remaining, spliced, length + rest + 1);
    if (const size_t root_length = host_root_length(remaining)) {
        uint32_t root = 0;
        code = open_root(remaining, root_length, &root);
        if (code != 0)
            return code;
        host_close(*base);
        *base = root;
    }
    return 0;
}

// Component by component from the current directory or the root, each
// asked of the directory handle before it.  shown, when not null, gets the
// path that shows where the directory is (resolve_path_shown).  A link on the way is followed
// by the system, since the links of /proc are no text (/proc/PID/root of a
// process in another mount namespace); the text of a link in the last place
// takes the link's place in the path, so that the name that holds the file
// is found.  A component that changes between the question and its opening,
// or the reading of its text, is asked again, counted like a link.
uint32_t walk(const char* path, uint32_t* directory, char* name, HostFileInfo* info, char* shown)
{
    if (shown)
        shown[0] = 0;
    shown_length = 0;
    shown_fits = true;
    const size_t length = strlen(path);
    if (length == 0)
        return host_error_no_such_file;
    if (length >= sizeof remaining)
        return host_error_name_too_long;
    memcpy(remaining, path, length + 1);
    uint32_t base = 0;
    size_t at = host_root_length(remaining);
    uint32_t code = at ? open_root(remaining, at, &base) : open_base(host_working_directory, ".", false, &base);
    if (code != 0)
        return code;
    int links = 0;
    for (;;) {
        while (host_is_separator(remaining[at]))
            ++at;
        size_t end = at;
        while (remaining[end] != 0 && !host_is_separator(remaining[end]))
            ++end;
        size_t next = end;
        while (host_is_separator(remaining[next]))
            ++next;
        // The last component names the file; where the path ends in a
        // slash, the directory itself is the file, named ".".
        const bool last = remaining[end] == 0;
        char component[path_name_size];
        const size_t n = end - at;
        if (n >= sizeof component) {
            code = host_error_name_too_long;
            break;
        }
        if (n == 0) {
            component[0] = '.';
            component[1] = 0;
        } else {
            memcpy(component, remaining + at, n);
            component[n] = 0;
        }
        if (!last && n == 1 && component[0] == '.') {
            at = next;
            continue;
        }
        HostFileInfo found;
        code = host_info_at(base, component, &found);
        if (code != 0)
            break;
        if (found.kind == host_kind_link) {
            if (++links > path_link_limit) {
                code = host_error_loop;
                break;
            }
            if (!last) {
                uint32_t inner = 0;
                code = open_base(base, component, true, &inner);
                if (code != 0)
                    break;
                host_close(base);
                base = inner;
                at = next;
                continue;
            }
            // A relative text is resolved in the directory of the link: the
            // path up to it.
            const size_t shown_before = shown_length;
            const bool fitted_before = shown_fits;
            show_more(remaining, at);
            code = follow_link(&base, component, end);
            // No longer a link when its text was asked for: ask again.
            if (code == host_error_invalid) {
                shown_length = shown_before;
                shown_fits = fitted_before;
                continue;
            }
            if (code != 0)
                break;
            at = host_root_length(remaining);
            if (at) {
                shown_length = 0;
                shown_fits = true;
            }
            continue;
        }
        if (last) {
            if (shown) {
                show_more(remaining, at);
                if (shown_fits) {
                    memcpy(shown, shown_prefix, shown_length);
                    shown[shown_length] = 0;
                }
            }
            memcpy(name, component, strlen(component) + 1);
            *info = found;
            *directory = base;
            return 0;
        }
        if (found.kind != host_kind_directory) {
            code = host_error_not_directory;
            break;
        }
        uint32_t inner = 0;
        code = open_base(base, component, false, &inner);
        if (code == host_error_loop || code == host_error_not_directory) {
            if (++links > path_link_limit) {
                code = host_error_loop;
                break;
            }
            continue;
        }
        if (code != 0)
            break;
        host_close(base);
        base = inner;
        at = next;
    }
    host_close(base);
    return code;
}

constexpr int resolution_attempts = 3;

// The system's answer for the whole path tells which file it is, and how
// the path fails; the walk finds the directory and the name that hold it.
// The two differ where a link's text does not lead where the link does (one
// of /proc's to a removed file, or to a file in another mount namespace):
// no name here holds that file, and they differ the same way each time.
// They differ too when a name changes between the two, and are then asked
// again; when they differ each time but not alike, the file kept changing
// (path_changed).
uint32_t resolve(const char* path, uint32_t* directory, char* name, HostFileInfo* info, char* shown)
{
    uint32_t code = host_error_no_such_file;
    HostFileInfo first_target{};
    HostFileInfo first_found{};
    bool alike = true;
    for (int attempt = 0; attempt < resolution_attempts; ++attempt) {
        HostFileInfo target;
        code = host_info_of_name(path, &target);
        if (code == 0)
            code = walk(path, directory, name, info, shown);
        if (code != 0)
            break;
        if (host_same_file(*info, target))
            return 0;
        host_close(*directory);
        if (attempt == 0) {
            first_target = target;
            first_found = *info;
        } else if (!host_same_file(target, first_target) || !host_same_file(*info, first_found)) {
            alike = false;
        }
        code = alike ? host_error_no_such_file : path_changed;
    }
    if (shown)
        shown[0] = 0;
    return code;
}

}  // namespace

uint32_t walk_path(const char* path, uint32_t* directory, char* name, HostFileInfo* info)
{
    return walk(path, directory, name, info, nullptr);
}

uint32_t resolve_path(const char* path, uint32_t* directory, char* name, HostFileInfo* info)
{
    return resolve(path, directory, name, info, nullptr);
}

uint32_t resolve_path_shown(const char* path, uint32_t* directory, char* name, HostFileInfo* info, char* shown)
{
    return resolve(path, directory, name, info, shown);
}
