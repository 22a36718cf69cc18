/* SPDX-License-Identifier: MIT */
/*
 * opengles: draws with OpenGL ES 3 straight into the camera's buffers.
 *
 *   opengles [SECONDS]   runs for SECONDS (default: until interrupted)
 *
 * With TESSRA_BACKEND_OPENGLES the library imports every buffer of the camera as an EGL image
 * and binds it as the colour attachment of a framebuffer before the render callback runs; the
 * callback draws with OpenGL ES into that framebuffer, with the viewport set to the overlay,
 * and gets NULL as its rendering context. The EGL context is made current on the thread that
 * called tessra_init(): compile shaders and render on that thread.
 *
 * This example draws a house in the top-right quarter of every stream: a sky, a sun, a red
 * roof over a cream wall with a window and a door, and a strip of grass.
 *
 * Orientation: the first row of the buffer (the top row of the overlay as the stream shows it)
 * is the framebuffer's window row y = 0, GL's bottom row. In GL terms the picture is stored
 * upside down; an application that thinks of its overlay with y pointing down the picture, as
 * here, uses pixel coordinates x, y straight as window coordinates (the vertex shader below
 * maps them with y growing towards the picture's bottom, which is GL's top).
 *
 * The import needs an EGL driver that can take dma-buf descriptors
 * (EGL_EXT_image_dma_buf_import), as the camera's GPU driver does; Mesa 25's software driver
 * (llvmpipe, surfaceless platform) takes the virtual camera's shared memory the same way. With
 * a driver that imports nothing (Debian 12's Mesa 22.3) the example still starts and runs, but
 * every redraw reports
 *   Failed to create EGL image: eglCreateImageKHR returned EGL_NO_IMAGE - 0x300C
 * once for every overlay on every stream (0x300C is EGL_BAD_PARAMETER), nothing is drawn, and
 * the buffers go back to the camera untouched. It prints the message when it changes and still
 * exits 0 at the end of its run. On a machine without a window system, run it with
 * EGL_PLATFORM=surfaceless in the environment.
 */
#include <tessra.h>

#include <GLES3/gl3.h>
#include <glib-unix.h>
#include <glib.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static GLuint program;
static GLint size_location, colour_location;
static char *last_message; /* the last redraw error printed */

static GLuint compile(GLenum kind, const char *source) {
    GLuint shader = glCreateShader(kind);
    GLint ok = GL_FALSE;
    glShaderSource(shader, 1, &source, NULL);
    glCompileShader(shader);
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        char log[512];
        glGetShaderInfoLog(shader, sizeof log, NULL, log);
        fprintf(stderr, "opengles: shader: %s\n", log);
    }
    return shader;
}

/* The shaders, made once after tessra_init() has made its EGL context current. */
static int make_program(void) {
    /* Positions in pixels of a 320 x 240 picture, x to the right and y down the picture,
     * stretched over the viewport: window coordinates, since buffer row 0 (the picture's top)
     * is window row 0. */
    static const char *vertex = "#version 300 es\n"
                                "layout(location = 0) in vec2 position;\n"
                                "uniform vec2 size;\n"
                                "void main() {\n"
                                "  gl_Position = vec4(position / size * 2.0 - 1.0, 0.0, 1.0);\n"
                                "}\n";
    static const char *fragment = "#version 300 es\n"
                                  "precision mediump float;\n"
                                  "uniform vec4 colour;\n"
                                  "out vec4 result;\n"
                                  "void main() { result = colour; }\n";
    GLuint vs = compile(GL_VERTEX_SHADER, vertex);
    GLuint fs = compile(GL_FRAGMENT_SHADER, fragment);
    GLint ok = GL_FALSE;
    program = glCreateProgram();
    glAttachShader(program, vs);
    glAttachShader(program, fs);
    glLinkProgram(program);
    glDeleteShader(vs);
    glDeleteShader(fs);
    glGetProgramiv(program, GL_LINK_STATUS, &ok);
    size_location = glGetUniformLocation(program, "size");
    colour_location = glGetUniformLocation(program, "colour");
    return ok == GL_TRUE;
}

static void set_colour(unsigned rgb) {
    glUniform4f(colour_location, (float)(rgb >> 16 & 0xFF) / 255.0f,
                (float)(rgb >> 8 & 0xFF) / 255.0f, (float)(rgb & 0xFF) / 255.0f, 1.0f);
}

static void draw(GLenum mode, const GLfloat *points, int count, unsigned rgb) {
    set_colour(rgb);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, points);
    glDrawArrays(mode, 0, count);
}

static void rectangle(float x0, float y0, float x1, float y1, unsigned rgb) {
    const GLfloat points[] = {x0, y0, x1, y0, x0, y1, x1, y1};
    draw(GL_TRIANGLE_STRIP, points, 4, rgb);
}

/* The render callback: the framebuffer is bound and the viewport covers the overlay. The
 * library finishes the drawing (glFinish) after the callback. */
static void render(void *context, int overlay_id, const tessra_stream_info *stream,
                   tessra_pos_type pos_type, float x, float y, int width, int height,
                   void *user_data) {
    /* The house, in the pixels of a 320 x 240 picture (y down the picture); the overlay may
     * be scaled to a stream, and the viewport covers it. */
    static const GLfloat roof[] = {60, 112, 260, 112, 160, 40};
    GLfloat sun[2 * 18];
    (void)context, (void)overlay_id, (void)stream, (void)pos_type, (void)x, (void)y;
    (void)width, (void)height, (void)user_data;

    sun[0] = 272, sun[1] = 44;
    for (int i = 0; i <= 16; ++i) {
        const double angle = 2.0 * 3.14159265358979 * i / 16;
        sun[2 + 2 * i] = (GLfloat)(272 + 24 * cos(angle));
        sun[3 + 2 * i] = (GLfloat)(44 + 24 * sin(angle));
    }

    glClearColor(0x87 / 255.0f, 0xCE / 255.0f, 0xEB / 255.0f, 1.0f); /* sky */
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glUseProgram(program);
    glUniform2f(size_location, 320.0f, 240.0f);
    glEnableVertexAttribArray(0);
    draw(GL_TRIANGLE_FAN, sun, 18, 0xFFD21E);
    rectangle(0, 200, 320, 240, 0x3C9A32);   /* grass */
    rectangle(80, 112, 240, 210, 0xF2E2B8);  /* wall */
    draw(GL_TRIANGLES, roof, 3, 0xB22222);   /* roof */
    rectangle(100, 132, 132, 164, 0x4F7FBF); /* window */
    rectangle(146, 150, 176, 210, 0x6B3E1E); /* door */
    glDisableVertexAttribArray(0);
    glUseProgram(0);
}

static gboolean tick(gpointer user_data) {
    GError *error = NULL;
    (void)user_data;
    tessra_redraw(&error);
    /* One message for every overlay that failed, joined by "; ": print it when it changes. */
    const char *message = error != NULL ? error->message : "";
    if (last_message == NULL || strcmp(message, last_message) != 0) {
        if (error != NULL)
            fprintf(stderr, "opengles: redraw: %s\n", message);
        g_free(last_message);
        last_message = g_strdup(message);
    }
    g_clear_error(&error);
    return G_SOURCE_CONTINUE;
}

static gboolean quit(gpointer loop) {
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
}

int main(int argc, char **argv) {
    int seconds = argc > 1 ? atoi(argv[1]) : 0;
    GError *error = NULL;

    tessra_settings settings;
    tessra_init_tessra_settings(&settings);
    settings.render_cb = render;
    settings.backend = TESSRA_BACKEND_OPENGLES;
    tessra_init(&settings, &error);
    if (error != NULL) {
        fprintf(stderr, "opengles: cannot start: %s\n", error->message);
        g_error_free(error);
        tessra_cleanup();
        return 1;
    }
    if (!make_program()) {
        fprintf(stderr, "opengles: cannot link the shaders\n");
        tessra_cleanup();
        return 1;
    }

    tessra_overlay_data data;
    tessra_init_overlay_data(&data);
    data.pos_type = TESSRA_POS_RELATIVE;
    data.x = 0.25f;
    data.y = -0.75f;
    data.width = 320; /* the backend rounds the width up to a multiple of 4 */
    data.height = 240;
    if (tessra_create_overlay(&data, NULL, &error) < 0) {
        fprintf(stderr, "opengles: cannot create the overlay: %s\n", error->message);
        g_error_free(error);
        glDeleteProgram(program);
        tessra_cleanup();
        return 1;
    }

    GMainLoop *loop = g_main_loop_new(NULL, FALSE);
    tick(NULL);
    g_timeout_add_seconds(1, tick, NULL);
    g_unix_signal_add(SIGINT, quit, loop);
    g_unix_signal_add(SIGTERM, quit, loop);
    if (seconds > 0)
        g_timeout_add_seconds((guint)seconds, quit, loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);

    /* The program belongs to the library's EGL context, which tessra_cleanup() destroys. */
    glDeleteProgram(program);
    tessra_cleanup();
    g_free(last_message);
    return 0;
}
