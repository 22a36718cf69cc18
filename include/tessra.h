/* SPDX-License-Identifier: MIT */
/**
 * @file tessra.h
 * @brief Draw your own graphics into the camera's video streams.
 *
 * An application describes overlays (where they sit, how large they are, which colour
 * space they use), supplies a render callback and asks the library to redraw. The library
 * finds the camera's video streams, creates a service-side overlay for every pair of
 * stream and overlay, fetches a pixel buffer for each pair, lets the application draw into
 * it through the chosen backend and submits the result.
 *
 * @par Threads and the main loop
 * The library starts no threads. Every function runs on the caller's thread. The
 * application must run a GLib main loop in the thread-default main context of the thread
 * that called tessra_init(): the appearance and disappearance of the camera's graphics
 * service and the changes of the stream list arrive there. Call the functions of this
 * header from the thread that runs that main loop, or serialise the calls with it.
 * The render and adjustment callbacks run while the library holds its internal locks:
 * they must not call tessra_init(), tessra_cleanup(), tessra_create_overlay(),
 * tessra_destroy_overlay(), tessra_set_overlay_position(), tessra_set_overlay_size(),
 * tessra_redraw() or tessra_reload_streams(). The stream-select callback runs while the
 * stream list is locked: it must not call tessra_init(), tessra_cleanup(),
 * tessra_destroy_overlay(), tessra_redraw() or tessra_reload_streams(). Such a call, made on
 * the thread that runs the callback, would wait for ever; the library refuses it instead
 * with TESSRA_ERROR_INVALID_ARGUMENT and a message that names the call and the callback
 * ("tessra_redraw() can not be called from the render callback: the callback runs under the
 * library's locks"); tessra_cleanup(), which has no error to report, writes that to syslog
 * and does nothing. The palette and resolution functions may be called from any callback.
 *
 * @par Errors
 * Every function that can fail takes a GError location as its last argument, as GLib
 * does; NULL is allowed when the caller does not want the details. Errors of the library
 * itself are in the domain #TESSRA_ERROR with the codes of #tessra_error; errors of GIO
 * and D-Bus are passed on in their own domains, at times with a prefix. Functions that
 * return a number return -1 on failure. An argument error leaves the library's state
 * unchanged; no function stops the process on a bad argument. The caller owns the GError
 * it receives and frees it with g_error_free() or g_clear_error().
 *
 * @par Calling order
 * settings (a #tessra_settings record or the setters) -> tessra_init() -> any number of
 * overlay, palette, resolution and redraw calls -> tessra_cleanup(). tessra_init() may be
 * called again after tessra_cleanup(), or after a tessra_init() that failed; a second
 * tessra_init() after one that succeeded is refused ("The library is already initialized:
 * call tessra_cleanup() first") and changes nothing.
 *
 * An application may also end without tessra_cleanup(), by returning from main() or calling
 * exit(): the library runs no clean-up of its own at exit, and the kernel takes back its
 * memory, mappings and descriptors. Call tessra_cleanup() first to remove the overlays from
 * the streams at once.
 *
 * @par Lifetimes
 * Records passed to the library (#tessra_settings, #tessra_overlay_data,
 * #tessra_palette_color) are copied during the call and may be reused or freed as soon as
 * it returns. Pointers handed to the callbacks (the rendering context, the
 * #tessra_stream_info, the #tessra_timestamp) are valid until the callback returns. Overlay
 * ids are valid until tessra_destroy_overlay() or tessra_cleanup(). The user data given to
 * tessra_create_overlay() is stored, not copied: it must stay valid until the overlay is
 * destroyed or tessra_cleanup() returns.
 */
#ifndef TESSRA_H
#define TESSRA_H

#include <glib.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------------------- */
/* Enumerations                                                                          */

/**
 * @brief The underlying type of the enumerations: empty in C, `: int` in C++.
 *
 * The enumerations are 32-bit integers; in C++ every int value is a valid value of them, as
 * it is in C, so a record filled by C code can hold values outside the listed ones.
 */
#ifdef __cplusplus
#define TESSRA_ENUM_TYPE : int
#else
#define TESSRA_ENUM_TYPE
#endif

/** @brief Rendering backends, chosen in #tessra_settings or with tessra_set_backend(). */
typedef enum TESSRA_ENUM_TYPE {
    TESSRA_BACKEND_CAIRO = 1,    /**< cairo image backend: the render callback receives a
                                      cairo_t * on a cleared image surface, scaled to the
                                      stream so that it draws in the overlay's own pixels;
                                      on palette overlays the alpha channel holds the indices
                                      (see #tessra_color_space and tessra-cairo.h). The
                                      default. */
    TESSRA_BACKEND_OPENGLES = 2, /**< OpenGL ES backend: the render callback draws with
                                      OpenGL ES into the bound framebuffer and receives NULL
                                      as rendering context. Needs a driver that can import
                                      dma-buf descriptors as EGL images
                                      (EGL_EXT_image_dma_buf_import). The viewport covers
                                      the buffer (the width rounded up to a multiple of 4),
                                      with a depth buffer of the same size. Orientation: the
                                      buffer's first row, the top row of the overlay as the
                                      stream shows it, is window row y = 0, GL's bottom
                                      row: window y grows down the picture as the
                                      stream shows it (the guide's "Which way up"). */
    TESSRA_BACKEND_OPEN = 3      /**< Open backend: the render callback receives the address
                                      of the buffer memory and writes pixels (or palette
                                      indices) in the service's layout itself. */
} tessra_backend;

/**
 * @brief Which point of the overlay its position refers to.
 *
 * Any other value is not refused: the overlay is placed as with TESSRA_ANCHOR_TOPLEFT.
 */
typedef enum TESSRA_ENUM_TYPE {
    TESSRA_ANCHOR_TOPLEFT = 0, /**< the overlay's top-left corner */
    TESSRA_ANCHOR_CENTER = 1   /**< the overlay's centre */
} tessra_anchor;

/**
 * @brief How an overlay's x and y are read.
 *
 * Any other value is not refused (neither by tessra_create_overlay() nor by
 * tessra_set_overlay_position()): the overlay is placed as with TESSRA_POS_RELATIVE at (0, 0),
 * the middle of the stream, whatever x and y say.
 */
typedef enum TESSRA_ENUM_TYPE {
    TESSRA_POS_TOPLEFT = 0,      /**< the top-left corner of the stream; x and y unused */
    TESSRA_POS_TOPRIGHT = 1,     /**< the top-right corner */
    TESSRA_POS_BOTTOMLEFT = 2,   /**< the bottom-left corner */
    TESSRA_POS_BOTTOMRIGHT = 3,  /**< the bottom-right corner */
    TESSRA_POS_RELATIVE = 4,     /**< x and y from -1.0 to 1.0 across the stream */
    TESSRA_POS_SOURCE_PIXELS = 5 /**< x and y in pixels of the camera source, 0 or more */
} tessra_pos_type;

/**
 * @brief Pixel formats of an overlay.
 *
 * The redraw rounds an overlay's width and height up to the format's steps: 2 x 2 pixels for
 * ARGB32, a width of 8 and a height of 2 for 4-bit palettes, 32 x 32 for 1-bit palettes.
 *
 * How the cairo backend holds palette indices (tessra-cairo.h has helpers that do it right):
 * - TESSRA_CS_PALETTE_4BIT: the surface is CAIRO_FORMAT_A8 of half the overlay's width, and
 *   one alpha byte holds two indices, the left pixel's in its low four bits and the right
 *   pixel's in its high four bits. A solid index i is the alpha byte 17 * i, the cairo alpha
 *   17 * i / 255.0 (index 15 is alpha 1.0). Any other alpha gives the two pixels of a byte
 *   two different indices: alpha 1 / 255.0 paints index 1 into every second pixel and
 *   index 0 into the others. The context is scaled by 0.5 horizontally on top of the
 *   stream's scale, so that it still draws in pixels, two of them to a byte.
 * - TESSRA_CS_PALETTE_1BIT: the surface is CAIRO_FORMAT_A1; alpha 0.5 or more is index 1,
 *   less is index 0.
 * - Antialiasing is off on palette overlays. Draw with CAIRO_OPERATOR_SOURCE: the default
 *   operator blends a new index with the one under it into a third. The cleared surface is
 *   index 0 everywhere.
 *
 * With the open backend the buffer holds the indices in the same order: four bits a pixel,
 * the first pixel of a byte in the low bits; one bit a pixel, the first in bit 0.
 *
 * Any value not listed is not refused: such an overlay is drawn as ARGB32, without the
 * rounding.
 */
typedef enum TESSRA_ENUM_TYPE {
    TESSRA_CS_ARGB32 = 0,       /**< 32 bits per pixel */
    TESSRA_CS_PALETTE_4BIT = 1, /**< 4-bit palette indices, two pixels a byte */
    TESSRA_CS_PALETTE_1BIT = 2, /**< 1-bit palette indices, eight pixels a byte */
    TESSRA_CS_UNDEFINED = 3     /**< refused at redraw with "Undefined colorspace" */
} tessra_color_space;

/** @brief Kinds of video stream, as reported in tessra_stream_info.stream_type. */
typedef enum TESSRA_ENUM_TYPE {
    TESSRA_STREAM_JPEG = 0,  /**< JPEG */
    TESSRA_STREAM_H264 = 1,  /**< H.264 */
    TESSRA_STREAM_H265 = 2,  /**< H.265 */
    TESSRA_STREAM_YCBCR = 3, /**< uncompressed YCbCr; such streams never get overlays */
    TESSRA_STREAM_VOUT = 4,  /**< video output */
    TESSRA_STREAM_OTHER = 5  /**< any other kind */
} tessra_stream_type;

/**
 * @brief The error domain of the library: the quark of "Tessra-Error".
 *
 * Test an error with g_error_matches(error, TESSRA_ERROR, code), the code one of
 * #tessra_error.
 */
#define TESSRA_ERROR (g_quark_from_static_string("Tessra-Error"))

/**
 * @brief Error codes in the domain #TESSRA_ERROR.
 *
 * The library sets no other codes in its domain. The messages are the library's own texts;
 * where a function's documentation quotes one, %d and %f stand for the values concerned.
 */
typedef enum TESSRA_ENUM_TYPE {
    TESSRA_ERROR_OVERLAY_SIZE = 1000,        /**< A width or height below 1 after the
                                                  adjustment callback: "Invalid overlay size:
                                                  %dx%d"; or one that only a stream's scale
                                                  makes unusable, with the stream, its scale
                                                  and the scaled size: "Invalid overlay size:
                                                  1x1 of overlay 3 is 0x0 on stream 1 (scaled
                                                  by 0.667): ...". */
    TESSRA_ERROR_GRAPHICS = 2000,            /**< A failure of cairo, EGL or OpenGL ES, of
                                                  mapping a buffer, or of setting up the
                                                  service-side overlay: for example "Failed to
                                                  mmap the overlay buffer: %s", "Backend not
                                                  compatible on this chip", "Failed to get
                                                  overlay handle". */
    TESSRA_ERROR_SERVICE = 3000,             /**< A failure talking to the camera's services;
                                                  a failed request on the command channel
                                                  carries the service's own numeric code inside
                                                  the message. Also "Palette is not
                                                  initialized", and "Could not parse the source
                                                  resolution: " followed by the service's
                                                  answer in double quotes. */
    TESSRA_ERROR_INVALID_ARGUMENT = 5000,    /**< An argument of an exported function out of
                                                  range, and "Undefined colorspace". */
    TESSRA_ERROR_SERVICE_UNAVAILABLE = 6000, /**< The camera's graphics service is gone; it
                                                  will be used again when it returns: "Overlay
                                                  service is not available". */
    TESSRA_ERROR_BACKEND = 7000              /**< Backend selection failed, or a backend
                                                  operation was used before a backend was
                                                  selected by tessra_init(). */
} tessra_error;

/* ------------------------------------------------------------------------------------- */
/* Records                                                                               */

/**
 * @brief What the callbacks are told about a stream.
 *
 * Filled afresh before every render; the pointer a callback receives is valid until the
 * callback returns. Copy the record to keep it.
 */
typedef struct {
    gint32 stream_id;   /**< the stream's id on the camera */
    gint32 camera;      /**< camera number (0 for a quad view) */
    gint32 width;       /**< the stream's resolution: width in pixels */
    gint32 height;      /**< the stream's resolution: height in pixels */
    gint32 rotation;    /**< degrees */
    gint32 mirrored;    /**< 1 when the stream is mirrored */
    gint32 stream_type; /**< a tessra_stream_type */
} tessra_stream_info;

/**
 * @brief The time of the video frame a buffer belongs to, as the service reports it.
 *
 * Handed to the synced render callback; the pointer is valid until the callback returns.
 */
typedef struct {
    gint64 sec;  /**< seconds */
    gint64 usec; /**< microseconds, added to the seconds */
} tessra_timestamp;

/**
 * @brief One entry of the colour palette of palette-based overlays.
 *
 * Colours are straight, not premultiplied: alpha 0 is transparent, 255 opaque.
 */
typedef struct {
    guint8 red;      /**< red, 0 to 255 */
    guint8 green;    /**< green, 0 to 255 */
    guint8 blue;     /**< blue, 0 to 255 */
    guint8 alpha;    /**< alpha, 0 (transparent) to 255 (opaque) */
    gint32 pixelate; /**< 1: the service pixelates the video under this colour */
} tessra_palette_color;

/**
 * @brief Render callback, called once for every overlay on every selected stream during a
 * redraw.
 *
 * It runs on the thread that redraws: the caller of tessra_redraw(), tessra_destroy_overlay(),
 * tessra_reload_streams() or tessra_init(), or the main loop when the library draws a stream
 * the camera added or a listing after the graphics service returned. The library holds its
 * locks meanwhile: see the rule in the file's description.
 *
 * @par Units of the arguments
 * x and y are in the units of #tessra_overlay_data (-1.0 to 1.0 across the stream for
 * TESSRA_POS_RELATIVE, pixels of the camera source for TESSRA_POS_SOURCE_PIXELS, unused for
 * the corners), never scaled. width and height are the size of the buffer drawn into, in
 * pixels of the stream: the overlay's width and height after the adjustment callback,
 * multiplied by the stream's scale factor when `scale_to_stream` is set (the larger of
 * stream width / source width and stream height / source height; without it the factor is
 * 1), truncated, then rounded up to the colour space's steps. With the defaults and a
 * 1280x720 stream of a 1920x1080 source, a 300 x 150 overlay is drawn at width 200 and
 * height 100. Per backend:
 * - TESSRA_BACKEND_CAIRO: the surface is width x height pixels (width / 2 bytes a row for
 *   4-bit palettes), but the cairo context is already scaled by the stream's factor, so its
 *   units are the overlay's own pixels: the overlay covers 0 to width / factor and 0 to
 *   height / factor (300 x 150 above), and a rectangle of width x height would be scaled
 *   twice. tessra_cairo_overlay_size() in tessra-cairo.h gives the overlay's size in the
 *   context's units.
 * - TESSRA_BACKEND_OPEN: the buffer is exactly width x height pixels, rows without gaps
 *   (width * 4 bytes a row for ARGB32, width / 2 for 4-bit and width / 8 for 1-bit
 *   palettes).
 * - TESSRA_BACKEND_OPENGLES: the framebuffer and viewport are width rounded up to a
 *   multiple of 4, by height pixels.
 *
 * @param rendering_context what to draw with: a cairo_t * (TESSRA_BACKEND_CAIRO), NULL
 *        with the framebuffer bound (TESSRA_BACKEND_OPENGLES), or the address of the
 *        buffer memory (TESSRA_BACKEND_OPEN). Valid only during the call.
 * @param overlay_id the overlay's id from tessra_create_overlay()
 * @param stream the stream drawn on (its width and height are its resolution in pixels);
 *        valid only during the call
 * @param pos_type,x,y the position after the adjustment callback, unscaled (see above)
 * @param width,height the size drawn at, in pixels of the stream: after the adjustment
 *        callback, the scaling and the rounding to the colour space's steps (see above;
 *        not the cairo context's units)
 * @param user_data the pointer given to tessra_create_overlay()
 */
typedef void (*tessra_render_cb)(void *rendering_context, int overlay_id,
                                 const tessra_stream_info *stream, tessra_pos_type pos_type,
                                 float x, float y, int width, int height, void *user_data);

/**
 * @brief Synced render callback: like tessra_render_cb, with the time of the video frame the
 * buffer belongs to.
 *
 * Set it with tessra_set_synced_render_callback(). The buffer is submitted with the same
 * time, so that the service shows the drawing with that frame.
 *
 * @param rendering_context as for tessra_render_cb; valid only during the call
 * @param overlay_id the overlay's id from tessra_create_overlay()
 * @param stream the stream drawn on; valid only during the call
 * @param pos_type,x,y the position after the adjustment callback, unscaled, as for
 *        tessra_render_cb
 * @param width,height the size drawn at, in pixels of the stream, as for tessra_render_cb
 * @param timestamp the time of the buffer's video frame; valid only during the call
 * @param user_data the pointer given to tessra_create_overlay()
 */
typedef void (*tessra_synced_render_cb)(void *rendering_context, int overlay_id,
                                        const tessra_stream_info *stream, tessra_pos_type pos_type,
                                        float x, float y, int width, int height,
                                        const tessra_timestamp *timestamp, void *user_data);

/**
 * @brief Adjustment callback, called before every render of an overlay on a stream; it may
 * change the position type, x, y, width and height for that stream.
 *
 * The changes apply to that stream and that redraw only; the overlay's own description is
 * left as it is. A width or height below 1 fails that overlay on that stream with
 * TESSRA_ERROR_OVERLAY_SIZE. It runs under the library's locks, like the render callback.
 *
 * @param overlay_id the overlay's id from tessra_create_overlay()
 * @param stream the stream about to be drawn on; valid only during the call
 * @param pos_type,x,y the position to use, in the units of #tessra_overlay_data; the
 *        callback may change them. A relative position it moves outside -1.0 to 1.0 is
 *        not refused: it is sent cut to that range.
 * @param width,height the size to use, in the units of #tessra_overlay_data, before scaling
 *        to the stream; the callback may change them
 * @param user_data the pointer given to tessra_create_overlay()
 */
typedef void (*tessra_adjustment_cb)(int overlay_id, const tessra_stream_info *stream,
                                     tessra_pos_type *pos_type, float *x, float *y, int *width,
                                     int *height, void *user_data);

/**
 * @brief Stream-select callback, asked once for every stream the library discovers.
 *
 * It is asked at every listing of the streams (tessra_init(), tessra_reload_streams(), the
 * return of the graphics service) and for every stream the service adds, on the thread that
 * lists or on the main loop. YCbCr streams are never offered.
 *
 * @param camera the stream's camera number (0 for a quad view)
 * @param width,height the stream's resolution
 * @param rotation the stream's rotation in degrees
 * @param mirrored 1 when the stream is mirrored
 * @param stream_type a tessra_stream_type
 * @return non-zero to draw overlays on the stream, 0 to leave it without overlays.
 */
typedef int (*tessra_stream_select_cb)(int camera, int width, int height, int rotation,
                                       int mirrored, int stream_type);

/**
 * @brief The application's choice of backend and callbacks, read by tessra_init().
 *
 * Fill it with tessra_init_tessra_settings() first. tessra_init() copies it.
 */
typedef struct {
    tessra_render_cb render_cb;               /**< the render callback */
    tessra_adjustment_cb adjustment_cb;       /**< optional */
    tessra_stream_select_cb stream_select_cb; /**< optional: without it every stream */
    tessra_backend backend;                   /**< default TESSRA_BACKEND_CAIRO */
} tessra_settings;

/**
 * @brief The description of one overlay.
 *
 * Fill it with tessra_init_overlay_data() first. tessra_create_overlay() copies it.
 */
typedef struct {
    tessra_anchor anchor;           /**< default TESSRA_ANCHOR_TOPLEFT */
    tessra_pos_type pos_type;       /**< default TESSRA_POS_RELATIVE */
    float x;                        /**< default 0.0: with the defaults, the overlay's
                                         top-left corner is at the middle of the stream */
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
 * @brief Fills @p settings with the defaults: no callbacks, TESSRA_BACKEND_CAIRO.
 *
 * @param settings the record to fill; NULL is ignored.
 */
void tessra_init_tessra_settings(tessra_settings *settings);

/**
 * @brief Connects to the camera's services and gets ready to draw.
 *
 * Fetches the camera's palette, sets up the backend, lists the streams (asking the
 * stream-select callback) and starts watching the graphics service on the calling thread's
 * thread-default main context.
 *
 * @param settings the backend and callbacks; NULL uses what the setters stored. The record
 *        is copied; the callbacks and backend stored by the setters are overwritten (the
 *        synced render callback is kept).
 * @param error TESSRA_ERROR_INVALID_ARGUMENT when the library is already initialized
 *        ("The library is already initialized: call tessra_cleanup() first"), when called
 *        from a callback, when neither or both of a render callback and
 *        a synced render callback are set ("At least one render callback must be provided,
 *        but not both") or the backend is unknown ("Unavailable backend selected in
 *        application"); TESSRA_ERROR_BACKEND or TESSRA_ERROR_GRAPHICS when the backend
 *        cannot be set up (for OpenGL ES, messages starting "Failed to init gles: " and
 *        ending in the EGL error of the call that failed, by name and in hexadecimal, such
 *        as "Failed to init gles: eglInitialize() failed: EGL_NOT_INITIALIZED (0x3001)",
 *        which a machine without a window system gives unless the environment has
 *        EGL_PLATFORM=surfaceless);
 *        errors of the services otherwise (D-Bus errors in their own domain when the
 *        graphics service does not answer, TESSRA_ERROR_SERVICE for the command channel).
 *
 * With TESSRA_BACKEND_OPENGLES the buffers are always synchronised manually (see
 * tessra_enable_cpu_mem_sync()), even when this call fails later. After a failure call
 * tessra_cleanup() before trying again. The EGL context of the OpenGL ES backend is made
 * current on the calling thread; render on that thread.
 */
void tessra_init(const tessra_settings *settings, GError **error);

/**
 * @brief Releases everything tessra_init() built: the service-side overlays, the overlays of
 * the registry (their ids become invalid), the palette and the backend.
 *
 * Never fails; may be called twice, or before tessra_init(). The stored settings and
 * callbacks are kept for the next tessra_init().
 */
void tessra_cleanup(void);

/**
 * @brief Forgets every stream and its service-side overlays, lists the camera's streams again
 * and redraws them.
 *
 * Each stream is offered to the stream-select callback again. Must not be called from a
 * callback. Before tessra_init() it keeps and draws nothing: it succeeds when the graphics
 * service answers, and reports the listing's D-Bus error when there is none.
 *
 * @param error errors of the listing (a D-Bus error prefixed with "No result returned when
 *        getting list of streams: ") and of the redraw, as for tessra_redraw().
 */
void tessra_reload_streams(GError **error);

/**
 * @brief Draws every overlay on every selected stream through the callbacks and submits the
 * buffers.
 *
 * Failures of single overlays do not stop the others; they are gathered into one error
 * whose message lists every failure, newest first, separated by "; ", and which carries the
 * domain and code of the first failure. A failed overlay is tried again at the next redraw.
 * Palette changes made since the last redraw travel with it. Must not be called from a
 * callback.
 *
 * Before tessra_init() there are no streams: the call succeeds and draws nothing. A size
 * that the camera's overlay service refuses (too wide or too high for it) is not refused by
 * tessra_create_overlay() or tessra_set_overlay_size(): it fails here, on every stream, with
 * the service's own D-Bus error, at every redraw until the size changes; the virtual
 * camera's is "GDBus.Error:com.vorn.Overlay2.Error.InvalidArgument: Invalid Size: 100000x10".
 *
 * @param error TESSRA_ERROR_SERVICE_UNAVAILABLE ("Overlay service is not available") while
 *        the graphics service is gone; otherwise the gathered failures, for example
 *        TESSRA_ERROR_OVERLAY_SIZE ("Invalid overlay size: %dx%d", or with the stream,
 *        its scale and the scaled size when only the scale makes the size unusable),
 *        TESSRA_ERROR_INVALID_ARGUMENT ("Undefined colorspace"), TESSRA_ERROR_GRAPHICS
 *        ("Failed to create EGL image: eglCreateImageKHR returned EGL_NO_IMAGE - 0x%4X" on
 *        a driver that cannot import dma-bufs, "Backend not compatible on this chip"),
 *        TESSRA_ERROR_SERVICE and D-Bus errors of the services. A failure whose newest
 *        message is the D-Bus error "com.vorn.Overlay2.Error.NoSuchStream" (a stream that
 *        ended during the redraw) is not reported.
 */
void tessra_redraw(GError **error);

/* ------------------------------------------------------------------------------------- */
/* Overlays                                                                               */

/**
 * @brief Fills @p data with the defaults: anchor top-left, position relative at (0, 0),
 * 256 x 256, z order 0, ARGB32, scaled to the stream.
 *
 * @param data the record to fill; NULL is ignored.
 */
void tessra_init_overlay_data(tessra_overlay_data *data);

/**
 * @brief Creates an overlay; it is drawn at the next redraw.
 *
 * @param data the overlay's description; copied
 * @param user_data handed to every callback for this overlay; stored, not copied, so it must
 *        stay valid until the overlay is destroyed or tessra_cleanup() returns
 * @param error TESSRA_ERROR_SERVICE_UNAVAILABLE while the graphics service is gone
 *        ("Overlay service is not available"); TESSRA_ERROR_INVALID_ARGUMENT for a NULL
 *        @p data ("No overlay data specified"), a position outside -1.0 to 1.0
 *        (TESSRA_POS_RELATIVE: "Invalid position x=%f y=%f") or below 0
 *        (TESSRA_POS_SOURCE_PIXELS: "Invalid position x=%d y=%d"), a negative width or
 *        height ("Invalid size width=%d height=%d"), or a call before tessra_init().
 * @return the overlay's id (1 or more, never reused until tessra_cleanup()), or -1.
 *
 * A width or height of 0 is accepted here and refused at redraw time unless the adjustment
 * callback makes it positive. Must not be called from a callback.
 *
 * Not checked here, so not refused: an anchor, position type or colour space outside the
 * listed values (drawn as the defaults: TESSRA_ANCHOR_TOPLEFT, TESSRA_POS_RELATIVE at (0, 0),
 * ARGB32; TESSRA_CS_UNDEFINED is refused at redraw), a width or height larger than the
 * service accepts (refused at redraw with the service's error, see tessra_redraw()), and a
 * position that puts the overlay partly or wholly outside the stream (a relative position
 * of 1.0 with the top-left anchor, a source position past the source's size): such an
 * overlay is created and drawn, and the camera shows what lies on the stream, possibly
 * nothing.
 */
int tessra_create_overlay(const tessra_overlay_data *data, void *user_data, GError **error);

/**
 * @brief Destroys an overlay and redraws at once, so that it disappears from every stream.
 *
 * An unknown id removes nothing. Must not be called from a callback.
 *
 * @param overlay_id the id from tessra_create_overlay(); invalid afterwards
 * @param error reports the redraw, as for tessra_redraw() (TESSRA_ERROR_SERVICE_UNAVAILABLE
 *        while the graphics service is gone; the overlay is removed all the same).
 */
void tessra_destroy_overlay(int overlay_id, GError **error);

/**
 * @brief Moves an overlay; the next redraw carries the move to the streams.
 *
 * Must not be called from a callback. Before tessra_init() no overlay exists, so every id is
 * refused with "No overlay exists with the id: %d". A position type outside the listed
 * values is not refused (see #tessra_pos_type).
 *
 * @param overlay_id the id from tessra_create_overlay()
 * @param pos_type,x,y the new position, read as for tessra_overlay_data
 * @param error TESSRA_ERROR_INVALID_ARGUMENT for a position out of range (as for
 *        tessra_create_overlay()) or an unknown id ("No overlay exists with the id: %d").
 */
void tessra_set_overlay_position(int overlay_id, tessra_pos_type pos_type, float x, float y,
                                 GError **error);

/**
 * @brief Resizes an overlay; the next redraw recreates its service-side overlays at the new
 * size.
 *
 * Must not be called from a callback. Before tessra_init() every id is refused with "No
 * overlay exists with the id: %d". A size larger than the camera's overlay service accepts
 * is not refused here but at the next redraw (see tessra_redraw()).
 *
 * @param overlay_id the id from tessra_create_overlay()
 * @param width,height the new size in pixels, 0 or more
 * @param error TESSRA_ERROR_INVALID_ARGUMENT for a negative width or height ("Invalid size
 *        width=%d height=%d") or an unknown id ("No overlay exists with the id: %d").
 */
void tessra_set_overlay_size(int overlay_id, int width, int height, GError **error);

/* ------------------------------------------------------------------------------------- */
/* Cameras and backends                                                                   */

/**
 * @brief The maximum width of a camera source, from the graphics service (cached per
 * camera).
 *
 * @param camera the camera number
 * @param error the D-Bus error of the service (for example for an unknown camera), or
 *        TESSRA_ERROR_SERVICE when its answer cannot be read ("Could not parse the source
 *        resolution: " followed by the answer in double quotes).
 * @return the width, or -1 with @p error set.
 */
int tessra_get_max_resolution_width(int camera, GError **error);

/**
 * @brief The maximum height of a camera source, from the graphics service (cached per
 * camera).
 *
 * @param camera the camera number
 * @param error as for tessra_get_max_resolution_width().
 * @return the height, or -1 with @p error set.
 */
int tessra_get_max_resolution_height(int camera, GError **error);

/**
 * @brief TRUE exactly for TESSRA_BACKEND_CAIRO, TESSRA_BACKEND_OPENGLES and
 * TESSRA_BACKEND_OPEN.
 *
 * @param backend the backend kind to check
 * @return TRUE for a backend of this library, FALSE for any other value.
 */
gboolean tessra_is_backend_supported(tessra_backend backend);

/* ------------------------------------------------------------------------------------- */
/* Palette (TESSRA_CS_PALETTE_4BIT and TESSRA_CS_PALETTE_1BIT overlays)                   */

/**
 * @brief The number of entries of the palette that tessra_init() fetched from the service, or
 * -1 while there is none.
 *
 * @return the number of entries, or -1 before tessra_init() and after tessra_cleanup().
 */
int tessra_get_number_of_palette_colors(void);

/**
 * @brief Reads palette entry @p index into @p color.
 *
 * The entry as the application last set it, or the camera's default. Before tessra_init()
 * and after tessra_cleanup() there is no palette: every index is refused with "Invalid
 * palette color index, %d".
 *
 * @param index the entry, 0 to tessra_get_number_of_palette_colors() - 1
 * @param color where to write the entry
 * @param error TESSRA_ERROR_INVALID_ARGUMENT for an index outside 0 to
 *        tessra_get_number_of_palette_colors() - 1 ("Invalid palette color index, %d") or a
 *        NULL @p color ("Output parameter can not be NULL").
 */
void tessra_get_palette_color(int index, tessra_palette_color *color, GError **error);

/**
 * @brief Changes palette entry @p index. The change reaches every stream with the next
 * redraw.
 *
 * The palette is the application's: it starts as the camera's default at tessra_init() and
 * is fetched anew, with the changes lost, at the next tessra_init(). Setting an entry to
 * the colour it has changes nothing. Before tessra_init() and after tessra_cleanup() every
 * index is refused with "Invalid palette color index, %d", so set the palette after
 * tessra_init().
 *
 * @param index the entry, 0 to tessra_get_number_of_palette_colors() - 1 (and at most 63)
 * @param color the new colour; copied
 * @param error TESSRA_ERROR_INVALID_ARGUMENT for an index out of range ("Invalid palette
 *        color index, %d"; an index of 64 or more in a larger palette: "Palette color index
 *        %d can not be changed: only entries 0 to 63 reach the service") or a NULL
 *        @p color ("No color specified").
 */
void tessra_set_palette_color(int index, const tessra_palette_color *color, GError **error);

/* ------------------------------------------------------------------------------------- */
/* Setters: may be called before or after tessra_init()                                   */

/**
 * @brief Chooses the backend by name: "cairo", "opengles" or "open" (exact,
 * case-sensitive).
 *
 * Another name leaves the choice unchanged and is only logged, to syslog ("tessra_set_backend():
 * Attempting to set unsupported backend: %s"), since the function reports no error: check
 * the name, or use #tessra_settings. Takes effect at the next tessra_init().
 *
 * @param name the backend's name, read during the call only; NULL is ignored.
 */
void tessra_set_backend(const char *name);

/**
 * @brief Sets the render callback and clears the synced render callback. Takes effect at
 * the next redraw.
 *
 * @param cb the render callback
 */
void tessra_set_render_callback(tessra_render_cb cb);

/**
 * @brief Sets the synced render callback and clears the render callback. Takes effect at
 * the next redraw.
 *
 * tessra_init() keeps it, so set it before tessra_init() with a settings record whose
 * render_cb is NULL, or with NULL settings.
 *
 * @param cb the synced render callback
 */
void tessra_set_synced_render_callback(tessra_synced_render_cb cb);

/**
 * @brief Sets the adjustment callback. Takes effect at the next redraw.
 *
 * @param cb the adjustment callback; NULL: none
 */
void tessra_set_adjustment_callback(tessra_adjustment_cb cb);

/**
 * @brief Sets the stream-select callback. Takes effect at the next stream listing.
 *
 * @param cb the stream-select callback; NULL: every stream
 */
void tessra_set_stream_select_callback(tessra_stream_select_cb cb);

/**
 * @brief Chooses who synchronises the CPU's writes to the buffers.
 *
 * With a non-zero @p enable the service synchronises the CPU's writes to the buffers itself;
 * with 0 the overlays are created for manual synchronisation ("ManualDmaSync"). Applies to
 * service-side overlays created afterwards. tessra_init() with TESSRA_BACKEND_OPENGLES
 * switches to manual synchronisation, whatever was set before; call this function after it
 * only to change that again.
 *
 * @param enable non-zero: the service synchronises; 0: manual synchronisation
 */
void tessra_enable_cpu_mem_sync(gboolean enable);

#ifdef __cplusplus
}
#endif

#endif /* TESSRA_H */
