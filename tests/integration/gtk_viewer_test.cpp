// The GTK example host (examples/gtk-viewer) run as a program under Xvfb against the camera
// simulator: its drawing area shows the simulator's moving picture, and its buttons (clicked
// through its script input) take a snapshot, record, and disconnect, with the status line
// following the library's notifications.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/camsim_process.h"
#include "support/x11_window.h"
#include "support/x11_xvfb.h"

namespace {

using kavro::test::CamsimProcess;
using kavro::test::Pixel;
using kavro::test::X11TestClient;
using kavro::test::XvfbServer;
using Clock = std::chrono::steady_clock;

const std::string kViewer = KAVRO_BINARY_DIR "/examples/gtk-viewer/kavro-gtk-viewer";

// The viewer with its standard input and output on pipes; killed and reaped at the end.
class ViewerProcess {
public:
    ViewerProcess(const std::vector<std::string>& args, const std::string& lsanSuppressions) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(kViewer.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // The environment is built before the fork: the child only calls async-signal-safe
        // functions. Under the sanitizers fontconfig keeps its caches to the end of the process,
        // as in the test programs themselves (x11_xvfb.cpp).
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "LSAN_OPTIONS=", 13) != 0) env.emplace_back(*e);
        env.push_back("LSAN_OPTIONS=suppressions=" + lsanSuppressions);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            execve(kViewer.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
        if (pid_ < 0) Close();
    }
    ~ViewerProcess() {
        Close();
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool Running() const { return pid_ > 0; }

    void Send(const std::string& command) {
        std::string line = command + "\n";
        if (toChild_ >= 0) (void)!write(toChild_, line.data(), line.size());
    }
    void CloseInput() {
        if (toChild_ >= 0) close(toChild_);
        toChild_ = -1;
    }

    // Reads output lines until one starts with `prefix`; returns it, or "" after timeoutMs.
    // Every line read is kept in Transcript() for failure messages.
    std::string WaitLine(const std::string& prefix, int timeoutMs) {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            size_t nl;
            while ((nl = buffer_.find('\n')) != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                transcript_ += line + "\n";
                if (line.rfind(prefix, 0) == 0) return line;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0 || fromChild_ < 0) return "";
            pollfd p{fromChild_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char buf[512];
            ssize_t n = read(fromChild_, buf, sizeof buf);
            if (n <= 0) return "";
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }
    const std::string& Transcript() const { return transcript_; }

    // Exit status, or -1 when it has not ended within timeoutMs.
    int WaitExit(int timeoutMs) {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

private:
    void Close() {
        CloseInput();
        if (fromChild_ >= 0) close(fromChild_);
        fromChild_ = -1;
    }
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::string buffer_;
    std::string transcript_;
};

struct PictureStats {
    size_t distinct = 0;    // distinct colours
    double darkShare = 0;   // share of pixels with every channel below 16
    uint64_t checksum = 0;  // changes when the picture moves
};

PictureStats Measure(const std::vector<Pixel>& pixels) {
    PictureStats s;
    std::set<uint32_t> colours;
    size_t dark = 0;
    for (const Pixel& p : pixels) {
        colours.insert(uint32_t(p.r) << 16 | uint32_t(p.g) << 8 | uint32_t(p.b));
        if (p.r < 16 && p.g < 16 && p.b < 16) ++dark;
        s.checksum =
            s.checksum * 1099511628211ull + (uint32_t(p.r) << 16 | uint32_t(p.g) << 8 | uint32_t(p.b));
    }
    s.distinct = colours.size();
    s.darkShare = pixels.empty() ? 1.0 : double(dark) / double(pixels.size());
    return s;
}

bool IsJpeg(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    unsigned char head[2] = {0, 0};
    size_t n = std::fread(head, 1, 2, f);
    std::fclose(f);
    return n == 2 && head[0] == 0xFF && head[1] == 0xD8;
}

off_t FileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

class GtkViewer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        xvfb_ = new XvfbServer();
        if (!xvfb_->Start(1024, 768, 24)) {
            skipReason_ = "no Xvfb: " + xvfb_->Error();
            delete xvfb_;
            xvfb_ = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete xvfb_;
        xvfb_ = nullptr;
    }
    void SetUp() override {
        if (access(kViewer.c_str(), X_OK) != 0) GTEST_SKIP() << "the GTK example is not built: " << kViewer;
        if (!xvfb_) GTEST_SKIP() << skipReason_;
        // GTK would look for the accessibility bus, which a test machine does not run.
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("GDK_BACKEND", "x11", 1);
        char dir[] = "/tmp/kavro-gtk-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        outDir_ = dir;
        suppressions_ = outDir_ + "/lsan.supp";
        FILE* f = std::fopen(suppressions_.c_str(), "w");
        ASSERT_NE(nullptr, f);
        std::fputs("leak:libfontconfig.so\n", f);
        std::fclose(f);
    }
    void TearDown() override {
        std::error_code ignored;
        if (!outDir_.empty()) std::filesystem::remove_all(outDir_, ignored);
    }
    static XvfbServer* xvfb_;
    static std::string skipReason_;
    std::string outDir_;
    std::string suppressions_;
};

XvfbServer* GtkViewer::xvfb_ = nullptr;
std::string GtkViewer::skipReason_;

TEST_F(GtkViewer, ShowsTheCameraAndItsButtonsWork) {
    CamsimProcess sim;
    ASSERT_TRUE(sim.Running());
    ViewerProcess viewer(
        {"--script", "--connect", "--out", outDir_, "127.0.0.1:" + std::to_string(sim.Port())},
        suppressions_);
    ASSERT_TRUE(viewer.Running());

    std::string windowLine = viewer.WaitLine("video-window 0x", 15000);
    ASSERT_FALSE(windowLine.empty()) << viewer.Transcript();
    uint32_t window = static_cast<uint32_t>(std::strtoul(windowLine.c_str() + 13, nullptr, 16));
    ASSERT_NE(0u, window);
    ASSERT_FALSE(viewer.WaitLine("status: connected", 15000).empty()) << viewer.Transcript();

    // The drawing area shows the simulator's picture: a ramp with colour bands (many colours,
    // hardly any black) that moves (two reads differ). GTK alone would leave it uniform black.
    X11TestClient x;
    ASSERT_TRUE(x.ok());
    PictureStats first, later;
    int width = 0, height = 0;
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        first = Measure(x.Read(window, &width, &height));
        if (first.distinct > 200 && first.darkShare < 0.05) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_GE(width, 352);
    EXPECT_GE(height, 288);
    EXPECT_GT(first.distinct, 200u);
    EXPECT_LT(first.darkShare, 0.05);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    later = Measure(x.Read(window, &width, &height));
    EXPECT_NE(first.checksum, later.checksum) << "the picture did not move";
    EXPECT_GT(later.distinct, 200u);

    viewer.Send("snapshot");
    std::string snap = viewer.WaitLine("status: snapshot requested: ", 5000);
    ASSERT_FALSE(snap.empty()) << viewer.Transcript();
    std::string snapPath = snap.substr(std::string("status: snapshot requested: ").size());
    EXPECT_EQ(0u, snapPath.rfind(outDir_ + "/snapshot-", 0)) << snapPath;
    deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline && !IsJpeg(snapPath))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(IsJpeg(snapPath)) << snapPath;

    viewer.Send("record");
    std::string rec = viewer.WaitLine("status: recording into ", 5000);
    ASSERT_FALSE(rec.empty()) << viewer.Transcript();
    std::string recPath = rec.substr(std::string("status: recording into ").size());
    // The library's "recording started" notification follows the call.
    ASSERT_FALSE(viewer.WaitLine("status: recording", 5000).empty()) << viewer.Transcript();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    viewer.Send("record");
    ASSERT_FALSE(viewer.WaitLine("status: recording stopped", 5000).empty()) << viewer.Transcript();
    EXPECT_GT(FileSize(recPath), 4096) << recPath;

    viewer.Send("disconnect");
    ASSERT_FALSE(viewer.WaitLine("status: disconnected", 5000).empty()) << viewer.Transcript();
    viewer.Send("quit");
    EXPECT_EQ(0, viewer.WaitExit(5000)) << viewer.Transcript();
}

TEST_F(GtkViewer, StatusLineGivesTheReasonOfAFailedConnection) {
    // A port nobody listens on: a simulator started and stopped again leaves one free.
    uint16_t port;
    {
        CamsimProcess sim;
        ASSERT_TRUE(sim.Running());
        port = sim.Port();
    }
    ViewerProcess viewer({"--script", "--connect", "--out", outDir_, "127.0.0.1:" + std::to_string(port)},
                         suppressions_);
    ASSERT_TRUE(viewer.Running());
    // The UDP source reports each failed attempt; the status line carries the library's reason.
    std::string line = viewer.WaitLine("status: connection attempt failed", 20000);
    EXPECT_NE(std::string::npos,
              line.find(": connect 127.0.0.1:" + std::to_string(port) + ": connection refused"))
        << viewer.Transcript();
    viewer.CloseInput();  // end of input ends the program
    EXPECT_EQ(0, viewer.WaitExit(10000)) << viewer.Transcript();
}

}  // namespace
