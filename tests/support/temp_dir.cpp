/*
 * Makes a unique folder under /tmp from a prefix and removes it, with everything inside, when the
 * object is destroyed.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <cstdio>
#include <vector>

namespace kavro::test {

TempDir::TempDir(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "_XXXXXX";
    std::vector<char> tmpl(pattern.begin(), pattern.end());
    tmpl.push_back('\0');
    // On failure dir_ stays empty and the destructor does nothing.
    if (mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl.data();
}

TempDir::~TempDir() {
    if (dir_.empty()) return;
    const std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir_.c_str());
}

}  // namespace kavro::test
