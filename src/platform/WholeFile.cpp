/*
 * Writes files by building a temporary file beside the destination and renaming it over the
 * destination, so anyone opening the path sees either the old content or the complete new one.
 * KindOfPath classifies the path first. Only absent paths and regular files, reached directly or
 * through symbolic links, take the temporary-and-rename route, and links are resolved so the
 * rename replaces the file they lead to, not the link. WriteWholeFile syncs the data before
 * renaming. CreateFileWithPrefix renames right after writing the prefix and returns the open,
 * unbuffered stream for the caller to keep writing.
 */
#include "platform/WholeFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

namespace kavro {

namespace {

// Paired with the process id, it gives each temporary name a fresh suffix within this process and
// across processes.
std::atomic<unsigned> g_tempCounter{0};

bool WriteAll(int fd, const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A write of 0 bytes is treated as failure, so the loop cannot spin.
        if (w == 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The file a write to `path` lands in: the path itself, or where its symbolic links lead.
bool TargetOf(const char* path, PathKind kind, std::string* target) {
    struct stat st;
    if (kind == PathKind::kRegularFile && lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
        char resolved[PATH_MAX];
        // realpath follows the whole chain, so the rename replaces the final file, not the link.
        if (realpath(path, resolved) == nullptr) return false;
        *target = resolved;
    } else {
        *target = path;
    }
    return true;
}

// A new file beside `target`, with the target's permission bits when it exists. The name is
// short so that it fits a folder whatever the target's name is.
int CreateBeside(const std::string& target, std::string* tempPath) {
    const size_t slash = target.rfind('/');
    // The directory keeps its trailing slash, e.g. "out/a.bin" gives "out/.kavro-<pid>-<n>.tmp". A
    // bare name gets "./" in front.
    const std::string dir = slash == std::string::npos ? std::string(".") : target.substr(0, slash + 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        *tempPath = dir + (slash == std::string::npos ? "/" : "") + ".kavro-" + std::to_string(getpid()) +
                    "-" + std::to_string(g_tempCounter.fetch_add(1)) + ".tmp";
        // O_EXCL fails on an existing name, which leads to another try with the next counter
        // value, up to 100 tries.
        const int fd = open(tempPath->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            struct stat st;
            // Failure to copy the mode is ignored; the file then keeps 0666 reduced by the umask.
            if (stat(target.c_str(), &st) == 0) (void)fchmod(fd, st.st_mode & 07777);
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

}  // namespace

PathKind KindOfPath(const char* path) {
    if (path == nullptr || path[0] == '\0') return PathKind::kUnknown;
    struct stat st;
    if (lstat(path, &st) != 0) return errno == ENOENT ? PathKind::kAbsent : PathKind::kUnknown;
    if (S_ISREG(st.st_mode)) return PathKind::kRegularFile;
    if (!S_ISLNK(st.st_mode)) return PathKind::kOther;
    // A link that leads nowhere is kOther, so writers open it directly instead of replacing it.
    if (stat(path, &st) != 0) return errno == ENOENT ? PathKind::kOther : PathKind::kUnknown;
    return S_ISREG(st.st_mode) ? PathKind::kRegularFile : PathKind::kOther;
}

bool WriteWholeFile(const char* path, const uint8_t* data, size_t n) {
    // Null data is accepted only with n == 0, which writes an empty file.
    if (data == nullptr && n > 0) return false;
    const PathKind kind = KindOfPath(path);
    if (kind != PathKind::kAbsent && kind != PathKind::kRegularFile) return false;
    std::string target, temp;
    if (!TargetOf(path, kind, &target)) return false;
    const int fd = CreateBeside(target, &temp);
    if (fd < 0) return false;
    // Synced before the rename: after a crash the path holds the old file or the whole new one.
    bool ok = WriteAll(fd, data, n) && fdatasync(fd) == 0;
    // The descriptor is closed even when the write failed; a failing close also fails the write.
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        // Saved because unlink may change errno.
        const int error = errno;  // the cause, for the caller's report
        unlink(temp.c_str());
        errno = error;
    }
    return ok;
}

FILE* CreateFileWithPrefix(const char* path, const void* prefix, size_t n) {
    const PathKind kind = KindOfPath(path);
    if (kind == PathKind::kUnknown) return nullptr;
    if (kind == PathKind::kOther) {
        // Devices, pipes and dangling links are opened in place; "e" sets close-on-exec.
        FILE* f = fopen(path, "wbe");
        if (f == nullptr) return nullptr;
        setvbuf(f, nullptr, _IONBF, 0);
        if (fwrite(prefix, 1, n, f) != n) {
            fclose(f);
            return nullptr;
        }
        return f;
    }
    std::string target, temp;
    if (!TargetOf(path, kind, &target)) return nullptr;
    const int fd = CreateBeside(target, &temp);
    if (fd < 0) return nullptr;
    FILE* f = nullptr;
    // On success the stream owns fd, so later failures close it through fclose.
    if (WriteAll(fd, prefix, n)) f = fdopen(fd, "wb");
    if (f == nullptr) {
        close(fd);
        unlink(temp.c_str());
        return nullptr;
    }
    setvbuf(f, nullptr, _IONBF, 0);
    // The prefix reaches the target's name here without a sync, unlike WriteWholeFile.
    if (rename(temp.c_str(), target.c_str()) != 0) {
        fclose(f);
        unlink(temp.c_str());
        return nullptr;
    }
    return f;
}

}  // namespace kavro
