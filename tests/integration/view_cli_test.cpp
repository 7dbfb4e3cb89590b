// The sample host kavro-view run as a program: its command line, exit codes and headless output
// against the camera simulator, and a recording it made replayed by it to the end.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/camsim_process.h"
#include "support/snapshot_replay_fixtures.h"
#include "support/source_live_client.h"

namespace {

using kavro::test::CamsimProcess;
using kavro::test::ProgramResult;

// SetUp skips every test of the suite when this file is missing or not executable, so a build
// without the viewer reports skips, not failures.
const std::string kViewer = KAVRO_BINARY_DIR "/tools/kavro-view/kavro-view";

// A line holding ": <n> kbit/s, <m> fps" with both numbers above zero.
bool HasNonzeroRateLine(const std::string& out) {
    size_t pos = 0;
    while ((pos = out.find(" kbit/s, ", pos)) != std::string::npos) {
        size_t start = out.rfind(": ", pos);
        // Moved past the 9-character marker before any `continue`, so the next search starts after
        // this match and the loop always advances.
        pos += 9;
        if (start == std::string::npos) continue;
        // Text that is not a number after ": " reads as 0 and the line does not count.
        long kbps = std::strtol(out.c_str() + start + 2, nullptr, 10);
        char* end = nullptr;
        long fps = std::strtol(out.c_str() + pos, &end, 10);
        // rfind(" fps", 0) == 0 is a prefix test: the unit must follow the frame rate directly.
        if (kbps > 0 && fps > 0 && end && std::string(end).rfind(" fps", 0) == 0) return true;
    }
    return false;
}

class ViewCli : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(kViewer.c_str(), X_OK) != 0) GTEST_SKIP() << "kavro-view is not built: " << kViewer;
    }
    // The viewer path becomes argv[0]; `args` is a copy, so the caller's vector is left unchanged.
    static ProgramResult Run(std::vector<std::string> args, int timeoutMs = 20000) {
        args.insert(args.begin(), kViewer);
        return kavro::test::RunProgram(args, timeoutMs);
    }
    // Addresses are always the loopback host with a port, as the viewer's output lines echo them.
    static std::string Address(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }
};

// Returns an empty vector when the file cannot be opened, so a missing snapshot fails the size
// assertion below instead of indexing nothing.
std::vector<uint8_t> ReadAll(const std::string& path) {
    std::vector<uint8_t> out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return out;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    fclose(f);
    return out;
}

TEST_F(ViewCli, HelpListsUsageAndExitCodes) {
    ProgramResult r = Run({"--help"});
    EXPECT_EQ(0, r.exitCode);
    EXPECT_NE(std::string::npos, r.out.find("usage: kavro-view [options] ADDRESS..."));
    // Each exit code line is checked separately, with its own text in the failure message.
    for (const char* code :
         {"  2  bad command line", "  3  a camera could not be reached", "  4  a camera answered"})
        EXPECT_NE(std::string::npos, r.out.find(code)) << code;
}

TEST_F(ViewCli, BadCommandLinesExitTwoWithAReason) {
    // One character over the 160 the expected message names.
    const std::string longAddress(161, 'a');
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{}, "no camera address given"},
        {{"--bogus", "127.0.0.1"}, "unknown option '--bogus'"},
        {{"--channel", "256", "127.0.0.1"}, "--channel: '256' is not a whole number from 0 to 255"},
        {{"--duration", "5s", "127.0.0.1"}, "--duration: '5s' is not a whole number"},
        {{"--seconds", "3", "127.0.0.1"}, "--seconds needs --record FILE"},
        {{"127.0.0.1", "--user"}, "--user needs a value"},
        {{"--headless=yes", "127.0.0.1"}, "--headless takes no value"},
        {{"--replay", "x.rec", "127.0.0.1"}, "--replay takes no camera address"},
        {{"--record", "a.rec", "127.0.0.1", "127.0.0.2"}, "take a single camera address"},
        {{"--record", "same", "--snapshot", "same", "127.0.0.1"}, "name the same file"},
        {{longAddress}, "longer than 160 characters"},
        {{"--password", std::string(66, 'p'), "127.0.0.1"}, "longer than 65 characters"},
        {{"--password", "a", "--password-file", "/etc/hostname", "127.0.0.1"},
         "give either --password or --password-file, not both"},
        {{"--password-file", "/nonexistent/kavro-password", "127.0.0.1"},
         "--password-file: cannot open '/nonexistent/kavro-password'"},
        {{"--password-file", "", "127.0.0.1"}, "--password-file needs a file name"},
    };
    // Every case must exit 2, name its reason on stderr and print nothing on stdout.
    for (const Case& c : cases) {
        ProgramResult r = Run(c.args, 5000);
        EXPECT_EQ(2, r.exitCode) << c.message;
        EXPECT_NE(std::string::npos, r.err.find(c.message)) << "stderr: " << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

TEST_F(ViewCli, UnreachableCameraExitsThreeAfterTheRetries) {
    const uint16_t port = kavro::test::RefusingPort();
    // The first pass repeats --headless, so it runs the default transport; the second adds --tcp.
    for (const char* transport : {"--headless", "--tcp"}) {
        auto start = std::chrono::steady_clock::now();
        // One retry with no wait and a one-second connect timeout gives two quick attempts; the
        // process limit of 15 s sits above the 10 s this test asserts.
        ProgramResult r = Run({"--headless", transport, "--retries", "1", "--retry-interval", "0",
                               "--connect-timeout", "1", Address(port)},
                              15000);
        auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(3, r.exitCode) << r.out << r.err;
        EXPECT_LT(ms.count(), 10000);
        EXPECT_NE(std::string::npos, r.out.find("gave up connecting")) << r.out;
        EXPECT_NE(std::string::npos, r.err.find("cannot reach the camera, gave up: connect 127.0.0.1:"))
            << r.err;
        // The refusal of each attempt is reported on stdout, the final giving up on stderr.
        EXPECT_NE(std::string::npos, r.out.find(": refused (connect 127.0.0.1:")) << r.out;
        // One retry: the second attempt is announced.
        EXPECT_NE(std::string::npos, r.out.find("reconnecting after the wait")) << r.out;
    }
}

TEST_F(ViewCli, RefusedLoginExitsFourAndTheRightOneConnects) {
    // The simulator accepts only user "viewer" with password "secret" and sends no audio.
    CamsimProcess sim({"--auth", "viewer:secret", "--audio", "none"});
    ASSERT_TRUE(sim.Running());
    ProgramResult wrong =
        Run({"--headless", "--retries", "0", "--user", "viewer", "--password", "nope", Address(sim.Port())});
    EXPECT_EQ(4, wrong.exitCode) << wrong.out << wrong.err;
    EXPECT_NE(std::string::npos,
              wrong.out.find("connection attempt failed: login rejected (DESCRIBE rtsp://"))
        << wrong.out;
    EXPECT_NE(std::string::npos, wrong.err.find("wrong user name or password")) << wrong.err;
    EXPECT_NE(std::string::npos, wrong.err.find("401 Unauthorized (Digest realm \"camsim\")")) << wrong.err;
    // The rejected password must not be echoed in either stream.
    EXPECT_EQ(std::string::npos, wrong.out.find("nope")) << "no password in any text";
    EXPECT_EQ(std::string::npos, wrong.err.find("nope")) << "no password in any text";

    // --verbose: the library's own steps, with levels and the client, on stderr.
    ProgramResult verbose = Run({"--headless", "--verbose", "--retries", "0", "--user", "viewer",
                                 "--password", "nope", Address(sim.Port())});
    EXPECT_EQ(4, verbose.exitCode) << verbose.out << verbose.err;
    EXPECT_NE(std::string::npos, verbose.err.find("[info] client ")) << verbose.err;
    EXPECT_NE(std::string::npos, verbose.err.find(": connecting to 127.0.0.1:")) << verbose.err;
    EXPECT_NE(std::string::npos, verbose.err.find("[debug] client ")) << verbose.err;
    EXPECT_NE(std::string::npos, verbose.err.find("[warning] client ")) << verbose.err;
    EXPECT_EQ(std::string::npos, verbose.err.find("nope")) << verbose.err;

    // With the right password, --duration 2 ends the run by itself, and a clean end exits 0.
    ProgramResult right = Run({"--headless", "--retries", "0", "--duration", "2", "--user", "viewer",
                               "--password", "secret", Address(sim.Port())});
    EXPECT_EQ(0, right.exitCode) << right.out << right.err;
    EXPECT_NE(std::string::npos, right.out.find(": connected")) << right.out;
}

// A file holding `text`, removed at the end of the scope.
class TempFile {
public:
    // mkstemp fills in the XXXXXX in `name` and opens the file; on failure path_ stays empty, so
    // path() is empty and the destructor removes nothing.
    explicit TempFile(const std::string& text) {
        char name[] = "/tmp/kavro-pw-XXXXXX";
        int fd = mkstemp(name);
        if (fd >= 0) {
            path_ = name;
            (void)!write(fd, text.data(), text.size());
            close(fd);
        }
    }
    // Runs at the end of the test, after the programs that read the file have exited.
    ~TempFile() {
        if (!path_.empty()) unlink(path_.c_str());
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Sets an environment variable for the programs run in one scope (they inherit it).
class ScopedEnv {
public:
    // A null `value` unsets the variable, so a case can test the lack of it.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // Unsets rather than restoring an earlier value; only the pointer of `name` is kept, so it
    // must outlive the object, as the string literals used here do.
    ~ScopedEnv() { unsetenv(name_); }

private:
    const char* name_;
};

TEST_F(ViewCli, PasswordFromAFileOrTheEnvironment) {
    CamsimProcess sim({"--auth", "viewer:secret", "--audio", "none"});
    ASSERT_TRUE(sim.Running());
    // The CRLF file checks that only the first line is taken and its trailing "\r" dropped.
    TempFile right("secret\n"), rightCrLf("secret\r\nsecond line\n"), wrong("nope\n");
    // 66 characters, one over the 65 the viewer allows, so this case expects exit 2.
    TempFile tooLong(std::string(66, 'p') + "\n");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        // Each case gives the exit code it expects: 0 connected, 4 login refused, 2 bad command
        // line.
        const char* env;  // KAVRO_PASSWORD, nullptr: unset
        int exitCode;
    } cases[] = {
        {"file", {"--password-file", right.path()}, nullptr, 0},
        {"first line of a CRLF file", {"--password-file", rightCrLf.path()}, nullptr, 0},
        {"environment", {}, "secret", 0},
        {"the file before the environment", {"--password-file", right.path()}, "nope", 0},
        {"the command line before the environment", {"--password", "secret"}, "nope", 0},
        {"wrong file", {"--password-file", wrong.path()}, "secret", 4},
        {"file longer than the field", {"--password-file", tooLong.path()}, nullptr, 2},
    };
    for (const Case& c : cases) {
        // Created inside the loop, so each case sets its own variable and the destructor clears it
        // before the next.
        ScopedEnv env("KAVRO_PASSWORD", c.env);
        // The fixed options come first, then the case's password options, then the address last.
        std::vector<std::string> args = {"--headless", "--retries", "0",     "--duration",
                                         "2",          "--user",    "viewer"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(Address(sim.Port()));
        ProgramResult r = Run(args);
        EXPECT_EQ(c.exitCode, r.exitCode) << c.name << "\n" << r.out << r.err;
        // Only a successful case must also print a connected line.
        if (c.exitCode == 0) {
            EXPECT_NE(std::string::npos, r.out.find(": connected")) << c.name << "\n" << r.out;
        }
    }
}

TEST_F(ViewCli, SimulatorTakesItsPasswordFromAFileOrTheEnvironment) {
    TempFile file("secret\n");
    struct Case {
        const char* name;
        std::vector<std::string> simArgs;
        const char* env;  // CAMSIM_PASSWORD, nullptr: unset
    } cases[] = {
        {"file", {"--auth", "viewer", "--password-file", file.path()}, nullptr},
        {"environment", {"--auth", "viewer"}, "secret"},
    };
    for (const Case& c : cases) {
        ScopedEnv env("CAMSIM_PASSWORD", c.env);
        std::vector<std::string> simArgs = c.simArgs;
        // Audio is turned off the same way for both password sources.
        simArgs.insert(simArgs.end(), {"--audio", "none"});
        CamsimProcess sim(simArgs);
        ASSERT_TRUE(sim.Running()) << c.name;
        ProgramResult right = Run({"--headless", "--retries", "0", "--duration", "2", "--user", "viewer",
                                   "--password", "secret", Address(sim.Port())});
        EXPECT_EQ(0, right.exitCode) << c.name << "\n" << right.out << right.err;
        ProgramResult wrong = Run({"--headless", "--retries", "0", "--duration", "2", "--user", "viewer",
                                   "--password", "viewer", Address(sim.Port())});
        // "viewer" as the password is wrong, so the simulator must reject it with exit 4 whichever
        // source gave it "secret".
        EXPECT_EQ(4, wrong.exitCode) << c.name << "\n" << wrong.out << wrong.err;
    }
    // A user without a password anywhere, or a password file beside USER:PASS, is a bad command line.
    ScopedEnv env("CAMSIM_PASSWORD", nullptr);
    // The simulator is run as a plain program here to read its exit code, since each of these
    // command lines must stop it before it serves.
    const std::string camsim = kavro::test::CamsimBinaryPath();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{camsim, "--auth", "viewer"},
          std::vector<std::string>{camsim, "--auth", "viewer:x", "--password-file", file.path()},
          std::vector<std::string>{camsim, "--auth", "viewer", "--password-file", "/nonexistent/pw"}}) {
        ProgramResult r = kavro::test::RunProgram(args, 5000);
        // args[2] is the --auth value and args.back() the last option, enough to tell the three
        // cases apart.
        EXPECT_EQ(2, r.exitCode) << args[2] << " " << args.back() << "\n" << r.err;
    }
}

TEST_F(ViewCli, HeadlessPrintsStateRatesAndEvents) {
    // The simulator sends motion and alarm events at fixed intervals, so a 4-second run sees both.
    CamsimProcess sim({"--motion-every", "500", "--alarm-every", "700"});
    ASSERT_TRUE(sim.Running());
    for (const char* transport : {"--headless", "--tcp"}) {
        ProgramResult r = Run({"--headless", transport, "--duration", "4", Address(sim.Port())});
        EXPECT_EQ(0, r.exitCode) << r.out << r.err;
        EXPECT_NE(std::string::npos, r.out.find(Address(sim.Port()) + ": connected")) << r.out;
        // "regions 0,3" and "alarm 1" are the events this simulator setup is expected to report.
        EXPECT_NE(std::string::npos, r.out.find("motion in regions 0,3")) << r.out;
        EXPECT_NE(std::string::npos, r.out.find("alarm 1")) << r.out;
        // At least one second with pictures: a rate line with a nonzero frame rate.
        EXPECT_TRUE(HasNonzeroRateLine(r.out)) << r.out;
    }
}

TEST_F(ViewCli, RecordingSnapshotAndReplayToTheEnd) {
    CamsimProcess sim;
    ASSERT_TRUE(sim.Running());
    kavro::fixtures::TempDir dir;
    const std::string rec = dir.Path("out/cam.rec");  // folders made on the way
    const std::string jpg = dir.Path("out/cam.jpg");
    ProgramResult live = Run(
        {"--headless", "--tcp", "--record", rec, "--seconds", "3", "--snapshot", jpg, Address(sim.Port())});
    // A recording limited by --seconds 3 must end the run by itself, before the 20 s process
    // limit.
    EXPECT_FALSE(live.timedOut);
    ASSERT_EQ(0, live.exitCode) << live.out << live.err;
    EXPECT_NE(std::string::npos, live.out.find("recording started")) << live.out;
    EXPECT_NE(std::string::npos, live.out.find("recording limit reached")) << live.out;
    EXPECT_NE(std::string::npos, live.out.find("snapshot written: " + jpg)) << live.out;

    std::vector<uint8_t> picture = ReadAll(jpg);
    ASSERT_GT(picture.size(), 4u);
    // A JPEG file starts with the start-of-image marker FF D8 and ends with end-of-image FF D9, so
    // a cut-off or empty snapshot fails here.
    EXPECT_EQ(0xFF, picture[0]);
    EXPECT_EQ(0xD8, picture[1]);
    EXPECT_EQ(0xFF, picture[picture.size() - 2]);
    EXPECT_EQ(0xD9, picture[picture.size() - 1]);

    struct stat st {};
    ASSERT_EQ(0, stat(rec.c_str(), &st));
    // Three seconds of recorded stream must come to more than 10000 bytes.
    EXPECT_GT(st.st_size, 10000);
    // Replay runs without a camera and must play the whole file and report its end.
    ProgramResult replay = Run({"--headless", "--replay", rec}, 20000);
    EXPECT_FALSE(replay.timedOut);
    EXPECT_EQ(0, replay.exitCode) << replay.out << replay.err;
    EXPECT_NE(std::string::npos, replay.out.find(rec + ": replay ended")) << replay.out;

    ProgramResult missing = Run({"--headless", "--replay", dir.Path("none.rec")}, 10000);
    // A replay file that does not exist exits 1, not 2: the command line itself is well formed.
    EXPECT_EQ(1, missing.exitCode);
    EXPECT_NE(std::string::npos, missing.err.find("cannot replay")) << missing.err;
}

TEST_F(ViewCli, TaskNotDoneWithinTheDurationFails) {
    CamsimProcess sim({"--audio", "none"});
    ASSERT_TRUE(sim.Running());
    kavro::fixtures::TempDir dir;
    // A 30-second recording cannot finish within a 1-second --duration, so the task is unfinished
    // when time runs out.
    ProgramResult r = Run({"--headless", "--duration", "1", "--record", dir.Path("long.rec"), "--seconds",
                           "30", Address(sim.Port())});
    // Exit 1 marks the unfinished task, set apart from the connect and login failures above.
    EXPECT_EQ(1, r.exitCode) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find("--duration ended before")) << r.err;
    // The recording that was cut short is closed and reported.
    EXPECT_NE(std::string::npos, r.out.find("recording stopped")) << r.out;
}

}  // namespace
