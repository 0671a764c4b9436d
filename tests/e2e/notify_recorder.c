/* A desktop notification service for the tests: owns
 * org.freedesktop.Notifications on the session bus and appends each Notify
 * call to a file as a JSON line. With --actions it says it can show actions;
 * with --body-markup, that it reads markup in bodies (the file keeps each body
 * as sent); with --never-answer it records each call and never replies, like
 * a hung service. The test.NotificationControl interface on the same object
 * makes it act as if the user clicked or dismissed a notification.
 * Usage: notify_recorder [--actions] [--body-markup] [--never-answer] <file> */
#include <gio/gio.h>
#include <stdio.h>
#include <string.h>

#include "record_json.h"

static const char *introspection =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
    "</interface></node>";

static const char *out_path;
static int never_answer;
static GDBusNodeInfo *info;
static GMainLoop *loop;
static guint32 next_id = 1;

static gboolean with_actions;
static gboolean with_body_markup;
static gboolean never_answer;

/* One Notify call as a record: its sender, its arguments by name, and the id it got.
 * Pixel data in the hints would only bloat the file: its presence is kept. */
static void append_json(const gchar *sender, guint32 id, GVariant *params) {
    const gchar *app, *icon, *summary, *body;
    guint32 replaces;
    gint32 timeout;
    GVariant *actions, *hints;
    g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                  &timeout);
    GVariantBuilder kept, rec;
    g_variant_builder_init(&kept, G_VARIANT_TYPE_VARDICT);
    for (gsize i = 0, n = g_variant_n_children(hints); i < n; ++i) {
        const gchar *key;
        GVariant *value;
        g_variant_get_child(hints, i, "{&sv}", &key, &value);
        const gboolean pixels = strcmp(key, "image-data") == 0 || strcmp(key, "image_data") == 0 ||
                                strcmp(key, "icon_data") == 0;
        g_variant_builder_add(&kept, "{sv}", key, pixels ? g_variant_new_boolean(TRUE) : value);
        g_variant_unref(value);
    }
    g_variant_builder_init(&rec, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&rec, "{sv}", "sender", g_variant_new_string(sender));
    g_variant_builder_add(&rec, "{sv}", "app", g_variant_new_string(app));
    g_variant_builder_add(&rec, "{sv}", "summary", g_variant_new_string(summary));
    g_variant_builder_add(&rec, "{sv}", "body", g_variant_new_string(body));
    g_variant_builder_add(&rec, "{sv}", "id", g_variant_new_uint32(id));
    g_variant_builder_add(&rec, "{sv}", "replaces_id", g_variant_new_uint32(replaces));
    g_variant_builder_add(&rec, "{sv}", "icon", g_variant_new_string(icon));
    g_variant_builder_add(&rec, "{sv}", "actions", actions);
    g_variant_builder_add(&rec, "{sv}", "hints", g_variant_builder_end(&kept));
    g_variant_builder_add(&rec, "{sv}", "timeout", g_variant_new_int32(timeout));
    json_record(out_path, g_variant_builder_end(&rec));
    g_variant_unref(actions);
    g_variant_unref(hints);
}

static void on_call(GDBusConnection *c, const gchar *sender, const gchar *path, const gchar *iface,
                    const gchar *method, GVariant *params, GDBusMethodInvocation *inv, gpointer data) {
    (void)c; (void)path; (void)iface; (void)data;
    if (g_strcmp0(method, "Notify") == 0) {
        append_json(sender, next_id, params);
        if (never_answer) {
            ++next_id;
            return; /* the invocation is ours to keep, unanswered */
        }
        g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", next_id++));
    } else if (g_strcmp0(method, "GetCapabilities") == 0) {
        const gchar *caps[4] = {"body", NULL, NULL, NULL};
        int n = 1;
        if (with_actions) caps[n++] = "actions";
        if (with_body_markup) caps[n++] = "body-markup";
        g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
    } else if (g_strcmp0(method, "GetServerInformation") == 0) {
        g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "recorder", "tests", "1", "1.2"));
    } else {
        g_dbus_method_invocation_return_value(inv, NULL);
    }
}

static const GDBusInterfaceVTable vtable = {on_call, NULL, NULL, {0}};

static const char *control_introspection =
    "<node><interface name='test.NotificationControl'>"
    "<method name='Invoke'><arg type='u' name='id' direction='in'/><arg type='s' name='action_key' direction='in'/>"
    "<arg type='s' name='activation_token' direction='in'/></method>"
    "<method name='Close'><arg type='u' name='id' direction='in'/><arg type='u' name='reason' direction='in'/></method>"
    "</interface></node>";

static GDBusNodeInfo *control_info;

/* What the server sends when the user clicks (Invoke: ActivationToken when a
 * token is given, then ActionInvoked) or dismisses (Close) notification `id`. */
static void on_control(GDBusConnection *c, const gchar *sender, const gchar *path, const gchar *iface,
                       const gchar *method, GVariant *params, GDBusMethodInvocation *inv, gpointer data) {
    (void)sender; (void)iface; (void)data;
    guint32 id;
    g_variant_get_child(params, 0, "u", &id);
    if (id == 0 || id >= next_id) {
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.InvalidArgs",
                                                   "no notification with that id was shown");
        return;
    }
    if (g_strcmp0(method, "Invoke") == 0) {
        const gchar *action, *token;
        g_variant_get(params, "(u&s&s)", NULL, &action, &token);
        if (*token != '\0')
            g_dbus_connection_emit_signal(c, NULL, path, "org.freedesktop.Notifications", "ActivationToken",
                                          g_variant_new("(us)", id, token), NULL);
        g_dbus_connection_emit_signal(c, NULL, path, "org.freedesktop.Notifications", "ActionInvoked",
                                      g_variant_new("(us)", id, action), NULL);
    } else {
        guint32 reason;
        g_variant_get(params, "(uu)", NULL, &reason);
        g_dbus_connection_emit_signal(c, NULL, path, "org.freedesktop.Notifications", "NotificationClosed",
                                      g_variant_new("(uu)", id, reason), NULL);
    }
    g_dbus_method_invocation_return_value(inv, NULL);
}

static const GDBusInterfaceVTable control_vtable = {on_control, NULL, NULL, {0}};

static void on_bus(GDBusConnection *c, const gchar *name, gpointer data) {
    (void)name; (void)data;
    g_dbus_connection_register_object(c, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, NULL,
                                      NULL, NULL);
    g_dbus_connection_register_object(c, "/org/freedesktop/Notifications", control_info->interfaces[0],
                                      &control_vtable, NULL, NULL, NULL);
}

static void on_name(GDBusConnection *c, const gchar *name, gpointer data) {
    (void)c; (void)name; (void)data;
    printf("notify recorder ready\n");
    fflush(stdout);
}

static void on_lost(GDBusConnection *c, const gchar *name, gpointer data) {
    (void)c; (void)name; (void)data;
    g_main_loop_quit(loop);
}

int main(int argc, char **argv) {
    int i = 1;
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; ++i) {
        if (strcmp(argv[i], "--actions") == 0) with_actions = TRUE;
        else if (strcmp(argv[i], "--body-markup") == 0) with_body_markup = TRUE;
        else if (strcmp(argv[i], "--never-answer") == 0) never_answer = TRUE;
        else break;
    }
    if (i != argc - 1) {
        fprintf(stderr, "usage: %s [--actions] [--body-markup] [--never-answer] <file>\n", argv[0]);
        return 2;
    }
    out_path = argv[i];
    info = g_dbus_node_info_new_for_xml(introspection, NULL);
    control_info = g_dbus_node_info_new_for_xml(control_introspection, NULL);
    loop = g_main_loop_new(NULL, FALSE);
    g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_REPLACE, on_bus,
                   on_name, on_lost, NULL, NULL);
    g_main_loop_run(loop);
    return 1;
}
