// SPDX-License-Identifier: MIT
// The daemon's configuration: a small key file and the command-line option values, read into a
// Config.
//
// Key file:
//   [camera 1]         source=1920x1080
//   [stream 0]         camera=1  resolution=1920x1080  fps=30  type=h264  rotation=0  mirror=0
//                      swap=false
//   [service]          versions=1.0;1.2
//   [palette]          3=255,255,0,0     15=255,0,0,0,pixelate
// Stream groups, when there are any, replace the default streams; cameras and palette entries
// are changed one by one.
#pragma once

#include "virtcam.h"

#include <gio/gio.h>

#include <string>
#include <vector>

namespace tessra::virtcam {

bool load_config_file(const std::string &path, Config &config, GError **error);
// "N=WxH"
bool parse_camera_option(const std::string &text, CameraConfig &camera, GError **error);
// The highest frame rate a stream may have.
inline constexpr int kMaxStreamFps = 240;
// The widest and highest a stream may be: its frames are composed, encoded and written at
// this size (a frame of 16384x16384 holds 1 GiB).
inline constexpr int kMaxStreamSide = 16384;

// "ID:CAMERA:WxH[@FPS]:TYPE[:ROTATION[:MIRROR[:SWAP]]]"
bool parse_stream_option(const std::string &text, StreamConfig &stream, GError **error);
// "1.0,1.2" or "1.0;1.2"
std::vector<std::string> parse_versions_list(const std::string &text);
// The same, refusing a version the command protocol does not have (1.0, 1.1, 1.2).
bool parse_versions_option(const std::string &text, std::vector<std::string> &versions,
                           GError **error);
// "a,r,g,b[,pixelate]"
bool parse_palette_text(const std::string &text, PaletteEntry &entry, GError **error);
// Replaces the camera with the same id, or adds it.
void set_camera(Config &config, const CameraConfig &camera);
// Camera `camera`'s source resolution; false when the configuration has no such camera.
bool camera_size(const Config &config, int camera, int &width, int &height);
// Replaces the palette entry, growing the palette with transparent entries if needed.
void set_palette_entry(Config &config, int index, const PaletteEntry &entry);

} // namespace tessra::virtcam
