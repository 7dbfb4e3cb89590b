#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace kavro {

// What is at a path the library is asked to write.
enum class PathKind {
    kAbsent,       // nothing: a new file may be made
    kRegularFile,  // a regular file, directly or through symbolic links
    kOther,        // a folder, device, pipe, socket, or a link that leads nowhere
    kUnknown,      // cannot be told (no permission on a folder, name too long)
};
PathKind KindOfPath(const char* path);

// Writes `data` as the whole content of `path`: into a new file in the same folder, synced, then
// renamed over the path, so that the path holds either its old content or all of the new. A
// failure removes the new file and leaves the path as it was. Refuses (false, nothing touched)
// unless KindOfPath says kAbsent or kRegularFile; a replaced file keeps its permission bits.
bool WriteWholeFile(const char* path, const uint8_t* data, size_t n);

// Creates a file that is to grow by appending, such that the path never shows it shorter than
// `prefix`: the prefix goes into a new file in the same folder, which then takes the place of
// the path by a rename. A path that exists but is not a regular file (/dev/null) is opened as it
// is instead and never removed or replaced; there the prefix is written directly. Returns an
// unbuffered stream (every write reaches the file at once) positioned after the prefix, or
// nullptr with nothing left behind when the prefix could not be written.
FILE* CreateFileWithPrefix(const char* path, const void* prefix, size_t n);

}  // namespace kavro
