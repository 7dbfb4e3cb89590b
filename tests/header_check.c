/* The public header must compile as plain C99 with every warning on. */
#include "kavro.h"

#if KAVRO_VERSION != ((KAVRO_VERSION_MAJOR << 16) | (KAVRO_VERSION_MINOR << 8) | KAVRO_VERSION_PATCH)
#error "KAVRO_VERSION does not match its parts"
#endif

/* The names stand for numbers hosts already compare against: a changed value fails to build. */
typedef char
    kavro_codes_as_before[(KAVRO_CODE_CONNECTION == 1 && KAVRO_CODE_MOTION == 2 && KAVRO_CODE_ALARM == 4 &&
                           KAVRO_CODE_RECORD == 6 && KAVRO_CODE_REPLAY_END == 7)
                              ? 1
                              : -1];
/* The same negative-array-size check for the connection state numbers, including the value for a
   handle with no client; a changed state number fails to build instead of misleading hosts. */
typedef char kavro_states_as_before[(KAVRO_STATE_CONNECTED == 0 && KAVRO_STATE_CONNECTING == 1 &&
                                     KAVRO_STATE_ATTEMPT_FAILED == 2 && KAVRO_STATE_STREAM_LOST == 3 &&
                                     KAVRO_STATE_RETRYING == 4 && KAVRO_STATE_GAVE_UP == 5 &&
                                     KAVRO_STATE_NO_CLIENT == 0xFFFF)
                                        ? 1
                                        : -1];
/* The same check for the record notification arguments, covering the plain and alarm record kinds. */
typedef char kavro_records_as_before[(KAVRO_RECORD_STARTED == 0 && KAVRO_RECORD_STOPPED == 1 &&
                                      KAVRO_ALARM_RECORD_STARTED == 2 && KAVRO_ALARM_RECORD_STOPPED == 3 &&
                                      KAVRO_RECORD_EXPIRED == 4 && KAVRO_ALARM_RECORD_EXPIRED == 5)
                                         ? 1
                                         : -1];
/* The same check for the video and audio codec numbers carried in the header's media constants. */
typedef char kavro_media_codes_as_before
    [(KAVRO_VIDEO_NONE == 0 && KAVRO_VIDEO_JPEG == 26 && KAVRO_VIDEO_H264 == 96 && KAVRO_VIDEO_H265 == 98 &&
      KAVRO_AUDIO_NONE == 0 && KAVRO_AUDIO_ALAW == 1 && KAVRO_AUDIO_ULAW == 2 && KAVRO_AUDIO_G726_16 == 4 &&
      KAVRO_AUDIO_G726_24 == 5 && KAVRO_AUDIO_G726_32 == 6 && KAVRO_AUDIO_G726_40 == 7 &&
      KAVRO_AUDIO_AAC == 8 && KAVRO_AUDIO_AAC_LATM == 9)
         ? 1
         : -1];

static void kavro_header_log(int32_t level, KAVRO_HANDLE h, const char *message, void *context) {
    (void)level;
    (void)h;
    (void)message;
    (void)context;
}

/* Returns a sum only so that every declared function, constant and the record type must be usable
   in C99 with a type that converts to int. */
int kavro_header_check(void) {
    /* The {0} initializer must be accepted for the record struct under full warnings. */
    KAVRO_CLIENT_RECORD r = {0};
    char text[16];
    KAVRO_LOG_CALLBACK cb = kavro_header_log;
    return (int)sizeof r + (int)KAVRO_GetClientState(0) + (int)KAVRO_GetVersion() +
           (int)KAVRO_ClientGetLastError(0, text, (int32_t)sizeof text) + KAVRO_ERR_FILE + KAVRO_LOG_DEBUG +
           (int)KAVRO_SetLogCallback(KAVRO_LOG_ERROR, cb, (void *)0);
}
