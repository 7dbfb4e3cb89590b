/* The public header must compile as plain C99 with every warning on. */
#include "kavro.h"

#if KAVRO_VERSION != ((KAVRO_VERSION_MAJOR << 16) | (KAVRO_VERSION_MINOR << 8) | KAVRO_VERSION_PATCH)
#error "KAVRO_VERSION does not match its parts"
#endif

static void kavro_header_log(int32_t level, KAVRO_HANDLE h, const char *message, void *context) {
    (void)level;
    (void)h;
    (void)message;
    (void)context;
}

int kavro_header_check(void) {
    KAVRO_CLIENT_RECORD r = {0};
    char text[16];
    KAVRO_LOG_CALLBACK cb = kavro_header_log;
    return (int)sizeof r + (int)KAVRO_GetClientState(0) + (int)KAVRO_GetVersion() +
           (int)KAVRO_ClientGetLastError(0, text, (int32_t)sizeof text) + KAVRO_ERR_FILE + KAVRO_LOG_DEBUG +
           (int)KAVRO_SetLogCallback(KAVRO_LOG_ERROR, cb, (void *)0);
}
