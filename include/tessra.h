/*
 * tessra.h - draw your own graphics into the camera's video streams.
 *
 * An application describes overlays (where they sit, how large they are, which colour
 * space they use), supplies a render callback and asks the library to redraw. The library
 * finds the camera's video streams, creates a service-side overlay for every pair of
 * stream and overlay, fetches a pixel buffer for each pair, lets the application draw into
 * it through the chosen backend and submits the result.
 *
 * Threads and the main loop
 *   The library starts no threads. Every function runs on the caller's thread. The
 *   application must run a GLib main loop in the thread-default main context of the thread
 *   that called tessra_init(): the appearance and disappearance of the camera's graphics
 *   service and the changes of the stream list arrive there. Call the functions of this
 *   header from the thread that runs that main loop, or serialise the calls with it.
 *   The render and adjustment callbacks run while the library holds its internal locks:
 *   they must not call tessra_create_overlay(), tessra_destroy_overlay(),
 *   tessra_set_overlay_position(), tessra_set_overlay_size(), tessra_redraw() or
 *   tessra_reload_streams().
 *
 * Errors
 *   Every function that can fail takes a GError location as its last argument, as GLib
 *   does; NULL is allowed when the caller does not want the details. Errors of the library
 *   itself are in the domain TESSRA_ERROR with the codes of tessra_error; errors of GIO
 *   and D-Bus are passed on in their own domains. Functions that return a number return -1
 *   on failure.
 *
 * Calling order
 *   settings (a tessra_settings record or the setters) -> tessra_init() -> any number of
 *   overlay, palette, resolution and redraw calls -> tessra_cleanup(). tessra_init() may be
 *   called again after tessra_cleanup().
 */
#ifndef TESSRA_H
#define TESSRA_H

#include <glib.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------------------- */
/* Enumerations                                                                          */

/* The enumerations are 32-bit integers; in C++ every int value is a valid value of them, as
 * it is in C, so a record filled by C code can hold values outside the listed ones. */
#ifdef __cplusplus
#define TESSRA_ENUM_TYPE : int
#else
#define TESSRA_ENUM_TYPE
#endif

/** Rendering backends. */
typedef enum TESSRA_ENUM_TYPE {
    /** cairo image backend: the render callback receives a cairo_t *. The default. */
    TESSRA_BACKEND_CAIRO = 1,
    /** OpenGL ES backend: the render callback draws with OpenGL ES into the bound
     *  framebuffer and receives NULL as rendering context. Needs a driver that can import
     *  dma-buf descriptors as EGL images. */
    TESSRA_BACKEND_OPENGLES = 2,
    /** Open backend: the render callback receives the address of the buffer memory and
     *  writes pixels (or palette indices) in the service's layout itself. */
    TESSRA_BACKEND_OPEN = 3
} tessra_backend;

/** Which point of the overlay its position refers to. */
typedef enum TESSRA_ENUM_TYPE { TESSRA_ANCHOR_TOPLEFT = 0, TESSRA_ANCHOR_CENTER = 1 } tessra_anchor;

/** How an overlay's x and y are read. */
typedef enum TESSRA_ENUM_TYPE {
    TESSRA_POS_TOPLEFT = 0,      /**< the top-left corner of the stream; x and y unused */
    TESSRA_POS_TOPRIGHT = 1,     /**< the top-right corner */
    TESSRA_POS_BOTTOMLEFT = 2,   /**< the bottom-left corner */
    TESSRA_POS_BOTTOMRIGHT = 3,  /**< the bottom-right corner */
    TESSRA_POS_RELATIVE = 4,     /**< x and y from -1.0 to 1.0 across the stream */
    TESSRA_POS_SOURCE_PIXELS = 5 /**< x and y in pixels of the camera source, 0 or more */
} tessra_pos_type;

/** Pixel formats of an overlay. */
typedef enum TESSRA_ENUM_TYPE {
    TESSRA_CS_ARGB32 = 0,       /**< 32 bits per pixel */
    TESSRA_CS_PALETTE_4BIT = 1, /**< 4-bit palette indices, two pixels a byte */
    TESSRA_CS_PALETTE_1BIT = 2, /**< 1-bit palette indices, eight pixels a byte */
    TESSRA_CS_UNDEFINED = 3     /**< refused at redraw with "Undefined colorspace" */
} tessra_color_space;

/** Kinds of video stream, as reported in tessra_stream_info.stream_type. */
typedef enum TESSRA_ENUM_TYPE {
    TESSRA_STREAM_JPEG = 0,
    TESSRA_STREAM_H264 = 1,
    TESSRA_STREAM_H265 = 2,
    TESSRA_STREAM_YCBCR = 3,
    TESSRA_STREAM_VOUT = 4,
    TESSRA_STREAM_OTHER = 5
} tessra_stream_type;

/** The error domain of the library: the quark of "Tessra-Error". */
#define TESSRA_ERROR (g_quark_from_static_string("Tessra-Error"))

/** Error codes in the domain TESSRA_ERROR. */
typedef enum TESSRA_ENUM_TYPE {
    /** A width or height below 1 after the adjustment callback. */
    TESSRA_ERROR_OVERLAY_SIZE = 1000,
    /** A failure of cairo, EGL or OpenGL ES, of mapping a buffer, or of setting up the
     *  service-side overlay. */
    TESSRA_ERROR_GRAPHICS = 2000,
    /** A failure talking to the camera's services; a failed request on the command
     *  channel carries the service's own numeric code inside the message. */
    TESSRA_ERROR_SERVICE = 3000,
    /** An argument of an exported function out of range. */
    TESSRA_ERROR_INVALID_ARGUMENT = 5000,
    /** The camera's graphics service is gone; it will be used again when it returns. */
    TESSRA_ERROR_SERVICE_UNAVAILABLE = 6000,
    /** Backend selection failed, or a backend operation was used before a backend was
     *  selected by tessra_init(). */
    TESSRA_ERROR_BACKEND = 7000
} tessra_error;

/* ------------------------------------------------------------------------------------- */
/* Records                                                                               */

/** What the callbacks are told about a stream. Valid only during the callback. */
typedef struct {
    gint32 stream_id; /**< the stream's id on the camera */
    gint32 camera;    /**< camera number (0 for a quad view) */
    gint32 width;     /**< the stream's resolution */
    gint32 height;
    gint32 rotation;    /**< degrees */
    gint32 mirrored;    /**< 1 when the stream is mirrored */
    gint32 stream_type; /**< a tessra_stream_type */
} tessra_stream_info;

/** The time of the video frame a buffer belongs to, as the service reports it. */
typedef struct {
    gint64 sec;
    gint64 usec;
} tessra_timestamp;

/** One entry of the colour palette of palette-based overlays. */
typedef struct {
    guint8 red;
    guint8 green;
    guint8 blue;
    guint8 alpha;
    gint32 pixelate; /**< 1: the service pixelates the video under this colour */
} tessra_palette_color;

/**
 * Render callback, called once for every overlay on every selected stream during a redraw.
 *
 * @param rendering_context what to draw with: a cairo_t * (TESSRA_BACKEND_CAIRO), NULL
 *        with the framebuffer bound (TESSRA_BACKEND_OPENGLES), or the address of the
 *        buffer memory (TESSRA_BACKEND_OPEN). Valid only during the call.
 * @param overlay_id the overlay's id from tessra_create_overlay()
 * @param stream the stream drawn on; valid only during the call
 * @param pos_type, x, y the position after the adjustment callback (x and y unscaled)
 * @param width, height the size drawn at, after the adjustment callback, scaling and the
 *        rounding to the colour space's steps
 * @param user_data the pointer given to tessra_create_overlay()
 */
typedef void (*tessra_render_cb)(void *rendering_context, int overlay_id,
                                 const tessra_stream_info *stream, tessra_pos_type pos_type,
                                 float x, float y, int width, int height, void *user_data);

/**
 * Synced render callback: like tessra_render_cb, with the time of the video frame the
 * buffer belongs to. Set it with tessra_set_synced_render_callback().
 */
typedef void (*tessra_synced_render_cb)(void *rendering_context, int overlay_id,
                                        const tessra_stream_info *stream, tessra_pos_type pos_type,
                                        float x, float y, int width, int height,
                                        const tessra_timestamp *timestamp, void *user_data);

/**
 * Adjustment callback, called before every render of an overlay on a stream; it may change
 * the position type, x, y, width and height for that stream. A width or height below 1
 * fails that overlay on that stream with TESSRA_ERROR_OVERLAY_SIZE.
 */
typedef void (*tessra_adjustment_cb)(int overlay_id, const tessra_stream_info *stream,
                                     tessra_pos_type *pos_type, float *x, float *y, int *width,
                                     int *height, void *user_data);

/**
 * Stream-select callback, asked once for every stream the library discovers.
 *
 * @return non-zero to draw overlays on the stream, 0 to leave it without overlays.
 */
typedef int (*tessra_stream_select_cb)(int camera, int width, int height, int rotation,
                                       int mirrored, int stream_type);

/** The application's choice of backend and callbacks, read by tessra_init(). */
typedef struct {
    tessra_render_cb render_cb;               /**< the render callback */
    tessra_adjustment_cb adjustment_cb;       /**< optional */
    tessra_stream_select_cb stream_select_cb; /**< optional: without it every stream */
    tessra_backend backend;                   /**< default TESSRA_BACKEND_CAIRO */
} tessra_settings;

/** The description of one overlay. */
typedef struct {
    tessra_anchor anchor;           /**< default TESSRA_ANCHOR_TOPLEFT */
    tessra_pos_type pos_type;       /**< default TESSRA_POS_RELATIVE */
    float x;                        /**< default 0.0 */
    float y;                        /**< default 0.0 */
    gint32 width;                   /**< pixels, default 256 */
    gint32 height;                  /**< pixels, default 256 */
    gint32 z_order;                 /**< stacking order among a stream's overlays, default 0 */
    tessra_color_space color_space; /**< default TESSRA_CS_ARGB32 */
    gboolean scale_to_stream;       /**< default TRUE: width and height are given for the camera
                                         source and scaled to each stream's resolution */
} tessra_overlay_data;

/* ------------------------------------------------------------------------------------- */
/* Settings and lifecycle                                                                 */

/**
 * Fills @settings with the defaults: no callbacks, TESSRA_BACKEND_CAIRO.
 * NULL is ignored.
 */
void tessra_init_tessra_settings(tessra_settings *settings);

/**
 * Connects to the camera's services and gets ready to draw.
 *
 * @param settings the backend and callbacks; NULL uses what the setters stored. The record
 *        is copied; the callbacks and backend stored by the setters are overwritten (the
 *        synced render callback is kept).
 * @param error TESSRA_ERROR_INVALID_ARGUMENT when neither or both of a render callback and
 *        a synced render callback are set ("At least one render callback must be provided,
 *        but not both") or the backend is unknown ("Unavailable backend selected in
 *        application"); TESSRA_ERROR_BACKEND or TESSRA_ERROR_GRAPHICS when the backend
 *        cannot be set up; errors of the services otherwise.
 *
 * With TESSRA_BACKEND_OPENGLES the buffers are always synchronised manually (see
 * tessra_enable_cpu_mem_sync()), even when this call fails later. After a failure call
 * tessra_cleanup() before trying again. The EGL context of the OpenGL ES backend is made
 * current on the calling thread; render on that thread.
 */
void tessra_init(const tessra_settings *settings, GError **error);

/**
 * Releases everything tessra_init() built: the service-side overlays, the overlays of the
 * registry (their ids become invalid), the palette and the backend. Never fails; may be
 * called twice, or before tessra_init().
 */
void tessra_cleanup(void);

/**
 * Forgets every stream and its service-side overlays, lists the camera's streams again and
 * redraws them. Errors of the listing and of the redraw are reported in @error.
 */
void tessra_reload_streams(GError **error);

/**
 * Draws every overlay on every selected stream through the callbacks and submits the
 * buffers. Failures of single overlays do not stop the others; they are gathered into one
 * error whose message lists every failure, newest first, separated by "; ", and which
 * carries the domain and code of the first failure.
 *
 * @param error TESSRA_ERROR_SERVICE_UNAVAILABLE ("Overlay service is not available") while
 *        the graphics service is gone; otherwise the gathered failures.
 */
void tessra_redraw(GError **error);

/* ------------------------------------------------------------------------------------- */
/* Overlays                                                                               */

/**
 * Fills @data with the defaults: anchor top-left, position relative at (0, 0), 256 x 256,
 * z order 0, ARGB32, scaled to the stream. NULL is ignored.
 */
void tessra_init_overlay_data(tessra_overlay_data *data);

/**
 * Creates an overlay; it is drawn at the next redraw.
 *
 * @param data the overlay's description; copied
 * @param user_data handed to every callback for this overlay
 * @param error TESSRA_ERROR_SERVICE_UNAVAILABLE while the graphics service is gone;
 *        TESSRA_ERROR_INVALID_ARGUMENT for a NULL @data, a position outside -1.0 to 1.0
 *        (TESSRA_POS_RELATIVE) or below 0 (TESSRA_POS_SOURCE_PIXELS), a negative width or
 *        height, or a call before tessra_init().
 * @return the overlay's id (1 or more, never reused until tessra_cleanup()), or -1.
 *
 * A width or height of 0 is accepted here and refused at redraw time unless the adjustment
 * callback makes it positive.
 */
int tessra_create_overlay(const tessra_overlay_data *data, void *user_data, GError **error);

/**
 * Destroys an overlay and redraws at once, so that it disappears from every stream.
 * An unknown id removes nothing. @error reports the redraw (TESSRA_ERROR_SERVICE_UNAVAILABLE
 * while the graphics service is gone; the overlay is removed all the same).
 */
void tessra_destroy_overlay(int overlay_id, GError **error);

/**
 * Moves an overlay; the next redraw carries the move to the streams.
 *
 * @param error TESSRA_ERROR_INVALID_ARGUMENT for a position out of range (as for
 *        tessra_create_overlay()) or an unknown id ("No overlay exists with the id: %d").
 */
void tessra_set_overlay_position(int overlay_id, tessra_pos_type pos_type, float x, float y,
                                 GError **error);

/**
 * Resizes an overlay; the next redraw recreates its service-side overlays at the new size.
 *
 * @param error TESSRA_ERROR_INVALID_ARGUMENT for a negative width or height or an unknown id.
 */
void tessra_set_overlay_size(int overlay_id, int width, int height, GError **error);

/* ------------------------------------------------------------------------------------- */
/* Cameras and backends                                                                   */

/**
 * The maximum width of a camera source, from the graphics service (cached per camera).
 * @return the width, or -1 with @error set.
 */
int tessra_get_max_resolution_width(int camera, GError **error);

/**
 * The maximum height of a camera source, from the graphics service (cached per camera).
 * @return the height, or -1 with @error set.
 */
int tessra_get_max_resolution_height(int camera, GError **error);

/** TRUE exactly for TESSRA_BACKEND_CAIRO, TESSRA_BACKEND_OPENGLES and TESSRA_BACKEND_OPEN. */
gboolean tessra_is_backend_supported(tessra_backend backend);

/* ------------------------------------------------------------------------------------- */
/* Palette (TESSRA_CS_PALETTE_4BIT and TESSRA_CS_PALETTE_1BIT overlays)                   */

/**
 * The number of entries of the palette that tessra_init() fetched from the service, or -1
 * while there is none.
 */
int tessra_get_number_of_palette_colors(void);

/**
 * Reads palette entry @index into @color.
 *
 * @param error TESSRA_ERROR_INVALID_ARGUMENT for an index outside 0 to
 *        tessra_get_number_of_palette_colors() - 1 ("Invalid palette color index, %d") or a
 *        NULL @color ("Output parameter can not be NULL").
 */
void tessra_get_palette_color(int index, tessra_palette_color *color, GError **error);

/**
 * Changes palette entry @index. The change reaches every stream with the next redraw.
 *
 * @param error TESSRA_ERROR_INVALID_ARGUMENT for an index out of range or a NULL @color
 *        ("No color specified").
 */
void tessra_set_palette_color(int index, const tessra_palette_color *color, GError **error);

/* ------------------------------------------------------------------------------------- */
/* Setters: may be called before or after tessra_init()                                   */

/**
 * Chooses the backend by name: "cairo", "opengles" or "open" (exact, case-sensitive).
 * Another name leaves the choice unchanged and is logged. NULL is ignored. Takes effect at
 * the next tessra_init().
 */
void tessra_set_backend(const char *name);

/** Sets the render callback and clears the synced render callback. Takes effect at the
 *  next redraw. */
void tessra_set_render_callback(tessra_render_cb cb);

/** Sets the synced render callback and clears the render callback. Takes effect at the
 *  next redraw. */
void tessra_set_synced_render_callback(tessra_synced_render_cb cb);

/** Sets the adjustment callback (NULL: none). Takes effect at the next redraw. */
void tessra_set_adjustment_callback(tessra_adjustment_cb cb);

/** Sets the stream-select callback (NULL: every stream). Takes effect at the next
 *  stream listing. */
void tessra_set_stream_select_callback(tessra_stream_select_cb cb);

/**
 * With a non-zero @enable the service synchronises the CPU's writes to the buffers itself;
 * with 0 the overlays are created for manual synchronisation ("ManualDmaSync"). Applies to
 * service-side overlays created afterwards. tessra_init() with TESSRA_BACKEND_OPENGLES switches
 * to manual synchronisation, whatever was set before; call this function after it only to
 * change that again.
 */
void tessra_enable_cpu_mem_sync(gboolean enable);

#ifdef __cplusplus
}
#endif

#endif /* TESSRA_H */
