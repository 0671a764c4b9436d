/* drag_source: a small window that can be dragged from, as a file manager's
 * file or a browser's link or text is, for the end-to-end tests.
 *
 *   drag_source uris <uri>...   offers text/uri-list (the uris, CRLF after each)
 *   drag_source text <text>     offers text/plain (UTF-8)
 *
 * The window is titled "drag source" and is 160x120 at the screen's top left
 * corner. It prints "ready" once it is mapped, then, one a line, "begin" when
 * a drag starts, "status copy" (or link, move, none) each time the drop
 * target answers the drag's moves with another action, "sent <target>" when
 * the drop target asks for the data, "failed" when the drop did not take and
 * "end" when the drag is over; it stays until killed. Exit 2 on bad usage.
 */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>

static char **items = NULL;
static int item_count = 0;
static int offers_uris = 0;

static void say(const char *line) {
  printf("%s\n", line);
  fflush(stdout);
}

static void on_data_get(GtkWidget *widget, GdkDragContext *context, GtkSelectionData *data, guint info,
                        guint time, gpointer user) {
  (void)widget;
  (void)context;
  (void)info;
  (void)time;
  (void)user;
  gchar *target = gdk_atom_name(gtk_selection_data_get_target(data));
  if (offers_uris) {
    GString *list = g_string_new(NULL);
    for (int i = 0; i < item_count; i++) g_string_append_printf(list, "%s\r\n", items[i]);
    gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8, (const guchar *)list->str, (gint)list->len);
    g_string_free(list, TRUE);
  } else {
    gtk_selection_data_set_text(data, items[0], -1);
  }
  printf("sent %s\n", target);
  fflush(stdout);
  g_free(target);
}

static const char *action_name(GdkDragAction action) {
  if (action & GDK_ACTION_COPY) return "copy";
  if (action & GDK_ACTION_MOVE) return "move";
  if (action & GDK_ACTION_LINK) return "link";
  return "none";
}

/* The drop target's answers, as GDK hands them to the drag it manages. */
static void on_action(GdkDragContext *context, GdkDragAction action, gpointer data) {
  (void)context;
  (void)data;
  printf("status %s\n", action_name(action));
  fflush(stdout);
}

static gboolean on_failed(GtkWidget *w, GdkDragContext *c, GtkDragResult result, gpointer u) {
  (void)w;
  (void)c;
  (void)result;
  (void)u;
  say("failed");
  return FALSE;
}

static void on_begin(GtkWidget *w, GdkDragContext *c, gpointer u) {
  (void)w;
  (void)u;
  g_signal_connect(c, "action-changed", G_CALLBACK(on_action), NULL);
  say("begin");
}

static void on_end(GtkWidget *w, GdkDragContext *c, gpointer u) {
  (void)w;
  (void)c;
  (void)u;
  say("end");
}

static gboolean on_map(GtkWidget *w, GdkEvent *e, gpointer u) {
  (void)w;
  (void)e;
  (void)u;
  say("ready");
  return FALSE;
}

int main(int argc, char **argv) {
  if (argc < 3 || (strcmp(argv[1], "uris") != 0 && strcmp(argv[1], "text") != 0) ||
      (strcmp(argv[1], "text") == 0 && argc != 3)) {
    fprintf(stderr, "usage: drag_source uris <uri>... | drag_source text <text>\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  offers_uris = strcmp(argv[1], "uris") == 0;
  items = argv + 2;
  item_count = argc - 2;

  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag source");
  gtk_window_set_default_size(GTK_WINDOW(window), 160, 120);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  GtkWidget *box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new(offers_uris ? "files" : "text"));

  GtkTargetList *targets = gtk_target_list_new(NULL, 0);
  if (offers_uris) gtk_target_list_add_uri_targets(targets, 0);
  else gtk_target_list_add_text_targets(targets, 0);
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, NULL, 0, GDK_ACTION_COPY | GDK_ACTION_LINK);
  gtk_drag_source_set_target_list(box, targets);
  gtk_target_list_unref(targets);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_data_get), NULL);
  g_signal_connect(box, "drag-begin", G_CALLBACK(on_begin), NULL);
  g_signal_connect(box, "drag-end", G_CALLBACK(on_end), NULL);
  g_signal_connect(box, "drag-failed", G_CALLBACK(on_failed), NULL);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
