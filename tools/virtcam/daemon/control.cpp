// SPDX-License-Identifier: MIT
#include "control.h"

#include "compose.h"

#include <algorithm>
#include <string>
#include <vector>

namespace tessra::virtcam {

// Answers the camera's control calls over D-Bus. attach() parses the interface, starts the two
// sinks and registers the object last, so a call finds its sink already made. on_control_call then
// picks a route by method name: listings are answered on the spot, recording calls go to the
// RecordingControl, and frame and report calls become a request with one function to serve it and
// one to refuse it, pushed to a sink. Each route has to answer its invocation exactly once. The
// handlers share one Parts by plain reference, so it has to outlive the registration and every
// queued request.
struct Control::Parts {
    Parts(FrameSource &f, RecordingControl *r) : frames(f), camera(f.camera()), recording(r) {}
    FrameSource &frames;
    VirtualCamera &camera;
    // Null for a camera that does not record; on_recording_call then refuses both recording
    // methods.
    RecordingControl *recording = nullptr;
    NodeInfoPtr info;
    // Zero means not registered, since GDBus gives no valid registration that number.
    guint registration = 0;
    // The sinks are declared last and so destroyed first, while the members that their requests
    // reach through `&d` still exist.
    std::unique_ptr<Sink> png_sink;    // from attach() to detach()
    std::unique_ptr<Sink> report_sink; // the same
};

namespace {

// GDBus checks incoming arguments against these signatures, so the format strings in the handlers
// and the replies must agree with them: WriteFrame takes (is), read as "(i&s)", and StopRecording
// returns (tt). Change both sides together.
const char kControlXml[] = R"(<node>
  <interface name='com.tessra.VirtCam.Control'>
    <method name='GetReport'>
      <arg type='s' name='json' direction='out'/>
    </method>
    <method name='WriteFrames'>
      <arg type='s' name='dir' direction='in'/>
      <arg type='as' name='paths' direction='out'/>
    </method>
    <method name='WriteFrame'>
      <arg type='i' name='stream' direction='in'/>
      <arg type='s' name='path' direction='in'/>
    </method>
    <method name='ListStreams'>
      <arg type='s' name='text' direction='out'/>
    </method>
    <method name='ListOverlays'>
      <arg type='a(ioiib)' name='overlays' direction='out'/>
    </method>
    <method name='StartRecording'>
      <arg type='i' name='stream' direction='in'/>
      <arg type='s' name='path' direction='in'/>
    </method>
    <method name='StopRecording'>
      <arg type='i' name='stream' direction='in'/>
      <arg type='t' name='frames' direction='out'/>
      <arg type='t' name='dropped' direction='out'/>
    </method>
  </interface>
</node>)";

// StartRecording and StopRecording, handed to the recording control; stopping finishes the
// file off this thread and answers from there.
void on_recording_call(Control::Parts &d, const gchar *method, GVariant *parameters,
                       GDBusMethodInvocation *invocation) {
    RecordingControl *control = d.recording;
    gint32 stream = 0;
    // Stays null for StopRecording, and that is how the code below tells the two methods apart.
    const char *path = nullptr;
    // "&s" borrows the string from `parameters` without copying it, so `path` must not be kept
    // beyond them.
    if (g_strcmp0(method, "StartRecording") == 0)
        g_variant_get(parameters, "(i&s)", &stream, &path);
    else
        g_variant_get(parameters, "(i)", &stream);
    const std::vector<StreamConfig> streams = d.camera.streams();
    const bool known_stream = std::any_of(
        streams.begin(), streams.end(), [stream](const StreamConfig &s) { return s.id == stream; });
    // Tested before the stream, so a camera without recording gives this answer even for a stream
    // id that does not exist.
    if (!control) {
        g_dbus_method_invocation_return_dbus_error(
            invocation, kErrorInjected, "This camera does not record (only tessra-virtcam does)");
        return;
    }
    if (!known_stream) {
        g_dbus_method_invocation_return_dbus_error(invocation, kErrorNoSuchStream,
                                                   ("No stream " + std::to_string(stream)).c_str());
        return;
    }
    // A D-Bus string is never null, so even an empty path counts as StartRecording here.
    if (path) {
        ErrorPtr err;
        if (!control->start_recording(stream, path, out(err))) {
            g_dbus_method_invocation_return_dbus_error(invocation, kErrorInvalidArgument,
                                                       error_text(err));
            return;
        }
        // A null value sends an empty reply, which fits a method declared without out arguments.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    // The invocation's reference goes with its answer, given once from `done`.
    control->stop_recording(
        stream, [invocation](const RecordingResult &result, const GError *error) {
            // The result is read only when there is no error. The casts matter because
            // g_variant_new takes variable arguments and reads exactly 64 bits for each "t".
            if (error)
                g_dbus_method_invocation_return_dbus_error(invocation, kErrorInvalidArgument,
                                                           error->message);
            else
                g_dbus_method_invocation_return_value(
                    invocation, g_variant_new("(tt)", static_cast<guint64>(result.frames),
                                              static_cast<guint64>(result.dropped)));
        });
}

// One stream's frame into `path`, answered; on the PNG sink's thread.
void write_frame(Control::Parts &d, int stream, const std::string &path,
                 GDBusMethodInvocation *invocation) {
    // No frame is reported to the caller as an unknown stream, before anything is written to
    // `path`.
    FramePtr frame = d.frames.frame(stream);
    if (!frame) {
        g_dbus_method_invocation_return_dbus_error(invocation, kErrorNoSuchStream,
                                                   ("No stream " + std::to_string(stream)).c_str());
        return;
    }
    ErrorPtr err;
    if (!write_png(frame->surface.get(), path, out(err))) {
        // GDBus does not take the error over here, so `err` still frees it.
        g_dbus_method_invocation_return_gerror(invocation, err.get());
        return;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Every stream's frame into `dir`, answered with the paths; on the PNG sink's thread.
void write_frames(Control::Parts &d, const std::string &dir, GDBusMethodInvocation *invocation) {
    ErrorPtr err;
    const std::vector<std::string> paths = d.frames.write_frames(dir, out(err));
    // Failure is judged by the error and not by the list: no paths and no error is a valid, empty
    // answer.
    if (err) {
        g_dbus_method_invocation_return_gerror(invocation, err.get());
        return;
    }
    GVariantBuilder list;
    // The type is given up front so that the array can be closed even when no path was added;
    // without it GLib could not infer the element type.
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    for (const std::string &p : paths)
        g_variant_builder_add(&list, "s", p.c_str());
    // g_variant_new ends the builder and takes its contents, so `list` needs no clearing
    // afterwards.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &list));
}

// WriteFrame and WriteFrames, handed to the PNG sink, whose thread composes the frames, writes
// the files and answers: nothing of it runs on the bus thread. One past the sink's bound, and
// those still waiting when the camera stops, are refused.
void on_frames_call(Control::Parts &d, const gchar *method, GVariant *parameters,
                    GDBusMethodInvocation *invocation) {
    const bool every = g_strcmp0(method, "WriteFrames") == 0;
    // Stays 0 for WriteFrames, where it is not used.
    gint32 stream = 0;
    const char *path = nullptr;
    if (every)
        g_variant_get(parameters, "(&s)", &path);
    else
        g_variant_get(parameters, "(i&s)", &stream, &path);
    // The invocation's reference goes with its answer, given once from one of the two.
    Sink::Request request;
    // The path is copied into the request because "&s" only borrowed it and the request runs later
    // on another thread. `d` is captured by reference and must still exist then.
    request.serve = [&d, every, stream, target = std::string(path), invocation] {
        if (every)
            write_frames(d, target, invocation);
        else
            write_frame(d, stream, target, invocation);
    };
    request.refuse = [every, invocation](Sink::Refusal why) {
        // Full means that the queue had reached its bound; any other reason is answered as the
        // camera stopping.
        if (why == Sink::Refusal::Full) {
            const std::string text =
                "The camera is busy writing frames: " + std::to_string(kMaxWaitingFrameWrites) +
                " requests wait already; ask again once one is answered";
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.LimitsExceeded", text.c_str());
        } else {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.Failed",
                every ? "The camera stopped before writing the frames"
                      : "The camera stopped before writing the frame");
        }
    };
    // From here the request belongs to the sink, whose thread may already have answered, so
    // `invocation` must not be touched after this.
    d.png_sink->push(std::move(request));
}

// GetReport: what each overlay costs, as --report writes it, made and answered on the report
// sink's thread (its size grows with the overlays), never the bus thread's.
void on_report_call(Control::Parts &d, GDBusMethodInvocation *invocation) {
    // The invocation's reference goes with its answer, given once from one of the two.
    Sink::Request request;
    // The report is made when the request is served, so it shows the costs at that moment and not
    // at the time of the call.
    request.serve = [&d, invocation] {
        const std::string report = d.camera.cost_report();
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", report.c_str()));
    };
    request.refuse = [invocation](Sink::Refusal why) {
        if (why == Sink::Refusal::Full) {
            const std::string text =
                "The camera is busy writing reports: " + std::to_string(kMaxWaitingReports) +
                " requests wait already; ask again once one is answered";
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.LimitsExceeded", text.c_str());
        } else {
            g_dbus_method_invocation_return_dbus_error(invocation,
                                                       "org.freedesktop.DBus.Error.Failed",
                                                       "The camera stopped before the report");
        }
    };
    // As with frames, the invocation is the sink's to answer from here on.
    d.report_sink->push(std::move(request));
}

void on_control_call(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                     const gchar *method, GVariant *parameters, GDBusMethodInvocation *invocation,
                     gpointer data) {
    // The same pointer that attach() passed as user data when registering.
    Control::Parts &d = *static_cast<Control::Parts *>(data);
    if (g_strcmp0(method, "GetReport") == 0) {
        on_report_call(d, invocation);
    } else if (g_strcmp0(method, "WriteFrames") == 0 || g_strcmp0(method, "WriteFrame") == 0) {
        on_frames_call(d, method, parameters, invocation);
    } else if (g_strcmp0(method, "ListStreams") == 0) {
        const std::string text = d.camera.describe_streams();
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", text.c_str()));
    } else if (g_strcmp0(method, "ListOverlays") == 0) {
        // Stream, object path, width, height, and whether a submitted image is shown.
        GVariantBuilder list;
        // The element type has to match the "(ioiib)" below and the signature in kControlXml.
        // GVariant accepts only a valid D-Bus object path for "o".
        g_variant_builder_init(&list, G_VARIANT_TYPE("a(ioiib)"));
        for (const OverlayInfo &o : d.camera.overlays(-1, false))
            g_variant_builder_add(&list, "(ioiib)", o.stream_id, o.object_path.c_str(), o.width,
                                  o.height, o.shown ? TRUE : FALSE);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ioiib))", &list));
    } else if (g_strcmp0(method, "StartRecording") == 0 ||
               g_strcmp0(method, "StopRecording") == 0) {
        on_recording_call(d, method, parameters, invocation);
    }
}

// The property handlers are null because the interface declares no properties.
const GDBusInterfaceVTable kControlVTable = {on_control_call, nullptr, nullptr, {}};

} // namespace

Control::Control(FrameSource &frames, RecordingControl *recording)
    : parts_(std::make_unique<Parts>(frames, recording)) {
    // `parts_` is already built when the camera gets this pointer, and the object must stay at its
    // address from now on.
    frames.camera().add_extension(this);
}

// Defined here because the header only declares Parts, and unique_ptr needs the complete type to
// delete it.
Control::~Control() = default;

bool Control::attach(GDBusConnection *connection, GError **error) {
    Parts &d = *parts_;
    // Parsed once and kept, so attaching again reuses it. On bad XML, GLib fills `error`.
    if (!d.info)
        d.info.reset(g_dbus_node_info_new_for_xml(kControlXml, error));
    if (!d.info)
        return false;
    Sink::Options png;
    png.name = "virtcam-png";
    png.max_waiting = kMaxWaitingFrameWrites;
    // Each attach makes new sinks, replacing those of an earlier run.
    d.png_sink = std::make_unique<Sink>(png, Sink::Callbacks());
    if (!d.png_sink->start(error))
        return false;
    Sink::Options reports;
    reports.name = "virtcam-report";
    reports.max_waiting = kMaxWaitingReports;
    d.report_sink = std::make_unique<Sink>(reports, Sink::Callbacks());
    if (!d.report_sink->start(error))
        return false;
    // `d` is passed without a free function, as `parts_` keeps ownership of it.
    d.registration = g_dbus_connection_register_object(
        connection, kControlPath, d.info->interfaces[0], &kControlVTable, &d, nullptr, error);
    return d.registration != 0;
}

void Control::detach(GDBusConnection *connection) {
    Parts &d = *parts_;
    // A sink is null if attach() never ran or returned before making it, so detaching after a
    // partial attach skips what is missing.
    for (Sink *sink : {d.png_sink.get(), d.report_sink.get()}) {
        if (sink)
            sink->stop();
    }
    if (d.registration != 0)
        g_dbus_connection_unregister_object(connection, d.registration);
    // Cleared so that a second detach does not unregister the same id again.
    d.registration = 0;
}

} // namespace tessra::virtcam
