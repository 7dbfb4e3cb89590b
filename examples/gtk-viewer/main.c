/* kavro-gtk-viewer: a GTK 3 host that shows one camera inside a GtkDrawingArea.
 *
 * The library draws into an X11 window given by its id, so the drawing area gets a native X
 * window of its own and hands over its id. Notifications arrive on the library's dispatcher
 * thread; they are passed to the GTK main loop with g_idle_add, because GTK may only be used
 * from the thread that runs it.
 *
 *   kavro-gtk-viewer [--tcp] [--user NAME] [--channel N] [--out DIR] [--connect] [--script] ADDRESS
 *
 * The password comes from the environment variable KAVRO_PASSWORD (a command line can be read
 * by every user with ps). With --script the program reads commands from standard input, one a
 * line ("connect", "disconnect", "snapshot", "record", "quit"), clicks the button of that name
 * and prints the status line each time it changes, so that it can be driven without a mouse. */
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <kavro.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef struct {
    GtkWidget *window;
    GtkWidget *area;
    GtkWidget *address;
    GtkWidget *connect;
    GtkWidget *snapshot;
    GtkWidget *record;
    GtkWidget *status;
    KAVRO_HANDLE client;
    gboolean recording;
    gboolean script;
    gboolean tcp;
    int channel;
    const char *user;
    const char *outDir;
    guint source; /* stdin watch in script mode */
} Viewer;

/* One notification, carried from the dispatcher thread to the main loop. */
typedef struct {
    Viewer *viewer;
    KAVRO_HANDLE handle;
    int32_t code;
    int32_t argument;
} Notice;

static void set_status(Viewer *v, const char *text) {
    gtk_label_set_text(GTK_LABEL(v->status), text);
    if (v->script) {
        printf("status: %s\n", text);
        fflush(stdout);
    }
}

/* The status line for a failure: what failed, and the library's reason when it has one. */
static void set_failure(Viewer *v, KAVRO_HANDLE h, const char *what) {
    char reason[256] = "";
    char line[400];
    int32_t code = KAVRO_ClientGetLastError(h, reason, (int32_t)sizeof reason);
    if (code != KAVRO_ERR_NONE && reason[0])
        snprintf(line, sizeof line, "%s: %s", what, reason);
    else
        snprintf(line, sizeof line, "%s", what);
    set_status(v, line);
}

static void update_buttons(Viewer *v) {
    gboolean live = v->client != 0;
    gtk_button_set_label(GTK_BUTTON(v->connect), live ? "Disconnect" : "Connect");
    gtk_widget_set_sensitive(v->snapshot, live);
    gtk_widget_set_sensitive(v->record, live);
    gtk_button_set_label(GTK_BUTTON(v->record), v->recording ? "Stop recording" : "Record");
    gtk_widget_set_sensitive(v->address, !live);
}

static gboolean handle_notice(gpointer data) {
    Notice *n = data;
    Viewer *v = n->viewer;
    /* A notice queued before a disconnect may arrive after it. */
    if (n->handle != v->client) return G_SOURCE_REMOVE;
    char line[128];
    switch (n->code) {
        case KAVRO_CODE_CONNECTION:
            switch (n->argument) {
                case KAVRO_STATE_CONNECTED:
                    set_status(v, "connected");
                    break;
                case KAVRO_STATE_CONNECTING:
                case KAVRO_STATE_RETRYING:
                    set_status(v, "connecting");
                    break;
                case KAVRO_STATE_ATTEMPT_FAILED:
                    set_failure(v, n->handle, "connection attempt failed");
                    break;
                case KAVRO_STATE_STREAM_LOST:
                    set_failure(v, n->handle, "connection lost");
                    break;
                case KAVRO_STATE_GAVE_UP:
                    set_failure(v, n->handle, "gave up connecting");
                    break;
                default:
                    break;
            }
            break;
        case KAVRO_CODE_MOTION:
            snprintf(line, sizeof line, "motion (regions 0x%04x)", (unsigned)n->argument);
            set_status(v, line);
            break;
        case KAVRO_CODE_ALARM:
            snprintf(line, sizeof line, "alarm %d", (int)n->argument);
            set_status(v, line);
            break;
        case KAVRO_CODE_RECORD:
            if (n->argument == KAVRO_RECORD_STARTED) {
                v->recording = TRUE;
                set_status(v, "recording");
            } else if (n->argument == KAVRO_RECORD_STOPPED) {
                v->recording = FALSE;
                set_status(v, "recording stopped");
            } else if (n->argument == KAVRO_RECORD_EXPIRED) {
                set_status(v, "recording reached its length");
            }
            update_buttons(v);
            break;
        default:
            break;
    }
    return G_SOURCE_REMOVE;
}

/* Set before the library starts, read by the dispatcher thread. */
static Viewer *g_viewer;

/* Runs on the library's dispatcher thread: no GTK call here. */
static int32_t on_notify(uint32_t handle, int32_t code, int32_t argument, int32_t userValue) {
    (void)userValue;
    Notice *n = g_new(Notice, 1);
    n->viewer = g_viewer;
    n->handle = handle;
    n->code = code;
    n->argument = argument;
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, handle_notice, n, g_free);
    return 0;
}

static void disconnect(Viewer *v) {
    if (!v->client) return;
    KAVRO_HANDLE h = v->client;
    v->client = 0;
    v->recording = FALSE;
    /* Stops the threads and finishes a running recording; returns when nothing draws any more. */
    KAVRO_ClientStop(h);
    gtk_widget_queue_draw(v->area);
    update_buttons(v);
    set_status(v, "disconnected");
}

/* Copies text into a record field with its terminator; FALSE when it does not fit, so that a cut
 * address or password never reaches the camera. */
static gboolean copy_field(char *field, size_t size, const char *text) {
    size_t length = strlen(text);
    if (length >= size) return FALSE;
    memcpy(field, text, length + 1);
    return TRUE;
}

static void connect_camera(Viewer *v) {
    GdkWindow *gw = gtk_widget_get_window(v->area);
    const char *address = gtk_entry_get_text(GTK_ENTRY(v->address));
    const char *password = getenv("KAVRO_PASSWORD");
    KAVRO_CLIENT_RECORD r;
    memset(&r, 0, sizeof r);
    r.transport = v->tcp ? 1 : 0;
    r.viewOn = 1;
    r.channel = (uint8_t)v->channel;
    r.videoWnd = (uint32_t)gdk_x11_window_get_xid(gw);
    if (!copy_field(r.address, sizeof r.address, address) ||
        !copy_field(r.userName, sizeof r.userName, v->user ? v->user : "") ||
        !copy_field(r.password, sizeof r.password, password ? password : "")) {
        explicit_bzero(r.password, sizeof r.password);
        set_status(v, "address, user name or password too long for the library");
        return;
    }
    set_status(v, "connecting");
    v->client = KAVRO_ClientStart(&r);
    /* The library keeps its own copy. */
    explicit_bzero(r.password, sizeof r.password);
    if (!v->client) {
        set_failure(v, 0, "cannot open the camera");
        return;
    }
    update_buttons(v);
}

static void on_connect_clicked(GtkButton *button, gpointer data) {
    Viewer *v = data;
    (void)button;
    if (v->client)
        disconnect(v);
    else
        connect_camera(v);
}

/* out/<prefix>-YYYYmmdd-HHMMSS.<ext> */
static gchar *timestamped_path(const Viewer *v, const char *prefix, const char *ext) {
    char stamp[32];
    time_t now = time(NULL);
    struct tm tm;
    localtime_r(&now, &tm);
    strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    gchar *name = g_strdup_printf("%s-%s.%s", prefix, stamp, ext);
    gchar *path = g_build_filename(v->outDir, name, NULL);
    g_free(name);
    return path;
}

static void on_snapshot_clicked(GtkButton *button, gpointer data) {
    Viewer *v = data;
    (void)button;
    if (!v->client) return;
    gchar *path = timestamped_path(v, "snapshot", "jpg");
    if (KAVRO_ClientCapturePicture(v->client, path)) {
        gchar *line = g_strdup_printf("snapshot requested: %s", path);
        set_status(v, line);
        g_free(line);
    } else {
        set_failure(v, v->client, "snapshot failed");
    }
    g_free(path);
}

static void on_record_clicked(GtkButton *button, gpointer data) {
    Viewer *v = data;
    (void)button;
    if (!v->client) return;
    if (v->recording) {
        /* The status follows from the notification the stop raises. */
        if (!KAVRO_ClientStopRecord(v->client)) set_failure(v, v->client, "stopping the recording failed");
        return;
    }
    gchar *path = timestamped_path(v, "recording", "rec");
    if (KAVRO_ClientStartRecord(v->client, path, 0)) {
        gchar *line = g_strdup_printf("recording into %s", path);
        set_status(v, line);
        g_free(line);
    } else {
        set_failure(v, v->client, "recording failed");
    }
    g_free(path);
}

/* The library draws the pictures; GTK must not paint over them, so the area only asks for the
 * last picture again (after an expose or a resize). */
static gboolean on_draw(GtkWidget *widget, cairo_t *cr, gpointer data) {
    Viewer *v = data;
    (void)widget;
    if (v->client && KAVRO_ClientRefreshWnd(v->client)) return TRUE;
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
    return TRUE;
}

static void on_area_realize(GtkWidget *widget, gpointer data) {
    Viewer *v = data;
    GdkWindow *gw = gtk_widget_get_window(widget);
    /* The library needs a real X window; GTK 3 gives child widgets client-side ones otherwise. */
    gdk_window_ensure_native(gw);
    /* No background: the X server would clear the pictures to it on every expose. */
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_set_background_pattern(gw, NULL);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (v->script) {
        printf("video-window 0x%lx\n", (unsigned long)gdk_x11_window_get_xid(gw));
        fflush(stdout);
    }
}

static void on_destroy(GtkWidget *widget, gpointer data) {
    Viewer *v = data;
    (void)widget;
    disconnect(v);
    if (v->source) g_source_remove(v->source);
    v->source = 0;
    gtk_main_quit();
}

static gboolean on_stdin(GIOChannel *channel, GIOCondition condition, gpointer data) {
    Viewer *v = data;
    gchar *line = NULL;
    gsize length = 0;
    if (condition & G_IO_IN) {
        GIOStatus s = g_io_channel_read_line(channel, &line, &length, NULL, NULL);
        if (s == G_IO_STATUS_NORMAL && line) {
            g_strstrip(line);
            if (!strcmp(line, "connect") && !v->client)
                gtk_button_clicked(GTK_BUTTON(v->connect));
            else if (!strcmp(line, "disconnect") && v->client)
                gtk_button_clicked(GTK_BUTTON(v->connect));
            else if (!strcmp(line, "snapshot"))
                gtk_button_clicked(GTK_BUTTON(v->snapshot));
            else if (!strcmp(line, "record"))
                gtk_button_clicked(GTK_BUTTON(v->record));
            else if (!strcmp(line, "quit"))
                gtk_widget_destroy(v->window);
            else if (line[0])
                fprintf(stderr, "kavro-gtk-viewer: unknown command '%s'\n", line);
            g_free(line);
            return G_SOURCE_CONTINUE;
        }
        g_free(line);
        if (s == G_IO_STATUS_AGAIN) return G_SOURCE_CONTINUE;
    }
    /* End of input ends the program, so a driving script that dies leaves nothing behind. */
    v->source = 0;
    if (v->window) gtk_widget_destroy(v->window);
    return G_SOURCE_REMOVE;
}

static void usage(FILE *to) {
    fputs(
        "usage: kavro-gtk-viewer [--tcp] [--user NAME] [--channel N] [--out DIR] [--connect]\n"
        "                        [--script] ADDRESS\n"
        "The password is read from the environment variable KAVRO_PASSWORD.\n",
        to);
}

int main(int argc, char **argv) {
    Viewer v;
    memset(&v, 0, sizeof v);
    v.channel = 1;
    v.outDir = ".";
    const char *address = "";
    gboolean connectNow = FALSE;
    gtk_init(&argc, &argv);
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (!strcmp(a, "--tcp")) {
            v.tcp = TRUE;
        } else if (!strcmp(a, "--connect")) {
            connectNow = TRUE;
        } else if (!strcmp(a, "--script")) {
            v.script = TRUE;
        } else if (!strcmp(a, "--user") && i + 1 < argc) {
            v.user = argv[++i];
        } else if (!strcmp(a, "--out") && i + 1 < argc) {
            v.outDir = argv[++i];
        } else if (!strcmp(a, "--channel") && i + 1 < argc) {
            char *end = NULL;
            long c = strtol(argv[++i], &end, 10);
            if (*end || c < 0 || c > 255) {
                usage(stderr);
                return 2;
            }
            v.channel = (int)c;
        } else if (!strcmp(a, "--help")) {
            usage(stdout);
            return 0;
        } else if (a[0] == '-' || address[0]) {
            usage(stderr);
            return 2;
        } else {
            address = a;
        }
    }
    g_viewer = &v;
    if (!KAVRO_Startup(0, 0, on_notify, 0)) {
        fprintf(stderr, "kavro-gtk-viewer: the library did not start\n");
        return 1;
    }

    v.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(v.window), "kavro GTK viewer");
    GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    GtkWidget *bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
    v.address = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(v.address), address);
    gtk_entry_set_placeholder_text(GTK_ENTRY(v.address), "host[:port][/path]");
    v.connect = gtk_button_new_with_label("Connect");
    v.snapshot = gtk_button_new_with_label("Snapshot");
    v.record = gtk_button_new_with_label("Record");
    gtk_box_pack_start(GTK_BOX(bar), v.address, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(bar), v.connect, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(bar), v.snapshot, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(bar), v.record, FALSE, FALSE, 0);
    v.area = gtk_drawing_area_new();
    gtk_widget_set_size_request(v.area, 352, 288);
    v.status = gtk_label_new("");
    gtk_label_set_xalign(GTK_LABEL(v.status), 0);
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), v.area, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(box), v.status, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(v.window), box);

    g_signal_connect(v.area, "realize", G_CALLBACK(on_area_realize), &v);
    g_signal_connect(v.area, "draw", G_CALLBACK(on_draw), &v);
    g_signal_connect(v.connect, "clicked", G_CALLBACK(on_connect_clicked), &v);
    g_signal_connect(v.snapshot, "clicked", G_CALLBACK(on_snapshot_clicked), &v);
    g_signal_connect(v.record, "clicked", G_CALLBACK(on_record_clicked), &v);
    g_signal_connect(v.window, "destroy", G_CALLBACK(on_destroy), &v);

    GIOChannel *in = NULL;
    if (v.script) {
        in = g_io_channel_unix_new(0);
        v.source = g_io_add_watch(in, G_IO_IN | G_IO_HUP | G_IO_ERR, on_stdin, &v);
    }
    update_buttons(&v);
    set_status(&v, "disconnected");
    gtk_widget_show_all(v.window);
    if (connectNow) {
        /* The area's window exists once the toplevel is shown. */
        gtk_button_clicked(GTK_BUTTON(v.connect));
    }
    gtk_main();
    v.window = NULL;
    if (in) g_io_channel_unref(in);
    KAVRO_Cleanup();
    return 0;
}
