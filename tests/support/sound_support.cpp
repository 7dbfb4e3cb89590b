/*
 * Test helpers for sound at a fixed 8000 Hz sample rate. SoundTone makes sine samples, and
 * SoundDominantFrequency and SoundToneShare measure what came back. The byte helpers move raw
 * 16-bit samples to and from files. SoundAlsaConfig points ALSA at a private configuration while
 * it lives, so a test can write InPath() before opening capture and read OutPath() after playback.
 * ALSA's process-wide cached configuration is dropped both on construction and on destruction, so
 * each change takes effect.
 */
#include "support/sound_support.h"

#include <alsa/asoundlib.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kavro_test {

// phaseOffset continues a tone: a call with offset n gives the samples that follow the first n
// samples of a call with offset 0. Each value is truncated toward zero.
std::vector<int16_t> SoundTone(double frequencyHz, size_t samples, double amplitude, size_t phaseOffset) {
    std::vector<int16_t> out(samples);
    for (size_t i = 0; i < samples; ++i)
        out[i] = static_cast<int16_t>(amplitude *
                                      std::sin(2.0 * M_PI * frequencyHz * double(i + phaseOffset) / 8000.0));
    return out;
}

double SoundDominantFrequency(const std::vector<int16_t>& samples) {
    double best = 0.0, bestPower = -1.0;
    // Frequencies 50, 60 and so on up to 3990 Hz are tried. Ties go to the lower frequency, since
    // only a strictly higher power replaces the best. Empty samples give 50, because every power
    // is then 0.
    for (int f = 50; f < 4000; f += 10) {
        // Goertzel filter at f.
        double w = 2.0 * M_PI * f / 8000.0, c = 2.0 * std::cos(w), s1 = 0.0, s2 = 0.0;
        for (int16_t x : samples) {
            double s0 = x + c * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        // Squared magnitude left by the Goertzel recurrence, which grows with the energy of the
        // samples at f.
        double power = s1 * s1 + s2 * s2 - c * s1 * s2;
        if (power > bestPower) {
            bestPower = power;
            best = f;
        }
    }
    return best;
}

double SoundToneShare(const std::vector<int16_t>& samples, double frequencyHz) {
    constexpr size_t kWindow = 4000;
    double best = 0.0;
    // Windows of 4000 samples, half a second, start every 2000 samples. Fewer than 4000 samples
    // give 0.
    for (size_t start = 0; start + kWindow <= samples.size(); start += kWindow / 2) {
        double re = 0.0, im = 0.0, total = 0.0;
        for (size_t i = 0; i < kWindow; ++i) {
            const double x = samples[start + i];
            const double w = 2.0 * M_PI * frequencyHz * static_cast<double>(i) / 8000.0;
            re += x * std::cos(w);
            im += x * std::sin(w);
            total += x * x;
        }
        if (total <= 0.0) continue;
        // For a sine of amplitude A and N = 4000 samples, the correlation has magnitude about
        // A·N/2, so tone is about A²·N/2, the same as total, and the share is near 1. Silent
        // windows are skipped above so total is never 0 here.
        const double tone = 2.0 * (re * re + im * im) / static_cast<double>(kWindow);
        best = std::max(best, tone / total);
    }
    return best;
}

std::vector<int16_t> SoundSamplesFromBytes(const std::string& bytes) {
    // An odd trailing byte is dropped; samples keep the host byte order.
    std::vector<int16_t> out(bytes.size() / 2);
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
}

std::string SoundReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    // A file that cannot be opened gives an empty string.
    ss << f.rdbuf();
    return ss.str();
}

bool SoundWriteFile(const std::string& path, const void* data, size_t size) {
    std::ofstream f(path, std::ios::binary);
    f.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    // False when opening or writing failed.
    return bool(f);
}

SoundAlsaConfig::SoundAlsaConfig(bool withDevice) {
    char tmpl[] = "/tmp/kavro_sound_XXXXXX";
    // Falls back to /tmp itself when no folder could be made.
    dir_ = mkdtemp(tmpl) ? tmpl : "/tmp";
    std::string conf;
    if (withDevice) {
        conf =
            "pcm.!default {\n"
            "  type asym\n"
            "  playback.pcm { type file slave.pcm { type null } file \"" +
            OutPath() +
            "\" format \"raw\" }\n"
            "  capture.pcm { type file slave.pcm { type null } file \"/dev/null\" infile \"" +
            InPath() +
            "\" format \"raw\" }\n"
            "}\n";
    } else {
        // A file plugin over a slave PCM that does not exist, so opening "default" fails.
        conf = "pcm.!default { type file slave.pcm \"no_such_device\" file \"/dev/null\" }\n";
    }
    SoundWriteFile(dir_ + "/asoundrc", conf.data(), conf.size());
    // Overwrites any ALSA_CONFIG_PATH already set; the destructor unsets it rather than restoring
    // it.
    setenv("ALSA_CONFIG_PATH", (dir_ + "/asoundrc").c_str(), 1);
    // ALSA keeps the configuration it read first; make it read this one.
    snd_config_update_free_global();
}

SoundAlsaConfig::~SoundAlsaConfig() {
    // Drops the cached test configuration so the next ALSA user reads whatever the environment
    // then names.
    snd_config_update_free_global();
    unsetenv("ALSA_CONFIG_PATH");
    std::remove(OutPath().c_str());
    std::remove(InPath().c_str());
    std::remove((dir_ + "/asoundrc").c_str());
    rmdir(dir_.c_str());
}

}  // namespace kavro_test
