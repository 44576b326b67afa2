// The offscreen web views' speed: building a 1920x1080 frame payload from an
// image beside a plain memcpy of the same bytes (same run), the frames per
// second of design-webview on a 1280x720 page running a CSS animation under
// a private Xvfb, and the median time of a visible-area PNG snapshot of that
// page. Prints its figures last as one JSON line.
//   webview_bench [SECONDS]   SECONDS of frame counting (default 3)
#include <glib.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/webview_child.hpp"
#include "webview/frame_builder.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tessarin::test::WebviewChild;
using tessarin::test::WebviewPacket;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Convert {
  double from_surface_ms;  // the window's ARGB32 surface: what the programs send from
  double from_pixbuf_ms;   // an RGBA image of the window: the general path
  double memcpy_ms;        // the same bytes into a fresh buffer of the same size
};

// Medians of building the payload both ways, and of memcpy.
Convert convert_and_copy() {
  constexpr std::uint32_t w = 1920, h = 1080;
  std::vector<std::uint8_t> image(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7);
  for (std::size_t i = 3; i < image.size(); i += 4) image[i] = 255;  // an opaque page
  std::vector<double> convert, rgba, copy;
  std::uint64_t sink = 0;
  // Each buffer is freed before the next is made, so all three reuse the
  // same memory and none pays for fresh pages the others do not.
  for (int round = 0; round < 41; ++round) {
    {
      const auto start = Clock::now();
      auto frame = tessarin::webview::build_frame_payload_from_argb(image.data(), w, h, w * 4, 1.0f);
      convert.push_back(ms_since(start));
      sink += frame.bytes[frame.size - 1];
    }
    {
      const auto start = Clock::now();
      auto frame = tessarin::webview::build_frame_payload(image.data(), w, h, w * 4, 4, 1.0f);
      rgba.push_back(ms_since(start));
      sink += frame.bytes[frame.size - 1];
    }
    {
      const auto start = Clock::now();
      std::unique_ptr<std::uint8_t[]> copied(new std::uint8_t[image.size() + 12]);
      std::memcpy(copied.get() + 12, image.data(), image.size());
      copy.push_back(ms_since(start));
      sink += copied[image.size() + 11];
    }
  }
  if (sink == 42) std::fputs("", stderr);  // keeps both results alive
  return {median(convert), median(rgba), median(copy)};
}


}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const Convert c = convert_and_copy();
  const double convert_ms = c.from_surface_ms, memcpy_ms = c.memcpy_ms;
  const double convert_ratio = memcpy_ms > 0 ? convert_ms / memcpy_ms : 0;
  const double pixbuf_ratio = memcpy_ms > 0 ? c.from_pixbuf_ms / memcpy_ms : 0;

  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = n > 0 ? std::filesystem::path(std::string(self, static_cast<std::size_t>(n))).parent_path().string()
                          : std::string(".");
  double fps = -1, snapshot_ms = -1;
  std::string note;
  if (auto why = tessarin::test::XvfbServer::missing_tools()) {
    note = *why;
  } else {
    WebviewChild child(dir + "/design-webview");
    if (!child.wait_for('R', 0, std::chrono::seconds(60))) {
      note = "design-webview did not start: " + child.stderr_text();
    } else {
      const std::string page =
          "<!doctype html><style>html,body{margin:0;height:100%}body{animation:c 1s linear infinite}"
          "@keyframes c{0%{background:#f00}50%{background:#00f}100%{background:#f00}}</style><p>frames</p>";
      child.send(R"({"id":1,"cmd":"create","chat":"bench","bridge":"","relay":""})");
      child.send(R"({"id":1,"cmd":"resize","width":1280,"height":720,"scale":1,"zoom":1})");
      child.send(R"({"id":1,"cmd":"visible","render":1,"frames":0})");
      child.send(R"({"id":1,"cmd":"load","url":"tessarin-design://bench/index.html"})");
      auto asked = child.wait_for('A', 1, std::chrono::seconds(60));
      if (asked) {
        gchar* data = g_base64_encode(reinterpret_cast<const guchar*>(page.data()), page.size());
        const auto payload = asked->payload;
        const auto req = payload.substr(payload.find(':') + 1, payload.find(',') - payload.find(':') - 1);
        child.send(R"({"id":1,"cmd":"asset","req":)" + req + R"(,"status":200,"mime":"text/html","data":")" + data +
                   "\"}");
        g_free(data);
        child.wait_for([](const WebviewPacket& p) { return p.type == 'L' && p.payload == "finished"; },
                       std::chrono::seconds(60));
        // Snapshots first, while no frames compete for the pipe.
        std::vector<double> snaps;
        for (int i = 1; i <= 15; ++i) {
          const auto start = Clock::now();
          child.send(R"({"id":1,"cmd":"snapshot","token":)" + std::to_string(i) + "}");
          auto reply = child.wait_for('P', 1, std::chrono::seconds(30));
          if (reply && reply->ok()) snaps.push_back(ms_since(start));
        }
        snapshot_ms = median(snaps);

        child.send(R"({"id":1,"cmd":"visible","render":1,"frames":1})");
        child.wait_for('F', 1, std::chrono::seconds(30));
        child.drain(std::chrono::milliseconds(500));
        int frames = 0;
        const auto start = Clock::now();
        const auto span = std::chrono::duration<double>(seconds);
        while (Clock::now() - start < span) {
          auto p = child.next(std::chrono::milliseconds(200));
          if (p && p->type == 'F' && p->payload.size() == 1280u * 720 * 4 + 12) ++frames;
        }
        fps = frames / (ms_since(start) / 1000.0);
      } else {
        note = "the page asked for nothing";
      }
    }
  }
  std::printf("convert %.3f ms, memcpy %.3f ms; %.1f frames/s; snapshot %.1f ms%s%s\n", convert_ms, memcpy_ms, fps,
              snapshot_ms, note.empty() ? "" : "; ", note.c_str());
  std::printf(
      "{\"convert_ratio\":%.3f,\"convert_ms\":%.3f,\"memcpy_ms\":%.3f,\"rgba_convert_ratio\":%.3f,"
      "\"fps\":%.1f,\"snapshot_ms\":%.1f}\n",
      convert_ratio, convert_ms, memcpy_ms, pixbuf_ratio, fps, snapshot_ms);
  return 0;
}
