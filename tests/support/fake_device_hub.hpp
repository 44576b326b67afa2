// A fake device hub for tests and benches: a small node program installed
// as the hub package (with the installer's completion marker) into an
// adapters folder. It speaks the hub's side of the HTTP API on its --port:
// prints a line with "?token=…", serves /readyz without a token and the
// rest only with "Authorization: Bearer <token>", lists the devices of
// `devices.json` in its state folder (FAKE_HUB_DIR), boots and shuts them
// down there, answers screenshots with PNG bytes, and appends every
// request (method, url, authorization, body) to `requests.jsonl`. A word in
// the state folder's `mode` file changes it: "crash" (exits at once),
// "hang" (not ready while the word stays), "notoken" (closes its output without a token),
// "garbage" (answers actions with an HTML error page, read anew for each
// request), "taken" (another listener holds the port it was given,
// answering every request with 200 and appending it to `squatter.jsonl`;
// the hub listens on a port of its own and prints that one). Its arguments and a
// few variables it was given go to `started.jsonl`, one line per start. It
// can also be packed as an npm tarball, for a loopback registry to serve,
// with install scripts that leave a trace.
//
// Header-only; the helpers write files and are safe from any thread.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <boost/json.hpp>

#include "support/captured_run.hpp"

namespace tessarin::test {

inline constexpr const char* fake_hub_version = "0.19.0-canary-20261023-1357114";

inline constexpr const char* fake_hub_script = R"js(
const http = require('http');
const fs = require('fs');
const path = require('path');
const dir = process.env.FAKE_HUB_DIR || '.';
const args = process.argv.slice(2);
const port = Number(args[args.indexOf('--port') + 1]);
const read = (name, fallback) => { try { return fs.readFileSync(path.join(dir, name), 'utf8'); } catch { return fallback; } };
const mode = read('mode', '').trim();
fs.appendFileSync(path.join(dir, 'started.jsonl'), JSON.stringify({args, pid: process.pid,
  androidHome: process.env.ANDROID_HOME || null, extra: process.env.EXPO_DEVICE_HUB_EMULATOR_EXTRA_ARGS || null,
  noColor: process.env.NO_COLOR || null, forceColor: process.env.FORCE_COLOR || null}) + '\n');
if (mode === 'crash') process.exit(3);
const token = 'tok_' + Math.random().toString(36).slice(2) + '-Z';
const devicesFile = path.join(dir, 'devices.json');
const devices = () => JSON.parse(read('devices.json', '{}'));
const save = (d) => fs.writeFileSync(devicesFile, JSON.stringify(d));
const png = Buffer.from('89504e470d0a1a0a0000000d49484452', 'hex');
const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', (c) => body += c);
  req.on('end', () => {
    fs.appendFileSync(path.join(dir, 'requests.jsonl'), JSON.stringify({method: req.method, url: req.url,
      authorization: req.headers.authorization || null, body}) + '\n');
    const send = (status, obj) => { res.writeHead(status, {'Content-Type': 'application/json'}); res.end(JSON.stringify(obj)); };
    if (req.url === '/readyz') { if (read('mode', '').trim() === 'hang') return send(503, {}); return send(200, {ok: true}); }
    if (req.headers.authorization !== 'Bearer ' + token) return send(401, {error: 'token'});
    if (read('mode', '').trim() === 'garbage' && req.method === 'POST') { res.writeHead(502); return res.end('<html><body>' + 'bad gateway '.repeat(100) + '</body></html>'); }
    const d = devices();
    const all = [...(d.simulators || []), ...(d.emulators || [])];
    if (req.method === 'GET' && req.url === '/api/devices') { res.writeHead(200); return res.end(read('devices.json', '{}')); }
    const find = (id) => all.find((x) => x.id === id || x.name === id);
    if (req.url === '/api/devices/boot') {
      const b = JSON.parse(body); const dev = find(b.id);
      const override = read('boot.json', '');
      if (override) return send(200, JSON.parse(override));
      if (b.id === 'missing') return send(500, {ok: false});
      if (!dev) {
        // An AVD the hub did not list: it starts as a new running emulator.
        const started = {id: 'emulator-5556', name: b.name, platform: b.platform, booted: true};
        d.emulators = [...(d.emulators || []), started]; save(d);
        return send(200, {ok: true, serial: started.id});
      }
      dev.booted = true; save(d); return send(200, {ok: true, id: dev.id});
    }
    if (req.url === '/api/devices/shutdown' || req.url === '/vendor/serve-sim/grid/api/shutdown') {
      const b = JSON.parse(body); const dev = find(b.id || b.udid);
      if (!dev) return send(500, {ok: false, error: '  no such device  '});
      dev.booted = false; save(d); return send(200, {ok: true});
    }
    if (req.url === '/vendor/serve-sim/grid/api/start') return send(200, {ok: true});
    if (req.url.includes('/api/screenshot?device=')) {
      const id = decodeURIComponent(req.url.split('device=')[1]);
      const dev = find(id);
      if (!dev || !dev.booted) return send(409, {error: 'not booted'});
      res.writeHead(200, {'Content-Type': 'image/png'}); return res.end(png);
    }
    send(404, {error: 'unknown'});
  });
});
const listen = () => server.listen(mode === 'taken' ? 0 : port, '127.0.0.1', () => {
  if (mode === 'notoken') { fs.closeSync(1); return; }
  console.log('Starting device hub');
  console.log('Device hub ready at http://127.0.0.1:' + server.address().port + '/?token=' + token + '&view=grid');
});
if (mode !== 'taken') listen();
else http.createServer((req, res) => {
  let body = '';
  req.on('data', (c) => body += c);
  req.on('end', () => {
    fs.appendFileSync(path.join(dir, 'squatter.jsonl'), JSON.stringify({method: req.method, url: req.url,
      authorization: req.headers.authorization || null, body}) + '\n');
    res.writeHead(200, {'Content-Type': 'application/json'}); res.end('{"ok":true,"emulators":[]}');
  });
}).listen(port, '127.0.0.1', listen);
)js";

// The fake hub's package.json: the pinned version, its bin "hub.js"; with
// `scripted`, its preinstall, install and postinstall scripts run
// "install.js".
inline std::string fake_hub_manifest(bool scripted = false) {
  return std::string(R"({"name":"expo-device-hub","version":")") + fake_hub_version +
         R"(","bin":{"expo-device-hub":"hub.js"})" +
         (scripted ? R"(,"scripts":{"preinstall":"node install.js","install":"node install.js",)"
                     R"("postinstall":"node install.js"}})"
                   : "}");
}

// Packs the fake hub as npm would (a gzipped tar of "package/") into
// `folder`, with the real `tar`, for a loopback npm registry to serve;
// returns the tarball, empty when tar failed. With `script_marker`, each
// install script of the package appends its name ("preinstall", …) as a
// line to that file.
inline std::filesystem::path pack_fake_hub(const std::filesystem::path& folder,
                                           const std::filesystem::path& script_marker = {}) {
  auto staging = folder / ".fake-hub";
  std::filesystem::create_directories(staging / "package");
  const bool scripted = !script_marker.empty();
  std::ofstream(staging / "package" / "package.json") << fake_hub_manifest(scripted);
  std::ofstream(staging / "package" / "hub.js") << fake_hub_script;
  if (scripted)
    std::ofstream(staging / "package" / "install.js")
        << "require('fs').appendFileSync(" << boost::json::serialize(boost::json::string(script_marker.string()))
        << ", process.env.npm_lifecycle_event + '\\n');\n";
  auto tarball = folder / (std::string("expo-device-hub-") + fake_hub_version + ".tgz");
  auto tar = find_program("tar");
  if (!tar) return {};
  auto packed = run_captured({*tar, "-czf", tarball.string(), "-C", staging.string(), "package"},
                             {{"PATH", "/usr/bin:/bin"}});
  std::filesystem::remove_all(staging);
  return packed.exit_code == 0 ? tarball : std::filesystem::path();
}

// Installs the fake hub as the pinned package into `adapters`; returns the entry.
inline std::filesystem::path install_fake_hub(const std::filesystem::path& adapters) {
  auto root = adapters / "expo-device-hub" / fake_hub_version;
  auto pkg = root / "node_modules" / "expo-device-hub";
  std::filesystem::create_directories(pkg);
  std::ofstream(pkg / "package.json") << fake_hub_manifest();
  std::ofstream(pkg / "hub.js") << fake_hub_script;
  std::ofstream(root / ".tessarin-install-ok") << fake_hub_version;
  return pkg / "hub.js";
}

}  // namespace tessarin::test
