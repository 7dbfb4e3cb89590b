// How much stays resident once 32 streaming clients have been stopped and KAVRO_Cleanup has run:
//
//   resident_after_cleanup [--clients N] [--seconds S]
//
// Starts the camera simulator, opens N clients (half RTP over UDP, half interleaved TCP, decoding
// on), lets them stream, stops them all, runs KAVRO_Cleanup, and prints the resident size at each
// step with the allocator's own view (glibc malloc_info: arenas, bytes held free) after the last.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kavro.h"
#include "support/camsim_process.h"
#include "support/start_stop_cycles.h"

namespace {

// Arena count and the bytes they hold free, from malloc_info's XML.
void PrintAllocator(const char* when) {
    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    if (!f) return;
    malloc_info(0, f);
    std::fclose(f);
    int arenas = 0;
    for (const char* p = text; (p = std::strstr(p, "<heap nr=")) != nullptr; ++p) ++arenas;
    // The totals over all arenas come last.
    const auto last = [text](const char* key) -> long long {
        const char* found = nullptr;
        for (const char* p = text; (p = std::strstr(p, key)) != nullptr; ++p) found = p;
        const char* size = found ? std::strstr(found, "size=\"") : nullptr;
        return size ? std::atoll(size + 6) : 0;
    };
    const long long freeBytes = last("<total type=\"fast\"") + last("<total type=\"rest\"");
    const long long systemBytes = last("<system type=\"current\"");
    // Bytes handed out and not freed: what the process (the library, its libraries and this
    // program) still holds; after KAVRO_Cleanup, anything of the clients' would show here.
    const struct mallinfo2 m = mallinfo2();
    std::printf("  %-28s arenas %d, held from the system %lld KiB, of it free %lld KiB; in use %zu KiB\n", when,
                arenas, systemBytes / 1024, freeBytes / 1024, (m.uordblks + m.hblkhd) / 1024);
    std::free(text);
}

// Resident size by kind of mapping: the heap, anonymous mappings (arenas of other threads, thread
// stacks, large blocks) and each shared library.
void PrintMappings() {
    std::FILE* f = std::fopen("/proc/self/smaps", "r");
    if (!f) return;
    std::vector<std::pair<std::string, long>> kinds;
    std::string current;
    long currentSize = 0;
    std::vector<std::pair<long, long>> anonymous;  // size, resident of each anonymous mapping
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
        // Mapping lines start with the address range; field lines with a capitalised name.
        if (std::isxdigit(static_cast<unsigned char>(line[0])) &&
            !std::isupper(static_cast<unsigned char>(line[0]))) {
            char name[400] = {};
            std::sscanf(line, "%*s %*s %*s %*s %*s %399[^\n]", name);
            current = name[0] ? name : "[anonymous]";
            unsigned long from = 0, to = 0;
            std::sscanf(line, "%lx-%lx", &from, &to);
            currentSize = static_cast<long>((to - from) / 1024);
            const size_t slash = current.rfind('/');
            if (slash != std::string::npos) current = current.substr(slash + 1);
            continue;
        }
        long kib = 0;
        if (std::sscanf(line, "Rss: %ld kB", &kib) == 1 && kib >= 1024 && current == "[anonymous]")
            anonymous.emplace_back(currentSize, kib);
        if (std::sscanf(line, "Rss: %ld kB", &kib) == 1 && kib > 0) {
            bool found = false;
            for (auto& k : kinds) {
                if (k.first == current) {
                    k.second += kib;
                    found = true;
                }
            }
            if (!found) kinds.emplace_back(current, kib);
        }
    }
    std::fclose(f);
    std::sort(kinds.begin(), kinds.end(), [](const auto& x, const auto& y) { return x.second > y.second; });
    for (size_t i = 0; i < kinds.size() && i < 8; ++i)
        std::printf("  %-28s %7ld KiB\n", kinds[i].first.c_str(), kinds[i].second);
    for (const auto& a : anonymous)
        std::printf("    anonymous mapping of %7ld KiB: %6ld KiB resident\n", a.first, a.second);
}

void PrintResident(const char* when) {
    std::printf("%-30s resident %7ld KiB, threads %3d, descriptors %3d\n", when, kavro::test::ResidentKiB(),
                kavro::test::ThreadCountOfProcess(), kavro::test::OpenDescriptorCount());
}

}  // namespace

int main(int argc, char** argv) {
    int clients = 32;
    int seconds = 10;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--clients" && i + 1 < argc) {
            clients = std::atoi(argv[++i]);
        } else if (a == "--seconds" && i + 1 < argc) {
            seconds = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--clients N] [--seconds S]\n", argv[0]);
            return 2;
        }
    }
    kavro::test::CamsimProcess camera({"--audio", "pcma"});
    if (!camera.Running()) {
        std::fprintf(stderr, "resident_after_cleanup: the camera simulator did not start\n");
        return 2;
    }
    PrintResident("before KAVRO_Startup");
    if (KAVRO_Startup(0, 0, nullptr, 0) != 1) return 2;
    PrintResident("after KAVRO_Startup");
    PrintAllocator("allocator:");
    PrintMappings();
    std::vector<KAVRO_HANDLE> handles;
    for (int i = 0; i < clients; ++i) {
        KAVRO_CLIENT_RECORD rec;
        std::memset(&rec, 0, sizeof rec);
        rec.transport = static_cast<uint16_t>(i % 2);
        rec.viewOn = 1;
        rec.channel = 1;
        std::snprintf(rec.address, sizeof rec.address, "127.0.0.1:%u", camera.Port());
        const KAVRO_HANDLE h = KAVRO_ClientStart(&rec);
        if (h != 0) handles.push_back(h);
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    int streaming = 0;
    for (KAVRO_HANDLE h : handles) streaming += KAVRO_GetClientState(h) == 0 ? 1 : 0;
    std::printf("%d clients, %d streaming after %d s\n", clients, streaming, seconds);
    PrintResident("streaming");
    for (KAVRO_HANDLE h : handles) KAVRO_ClientStop(h);
    PrintResident("all stopped");
    KAVRO_Cleanup();
    PrintResident("after KAVRO_Cleanup");
    PrintAllocator("allocator:");
    // KAVRO_Cleanup has trimmed already; a second trim here shows whether it came too early.
    malloc_trim(0);
    PrintResident("after a second malloc_trim");
    PrintAllocator("allocator:");
    PrintMappings();
    return 0;
}
