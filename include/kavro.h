/* kavro: client library for IP cameras (live video, sound, recording, replay, control, talk).
 *
 * This header is the reference of the C interface; docs/reference.md says the same at more
 * length, and docs/guide.md explains the concepts (pipeline, threads, formats).
 *
 * Conventions that hold for every function unless its comment says otherwise:
 *
 * - Results of type KAVRO_BOOL are 1 for success and 0 for failure.
 * - Handles. Every per-client function takes the handle returned by KAVRO_ClientStart or
 *   KAVRO_OpenFile and resolves it first. A handle of 0, an unknown value or a closed handle makes
 *   the call return its failure result and do nothing else (no output argument is written, no
 *   file is created). While the call runs, the client cannot be freed: a KAVRO_ClientStop on
 *   another thread waits for it to return.
 * - Threads. Any host thread may call any function, also several at once, and so may the
 *   notification callback (see KAVRO_NOTIFY for what blocking calls there cost). "Blocks" means
 *   the call does network or thread work on the calling thread before it returns.
 * - No C++ exception leaves any function, and no function ends the process.
 */
#ifndef KAVRO_H
#define KAVRO_H

#include <stdint.h>

/* Version of this header; KAVRO_GetVersion gives the one of the library actually loaded. 0.2.0 is
 * the first with KAVRO_GetVersion, KAVRO_ClientGetLastError, KAVRO_SetLogCallback and
 * KAVRO_ClientSetScaling. */
#define KAVRO_VERSION_MAJOR 0
#define KAVRO_VERSION_MINOR 2
#define KAVRO_VERSION_PATCH 0
#define KAVRO_VERSION_NUMBER(major, minor, patch) (((major) << 16) | ((minor) << 8) | (patch))
#define KAVRO_VERSION KAVRO_VERSION_NUMBER(KAVRO_VERSION_MAJOR, KAVRO_VERSION_MINOR, KAVRO_VERSION_PATCH)

#if defined(KAVRO_BUILDING_LIBRARY)
#define KAVRO_API __attribute__((visibility("default")))
#else
#define KAVRO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque client handle; 0 is never a valid handle. Not an address: an index with a generation
 * count, so a closed handle never resolves again. */
typedef uint32_t KAVRO_HANDLE;

/* Result of most functions: 1 success, 0 failure. */
typedef int32_t KAVRO_BOOL;

/* The host's notification callback, registered with KAVRO_Startup.
 *
 * handle     the client that raised the notification
 * code       what happened (table below)
 * argument   its detail (table below)
 * userValue  the client record's userData (0 for code 7)
 *
 * Called on the library's one dispatcher thread, one notification at a time, in the order they
 * were raised across all clients; the return value is ignored. Every export may be called from
 * inside it, also KAVRO_ClientStop of its own handle and KAVRO_Cleanup; blocking ones (camera
 * commands, stops, KAVRO_ClientStopView) hold up every later notification while they run. After
 * KAVRO_ClientStop(h) or KAVRO_CloseFile(h) has returned, no callback for h runs or is still
 * running; after KAVRO_Cleanup, none at all until the next KAVRO_Startup. The callback must not
 * wait (a lock, a join) for a host thread that may be inside KAVRO_ClientStop, KAVRO_CloseFile or
 * KAVRO_Cleanup: those wait for the callback in progress. Without a callback, notifications go to
 * the record's notifyWnd as X11 ClientMessage events (data.l[0] = code, data.l[1] = argument),
 * code 7 excepted.
 *
 * code  argument     raised when
 * 1     0            connected: the camera answered PLAY (state 0)
 * 1     1            a connection attempt begins (state 1; TCP transport only)
 * 1     2            a connection attempt failed (state 2; UDP transport only)
 * 1     3            the stream was lost after being connected (state 3)
 * 1     4            the pause between attempts is over; the next attempt begins (TCP: state 4)
 * 1     5            the source gave up and its thread ended (TCP: state 5)
 * 2     bit mask     motion: bit r set for each region r (0-15) the camera reports
 * 4     alarm value  an alarm event from the camera (the value the camera sent)
 * 6     0            a manual recording started (file created)
 * 6     1            a manual recording stopped (file finished)
 * 6     2            an alarm recording started
 * 6     3            an alarm recording stopped
 * 6     4            a manual recording reached its duration and was stopped (follows 6/1)
 * 6     5            an alarm recording reached its duration and was stopped (follows 6/3)
 * 7     0            replay reached the end of the file; callback only, userValue 0
 *
 * Nothing is raised when the host stops a client. The codes and the arguments of 1 and 6 are named
 * below (KAVRO_CODE_, KAVRO_STATE_, KAVRO_RECORD_). */
typedef int32_t (*KAVRO_NOTIFY)(uint32_t handle, int32_t code, int32_t argument, int32_t userValue);

/* The code of a notification (the table above). */
enum {
    KAVRO_CODE_CONNECTION = 1, /* argument: the new KAVRO_STATE_ value */
    KAVRO_CODE_MOTION = 2,     /* argument: the bit mask of regions with motion */
    KAVRO_CODE_ALARM = 4,      /* argument: the alarm value the camera sent */
    KAVRO_CODE_RECORD = 6,     /* argument: a KAVRO_RECORD_ value */
    KAVRO_CODE_REPLAY_END = 7  /* argument 0 */
};

/* Connection states returned by KAVRO_GetClientState, also the arguments of notification
 * KAVRO_CODE_CONNECTION (see the codes 1/n above). */
enum {
    KAVRO_STATE_CONNECTED = 0,      /* connected (also every file client) */
    KAVRO_STATE_CONNECTING = 1,     /* a connection attempt begins */
    KAVRO_STATE_ATTEMPT_FAILED = 2, /* an attempt failed */
    KAVRO_STATE_STREAM_LOST = 3,    /* the stream was lost after being connected */
    KAVRO_STATE_RETRYING = 4,       /* waiting before the next attempt, or that wait is over */
    KAVRO_STATE_GAVE_UP = 5,        /* the source gave up */
    KAVRO_STATE_NO_CLIENT = 0xFFFF  /* KAVRO_GetClientState only: the handle does not resolve */
};

/* Arguments of notification KAVRO_CODE_RECORD (the codes 6/n above). */
enum {
    KAVRO_RECORD_STARTED = 0,       /* a manual recording started */
    KAVRO_RECORD_STOPPED = 1,       /* a manual recording stopped */
    KAVRO_ALARM_RECORD_STARTED = 2, /* an alarm recording started */
    KAVRO_ALARM_RECORD_STOPPED = 3, /* an alarm recording stopped */
    KAVRO_RECORD_EXPIRED = 4,       /* a manual recording reached its duration (follows 6/1) */
    KAVRO_ALARM_RECORD_EXPIRED = 5  /* an alarm recording reached its duration (follows 6/3) */
};

/* Video payload types, as byte 0 of a record file's header gives them. */
enum {
    KAVRO_VIDEO_NONE = 0,  /* the stream was not described yet */
    KAVRO_VIDEO_JPEG = 26, /* JPEG (RTP payload type 26) */
    KAVRO_VIDEO_H264 = 96, /* H.264 (any dynamic RTP payload type) */
    KAVRO_VIDEO_H265 = 98  /* H.265: a code of the library's, not the stream's payload type */
};

/* Audio codec codes, as byte 1 of a record file's header gives them. */
enum {
    KAVRO_AUDIO_NONE = 0,    /* no playable sound known */
    KAVRO_AUDIO_ALAW = 1,    /* G.711 A-law */
    KAVRO_AUDIO_ULAW = 2,    /* G.711 mu-law */
    KAVRO_AUDIO_G726_16 = 4, /* G.726 at 16 kbit/s */
    KAVRO_AUDIO_G726_24 = 5, /* G.726 at 24 kbit/s */
    KAVRO_AUDIO_G726_32 = 6, /* G.726 at 32 kbit/s */
    KAVRO_AUDIO_G726_40 = 7, /* G.726 at 40 kbit/s */
    KAVRO_AUDIO_AAC = 8,     /* AAC from mpeg4-generic (AAC-hbr) */
    KAVRO_AUDIO_AAC_LATM = 9 /* AAC from MP4A-LATM, its configuration out of band */
};

/* Describes a live client; filled in by the host and passed to KAVRO_ClientStart, which copies it
 * (the host may reuse it at once). 300 bytes, fixed layout; the comments give each field's offset.
 * Text fields need no terminator when they are full: the library never reads past a field. */
typedef struct KAVRO_CLIENT_RECORD {
    uint16_t transport;    /*   0: 0 RTP over UDP, 1 RTP interleaved on the RTSP TCP connection;
                                   other values are refused */
    uint16_t viewOn;       /*   2: 1 decode and show video from the start (KAVRO_ClientStartView) */
    uint8_t channel;       /*   4: stream number on the camera: ends the RTSP location (unless
                                   address is a full URL) and goes into camera commands */
    uint8_t reserved1[3];  /*   5: not used */
    uint32_t videoWnd;     /*   8: X11 window id the video is drawn into, 0 = none */
    uint32_t notifyWnd;    /*  12: X11 window id for notifications when no callback is set,
                                   0 = none */
    uint32_t notifyMsg;    /*  16: X11 atom used as the ClientMessage type of those */
    uint8_t reserved2[16]; /*  20: not used */
    int32_t userData;      /*  36: passed back as userValue with each callback notification */
    char address[161];     /*  40: host[:port][/path], or a full rtsp:// URL; up to 160
                                   characters, the host part up to 31 */
    char userName[33];     /* 201: for Digest authentication; up to 32 characters */
    char password[66];     /* 234: up to 65 characters */
} KAVRO_CLIENT_RECORD;

#if defined(__cplusplus) && __cplusplus >= 201103L
static_assert(sizeof(KAVRO_CLIENT_RECORD) == 300, "KAVRO_CLIENT_RECORD must be 300 bytes");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(KAVRO_CLIENT_RECORD) == 300, "KAVRO_CLIENT_RECORD must be 300 bytes");
#endif

/* ---- Library ----------------------------------------------------------------------------- */

/** Starts the notification dispatcher thread and registers the host's callback.
 *
 * @param reserved1  not used; pass 0.
 * @param reserved2  not used; pass 0.
 * @param callback   receives every notification of every client on the dispatcher thread; NULL
 *                   sends them to each client's notifyWnd as X11 messages instead.
 * @param reserved4  not used; pass 0.
 * @return 1; 0 (failure) only when the dispatcher thread cannot be started. Called again while
 *         started, it only replaces the callback (also by NULL) and returns 1.
 * Threads: any, also the callback. Clients can be opened without it; their notifications then
 * go to notifyWnd.
 * Never: opens a client, reads the three reserved values, or raises a notification itself. */
KAVRO_API KAVRO_BOOL KAVRO_Startup(int32_t reserved1, int32_t reserved2, KAVRO_NOTIFY callback,
                                   int32_t reserved4);

/** Stops the notification dispatcher; notifications still queued are discarded.
 *
 * Waits for a callback in progress, unless called from inside the callback, in which case it
 * returns at once and the dispatcher ends when the callback returns. Open clients keep running;
 * the callback stays registered, so their notifications are dropped until the next
 * KAVRO_Startup. Does nothing when the library is not started; may be called more than once.
 * Once it has returned, the callback is not called again and no window message is sent, for any
 * client, until the next KAVRO_Startup.
 * Threads: any; not from a thread the callback is waiting for.
 * Never: closes a client or frees a handle. */
KAVRO_API void KAVRO_Cleanup(void);

/** Sets the connection settings of all clients.
 *
 * @param connectTimeoutSec  limit of the TCP connect to the camera, read when a client opens
 *                           (default 5; 0 or less stores 5).
 * @param retryCount         further attempts after a failed first one, read when a client opens;
 *                           -1 without limit (default 1; below -1 stores 1).
 * @param retryIntervalSec   pause before each further attempt, read at each pause (default 10;
 *                           below 0 stores 10).
 * @return always 1.
 * Threads: any; takes effect for clients opened (and pauses begun) afterwards.
 * Never: blocks, or changes the connect limit or attempt count of a client already open. */
KAVRO_API KAVRO_BOOL KAVRO_SetWaitTime(int32_t connectTimeoutSec, int32_t retryCount,
                                       int32_t retryIntervalSec);

/** Does nothing; the library's own messages reach the host through KAVRO_SetLogCallback.
 *
 * @param format  printf-style format; not read, nor are the further arguments.
 * Threads: any.
 * Never: writes anything anywhere, also not to the KAVRO_SetLogCallback sink. */
KAVRO_API void KAVRO_Log(const char *format, ...);

/** The connection state of a client.
 *
 * @param h  the client.
 * @return a KAVRO_STATE_ value, 0-5 (0 for a file client); KAVRO_STATE_NO_CLIENT (0xFFFF) when h
 *         does not resolve.
 * Threads: any.
 * Never: blocks. */
KAVRO_API int32_t KAVRO_GetClientState(KAVRO_HANDLE h);

/* ---- Clients ----------------------------------------------------------------------------- */

/** Opens a live client: builds its pipeline and starts its threads, then returns; connecting
 * happens on the client's source thread and is reported by notification 1 and
 * KAVRO_GetClientState (state 1 at first).
 *
 * @param record  the camera and how to show it; copied, may be reused at once.
 * @return the new handle; 0 (failure) when record is NULL, the host part of address is longer
 *         than 31 characters, transport is neither 0 nor 1, 4095 clients are already open, or a
 *         part of the pipeline cannot be created or started (everything made is then freed).
 * Threads: any.
 * Never: waits for the camera. A failing ALSA device only silences the client. */
KAVRO_API KAVRO_HANDLE KAVRO_ClientStart(const KAVRO_CLIENT_RECORD *record);

/** Closes a client, live or file: stops talk, the source (sending TEARDOWN when connected and
 * finishing running recordings with their index, raising 6/1 and 6/3 for them), the display, the
 * sound and the bit-rate meter, joins every thread and frees the client.
 *
 * @param h  the client; invalid afterwards.
 * @return 1; 0 when h does not resolve (or another thread is already closing it).
 * Blocks until the client's threads have ended (normally well under a second), until exports
 * running on the same handle in other threads have returned, and until a callback for h running on
 * the dispatcher has returned (not when called from inside the callback).
 * Once it has returned 1, nothing more is heard of h: its queued notifications are discarded and
 * no window message is sent for it, so the host may free what it keeps for the client.
 * Threads: any, also the callback (later notifications wait meanwhile).
 * Never: raises a connection notification for the stop itself. */
KAVRO_API KAVRO_BOOL KAVRO_ClientStop(KAVRO_HANDLE h);

/** The same function as KAVRO_ClientStop; either closes either kind of client.
 *
 * @param h  the client; invalid afterwards.
 * @return 1; 0 when h does not resolve.
 * Threads: any, also the callback. Blocks, and guarantees, as KAVRO_ClientStop.
 * Never: delivers the end-of-replay notification 7 after it has returned. */
KAVRO_API KAVRO_BOOL KAVRO_CloseFile(KAVRO_HANDLE h);

/** Opens a file client that replays a record file, or an AVI file with the library's signature.
 *
 * @param path         the file; up to 255 characters.
 * @param videoWnd     X11 window id to draw into; 0 for none (set one with KAVRO_ClientSetWnd).
 * @param startPaused  nonzero shows the first picture and holds (as KAVRO_ReplayPause).
 * @return the new handle; 0 (failure) when path is NULL, empty or longer than 255 characters,
 *         the file cannot be opened, is of neither kind, its index lists no entries, or the
 *         pipeline cannot be built.
 * The file is measured during the call; view and sound start on.
 * Threads: any.
 * Never: writes to the file. */
KAVRO_API KAVRO_HANDLE KAVRO_OpenFile(const char *path, uint32_t videoWnd, int32_t startPaused);

/* ---- View, window and picture ------------------------------------------------------------ */

/** Turns decoding and drawing on; an H.264 stream shows pictures again from its next key picture.
 *
 * @param h  the client.
 * @return 1; 0 when h does not resolve.
 * Threads: any.
 * Never: blocks. */
KAVRO_API KAVRO_BOOL KAVRO_ClientStartView(KAVRO_HANDLE h);

/** Turns decoding and drawing off; the display then drops frames and frees its decoder.
 *
 * @param h  the client.
 * @return 1; 0 when h does not resolve.
 * Blocks while the display thread draws a picture, until it has finished that one.
 * Threads: any.
 * Never: draws into the window after it returns, so the host may reuse the window. */
KAVRO_API KAVRO_BOOL KAVRO_ClientStopView(KAVRO_HANDLE h);

/** Moves the video into another X11 window; the surfaces are built anew with the next picture.
 *
 * @param h    the client.
 * @param wnd  X11 window id; 0 stops drawing until a window is set.
 * @return always 1, also when h does not resolve (nothing happens then).
 * Blocks briefly, to ask the X server for the window's size.
 * Threads: any.
 * Never: fails. */
KAVRO_API KAVRO_BOOL KAVRO_ClientSetWnd(KAVRO_HANDLE h, uint32_t wnd);

/** Draws the last picture again, at the window's current size (after an expose or a resize).
 *
 * @param h  the client.
 * @return 1 when there is a last picture; 0 when the view is off, no picture has been shown yet,
 *         or h does not resolve.
 * Threads: any (drawing is serialised with the display thread).
 * Never: decodes. */
KAVRO_API KAVRO_BOOL KAVRO_ClientRefreshWnd(KAVRO_HANDLE h);

/** Does nothing and returns 1; takes no handle.
 *
 * @param unused1  not read.
 * @param unused2  not read.
 * @param unused3  not read.
 * @return always 1.
 * Threads: any.
 * Never: has an effect. */
KAVRO_API KAVRO_BOOL KAVRO_ClientShowcallback(int32_t unused1, int32_t unused2, int32_t unused3);

/** Draws pictures upside down (mirrored top to bottom) from the next picture on.
 *
 * @param h     the client.
 * @param flag  nonzero flips, 0 draws normally.
 * @return the handle h (not a KAVRO_BOOL); 0 when h does not resolve.
 * Threads: any.
 * Never: blocks, or flips snapshots. */
KAVRO_API KAVRO_HANDLE KAVRO_ClientVerticalFlip(KAVRO_HANDLE h, int32_t flag);

/** Rotates each decoded picture by 180 degrees before it is drawn (and before an H.264 snapshot
 * is encoded).
 *
 * @param h     the client.
 * @param flag  nonzero rotates, 0 turns it off.
 * @return the handle h (not a KAVRO_BOOL); 0 when h does not resolve.
 * Threads: any.
 * Never: blocks. */
KAVRO_API KAVRO_HANDLE KAVRO_ClientRotate180(KAVRO_HANDLE h, int32_t flag);

/** Chooses which motion-detection regions the overlay draws.
 *
 * @param h      the client.
 * @param value  bit 0 draws every defined region (white frame and number), bit 1 regions with
 *               motion reported in the last 3 seconds (red). Live clients start with 2, file
 *               clients with 0.
 * @return 1; 0 when h does not resolve.
 * Threads: any.
 * Never: blocks or asks the camera. */
KAVRO_API KAVRO_BOOL KAVRO_ClientShowMDRegion(KAVRO_HANDLE h, int32_t value);

/** Asks for a JPEG snapshot of the next picture; the display thread writes the file later.
 *
 * @param h     the client.
 * @param path  the JPEG file; up to 255 characters. Its folders are created now; a request not
 *              yet served is replaced.
 * @return 1 when the request is taken; 0 when path is NULL, empty or longer than 255 characters,
 *         its folders cannot be created, it names something that exists but is not a regular file
 *         (a folder, a device, a pipe, a dangling link), or h does not resolve.
 * The file is written whole through a new file renamed over path; a failed write keeps the old one.
 * Threads: any.
 * Never: blocks for the picture, or raises a notification when the file is written. */
KAVRO_API KAVRO_BOOL KAVRO_ClientCapturePicture(KAVRO_HANDLE h, const char *path);

/** The last one-second measurement of the stream.
 *
 * @param h     the client.
 * @param kbps  receives the H.264 video received, in kbit/s (1 kbit = 1024 bits).
 * @param fps   receives the H.264 pictures decoded per second.
 * Both are 0 for a JPEG stream and before the first second.
 * @return 1; 0 when kbps or fps is NULL (nothing is written) or h does not resolve.
 * Threads: any.
 * Never: blocks. */
KAVRO_API KAVRO_BOOL KAVRO_GetBitStreamInfo(KAVRO_HANDLE h, int32_t *kbps, int32_t *fps);

/* ---- Sound and talk ---------------------------------------------------------------------- */

/** Lets the client's sound reach the ALSA "default" device. Live clients start with sound off,
 * file clients with sound on (replay plays sound only at normal speed).
 *
 * @param h  the client.
 * @return 1, also when the device could not be opened (the client then stays silent); 0 when h
 *         does not resolve.
 * Threads: any.
 * Never: blocks. */
KAVRO_API KAVRO_BOOL KAVRO_ClientPlayAudio(KAVRO_HANDLE h);

/** Stops passing the client's sound to the device (the device stays open).
 *
 * @param h  the client.
 * @return 1; 0 when h does not resolve.
 * Threads: any.
 * Never: blocks. */
KAVRO_API KAVRO_BOOL KAVRO_ClientStopAudio(KAVRO_HANDLE h);

/** Starts a talk session with the camera (microphone to camera, and camera to loudspeaker when
 * the camera talks back), replacing a running one.
 *
 * @param h  the client.
 * @return 1 when the session thread runs (whether the camera accepts is not awaited); 0 when the
 *         thread cannot start or h does not resolve.
 * Blocks only when replacing a running session, until it has ended. On a file client the session
 * keeps trying every 10 seconds until stopped.
 * Threads: any.
 * Never: waits for the camera. */
KAVRO_API KAVRO_BOOL KAVRO_ClientStartTalk(KAVRO_HANDLE h);

/** Ends the talk session, if any: closes its connection and sound devices and joins its threads.
 *
 * @param h  the client; nothing happens when it does not resolve or has no talk session.
 * Threads: any.
 * Never: touches the client's live sound. */
KAVRO_API void KAVRO_ClientStopTalk(KAVRO_HANDLE h);

/* ---- Recording --------------------------------------------------------------------------- */

/** Starts the manual recording into a record file; the overlay shows "Rec" while it runs.
 *
 * @param h        the client.
 * @param path     the record file, created or replaced, folders included; up to 255 characters.
 * @param seconds  > 0 limits the duration (then 6/1 and 6/4); 0 or less records until stopped.
 * @return 1 when the file was created (notification 6/0 follows); 0 when path is NULL, empty or
 *         longer than 255 characters, a manual recording already runs, the folders or the file
 *         cannot be created or do not take the file header (a full disk), or h does not resolve.
 * A live source stops the recording at its next connection attempt (6/1); a write that fails later
 * (disk full) ends it with its whole chunks (6/1). On a file client the file is created but stays
 * without media.
 * Threads: any.
 * Never: blocks for media. */
KAVRO_API KAVRO_BOOL KAVRO_ClientStartRecord(KAVRO_HANDLE h, const char *path, int32_t seconds);

/** Stops the manual recording: writes the index, closes the file, raises 6/1.
 *
 * @param h  the client.
 * @return 1; 0 when no manual recording runs or h does not resolve.
 * Threads: any.
 * Never: touches the alarm recording. */
KAVRO_API KAVRO_BOOL KAVRO_ClientStopRecord(KAVRO_HANDLE h);

/** As KAVRO_ClientStartRecord, for the second, independent alarm recording: raises 6/2, and 6/5
 * when its duration ends (after 6/3).
 *
 * @param h        the client.
 * @param path     the record file; up to 255 characters.
 * @param seconds  > 0 limits the duration; 0 or less records until stopped.
 * @return 1 when the file was created; 0 as for KAVRO_ClientStartRecord.
 * Threads: any.
 * Never: shows "Rec". */
KAVRO_API KAVRO_BOOL KAVRO_ClientStartAlarmRecord(KAVRO_HANDLE h, const char *path, int32_t seconds);

/** As KAVRO_ClientStopRecord, for the alarm recording; raises 6/3.
 *
 * @param h  the client.
 * @return 1; 0 when no alarm recording runs or h does not resolve.
 * Threads: any.
 * Never: touches the manual recording. */
KAVRO_API KAVRO_BOOL KAVRO_ClientStopAlarmRecord(KAVRO_HANDLE h);

/* ---- Camera control ----------------------------------------------------------------------
 * Each function below makes one exchange with the camera on a new TCP connection to the
 * client's host and port, on the calling thread, so it blocks: about 2 s at most for pan/tilt/
 * zoom, up to 9 s for the others and 11 s for KAVRO_ClientSaveMDInfo. They work on live clients
 * whether or not the stream is connected; on a file client there is no camera and they fail.
 * Each returns 0 when the handle does not resolve, the connection or exchange fails, or the reply
 * is not the expected one. None raises a notification. */

/** Sends a pan/tilt/zoom command, with the client's channel.
 *
 * @param h         the client.
 * @param command   first PTZ value, sent unchanged; its meaning is the camera's.
 * @param argument  second PTZ value, sent unchanged.
 * @return 1 when the command was sent and the camera answered (any answer) or closed the
 *         connection within the receive limit; 0 otherwise.
 * Threads: any. Blocks (see above).
 * Never: checks the answer. */
KAVRO_API KAVRO_BOOL KAVRO_ClientPTZCtrl(KAVRO_HANDLE h, int32_t command, int32_t argument);

/** Sets the camera's three picture parameters for the client's channel.
 *
 * @param h       the client.
 * @param param1  first picture parameter; only its low byte is sent.
 * @param param2  second picture parameter; only its low byte is sent.
 * @param param3  third picture parameter; only its low byte is sent.
 * @return 1 when the camera confirms; 0 otherwise.
 * Threads: any. Blocks (see above).
 * Never: retries. */
KAVRO_API KAVRO_BOOL KAVRO_ClientSetVideoParam(KAVRO_HANDLE h, int32_t param1, int32_t param2,
                                               int32_t param3);

/** Reads the camera's three picture parameters.
 *
 * @param h       the client.
 * @param param1  receives the first parameter (one byte).
 * @param param2  receives the second parameter.
 * @param param3  receives the third parameter.
 * @return 1 and a byte stored through each pointer; 0 when a pointer is NULL or the reply does not
 *         convert.
 * Threads: any. Blocks (see above).
 * Never: stores anything on failure. */
KAVRO_API KAVRO_BOOL KAVRO_ClientGetVideoParam(KAVRO_HANDLE h, uint8_t *param1, uint8_t *param2,
                                               uint8_t *param3);

/** Reads the camera's 16 motion-detection regions.
 *
 * @param h         the client.
 * @param table272  receives the 272-byte table: 16 enable bytes, then 16 rectangles of four
 *                  int32_t (left, top, right, bottom) on a 704 x 576 grid.
 * @return 1; 0 when table272 is NULL or the reply is not complete.
 * Threads: any. Blocks (see above).
 * Never: writes the table, or replaces the client's own copy drawn by the overlay, on failure. */
KAVRO_API KAVRO_BOOL KAVRO_ClientGetMDInfo(KAVRO_HANDLE h, void *table272);

/** Sends a 272-byte region table (as KAVRO_ClientGetMDInfo reads it) to the camera.
 *
 * @param h         the client.
 * @param table272  the table to send.
 * @return 1 when the camera confirms (the client's copy is then replaced by the table); 0 when
 *         table272 is NULL or the camera does not confirm.
 * Threads: any. Blocks (see above).
 * Never: changes the client's copy on failure. */
KAVRO_API KAVRO_BOOL KAVRO_ClientSaveMDInfo(KAVRO_HANDLE h, const void *table272);

/** Asks the camera to start motion detection on the client's channel.
 *
 * @param h  the client.
 * @return 1 when the camera confirms; 0 otherwise.
 * Threads: any. Blocks (see above).
 * Never: opens the event channel (that runs from KAVRO_ClientStart on). */
KAVRO_API KAVRO_BOOL KAVRO_ClientStartMD(KAVRO_HANDLE h);

/** Asks the camera to stop motion detection on the client's channel.
 *
 * @param h  the client.
 * @return 1 when the camera confirms; 0 otherwise.
 * Threads: any. Blocks (see above).
 * Never: closes the event channel. */
KAVRO_API KAVRO_BOOL KAVRO_ClientStopMD(KAVRO_HANDLE h);

/** Asks the camera to stop (reset) an alarm.
 *
 * @param h           the client.
 * @param alarmValue  the alarm, typically the argument of a notification 4.
 * @return 1 when the camera confirms; 0 otherwise.
 * Threads: any. Blocks (see above).
 * Never: sends the client's channel. */
KAVRO_API KAVRO_BOOL KAVRO_ClientStopAlarm(KAVRO_HANDLE h, int32_t alarmValue);

/* ---- Replay of recorded files ------------------------------------------------------------
 * These act on file clients. They only store a value the replay and display threads pick up, so
 * they never block. On a live client they store the value too but have no visible effect (the
 * time functions then return 0). Each returns 0 when the handle does not resolve. */

/** Holds the picture on screen.
 *
 * @param h  the file client.
 * @return 1; 0 when h does not resolve.
 * Threads: any.
 * Never: blocks. */
KAVRO_API KAVRO_BOOL KAVRO_ReplayPause(KAVRO_HANDLE h);

/** Ends a pause or step mode; playing resumes at the current speed without making up the time
 * spent waiting.
 *
 * @param h  the file client.
 * @return 1; 0 when h does not resolve.
 * Threads: any.
 * Never: blocks. */
KAVRO_API KAVRO_BOOL KAVRO_ReplayContinue(KAVRO_HANDLE h);

/** Shows one more picture, then holds (step mode); each further call shows the next picture.
 *
 * @param h  the file client.
 * @return 1; 0 when h does not resolve.
 * Threads: any.
 * Never: blocks. */
KAVRO_API KAVRO_BOOL KAVRO_ReplayStepByStep(KAVRO_HANDLE h);

/** Doubles the replay rate (speed + 1, at most +4: 16 times normal); sound is silent when not at
 * normal speed.
 *
 * @param h  the file client.
 * @return 1; 0 when the speed is already +4 or h does not resolve.
 * Threads: any.
 * Never: blocks. */
KAVRO_API KAVRO_BOOL KAVRO_SpeedFast(KAVRO_HANDLE h);

/** Returns to normal speed (0); sound plays again.
 *
 * @param h  the file client.
 * @return 1; 0 when h does not resolve.
 * Threads: any.
 * Never: blocks. */
KAVRO_API KAVRO_BOOL KAVRO_SpeedNormal(KAVRO_HANDLE h);

/** Halves the replay rate (speed - 1, at least -4: 1/16 of normal).
 *
 * @param h  the file client.
 * @return 1; 0 when the speed is already -4 or h does not resolve.
 * Threads: any.
 * Never: blocks. */
KAVRO_API KAVRO_BOOL KAVRO_SpeedSlow(KAVRO_HANDLE h);

/** The file's length in whole seconds (record file: from its first to its last key picture; AVI:
 * frames / frame rate).
 *
 * @param h  the file client.
 * @return the length; 0 when unknown or h does not resolve.
 * Threads: any.
 * Never: blocks. */
KAVRO_API uint32_t KAVRO_ReplayTotalTime(KAVRO_HANDLE h);

/** The current replay position in whole seconds from the start, never more than the total time.
 *
 * @param h  the file client.
 * @return the position; 0 when h does not resolve.
 * Threads: any.
 * Never: blocks. */
KAVRO_API uint32_t KAVRO_ReplayCurTime(KAVRO_HANDLE h);

/** Moves the replay to a position (clamped to the total time): a record file to the first key
 * picture stamped later than the target, an AVI file to the latest key picture at or before it.
 * The current time reads as the target at once; queued pictures and sound are dropped; a seek
 * while paused shows the picture at the new position and stays paused.
 *
 * @param h        the file client.
 * @param seconds  the target, in whole seconds from the start.
 * @return 1 when the request was stored; 0 when the total time is 0 or h does not resolve.
 * Threads: any.
 * Never: blocks; when no key picture qualifies, the position does not change. */
KAVRO_API KAVRO_BOOL KAVRO_ReplaySeek(KAVRO_HANDLE h, uint32_t seconds);

/* ---- Version, failure reasons and the library's messages (from 0.2.0 on) ----------------
 * A host written for the functions above alone sees no difference: nothing is printed and no
 * notification is raised because of these. */

/** The version of the library actually loaded, to compare with KAVRO_VERSION of the header the
 * host was built with.
 *
 * @return (major << 16) | (minor << 8) | patch, as KAVRO_VERSION_NUMBER makes it; never fails.
 * Threads: any, also before KAVRO_Startup.
 * Never: blocks. */
KAVRO_API uint32_t KAVRO_GetVersion(void);

/* Reason codes of KAVRO_ClientGetLastError. */
enum {
    KAVRO_ERR_NONE = 0,         /* no failure recorded */
    KAVRO_ERR_ADDRESS = 1,      /* the address cannot be parsed (port outside 1..65535, empty host, ...) */
    KAVRO_ERR_RESOLVE = 2,      /* the host name was not found */
    KAVRO_ERR_REFUSED = 3,      /* the TCP connection was refused or reset */
    KAVRO_ERR_TIMEOUT = 4,      /* connect or a reply took longer than allowed */
    KAVRO_ERR_AUTH = 5,         /* the credentials were rejected (or none were given and some are needed) */
    KAVRO_ERR_NOT_FOUND = 6,    /* 404: no such stream */
    KAVRO_ERR_UNSUPPORTED = 7,  /* no playable video track, or a transport the server refuses (461) */
    KAVRO_ERR_SERVER = 8,       /* any other RTSP error status */
    KAVRO_ERR_PROTOCOL = 9,     /* a reply or stream the library cannot make sense of */
    KAVRO_ERR_STREAM_LOST = 10, /* media stopped or the connection closed while streaming */
    KAVRO_ERR_LOCAL = 11,       /* a local resource: sockets, ports, threads, memory, sound or X device */
    KAVRO_ERR_FILE = 12         /* a recording, replay or snapshot file could not be opened/read/written */
};

/** The reason of a client's most recent failure, and one readable line about it.
 *
 * @param h     the client; 0 for the last failure of a call on this thread that returned no
 *              handle (KAVRO_ClientStart, KAVRO_OpenFile).
 * @param text  receives the line, NUL-terminated and cut to size bytes; may be NULL.
 * @param size  bytes at text, terminator included; 0 or less writes nothing.
 * @return a KAVRO_ERR_ code; KAVRO_ERR_NONE (and "") when nothing failed yet, or when h is unknown
 *         or closed.
 * Threads: any, also the notification callback (to explain a notification 1/2, 1/3 or 1/5).
 * Never: blocks, clears the reason, or puts a password into the text. */
KAVRO_API int32_t KAVRO_ClientGetLastError(KAVRO_HANDLE h, char *text, int32_t size);

/* Levels of KAVRO_SetLogCallback. */
enum { KAVRO_LOG_ERROR = 0, KAVRO_LOG_WARNING = 1, KAVRO_LOG_INFO = 2, KAVRO_LOG_DEBUG = 3 };

/* The host's log sink: level is a KAVRO_LOG_ value, h the client the message is about (0 for the
 * library as a whole and for FFmpeg and ALSA), message one line without a line end, context the
 * value given to KAVRO_SetLogCallback. Called on one library thread, one message at a time. */
typedef void (*KAVRO_LOG_CALLBACK)(int32_t level, KAVRO_HANDLE h, const char *message, void *context);

/** Sends the library's messages, and those of FFmpeg and ALSA about the library's own decoders and
 * sound devices, to the host.
 *
 * @param maxLevel  the most detailed level delivered (KAVRO_LOG_ERROR .. KAVRO_LOG_DEBUG; higher
 *                  values count as KAVRO_LOG_DEBUG).
 * @param callback  the sink; NULL delivers nothing and drops what is queued.
 * @param context   passed back with every message.
 * @return 1; 0 when the delivery thread cannot be started (no sink is then set).
 * Messages are queued and delivered on one library thread; when the host does not keep up, the
 * newest are dropped and counted in a later message. Once the call returns, the previous callback
 * is not running and is not called again (unless this is called from inside it).
 * Threads: any, also before KAVRO_Startup and from inside the sink.
 * Never: calls the sink on the thread that raised the message or on a real-time path; with no
 * sink set, the library writes nothing to stdout or stderr. */
KAVRO_API KAVRO_BOOL KAVRO_SetLogCallback(int32_t maxLevel, KAVRO_LOG_CALLBACK callback, void *context);

/** How the picture fills the client's window.
 *
 * @param h     the client.
 * @param mode  0 stretches the picture over the whole window (the default); 1 keeps its aspect
 *              ratio, centred between black bars on two sides. Overlay region marks follow the
 *              picture, the "Rec" mark stays at the window's top right.
 * @return 1; 0 for handle 0, unknown or closed handles and other modes (nothing changes then).
 * Takes effect with the next picture, or with KAVRO_ClientRefreshWnd.
 * Threads: any.
 * Never: blocks or asks the X server anything. */
KAVRO_API KAVRO_BOOL KAVRO_ClientSetScaling(KAVRO_HANDLE h, int32_t mode);

#ifdef __cplusplus
}
#endif

#endif /* KAVRO_H */
