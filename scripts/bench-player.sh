#!/usr/bin/env bash
# Player benchmark (not a test): movira-player against ffplay on the same
# 1080p30 H.264 + AAC clip, in the same window size, in one run. Prints, for
# each, the time from start to the first shown frame, the CPU seconds for the
# whole clip and the peak memory, and each as a ratio to ffplay; the renderer
# movira-player drew with; and beside the CPU, the frames of the same run: for
# movira-player the new frames its video display drew and those it dropped as
# late (the display logs both when the presentation stops, read from the run's
# own log folder), for ffplay the frames dropped on its status line. Unless
# BENCH_RENDER_DRIVER names a renderer, movira-player also runs with OpenGL kept
# (SDL_RENDER_DRIVER=opengl): where GL is rasterised in software (Mesa's
# llvmpipe, as under Xvfb) the library itself draws with SDL's software renderer.
#   scripts/bench-player.sh [BUILD_DIR]      (default: build)
# Environment: BENCH_SECONDS (clip length, default 10), BENCH_RUNS (runs of
# each program, median taken, default 3), BENCH_WINDOW (default 1280x720),
# BENCH_RENDER_DRIVER (SDL's renderer for both programs, e.g. software; default
# SDL's own choice, which under Xvfb is OpenGL drawn by Mesa's llvmpipe on the CPU).
# It starts its own Xvfb (black root window, so that the first picture is seen
# on the screen the same way for both programs) and uses SDL's dummy audio.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
PLAYER="$BUILD_DIR/tools/player/movira-player"
SECONDS_LONG=${BENCH_SECONDS:-10}
RUNS=${BENCH_RUNS:-3}
WINDOW=${BENCH_WINDOW:-1280x720}

[ -x "$PLAYER" ] || { echo "bench-player: $PLAYER not built (cmake --build $BUILD_DIR --target movira-player)" >&2; exit 1; }
command -v ffplay >/dev/null || { echo "bench-player: ffplay is missing (apt-get install ffmpeg)" >&2; exit 1; }
command -v Xvfb >/dev/null || { echo "bench-player: Xvfb is missing (apt-get install xvfb)" >&2; exit 1; }

work="$BUILD_DIR/bench-player"
mkdir -p "$work"
clip="$work/clip-1080p30-${SECONDS_LONG}s.mp4"
if [ ! -f "$clip" ]; then
  echo "bench-player: making $clip"
  ffmpeg -nostdin -hide_banner -loglevel error -y \
    -f lavfi -i "testsrc2=size=1920x1080:rate=30" -f lavfi -i "sine=frequency=440:sample_rate=48000" \
    -t "$SECONDS_LONG" -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 60 -c:a aac -b:a 128k \
    -movflags +faststart "$clip.tmp.mp4"
  mv "$clip.tmp.mp4" "$clip"
fi

display=""
for n in $(seq 140 180); do
  if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then display=":$n"; break; fi
done
[ -n "$display" ] || { echo "bench-player: no free X display number" >&2; exit 1; }
Xvfb "$display" -screen 0 1920x1080x24 -br -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
trap 'kill "$xvfb_pid" 2>/dev/null || true' EXIT
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done

width=${WINDOW%x*}
height=${WINDOW#*x}
export DISPLAY="$display" SDL_AUDIODRIVER=dummy
if [ -n "${BENCH_RENDER_DRIVER:-}" ]; then export SDL_RENDER_DRIVER="$BENCH_RENDER_DRIVER"; fi
python3 - "$PLAYER" "$clip" "$width" "$height" "$RUNS" "$work" <<'PY'
import ctypes, ctypes.util, glob, os, re, shutil, statistics, subprocess, sys, threading, time

player, clip, width, height, runs, work = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]

x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XGetImage.restype = ctypes.c_void_p
x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                          ctypes.c_ulong, ctypes.c_int]
x11.XGetPixel.restype = ctypes.c_ulong
x11.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
x11.XDestroyImage.argtypes = [ctypes.c_void_p]


def first_picture_seconds(started, proc, out):
    """Polls the screen under the window's middle until something not black shows."""
    dpy = x11.XOpenDisplay(None)
    root = x11.XDefaultRootWindow(dpy)
    points = [(width // 2 + dx, height // 2 + dy) for dx in (-200, 0, 200) for dy in (-100, 0, 100)]
    while proc.poll() is None:
        image = x11.XGetImage(dpy, root, 0, 0, width, height, 0xFFFFFFFF, 2)
        if image:
            lit = any(x11.XGetPixel(image, px, py) & 0xFFFFFF for px, py in points)
            x11.XDestroyImage(image)
            if lit:
                out.append(time.monotonic() - started)
                return
        time.sleep(0.002)


def run(command, env=None, log_dir=None):
    started = time.monotonic()
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            env=dict(os.environ, **(env or {})))
    seen = []
    watcher = threading.Thread(target=first_picture_seconds, args=(started, proc, seen))
    watcher.start()
    output = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    watcher.join()
    wall = time.monotonic() - started
    if proc.returncode != 0:
        sys.exit(f"bench-player: {command[0]} failed ({proc.returncode}):\n{output}")
    own = re.search(r"\[\s*([0-9.]+) s\] MVR_MSG_VIDEO_RENDERING_START", output)
    log = run_log(log_dir) if log_dir else ""
    if log_dir:
        ended = re.findall(r"Presentation ended: new frames drawn ([0-9]+), dropped as late ([0-9]+)", log)
        drawn, dropped = (int(ended[-1][0]), int(ended[-1][1])) if ended else (None, None)
    else:
        fd = re.findall(r"fd=\s*([0-9]+)", output)
        drawn, dropped = None, int(fd[-1]) if fd else None
    renderer = re.findall(r"Initialized (\S+) renderer\.", log)
    return {
        "drawn": drawn,
        "dropped": dropped,
        "renderer": renderer[-1] if renderer else "?",
        "first": seen[0] if seen else float("nan"),
        "cpu": usage.ru_utime + usage.ru_stime,
        "rss": usage.ru_maxrss / 1024.0,
        "wall": wall,
        "own_first": float(own.group(1)) if own else None,
    }


def run_log(log_dir):
    """The library's log of one run: the files of the run's own log folder."""
    return "".join(open(f, errors="replace").read() for f in sorted(glob.glob(os.path.join(log_dir, "log", "*.log"))))


def fresh_log_dir():
    """An empty log folder for the next movira-player run, so that nothing of an earlier run is read as its own."""
    path = os.path.join(work, "run-log")
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def movira(extra_env=None):
    def make():
        log_dir = fresh_log_dir()
        return [player, "--quiet", "--size", f"{width}x{height}", "--log-dir", log_dir, clip], extra_env, log_dir
    return make


commands = {"movira-player": movira()}
if "SDL_RENDER_DRIVER" not in os.environ:
    commands["movira (GL)"] = movira({"SDL_RENDER_DRIVER": "opengl"})
commands["ffplay"] = lambda: (["ffplay", "-hide_banner", "-loglevel", "error", "-stats", "-autoexit", "-left", "0",
                               "-top", "0", "-x", str(width), "-y", str(height), clip], None, None)
results = {name: [] for name in commands}
for i in range(runs):
    for name, make in commands.items():
        results[name].append(run(*make()))


def median(name, key):
    return statistics.median(r[key] for r in results[name])


frames_out = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-select_streams", "v:0", "-show_entries",
                             "stream=nb_read_packets", "-of", "default=nw=1:nk=1", clip],
                            capture_output=True, text=True).stdout.strip()
clip_frames = int(frames_out) if frames_out.isdigit() else None
print(f"clip: {clip} (1920x1080, 30 fps, {clip_frames} frames, H.264 + AAC), window {width}x{height}, "
      f"median of {runs} run(s) each, SDL audio driver dummy, "
      f"SDL renderer {os.environ.get('SDL_RENDER_DRIVER', 'default')}, Xvfb")
names = [n for n in commands if n != "ffplay"]
print(f"{'':28}" + "".join(f"{n:>15}{'ratio':>7}" for n in names) + f"{'ffplay':>12}   goal (movira-player)")
rows = [("first shown frame (s)", "first", "<= 1.0"), ("CPU for the clip (s)", "cpu", "<= 0.5"),
        ("peak memory (MiB)", "rss", "<= 0.5"), ("wall time (s)", "wall", "")]
for label, key, goal in rows:
    f = median("ffplay", key)
    cells = ""
    for n in names:
        m = median(n, key)
        cells += f"{m:15.3f}{(m / f if f else float('nan')):7.2f}"
    print(f"{label:28}{cells}{f:12.3f}   {goal}")


def frames(r):
    drawn = "-" if r["drawn"] is None else f"{r['drawn']} of {clip_frames}"
    dropped = "?" if r["dropped"] is None else r["dropped"]
    return f"{drawn:>12}{dropped:>9}"


# Every run's CPU with the frames of that same run; the run whose CPU is the median above is marked.
print(f"each run: CPU s, frames drawn, frames dropped (movira-player: its video display's count, dropped as late; "
      f"ffplay: its status line's fd)")
for n in commands:
    for i, r in enumerate(results[n]):
        mark = "   (median)" if runs > 1 and r["cpu"] == median(n, "cpu") else ""
        print(f"  {n:16} run {i + 1}: {r['cpu']:7.3f}{frames(r)}{mark}")
for n in names:
    print(f"{n} drew with the {results[n][-1]['renderer']} renderer")
own = [r["own_first"] for r in results["movira-player"] if r["own_first"] is not None]
if own:
    print(f"movira-player's own MVR_MSG_VIDEO_RENDERING_START time (median): {statistics.median(own):.3f} s")
PY
