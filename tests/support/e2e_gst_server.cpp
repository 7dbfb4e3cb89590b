/*
 * Starts GStreamer's RTSP server as a python3 child running an inline script, then reads the port
 * it bound from the child's first output line. The constructor maps GstServerOptions onto the
 * script's positional arguments and spawns the child with pipes on its stdin and stdout. It then
 * sorts the outcome into a port, a skip reason or an error. The destructor stops the child by
 * closing its stdin, which the script watches, and kills it if it has not exited within five
 * seconds.
 */
#include "support/e2e_gst_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

// posix_spawn hands the child the parent's environment unchanged.
extern char** environ;

namespace kavro::test {
namespace {

using Clock = std::chrono::steady_clock;

// argv: fps bitrate toneHz sessionTimeoutSec auth(none|digest|basic) protocols(all|tcp)
//       audio(alaw|g726|aac|latm) order(video|audio) video(h264|h265) pattern [user password]
const char kServerScript[] = R"PY(
import sys
try:
    import gi
    gi.require_version('Gst', '1.0')
    gi.require_version('GstRtspServer', '1.0')
    gi.require_version('GstRtsp', '1.0')
    from gi.repository import Gst, GstRtspServer, GstRtsp, GLib
except (ImportError, ValueError) as e:
    print('missing ' + str(e), flush=True)
    sys.exit(3)
Gst.init(None)
fps, kbps, tone, timeout = (int(v) for v in sys.argv[1:5])
auth_kind, protocols, audio, order, video_codec, pattern = sys.argv[5:11]
coder = {'h264': 'x264enc', 'h265': 'x265enc'}[video_codec]
pay = {'h264': 'rtph264pay', 'h265': 'rtph265pay'}[video_codec]
needed = ['videotestsrc', coder, pay, 'audiotestsrc']
needed += {'g726': ['avenc_g726', 'rtpg726pay'], 'alaw': ['alawenc', 'rtppcmapay'],
           'aac': ['avenc_aac', 'rtpmp4gpay'], 'latm': ['avenc_aac', 'rtpmp4apay']}[audio]
for name in needed:
    if Gst.ElementFactory.find(name) is None:
        print('missing GStreamer element ' + name, flush=True)
        sys.exit(3)
server = GstRtspServer.RTSPServer()
server.set_address('127.0.0.1')
server.set_service('0')
factory = GstRtspServer.RTSPMediaFactory()
video_pay, audio_pay = (1, 0) if order == 'audio' else (0, 1)
# 4:2:0 as cameras send it: left free, a coder may take 4:4:4 from a pattern such as "colors".
video = ('videotestsrc is-live=true pattern=%s ! video/x-raw,format=I420,width=320,height=240,framerate=%d/1 ! '
         '%s tune=zerolatency speed-preset=ultrafast bitrate=%d key-int-max=%d ! '
         '%s name=pay%d pt=96' % (pattern, fps, coder, kbps, fps, pay, video_pay))
# With its default force-aal2 the payloader names the stream AAL2-G726-32 but packs it as RFC 3551
# G726-32 does, which no client decodes cleanly; without it name and packing agree.
encoder = {'g726': 'avenc_g726 bitrate=32000 ! rtpg726pay force-aal2=false', 'alaw': 'alawenc ! rtppcmapay',
           'aac': 'avenc_aac bitrate=32000 ! rtpmp4gpay pt=97',
           'latm': 'avenc_aac bitrate=32000 ! rtpmp4apay pt=97'}[audio]
rate = 16000 if audio in ('aac', 'latm') else 8000
sound = ('audiotestsrc is-live=true wave=sine freq=%d volume=0.5 ! audio/x-raw,rate=%d,channels=1 ! '
         '%s name=pay%d' % (tone, rate, encoder, audio_pay))
factory.set_launch('( %s %s )' % (video, sound))
factory.set_shared(True)
if protocols == 'tcp':
    factory.set_protocols(GstRtsp.RTSPLowerTrans.TCP)
if auth_kind != 'none':
    auth = GstRtspServer.RTSPAuth()
    token = GstRtspServer.RTSPToken()
    token.set_string('media.factory.role', 'user')
    if auth_kind == 'basic':
        auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
        auth.add_basic(GstRtspServer.RTSPAuth.make_basic(sys.argv[11], sys.argv[12]), token)
    else:
        auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
        auth.add_digest(sys.argv[11], sys.argv[12], token)
    server.set_auth(auth)
    perms = Gst.Structure.from_string(
        'user, media.factory.access=(boolean)true, media.factory.construct=(boolean)true')[0]
    factory.add_role_from_structure(perms)
def on_session(client, session):
    session.set_timeout(timeout)
server.connect('client-connected', lambda srv, client: client.connect('new-session', on_session))
server.get_mount_points().add_factory('/live', factory)
server.attach(None)
pool = server.get_session_pool()
GLib.timeout_add_seconds(1, lambda: (pool.cleanup(), True)[1])
print(server.get_bound_port(), flush=True)
loop = GLib.MainLoop()
GLib.io_add_watch(0, GLib.IO_IN | GLib.IO_HUP, lambda *a: (loop.quit(), False)[1])
GLib.timeout_add_seconds(120, lambda: (loop.quit(), False)[1])
loop.run()
)PY";

constexpr char kPython[] = "/usr/bin/python3";

}  // namespace

GstRtspServerProcess::GstRtspServerProcess(const GstServerOptions& o) {
    if (access(kPython, X_OK) != 0) {
        skipReason_ = "no /usr/bin/python3";
        return;
    }
    // Both pipes are close-on-exec, so the child keeps only the ends that dup2 places on fds 0 and
    // 1; the copies dup2 makes do not carry the flag.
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
    const std::string script(kServerScript),
        fps = std::to_string(o.fps), kbps = std::to_string(o.bitrateKbps), tone = std::to_string(o.toneHz),
        timeout = std::to_string(o.sessionTimeoutSec);
    // g726 takes precedence over audio. "pcma" becomes the script's "alaw", and "aac" or "latm"
    // pass through unchanged.
    const std::string audio = o.g726 ? "g726" : o.audio == "pcma" ? "alaw" : o.audio;
    // Without a user there is no authentication; basicAuth only chooses between Basic and Digest.
    const char* auth = o.digestUser.empty() ? "none" : o.basicAuth ? "basic" : "digest";
    // The order must match the script's sys.argv[1] to sys.argv[10]; a user and password, when
    // present, become sys.argv[11] and sys.argv[12].
    std::vector<const char*> argv = {kPython,
                                     "-c",
                                     script.c_str(),
                                     fps.c_str(),
                                     kbps.c_str(),
                                     tone.c_str(),
                                     timeout.c_str(),
                                     auth,
                                     o.tcpOnly ? "tcp" : "all",
                                     audio.c_str(),
                                     o.audioFirst ? "audio" : "video",
                                     o.video.c_str(),
                                     o.pattern.c_str()};
    if (!o.digestUser.empty()) {
        argv.push_back(o.digestUser.c_str());
        argv.push_back(o.digestPassword.c_str());
    }
    // posix_spawn needs a null-terminated argv; the strings belong to locals and to o, which live
    // through the call.
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, kPython, &actions, nullptr, const_cast<char**>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes the child's ends at once, so reading stdout_ gives end of file when the
    // child exits instead of blocking.
    close(in[0]);
    close(out[1]);
    // Stored even if spawning fails, so the destructor closes them.
    stdin_ = in[1];
    stdout_ = out[0];
    if (rc != 0) {
        pid_ = -1;
        error_ = "cannot start python3";
        return;
    }
    std::string line;
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    // Waits up to 15 seconds for one full line, polling in 100 ms steps. End of file or a read
    // error stops early with whatever has arrived.
    while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
        pollfd p{stdout_, POLLIN, 0};
        if (poll(&p, 1, 100) != 1) continue;
        char buf[256];
        ssize_t n = read(stdout_, buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
    }
    // The script prints a line starting with "missing" and exits when an import or element is
    // absent; that means skip, not fail.
    if (line.rfind("missing", 0) == 0) {
        skipReason_ = "GStreamer RTSP server pieces not installed: " + line;
    } else if (line.empty() || line[0] < '1' || line[0] > '9') {
        error_ = "GStreamer RTSP server did not start: '" + line + "'";
    } else {
        // stoi reads the leading digits and stops at the newline.
        port_ = static_cast<uint16_t>(std::stoi(line));
    }
}

GstRtspServerProcess::~GstRtspServerProcess() {
    if (stdin_ >= 0) close(stdin_);  // the server quits when its input closes
    if (pid_ > 0) {
        int status;
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        // Polls every 20 ms for up to 5 seconds for the child to exit, then kills it and waits for
        // it, so no zombie is left.
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (stdout_ >= 0) close(stdout_);
}

}  // namespace kavro::test
