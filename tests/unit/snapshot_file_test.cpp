/*
 * Tests the three snapshot writers: PrepareSnapshotPath creates the folders a path needs,
 * TakeFrameSnapshot writes given bytes to a file, and TakeSnapshot encodes a DecodedPicture as a
 * JPEG file. The SnapshotFile fixture gives each test a fresh folder under /tmp, removes it in
 * TearDown, and offers helpers to read, write and list files there. OwnedPicture keeps the three
 * planes alive for as long as the DecodedPicture that points into them. Most tests check the
 * returned flag and also the folder's contents afterwards, so a failure that leaves a file or
 * temporary behind is caught.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "record/Snapshot.h"

using namespace kavro;

namespace {

class SnapshotFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so the template must be a writable array; on
        // failure it returns null and the ASSERT ends SetUp before dir_ is set.
        char tmpl[] = "/tmp/kavro_snapshot_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
    }
    void TearDown() override {
        // TearDown runs even after a failed test, so each test's folder is removed whatever
        // happened.
        const std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(0, system(cmd.c_str()));
    }
    std::string Path(const std::string& rel) const { return dir_ + "/" + rel; }
    // stat follows symbolic links, so a dangling link counts as not existing.
    static bool Exists(const std::string& p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0;
    }
    // An unopenable file reads as an empty vector, the same as an empty file.
    static std::vector<uint8_t> Read(const std::string& p) {
        std::vector<uint8_t> data;
        FILE* f = fopen(p.c_str(), "rb");
        if (!f) return data;
        int c;
        while ((c = fgetc(f)) != EOF) data.push_back(static_cast<uint8_t>(c));
        fclose(f);
        return data;
    }
    // Names in the folder, so that a test can tell that nothing was left behind.
    std::vector<std::string> Listing() const {
        std::vector<std::string> names;
        if (DIR* d = opendir(dir_.c_str())) {
            while (dirent* e = readdir(d)) {
                const std::string n = e->d_name;
                if (n != "." && n != "..") names.push_back(n);
            }
            closedir(d);
        }
        // Sorted so that two listings compare equal whatever order readdir returns.
        std::sort(names.begin(), names.end());
        return names;
    }
    // The ASSERT inside this void helper returns only from the helper, not from the calling test.
    static void WriteText(const std::string& p, const char* text) {
        FILE* f = fopen(p.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        fputs(text, f);
        fclose(f);
    }
    std::string dir_;
};

// Owns the planes that a DecodedPicture points into.
struct OwnedPicture {
    std::vector<uint8_t> y, u, v;
    DecodedPicture pic;
    // A fixed seed makes the random plane contents repeat from run to run.
    OwnedPicture(int w, int h, unsigned seed) {
        std::mt19937 rng(seed);
        pic.width = w;
        pic.height = h;
        pic.yStride = w;
        // The chroma planes are half width and half height, rounded up: 33x17 gives uvStride 17
        // and 9 rows, so u and v hold 153 bytes each.
        pic.uvStride = (w + 1) / 2;
        y.resize(static_cast<size_t>(w) * h);
        u.resize(static_cast<size_t>(pic.uvStride) * ((h + 1) / 2));
        v.resize(u.size());
        for (auto* plane : {&y, &u, &v})
            for (auto& b : *plane) b = static_cast<uint8_t>(rng());
        // The pointers are taken after the resizes. A copy of OwnedPicture would still point at
        // the source's planes.
        pic.y = y.data();
        pic.u = u.data();
        pic.v = v.data();
    }
};

}  // namespace

TEST_F(SnapshotFile, PreparePathMakesFoldersAndRefusesBadPaths) {
    EXPECT_TRUE(PrepareSnapshotPath(Path("a/b/c/shot.jpg").c_str()));
    struct stat st;
    ASSERT_EQ(0, stat(Path("a/b/c").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Only the folders are created; the file itself is not.
    EXPECT_FALSE(Exists(Path("a/b/c/shot.jpg")));                       // only the folders
    EXPECT_TRUE(PrepareSnapshotPath(Path("a/b/c/again.jpg").c_str()));  // folders already there

    WriteText(Path("plainfile"), "x");
    // kSnapshotPathSize characters in the name alone, plus the folder prefix, so the whole path is
    // longer than kSnapshotPathSize.
    const std::string tooLong = Path(std::string(kSnapshotPathSize, 'n'));
    const struct {
        const char* name;
        const char* path;
    } bad[] = {
        {"null", nullptr},
        {"empty", ""},
        {"does not fit snapshotPath", tooLong.c_str()},
    };
    for (const auto& c : bad) EXPECT_FALSE(PrepareSnapshotPath(c.path)) << c.name;
    const std::string underFile = Path("plainfile/sub/shot.jpg");
    // A folder cannot be created beneath a regular file, so this must fail.
    EXPECT_FALSE(PrepareSnapshotPath(underFile.c_str())) << "folder under a regular file";
}

TEST_F(SnapshotFile, FrameSnapshotIsTheFrameByteForByteAndReplacesOldFile) {
    const std::string p = Path("frame.jpg");
    // The old file is longer than the frame, so the exact comparison below also shows that no old
    // bytes remain at the end.
    WriteText(p, "an older and much longer file that must not leave a tail behind");
    // Zero, line-ending and other control bytes must all pass through unchanged.
    std::vector<uint8_t> frame = {0xFF, 0xD8, 0x00, 0xFF, 0x00, 0x1A, 0x0A, 0x0D, 0xFF, 0xD9};
    ASSERT_TRUE(TakeFrameSnapshot(p.c_str(), frame.data(), frame.size()));
    EXPECT_EQ(frame, Read(p));

    // Zero length or null data is refused before any file is created.
    EXPECT_FALSE(TakeFrameSnapshot(Path("empty.jpg").c_str(), frame.data(), 0));
    EXPECT_FALSE(TakeFrameSnapshot(Path("null.jpg").c_str(), nullptr, 4));
    EXPECT_FALSE(Exists(Path("empty.jpg")));
    EXPECT_FALSE(Exists(Path("null.jpg")));
    // TakeFrameSnapshot does not create missing folders the way PrepareSnapshotPath does.
    EXPECT_FALSE(TakeFrameSnapshot(Path("missing/dir/x.jpg").c_str(), frame.data(), frame.size()));
}

TEST_F(SnapshotFile, PictureSnapshotWritesAJpegFile) {
    OwnedPicture op(64, 48, 1);
    const std::string p = Path("pic.jpg");
    ASSERT_TRUE(TakeSnapshot(p.c_str(), op.pic));
    const auto data = Read(p);
    // The file must begin with the JPEG start marker FF D8 and end with the end marker FF D9.
    ASSERT_GT(data.size(), 623u);
    EXPECT_EQ(0xFF, data[0]);
    EXPECT_EQ(0xD8, data[1]);
    EXPECT_EQ(0xFF, data[data.size() - 2]);
    EXPECT_EQ(0xD9, data[data.size() - 1]);
}

// Noise is the worst case for the encoder; the default output area must still hold it.
TEST_F(SnapshotFile, DefaultOutputAreaHoldsNoise) {
    // Sizes include ones that are not multiples of 8 or 16, such as 33x17.
    const struct { int w, h; } sizes[] = {{8, 8}, {16, 16}, {33, 17}, {176, 144}, {720, 576}};
    for (const auto& s : sizes) {
        OwnedPicture op(s.w, s.h, 7);
        // Every round uses the same path, so each round after the first also replaces the previous
        // file.
        EXPECT_TRUE(TakeSnapshot(Path("noise.jpg").c_str(), op.pic)) << s.w << "x" << s.h;
    }
}

TEST_F(SnapshotFile, FailuresLeaveNoFile) {
    OwnedPicture op(64, 48, 2);
    const std::string p = Path("fail.jpg");
    // The third argument is the output area size; 700 bytes cannot hold 64x48 noise.
    EXPECT_FALSE(TakeSnapshot(p.c_str(), op.pic, 700)) << "output area too small";
    EXPECT_FALSE(Exists(p));

    // The copy keeps every other field valid, so only the missing u plane can cause the failure.
    DecodedPicture broken = op.pic;
    broken.u = nullptr;
    EXPECT_FALSE(TakeSnapshot(p.c_str(), broken));
    EXPECT_FALSE(Exists(p));

    EXPECT_FALSE(TakeSnapshot(Path("no/such/dir/x.jpg").c_str(), op.pic));
    EXPECT_FALSE(TakeSnapshot(dir_.c_str(), op.pic)) << "a folder is not a file";
}

TEST_F(SnapshotFile, WhatIsNotARegularFileIsNeitherWrittenNorReplacedNorRemoved) {
    WriteText(Path("target"), "old");
    ASSERT_EQ(0, mkfifo(Path("pipe").c_str(), 0600));
    ASSERT_EQ(0, mkdir(Path("folder").c_str(), 0700));
    ASSERT_EQ(0, symlink(Path("nowhere").c_str(), Path("dangling").c_str()));
    ASSERT_EQ(0, symlink(Path("pipe").c_str(), Path("link-to-pipe").c_str()));
    // The same device as /dev/full, made here so that a fault cannot cost the machine its node.
    const bool device = mknod(Path("full").c_str(), S_IFCHR | 0600, makedev(1, 7)) == 0;
    std::vector<std::string> paths = {"pipe", "folder", "dangling", "link-to-pipe"};
    if (device) paths.push_back("full");
    const std::vector<std::string> before = Listing();

    OwnedPicture op(32, 32, 3);
    const std::vector<uint8_t> frame = {0xFF, 0xD8, 0xFF, 0xD9};
    for (const std::string& name : paths) {
        SCOPED_TRACE(name);
        const std::string p = Path(name);
        struct stat was;
        // lstat inspects the entry itself rather than a link's target. An unchanged inode and mode
        // show the entry was not replaced by a new file.
        ASSERT_EQ(0, lstat(p.c_str(), &was));
        // PrepareSnapshotPath refuses these paths too, including the existing folder.
        EXPECT_FALSE(PrepareSnapshotPath(p.c_str()));
        EXPECT_FALSE(TakeSnapshot(p.c_str(), op.pic));
        EXPECT_FALSE(TakeFrameSnapshot(p.c_str(), frame.data(), frame.size()));
        struct stat now;
        ASSERT_EQ(0, lstat(p.c_str(), &now));
        EXPECT_EQ(was.st_ino, now.st_ino);
        EXPECT_EQ(was.st_mode, now.st_mode);
    }
    EXPECT_EQ(before, Listing());
    if (!device) std::printf("no device node test: mknod is not permitted here\n");
}

TEST_F(SnapshotFile, ReplacingKeepsLinksAndPermissionsAndLeavesNoTemporaryFile) {
    const std::string target = Path("target.jpg");
    WriteText(target, "old");
    ASSERT_EQ(0, chmod(target.c_str(), 0640));
    // link.jpg points at target.jpg through an absolute path.
    ASSERT_EQ(0, symlink(target.c_str(), Path("link.jpg").c_str()));
    const std::vector<uint8_t> frame = {0xFF, 0xD8, 1, 2, 3, 0xFF, 0xD9};

    ASSERT_TRUE(PrepareSnapshotPath(Path("link.jpg").c_str()));
    // Writing through the link must change the target's contents while keeping the link.
    ASSERT_TRUE(TakeFrameSnapshot(Path("link.jpg").c_str(), frame.data(), frame.size()));
    struct stat st;
    ASSERT_EQ(0, lstat(Path("link.jpg").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link itself stays";
    EXPECT_EQ(frame, Read(target));
    ASSERT_EQ(0, stat(target.c_str(), &st));
    // The 07777 mask keeps only the permission bits and drops the file type bits.
    EXPECT_EQ(0640u, st.st_mode & 07777);

    ASSERT_TRUE(TakeFrameSnapshot(Path("new.jpg").c_str(), frame.data(), frame.size()));
    const std::vector<std::string> want = {"link.jpg", "new.jpg", "target.jpg"};
    // Exactly these three names remain, so no temporary file is left from either write.
    EXPECT_EQ(want, Listing());
}

// A write that fails part-way (here a file-size limit, as a full disk would) returns false and
// leaves the old file whole, in a child process so that the limit stays there.
TEST_F(SnapshotFile, AFailedWriteKeepsTheOldFile) {
    const std::string p = Path("kept.jpg");
    WriteText(p, "the user's old picture");
    const std::vector<std::string> before = Listing();
    OwnedPicture op(320, 240, 4);
    // A 64 KiB frame, far beyond the 4096-byte limit set in the child.
    std::vector<uint8_t> bigFrame(64 * 1024, 0x55);
    bigFrame[0] = 0xFF;
    bigFrame[1] = 0xD8;

    for (int which = 0; which < 2; ++which) {
        SCOPED_TRACE(which == 0 ? "encoded picture" : "received frame");
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // With SIGXFSZ ignored, going over the limit makes the write fail with an error
            // instead of killing the child.
            signal(SIGXFSZ, SIG_IGN);
            // The test expects both the encoded 320x240 noise and bigFrame to exceed this
            // 4096-byte limit.
            const rlimit limit{4096, 4096};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
            const bool ok = which == 0 ? TakeSnapshot(p.c_str(), op.pic)
                                       : TakeFrameSnapshot(p.c_str(), bigFrame.data(), bigFrame.size());
            // _exit leaves the child without returning into the test framework or running
            // TearDown, which would delete the folder the parent still checks.
            _exit(ok ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        // Exit 0 means the failure was reported as false.
        EXPECT_EQ(0, WEXITSTATUS(status)) << "1: reported success, 3: no limit";
        const std::vector<uint8_t> old = Read(p);
        EXPECT_EQ("the user's old picture", std::string(old.begin(), old.end()));
        EXPECT_EQ(before, Listing());
    }
}
