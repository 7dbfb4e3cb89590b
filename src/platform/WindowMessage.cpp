#include "platform/WindowMessage.h"

#include <mutex>

#include "platform/Tick.h"
#include "platform/X11Display.h"

namespace kavro {

namespace {

std::mutex gMessageMutex;
// When the last attempt to open the connection was made (under gMessageMutex).
uint32_t gLastAttempt = 0;
bool gAttempted = false;

// The library's own connection for window messages, opened on first use. Never destroyed: a
// destructor at exit would talk to the server and take Xlib's locks from whichever thread runs
// the exit handlers, while threads of the host may still be posting. CloseWindowMessages closes
// it at the library's cleanup; at exit the system closes what is left.
X11Display& MessageDisplay() {
    static X11Display* display = new X11Display;
    return *display;
}

}  // namespace

bool PostWindowMessage(uint32_t wnd, uint32_t msg, int32_t code, int32_t argument) {
    if (wnd == 0) return false;
    std::lock_guard<std::mutex> g(gMessageMutex);
    X11Display& display = MessageDisplay();
    if (display.IsLost()) display.Close();
    if (!display.IsOpen()) {
        // Without an X server the message is dropped; ask again at most once a second.
        const uint32_t now = GetTick();
        if (gAttempted && now - gLastAttempt < 1000) return false;
        gAttempted = true;
        gLastAttempt = now;
        if (!display.Open()) return false;
    }
    return display.SendClientMessage(wnd, msg, code, argument);
}

void CloseWindowMessages() {
    std::lock_guard<std::mutex> g(gMessageMutex);
    MessageDisplay().Close();
    // Closed on purpose, not for want of a server: the next message may open it at once.
    gAttempted = false;
}

}  // namespace kavro
