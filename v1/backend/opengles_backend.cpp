// SPDX-License-Identifier: MIT
// The OpenGL ES backend: the application draws with OpenGL ES straight into the service's
// buffers. Each buffer descriptor is imported once as an EGL image and bound as the colour
// texture of the context's framebuffer, which stays bound for the render callback.
#include "backend.h"

#include "error.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>
// gl2ext.h wants the platform macros that gl3.h brings.
#include <GLES2/gl2ext.h>

#include <cstdint>
#include <map>
#include <memory>

namespace tessra {
namespace {

// The four letters are packed with the first in the lowest byte, which gives 0x34325241.
constexpr EGLint drm_format_argb8888 = 'A' | ('R' << 8) | ('2' << 16) | ('4' << 24);

// The EGL state is shared by all overlay contexts. initialize() fills it, release_egl() empties
// it, and the image destructors read the display.
EGLDisplay display = EGL_NO_DISPLAY;
EGLContext egl_context = EGL_NO_CONTEXT;
// An extension function, looked up at run time by initialize() and called by pre_render for each
// newly imported buffer.
PFNGLEGLIMAGETARGETTEXTURE2DOESPROC image_target_texture = nullptr;

// One imported buffer: its EGL image and the texture bound to it.
struct ImageEntry {
    EGLImage image = EGL_NO_IMAGE;
    GLuint texture = 0;

    ImageEntry() = default;
    // The destructor gives up the texture and the image, so a copy would release both twice.
    ImageEntry(const ImageEntry &) = delete;
    ImageEntry &operator=(const ImageEntry &) = delete;
    ~ImageEntry() {
        // Zero means that no texture was generated. An entry whose import failed has a texture but
        // no image, so the two are tested separately.
        if (texture != 0)
            glDeleteTextures(1, &texture);
        if (image == EGL_NO_IMAGE)
            return;
        // Needs the display that created the image, so entries must be gone before cleanup() ends
        // it.
        if (eglDestroyImage(display, image) == EGL_TRUE)
            return;
        EGLint e = eglGetError();
        if (e == EGL_BAD_DISPLAY)
            log_message(LOG_ERR, "Failed to destroy egl image: EGL_BAD_DISPLAY");
        else if (e == EGL_BAD_PARAMETER)
            log_message(LOG_ERR, "Failed to destroy egl image: EGL_BAD_PARAMETER");
        else
            log_message(LOG_ERR, "Failed to destroy egl image: 0x%04X", static_cast<unsigned>(e));
    }
};

// Construction and destruction both call OpenGL ES, so the context made current by initialize()
// must be current on the calling thread each time.
struct GlesData : BackendData {
    GLuint framebuffer = 0;
    // Zero until the first pre_render creates the depth buffer.
    GLuint depth = 0;
    // Buffer handle -> its image; images live as long as the overlay context.
    std::map<int32_t, std::unique_ptr<ImageEntry>> images;

    GlesData() { glGenFramebuffers(1, &framebuffer); }
    // The framebuffer and its depth buffer go before the images bound to it.
    ~GlesData() {
        glDeleteFramebuffers(1, &framebuffer);
        if (depth != 0)
            glDeleteRenderbuffers(1, &depth);
    }
};

// Reads every pending GL error; the first one is reported.
bool check_gl(GError **error) {
    // GL can hold several error flags at once. Reading until none is left keeps an old error from
    // being blamed on a later call; with two pending, the first fills `error` and the second is
    // only consumed.
    bool failed = false;
    for (GLenum e = glGetError(); e != GL_NO_ERROR; e = glGetError()) {
        // This text stays for any code that the switch does not list.
        const char *text = "glGetError() has reported an UNKNOWN_ERROR";
        switch (e) {
        case GL_INVALID_ENUM:
            text = "glGetError() has reported an INVALID_ENUM error";
            break;
        case GL_INVALID_VALUE:
            text = "glGetError() has reported an INVALID_VALUE error";
            break;
        case GL_INVALID_OPERATION:
            text = "glGetError() has reported an INVALID_OPERATION error";
            break;
        case GL_OUT_OF_MEMORY:
            text = "glGetError() has reported an OUT_OF_MEMORY error";
            break;
        case GL_INVALID_FRAMEBUFFER_OPERATION:
            text = "glGetError() has reported an INVALID_FRAMEBUFFER_OPERATION error";
            break;
        }
        if (!failed)
            set_error_literal(error, TESSRA_ERROR_GRAPHICS, text);
        failed = true;
    }
    return !failed;
}

void adjust_size(int32_t *width, int32_t * /*height*/, GError ** /*error*/) {
    // Rounds up to a multiple of four: 641 becomes 644 / 4 * 4 = 644, and 640 stays. The upper
    // limit keeps the addition of 3 from overflowing; a larger width is left alone.
    if (*width > 0 && *width % 4 != 0 && *width <= INT32_MAX - 3)
        *width = (*width + 3) / 4 * 4;
}

BackendDataPtr create_data(GError ** /*error*/) {
    return make_backend_data<GlesData>();
}

void *pre_render(OverlayContext *context, BackendBuffer buffer, double /*scale*/, GError **error) {
    if (context == nullptr || context->backend_data == nullptr) {
        set_error_literal(error, TESSRA_ERROR_GRAPHICS, "Overlay context not initialized!");
        return nullptr;
    }
    auto &data = *static_cast<GlesData *>(context->backend_data.get());

    // The depth buffer is made once per overlay context, with the size the context has at that
    // moment, and serves all of its colour buffers.
    if (data.depth == 0) {
        glGenRenderbuffers(1, &data.depth);
        glBindRenderbuffer(GL_RENDERBUFFER, data.depth);
        glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, context->width,
                              context->height);
        if (!check_gl(error))
            return nullptr;
        // Attaching works on the bound framebuffer, so ours is bound first. The attachment then
        // stays with it for later renders.
        glBindFramebuffer(GL_FRAMEBUFFER, data.framebuffer);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, data.depth);
        if (!check_gl(error))
            return nullptr;
    }

    // The lookup goes by the service's buffer handle, so the descriptor is used only the first
    // time a handle appears.
    auto found = data.images.find(context->buffer_handle);
    if (found == data.images.end()) {
        auto entry = std::make_unique<ImageEntry>();
        glGenTextures(1, &entry->texture);
        // The bytes per row follow from the total size: 1228800 bytes over 480 rows give 2560,
        // which is 640 pixels of four bytes. A height of zero must not reach the division.
        EGLAttrib pitch = context->height > 0
                              ? static_cast<EGLAttrib>(context->buffer_size / context->height)
                              : 0;
        // Name and value pairs describing a single plane that starts at offset 0, closed by
        // EGL_NONE.
        const EGLAttrib attributes[] = {EGL_WIDTH,
                                        context->width,
                                        EGL_HEIGHT,
                                        context->height,
                                        EGL_LINUX_DRM_FOURCC_EXT,
                                        drm_format_argb8888,
                                        EGL_DMA_BUF_PLANE0_FD_EXT,
                                        buffer.fd,
                                        EGL_DMA_BUF_PLANE0_OFFSET_EXT,
                                        0,
                                        EGL_DMA_BUF_PLANE0_PITCH_EXT,
                                        pitch,
                                        EGL_NONE};
        // A dma-buf import takes no context and no client buffer; the descriptor travels in the
        // attributes.
        entry->image =
            eglCreateImage(display, EGL_NO_CONTEXT, EGL_LINUX_DMA_BUF_EXT, nullptr, attributes);
        EGLint egl_error = eglGetError();
        // Returning before the entry enters the map lets its destructor delete the texture, and
        // the next render with this handle tries the import again.
        if (egl_error != EGL_SUCCESS || entry->image == EGL_NO_IMAGE) {
            set_error(error, TESSRA_ERROR_GRAPHICS,
                      "Failed to create EGL image: eglCreateImageKHR returned EGL_NO_IMAGE - "
                      "0x%4X",
                      static_cast<unsigned>(egl_error));
            return nullptr;
        }
        glBindTexture(GL_TEXTURE_2D, entry->texture);
        // Makes the image's memory the storage of the texture, so drawing into the texture writes
        // the service buffer without a copy.
        image_target_texture(GL_TEXTURE_2D, entry->image);
        glBindTexture(GL_TEXTURE_2D, 0);
        // The map takes ownership, and `found` now points at the new entry just as it would after
        // a successful lookup.
        found = data.images.emplace(context->buffer_handle, std::move(entry)).first;
    }

    // Needed on every render: post_render leaves framebuffer 0 bound, and this render's buffer may
    // differ from the last one.
    glBindFramebuffer(GL_FRAMEBUFFER, data.framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                           found->second->texture, 0);
    // Also catches GL errors left by the texture calls of a new import above.
    if (!check_gl(error))
        return nullptr;
    glViewport(0, 0, context->width, context->height);
    if (!check_gl(error))
        return nullptr;
    // Null is the result on success too, since drawing goes to the bound framebuffer; only `error`
    // tells a failure apart.
    return nullptr;
}

void post_render(OverlayContext * /*context*/, BackendBuffer /*buffer*/, GError ** /*error*/) {
    // Waits until the GPU has finished, so the buffer holds the complete picture when this
    // returns.
    glFinish();
    // Later drawing by the application can then no longer reach the service buffer through this
    // framebuffer.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Gives up whatever initialize() got as far as creating. The context goes before the display it
// belongs to, and the resets at the end make a second call do nothing. Callers that have the
// context current detach it first.
void release_egl() {
    if (egl_context != EGL_NO_CONTEXT)
        eglDestroyContext(display, egl_context);
    if (display != EGL_NO_DISPLAY)
        eglTerminate(display);
    egl_context = EGL_NO_CONTEXT;
    display = EGL_NO_DISPLAY;
    image_target_texture = nullptr;
}

// The name of an EGL error code, or NULL for a code EGL does not define.
const char *egl_error_name(EGLint code) {
    switch (code) {
    case EGL_SUCCESS:
        return "EGL_SUCCESS";
    case EGL_NOT_INITIALIZED:
        return "EGL_NOT_INITIALIZED";
    case EGL_BAD_ACCESS:
        return "EGL_BAD_ACCESS";
    case EGL_BAD_ALLOC:
        return "EGL_BAD_ALLOC";
    case EGL_BAD_ATTRIBUTE:
        return "EGL_BAD_ATTRIBUTE";
    case EGL_BAD_CONFIG:
        return "EGL_BAD_CONFIG";
    case EGL_BAD_CONTEXT:
        return "EGL_BAD_CONTEXT";
    case EGL_BAD_CURRENT_SURFACE:
        return "EGL_BAD_CURRENT_SURFACE";
    case EGL_BAD_DISPLAY:
        return "EGL_BAD_DISPLAY";
    case EGL_BAD_MATCH:
        return "EGL_BAD_MATCH";
    case EGL_BAD_NATIVE_PIXMAP:
        return "EGL_BAD_NATIVE_PIXMAP";
    case EGL_BAD_NATIVE_WINDOW:
        return "EGL_BAD_NATIVE_WINDOW";
    case EGL_BAD_PARAMETER:
        return "EGL_BAD_PARAMETER";
    case EGL_BAD_SURFACE:
        return "EGL_BAD_SURFACE";
    case EGL_CONTEXT_LOST:
        return "EGL_CONTEXT_LOST";
    default:
        return nullptr;
    }
}

// Fails the set-up with `message` (which ends in a colon) followed by the EGL error of the
// call that failed, by name and in hexadecimal: "... failed: EGL_NOT_INITIALIZED (0x3001)".
bool fail_init(GError **error, const char *message) {
    // Read before anything else, because the EGL calls in release_egl() would replace the code.
    const EGLint code = eglGetError();
    const char *name = egl_error_name(code);
    set_error(error, TESSRA_ERROR_GRAPHICS, "%s %s (0x%04X)", message,
              name != nullptr ? name : "unknown EGL error", static_cast<unsigned>(code));
    release_egl();
    return false;
}

// Each step depends on the one before it. After any failure the globals are empty again, so a
// later call starts from the beginning.
void initialize(GError **error) {
    display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    if (display == EGL_NO_DISPLAY) {
        fail_init(error, "Failed to init gles: eglGetDisplay() returned EGL_NO_DISPLAY:");
        return;
    }
    if (eglInitialize(display, nullptr, nullptr) != EGL_TRUE) {
        fail_init(error, "Failed to init gles: eglInitialize() failed:");
        return;
    }
    // Selects the client API that eglCreateContext() below creates a context for.
    if (eglBindAPI(EGL_OPENGL_ES_API) != EGL_TRUE) {
        fail_init(error, "Failed to init gles: eglBindAPI() failed:");
        return;
    }
    // The colour, depth and sample sizes are minimums, so EGL may choose a config with more.
    const EGLint config_attributes[] = {EGL_RENDERABLE_TYPE,
                                        EGL_OPENGL_ES3_BIT,
                                        EGL_RED_SIZE,
                                        8,
                                        EGL_GREEN_SIZE,
                                        8,
                                        EGL_BLUE_SIZE,
                                        8,
                                        EGL_ALPHA_SIZE,
                                        8,
                                        EGL_DEPTH_SIZE,
                                        24,
                                        EGL_SAMPLE_BUFFERS,
                                        1,
                                        EGL_SAMPLES,
                                        4,
                                        EGL_SURFACE_TYPE,
                                        EGL_PBUFFER_BIT,
                                        EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    // The call can succeed and still match nothing, so the count is tested as well. In that case
    // the message ends in "EGL_SUCCESS (0x3000)".
    if (eglChooseConfig(display, config_attributes, &config, 1, &count) != EGL_TRUE || count != 1) {
        fail_init(error, "Failed to init gles: eglChooseConfig() failed:");
        return;
    }
    const EGLint context_attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 3, EGL_NONE};
    egl_context = eglCreateContext(display, config, EGL_NO_CONTEXT, context_attributes);
    if (egl_context == EGL_NO_CONTEXT) {
        fail_init(error, "Failed to init gles: eglCreateContext() returned EGL_NO_CONTEXT:");
        return;
    }
    // No surface is attached, since rendering goes to framebuffer objects. A context is current
    // for one thread only, so the GL calls of the other operations must run on the thread that ran
    // this.
    if (eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, egl_context) != EGL_TRUE) {
        fail_init(error, "Failed to init gles: eglMakeCurrent() failed:");
        return;
    }
    // The header gives only the function's type; the address comes from the driver.
    image_target_texture = reinterpret_cast<PFNGLEGLIMAGETARGETTEXTURE2DOESPROC>(
        eglGetProcAddress("glEGLImageTargetTexture2DOES"));
    if (image_target_texture == nullptr) {
        // Does not go through fail_init(), because the context is already current here and has to
        // be detached before the release.
        set_error(error, TESSRA_ERROR_GRAPHICS,
                  "Failed to source glEGLImageTargetTexture2DOES: 0x%04X",
                  static_cast<unsigned>(eglGetError()));
        // EGL puts off destroying a context while it is current, so it is detached first.
        eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        release_egl();
    }
}

// Overlay contexts must be destroyed before this: their destructors still need the current GL
// context and the display. Without a display there is nothing to detach, and release_egl() then
// has nothing to release.
void cleanup(GError ** /*error*/) {
    if (display != EGL_NO_DISPLAY)
        eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    release_egl();
}

// The entries are positional and must follow the member order of backend_ops. initialize and
// cleanup share a signature, so the compiler would not notice if they changed places.
constexpr backend_ops ops = {adjust_size, create_data, pre_render,
                             post_render, initialize,  cleanup};

} // namespace

const backend_ops &opengles_backend_ops() {
    return ops;
}

} // namespace tessra
