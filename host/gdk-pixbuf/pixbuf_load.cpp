// SPDX-License-Identifier: MIT
// Loads a picture the way viewers and thumbnailers do, through GdkPixbuf's incremental loader fed in pieces,
// at a size asked for when one is given; for measuring the loader on hostile files (bench/bombs).
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s FILE [SIDE]  (GDK_PIXBUF_MODULE_FILE names the loader cache)\n",
                     argv[0]);
        return 2;
    }
    gchar *data = nullptr;
    gsize size = 0;
    GError *error = nullptr;
    if (!g_file_get_contents(argv[1], &data, &size, &error)) {
        std::fprintf(stderr, "%s: %s\n", argv[1], error->message);
        g_error_free(error);
        return 1;
    }
    GdkPixbufLoader *loader = gdk_pixbuf_loader_new();
    if (argc == 3)
        gdk_pixbuf_loader_set_size(loader, std::atoi(argv[2]), std::atoi(argv[2]));
    // Pieces of 4 KiB, as a viewer reading a stream hands them over.
    gboolean ok = TRUE;
    for (gsize at = 0; ok && at < size; at += 4096)
        ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar *>(data) + at,
                                     size - at < 4096 ? size - at : 4096, &error);
    ok = gdk_pixbuf_loader_close(loader, ok ? &error : nullptr) && ok;
    GdkPixbuf *pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (ok && pixbuf)
        std::printf("%dx%d\n", gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf));
    else
        std::fprintf(stderr, "%s: %s\n", argv[1], error ? error->message : "no picture");
    g_clear_error(&error);
    g_object_unref(loader);
    g_free(data);
    return ok && pixbuf ? 0 : 1;
}
