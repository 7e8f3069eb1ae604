// Replacing a file by a new version of it, so that its name holds the whole
// old or the whole new content at every instant, whatever else happens in
// its directory meanwhile.
//
// A replacement goes through these steps, in this order:
//
//   replace_open        finds the file: resolves the path (every symbolic
//                       link, relative to directory handles, at any depth),
//                       opens the directory that holds its name and, when it
//                       is a regular file, the file itself for reading
//   replace_lock        the exclusive lock that other replacements of the
//                       same file wait for
//   replace_name_still_leads_to_original
//                       whether the name still leads to the locked file; if
//                       not, replace_close and replace_open again; if so,
//                       what the original is as it is read (its size, its
//                       modification and change times)
//   replace_read        a TextFile that reads the original, and a digest
//                       of every byte it delivers
//   replace_begin       a new work file next to the original, and a TextFile
//                       that writes it
//   replace_commit      the work file gets the original's owner, group,
//                       attributes and permission bits and goes to disk;
//                       unless another program has changed the original
//                       meanwhile, it takes the original's name, and the
//                       directory goes to disk
//   replace_abort       removes the work file
//
// Nothing another program does to the original during the replacement is
// lost: a new file put under its name (an editor's save), or data written
// into it.  Before its name moves, the name must still lead to the file
// that was locked and read, and that file must be unchanged since (size,
// modification and change time).  Where the file system can exchange two
// names in one step, the work file and the original are exchanged; what
// the two names lead to then decides the outcome (the table in
// commit_table.h, which holds every outcome of the commit): the original's name must lead to the work file and the
// work file's name to the original, unchanged in its metadata and in its
// content (read again through the locked handle and compared with the
// digest of what was read), which is then removed.  Anything else under
// the original's name, or a changed original, is given the name back
// where an exchange back can do it, and is named where it cannot; a name
// that another program removed after the exchange does not undo a
// finished replacement.  Elsewhere the content is compared and the check
// made right before a plain rename, and a change made between the two is
// lost (as with any editor's or sed's replacement of a file).  A changed
// original is left as it is.
//
// The work file is created by this process alone (a unique name, never an
// existing file, never through a symbolic link) and is reached only through
// its own handle and through the directory's handle and its name; before
// the name is renamed or removed, it is checked to lead to the work file
// still.  Nothing the process did not create is emptied, renamed or removed,
// and nothing is looked up by path a second time.  Besides the work file
// only the original itself is removed, once it is proven unchanged and no
// longer under its name.
//
// A work file that was begun and neither committed nor aborted is removed
// by the frame's ending (an exit procedure: halt, a run-time error) and by
// every signal that would end the process (the signal then ends it as it
// would have); only SIGKILL can leave it behind.  One replacement at a time
// per process.
#pragma once

#include <stdint.h>

#include "digest.h"
#include "host.h"
#include "path_walk.h"
#include "text.h"

inline constexpr int replace_name_size = path_name_size;
inline constexpr int replace_stem_max = 24;         // the work file's name before XXXXXX
inline constexpr int replace_work_name_size = replace_stem_max + 7;
inline constexpr int replace_work_shown_size = path_shown_size + replace_work_name_size;
inline constexpr int replace_commit_rows_kept = 16;

// What a failed replacement left under the work file's name because it
// could not remove or restore it.
enum ReplaceLeft : uint8_t {
    replace_left_nothing,
    replace_left_work,      // the work file (whole when work_complete)
    replace_left_original,  // the original as it was, while the work file has its name
    replace_left_changed,   // the original as another program changed it, or another
                            // program's file, likewise
};

// What the work file did not get of the original because the file system
// has no such thing (the call answered ENOSYS or EOPNOTSUPP; EINVAL for the
// permission bits): bits of FileReplacement::not_kept.
enum ReplaceNotKept : uint8_t {
    replace_not_kept_owner = 1,        // the owner or the group
    replace_not_kept_permissions = 2,
    replace_not_kept_acl = 4,          // the access ACL
    replace_not_kept_attributes = 8,   // other extended attributes
};

struct FileReplacement {
    // The directory that holds the file's name, and that name with every
    // link resolved; valid while directory_open.
    uint32_t directory;
    char name[replace_name_size];
    bool directory_open;
    // The original, open for reading; only a regular file is opened.
    uint32_t original;
    bool original_open;
    bool locked;  // the original: replace_lock got the lock
    // The file as replace_open found it (info.kind tells what it is), or as
    // the latest replace_name_still_leads_to_original found it locked and
    // open.
    HostFileInfo info;
    // The path that shows the user the directory ("" for the current one,
    // else ending with a slash; resolve_path_shown).
    char directory_shown[path_shown_size];
    // The work file: its name in the directory (the stem and XXXXXX until
    // it exists), its handle, and whether it exists under that name.
    char work_name[replace_work_name_size];
    uint32_t work;
    HostFileInfo work_info;  // as created
    bool work_open;
    bool work_exists;
    bool work_complete;       // all its content written: replace_commit was called
    ReplaceLeft left;
    // The work file's name behind directory_shown (replace_work_shown).
    char work_shown[replace_work_shown_size];
    // replace_commit copied no extended attribute but the access ACL: their
    // names were more than one listing can return.
    bool attributes_not_listed;
    // What the file system would not take (ReplaceNotKept bits).
    uint8_t not_kept;
    // Every byte that replace_read's TextFile delivered, in order.
    Digest read;
    // The rows of the commit's table (commit_table.h) that the latest
    // replace_commit went through once the work file was on disk, in
    // order: what a test sees of the way it went.
    uint8_t commit_rows[replace_commit_rows_kept];
    uint8_t commit_rows_taken;
};

// The code of a replace_open or replace_commit that left the original
// alone because another program changed it since it was read, or removed
// or replaced its name.  No errno.
inline constexpr uint32_t replace_changed = path_changed;

// The file that a failure of replace_begin or replace_commit concerns, for
// the message that names it.
enum ReplaceFile : uint8_t {
    replace_original,  // the original or its name
    replace_work,      // the work file
};

// A step's outcome: code 0, or the failure's code and the file it concerns.
struct ReplaceResult {
    uint32_t code;
    ReplaceFile file;
};

// Resolves path and opens its directory and, for a regular file, the file
// (without waiting on a FIFO that was put there meanwhile).  info.kind tells
// the caller whether there is an original to replace.  directory_shown
// shows where its directory is.  replace_changed: the name kept changing
// while it was resolved (resolve_path's path_changed).
uint32_t replace_open(FileReplacement& r, const char* path);

// Waits for, or only tries (host_error_would_block when another holds it),
// the exclusive lock on the original.  Where the file system offers no
// locks for a file open for reading it returns 0 without one.  The lock is
// held until replace_close.  Once there is a work file, it is locked too
// (where the original could be), until replace_close: a replacement that
// finds it under the original's name waits until this one has ended.
uint32_t replace_lock(FileReplacement& r, bool wait);

// same: the name leads to the open original (the same device and inode).
// Then info is refreshed from the open original, so that the metadata
// carried over are those of the locked file and its state is the one a
// change would be told from; a call made before the original is read.
uint32_t replace_name_still_leads_to_original(FileReplacement& r, bool* same);

// Opens file (bound by the caller, whose name it keeps for messages) for
// line input over the original.  Every byte it delivers goes into read,
// which the commit compares the original with.  Closing it leaves the
// original open.
void replace_read(FileReplacement& r, TextFile& file);

// Creates the work file, named stem and six random letters and digits, in
// the original's directory with mode 0600, and binds and opens file for line
// output over it.  Closing file writes out its buffer and leaves the work
// file open for the commit.  A failure concerns the work file.
// work_shown names it behind directory_shown (with XXXXXX when it could not
// be made).
ReplaceResult replace_begin(FileReplacement& r, const char* stem, TextFile& file);

// Gives the work file the original's owner and group where the process may
// (the group alone when only that is allowed), its extended attributes and
// access ACL (an ACL the work file inherited from the directory is removed
// when the original has none), then its permission bits, without set-user-ID
// and set-group-ID when the owner or the group could not be kept.  An
// attribute that the file system does not support or the process may not
// set is left out; so are all but the access ACL when their names are more
// than one listing can return (attributes_not_listed); what the file system
// has no place for is left out and told in not_kept.  Any other failure
// returns with the original untouched and the work file in place for
// replace_abort.  Then the work file goes to disk and takes the original's
// name (see above), and the directory goes to disk: flushed tells whether
// that last step succeeded (the result stands either way).  Ends with
// replace_close.  replace_changed: the original was changed by another
// program, and is left as it is.  A failure to read the original's
// attributes or to check, exchange or rename it concerns the original; any
// other, and a missing work file, concern the work file.  When the work
// file was exchanged with the original and the exchange can be neither
// finished nor undone, left tells what has the work file's name instead.
ReplaceResult replace_commit(FileReplacement& r, bool* flushed);

// Removes the work file, if it exists, and closes it.  One that cannot be
// removed is left (replace_left_work).
void replace_abort(FileReplacement& r);

// replace_abort, then closes the original (which releases the lock) and the
// directory.
void replace_close(FileReplacement& r);
