/*
 * Builds and runs the outside programs that interoperability tests stream against or compare with.
 * It encodes one shared clip with ffmpeg, spawns the Python replay server and collects the event
 * lines it prints, and spawns VLC's RTSP server, waiting until its port accepts connections. It
 * also runs ffmpeg as a control client whose stderr is searched for the frame count and the
 * picture size. The two server classes start children with posix_spawn and end them through
 * EndChild, which moves from polling to SIGTERM to SIGKILL.
 */
#include "support/interop_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "support/camsim_process.h"
#include "support/sound_support.h"

// Declared so the replay server is spawned with the test's own environment, unlike VLC, which gets
// a short list of its own.
extern char** environ;

namespace kavro::test {
namespace {

using Clock = std::chrono::steady_clock;

// An absolute path because the replay server is started with posix_spawn, which does not search
// PATH; the constructor checks it is executable first.
constexpr char kPython[] = "/usr/bin/python3";

#ifdef KAVRO_TEST_SUPPORT_DIR
const std::string kScript = std::string(KAVRO_TEST_SUPPORT_DIR) + "/rtsp_replay_server.py";
#else
// A relative path, resolved against the working directory the test runs in.
const std::string kScript = "tests/support/rtsp_replay_server.py";
#endif

// Ends a child: closes what it reads (the scripted server quits then), SIGTERM after a grace
// time, SIGKILL after another.
void EndChild(pid_t pid, int graceMs) {
    // A pid of 0 or below means never started or already reaped, and waitpid on 0 or -1 would wait
    // for other children, so nothing is done.
    if (pid <= 0) return;
    int status = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(graceMs);
    bool termSent = false;
    // Polls every 20 ms without blocking. Once the deadline has passed it sends SIGTERM, and on a
    // later pass with the child still running it sends SIGKILL and waits for the child to end.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            if (termSent) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                return;
            }
            kill(pid, SIGTERM);
            termSent = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void RemoveTree(const std::string& dir) {
    // An empty folder name comes from a temporary ClipHolder whose mkdtemp failed.
    if (dir.empty()) return;
    RunProgram({"rm", "-rf", dir}, 10000);
}

std::string FfmpegFailure(const ProgramResult& r) {
    // Keeps only the last 600 bytes, where ffmpeg's final messages are; a 2000-byte log keeps
    // bytes 1400 to 1999.
    std::string tail = r.err.size() > 600 ? r.err.substr(r.err.size() - 600) : r.err;
    return "ffmpeg exit " + std::to_string(r.exitCode) + (r.timedOut ? " (timed out)" : "") + ": " + tail;
}

// Readiness probe: a blocking connect to loopback, which a port with no listener refuses at once;
// the socket is closed either way.
bool CanConnect(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}

}  // namespace

bool ProgramAvailable(const std::string& program) {
    const char* path = std::getenv("PATH");
    // Falls back to "/usr/bin:/bin" when PATH is unset and skips empty entries, so "a::b" tests
    // only a and b.
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

uint16_t FreeTcpPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    uint16_t port = 0;
    // Binding to port 0 lets the kernel pick a free port, which getsockname reads back; 0 is
    // returned when the socket, bind or lookup fails.
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
        port = ntohs(sa.sin_port);
    if (fd >= 0) close(fd);
    return port;
}

namespace {

// Encodes the clip into dir; "" or what failed.
std::string EncodeClip(const std::string& dir) {
    const std::string d = dir + "/";
    const std::string seconds = "4";  // a whole number of tone periods and of 1 s picture groups
    const std::string tone = "sine=frequency=" + std::to_string(kInteropToneHz) + ":sample_rate=8000";
    const std::string video = "testsrc=size=" + std::to_string(kInteropWidth) + "x" +
                              std::to_string(kInteropHeight) + ":rate=" + std::to_string(kInteropFps);
    const std::vector<std::string> base = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
    // Order matters: clip.mkv is muxed from clip.h264 made by the first job, and clip_long.mkv
    // loops clip.mkv 14 more times, 15 plays of 4 s, so 60 s. With 25 fps and -g 25, four seconds
    // give 100 pictures in four groups of 25.
    const std::vector<std::vector<std::string>> jobs = {
        {"-f",           "lavfi",
         "-i",           video,
         "-t",           seconds,
         "-pix_fmt",     "yuv420p",
         "-c:v",         "libx264",
         "-preset",      "ultrafast",
         "-tune",        "zerolatency",
         "-profile:v",   "baseline",
         "-g",           std::to_string(kInteropFps),
         "-bsf:v",       "h264_metadata=aud=insert",
         "-f",           "h264",
         d + "clip.h264"},
        {"-f", "lavfi", "-i", tone, "-t", seconds, "-ac", "1", "-f", "alaw", d + "tone.alaw"},
        {"-f", "lavfi", "-i", tone, "-t", seconds, "-ac", "1", "-f", "mulaw", d + "tone.mulaw"},
        {"-f", "lavfi", "-i", tone, "-t", seconds, "-ac", "1", "-c:a", "g726le", "-b:a", "32k", "-f",
         "g726le", d + "tone.g726le"},
        {"-f", "lavfi", "-i", tone, "-t", seconds, "-ac", "1", "-c:a", "g726", "-b:a", "32k", "-f", "g726",
         d + "tone.g726be"},
        {"-f",          "h264",
         "-framerate",  std::to_string(kInteropFps),
         "-i",          d + "clip.h264",
         "-f",          "lavfi",
         "-i",          tone,
         "-t",          seconds,
         "-map",        "1:a",
         "-map",        "0:v",
         "-c:v",        "copy",
         "-c:a",        "pcm_mulaw",
         "-ac",         "1",
         d + "clip.mkv"},
        // VLC's server plays its file once from its own start, whoever is watching (its --loop does
        // not restart the stream), so the control client and both library runs need a long file.
        {"-stream_loop", "14", "-i", d + "clip.mkv", "-c", "copy", d + "clip_long.mkv"},
    };
    // Each job is the shared ffmpeg prefix plus its own arguments. The first failure stops the
    // loop, so no later job reads a missing input, and the error names that job's output file.
    for (const auto& job : jobs) {
        std::vector<std::string> argv = base;
        argv.insert(argv.end(), job.begin(), job.end());
        ProgramResult r = RunProgram(argv, 60000);
        if (r.exitCode != 0) {
            return "encoding " + job.back() + ": " + FfmpegFailure(r);
        }
    }
    // Makes every output readable by other users, matching the 0755 folder, because VLC reads the
    // clip as "nobody".
    for (const char* name :
         {"clip.h264", "clip.mkv", "clip_long.mkv", "tone.alaw", "tone.mulaw", "tone.g726le", "tone.g726be"})
        chmod((d + name).c_str(), 0644);
    return "";
}

// The clip lives in the build tree, made by the first test program that needs it and kept for the
// next ones (each interoperability case runs in a program of its own); without a build tree, in a
// temporary folder removed at the end.
struct ClipHolder {
    InteropClip clip;
    bool temporary = false;

    ClipHolder() {
        if (!ProgramAvailable("ffmpeg")) {
            clip.error = "the ffmpeg program is not installed";
            return;
        }
#ifdef KAVRO_TEST_BINARY_DIR
        const std::string cached = std::string(KAVRO_TEST_BINARY_DIR) + "/interop-clip-2";
        // The "complete" marker is written only after every job succeeded, so a folder with it is
        // whole and is reused without encoding.
        if (access((cached + "/complete").c_str(), F_OK) == 0) {
            clip.dir = cached;
            return;
        }
        // mkdtemp replaces the six X characters, giving a folder unique to this program beside the
        // cached one.
        std::string pattern = cached + ".XXXXXX";
#else
        std::string pattern = "/tmp/kavro-interop-XXXXXX";
        temporary = true;
#endif
        // mkdtemp writes into its argument, so it needs a writable, NUL-terminated copy of the
        // pattern.
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (!mkdtemp(name.data())) {
            clip.error = "mkdtemp " + pattern;
            return;
        }
        const std::string dir = name.data();
        chmod(dir.c_str(), 0755);  // VLC runs as "nobody" and reads clip.mkv from here
        clip.error = EncodeClip(dir);
#ifdef KAVRO_TEST_BINARY_DIR
        if (clip.error.empty()) {
            // The marker goes in before the rename, so the cached folder never appears without it.
            // Renaming onto an existing non-empty folder fails, which is how a program that
            // finished second discards its own copy.
            std::ofstream(dir + "/complete") << "1\n";
            if (rename(dir.c_str(), cached.c_str()) != 0) RemoveTree(dir);  // another program was first
            // Checked again after the rename because either this program's folder or another
            // program's may now be the cached one.
            if (access((cached + "/complete").c_str(), F_OK) == 0)
                clip.dir = cached;
            else
                clip.error = "cannot keep the clip in " + cached;
        } else {
            RemoveTree(dir);
        }
#else
        clip.dir = dir;
#endif
    }
    ~ClipHolder() {
        // Only the /tmp copy is removed; the cached folder stays for the next test programs.
        if (temporary) RemoveTree(clip.dir);
    }
    ClipHolder(const ClipHolder&) = delete;
    ClipHolder& operator=(const ClipHolder&) = delete;
};

}  // namespace

const InteropClip& SharedInteropClip() {
    // A function-local static: built on the first call only, with initialization safe across
    // threads, and destroyed at program exit, which is when a temporary clip is removed.
    static ClipHolder holder;
    return holder.clip;
}

ScriptedRtspServer::ScriptedRtspServer(const std::string& caseName, const std::string& clipDir,
                                       const std::string& user, const std::string& password) {
    if (access(kPython, X_OK) != 0) {
        error_ = "no /usr/bin/python3";
        return;
    }
    // Both pipes are close-on-exec, so the child keeps only the ends dup2 places on its stdin and
    // stdout; dup2 clears that flag on the new descriptors.
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        error_ = "pipe";
        return;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        error_ = "pipe";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // -u makes Python write each line unbuffered, so the "PORT" line reaches the wait below before
    // the 10 s deadline; -B keeps it from writing bytecode files.
    const std::vector<std::string> args = {kPython,
                                           "-B",
                                           "-u",
                                           kScript,
                                           caseName,
                                           "--clip-dir",
                                           clipDir,
                                           "--user",
                                           user,
                                           "--password",
                                           password,
                                           "--fps",
                                           std::to_string(kInteropFps)};
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, kPython, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's pipe ends even when the spawn failed. Otherwise the reader
    // would never see end of file, and closing stdin_ would not reach the child.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (rc != 0) {
        pid_ = -1;
        error_ = "cannot start python3";
        return;
    }
    // Started before the wait because it is the only thing that fills lines_.
    reader_ = std::thread([this] { Read(); });
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // Polls every 20 ms for up to 10 s. The first line decides: "PORT 40123" sets port_ to 40123,
    // while any other first line stops the wait with port_ still 0, which becomes the error.
    while (Clock::now() < deadline) {
        {
            std::lock_guard<std::mutex> g(mutex_);
            if (!lines_.empty()) {
                if (lines_[0].rfind("PORT ", 0) == 0)
                    port_ = static_cast<uint16_t>(std::stoi(lines_[0].substr(5)));
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (port_ == 0) error_ = "scripted RTSP server (" + caseName + ") did not start";
}

// Appends what arrives to partial_ and moves out each line ended by '\n'; reading "PORT 4\nREQ"
// yields the line "PORT 4" and leaves "REQ" waiting. It ends on end of file or a read error, and
// an unfinished last line never reaches lines_.
void ScriptedRtspServer::Read() {
    char buf[4096];
    for (;;) {
        ssize_t n = read(stdout_, buf, sizeof buf);
        if (n <= 0) return;
        std::lock_guard<std::mutex> g(mutex_);
        partial_.append(buf, static_cast<size_t>(n));
        size_t eol;
        while ((eol = partial_.find('\n')) != std::string::npos) {
            lines_.push_back(partial_.substr(0, eol));
            partial_.erase(0, eol + 1);
        }
    }
}

ScriptedRtspServer::~ScriptedRtspServer() {
    // Closing the child's stdin first lets the script quit on its own. The child must be gone
    // before the join, because the reader only returns once the pipe's write end closes.
    if (stdin_ >= 0) close(stdin_);
    EndChild(pid_, 3000);
    if (reader_.joinable()) reader_.join();  // ends with the child's output
    if (stdout_ >= 0) close(stdout_);
}

std::vector<std::string> ScriptedRtspServer::Events() {
    std::lock_guard<std::mutex> g(mutex_);
    // Returns a copy taken under the lock, so the caller may go through it while the reader keeps
    // appending.
    return lines_;
}

size_t ScriptedRtspServer::Count(const std::string& prefix) {
    std::lock_guard<std::mutex> g(mutex_);
    size_t n = 0;
    for (const auto& l : lines_)
        if (l.rfind(prefix, 0) == 0) ++n;
    return n;
}

VlcRtspServer::VlcRtspServer(const std::string& file, const std::string& path) {
    // Missing tools give skipReason_, while tools that are present but fail give error_, so a test
    // can skip rather than fail.
    if (!ProgramAvailable("cvlc")) {
        skipReason_ = "VLC (cvlc from vlc-bin) is not installed";
        return;
    }
    if (geteuid() == 0 && !ProgramAvailable("setpriv")) {
        skipReason_ = "setpriv is not installed (VLC refuses to run as root)";
        return;
    }
    port_ = FreeTcpPort();
    const std::string sout = "#rtp{sdp=rtsp://127.0.0.1:" + std::to_string(port_) + "/" + path + "}";
    std::vector<std::string> args;
    // As root the command begins with setpriv, which drops to nobody and nogroup and clears extra
    // groups before running cvlc.
    if (geteuid() == 0) args = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    for (const char* a : {"cvlc", "-I", "dummy", "--quiet", "--no-stats", "--loop", "--sout-keep"})
        args.push_back(a);
    args.push_back(file);
    args.push_back("--sout");
    args.push_back(sout);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // All three standard streams go to /dev/null so VLC's output stays out of the test log.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // VLC wants a home it may write to.
    std::vector<std::string> env = {"HOME=/tmp", "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid_ = -1;
        error_ = "cannot start cvlc";
        return;
    }
    // Polls every 100 ms for up to 15 s. If cvlc exits first it is reaped here and pid_ is reset,
    // so the destructor does not signal a process that no longer exists.
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < deadline) {
        if (CanConnect(port_)) return;
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            error_ = "cvlc ended before it listened";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The child is still running here; pid_ is kept so the destructor ends it.
    error_ = "VLC's RTSP server did not listen on port " + std::to_string(port_);
}

VlcRtspServer::~VlcRtspServer() {
    if (pid_ > 0) {
        // SIGTERM is sent at once, and EndChild then reaps the child or escalates.
        kill(pid_, SIGTERM);
        EndChild(pid_, 3000);
    }
}

namespace {

// The number after the last "frame=" of ffmpeg's progress reports.
int LastFrameCount(const std::string& err) {
    // rfind takes the last progress report, and spaces are skipped because ffmpeg pads the count:
    // "frame=  100 fps" gives 100. 0 is returned when no report exists.
    size_t at = err.rfind("frame=");
    if (at == std::string::npos) return 0;
    at += 6;
    while (at < err.size() && err[at] == ' ') ++at;
    return std::atoi(err.c_str() + at);
}

// "WxH" of the first H.264 input stream line ("Stream #0:1: Video: h264 (...), yuv420p(...), 320x240 ...").
void VideoSize(const std::string& err, int* width, int* height) {
    // Tries each field after ", " until one reads as positive WxH: "yuv420p(progressive)" fails
    // and "320x240 [SAR 1:1]" gives 320 and 240. The outputs stay unchanged when no field matches.
    size_t at = err.find("Video: h264");
    if (at == std::string::npos) return;
    const size_t eol = err.find('\n', at);
    const std::string line = err.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
    for (size_t comma = line.find(", "); comma != std::string::npos; comma = line.find(", ", comma + 1)) {
        int w = 0, h = 0;
        if (std::sscanf(line.c_str() + comma + 2, "%dx%d", &w, &h) == 2 && w > 0 && h > 0) {
            *width = w;
            *height = h;
            return;
        }
    }
}

}  // namespace

FfmpegControl RunFfmpegControl(const std::string& url, const std::string& transport, bool audio,
                               int seconds) {
    FfmpegControl c;
    char tmpl[] = "/tmp/kavro-ffmpeg-XXXXXX";
    // The audio output needs a file name. If mkstemp fails, the result comes back with ran still
    // false.
    int fd = mkstemp(tmpl);
    if (fd < 0) return c;
    close(fd);
    const std::string audioPath = tmpl;
    const std::string t = std::to_string(seconds);
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-y", "-timeout", "5000000"};
    if (!transport.empty()) argv.insert(argv.end(), {"-rtsp_transport", transport});
    argv.insert(argv.end(), {"-i", url, "-t", t, "-map", "0:v:0", "-f", "null", "-"});
    // A second output with its own -t and -map writes the first audio track as 8 kHz mono 16-bit
    // PCM, while the video is decoded into the null muxer.
    if (audio)
        argv.insert(argv.end(),
                    {"-t", t, "-map", "0:a:0", "-ac", "1", "-ar", "8000", "-f", "s16le", audioPath});
    // Allows 20 s over the stream length, so 10 s of stream gets 30000; a timeout is reported as
    // exit code -1.
    ProgramResult r = RunProgram(argv, (seconds + 20) * 1000);
    c.ran = true;
    c.exitCode = r.timedOut ? -1 : r.exitCode;
    std::string err = r.err;
    // Progress reports are rewritten with carriage returns; turning them into newlines makes
    // VideoSize stop at the end of the stream line.
    for (char& ch : err)
        if (ch == '\r') ch = '\n';
    c.frames = LastFrameCount(err);
    VideoSize(err, &c.width, &c.height);
    if (audio) c.audio = kavro_test::SoundSamplesFromBytes(kavro_test::SoundReadFile(audioPath));
    unlink(audioPath.c_str());
    c.log = err.size() > 1500 ? err.substr(err.size() - 1500) : err;
    return c;
}

}  // namespace kavro::test
