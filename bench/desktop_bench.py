#!/usr/bin/python3
"""Start-up time and resident memory of `kelo app`, measured from outside on a virtual display.

Time to painted: from starting the program to the first screenshot that shows the main page
(a screen that is neither blank nor the splash, whose blue tile sits in the middle), polled
straight from the X server every 10 ms or so.
Memory at rest: resident (RSS) and proportional (PSS) set size summed over the program and
every process it started (WebKit's web and network processes), 10 seconds after the page was
painted; PSS counts shared libraries once, RSS once per process.

Peer: the same front end in Debian's chromium, started fresh as an application window
(`--app`) on `kelo serve`: the service is started, and chromium as soon as it answers; time
from starting the service to the page painted, memory of the service and chromium's
processes together. `kelo serve` alone is printed too.
Usage: desktop_bench.py KELO_BINARY   (under xvfb-run, see run-desktop.sh)
"""
import ctypes, os, socket, subprocess, sys, tempfile, time
from PIL import Image

BLUE = (37, 99, 235)
WIDTH, HEIGHT = 1280, 840
SCALE = 4  # screenshots are judged at a quarter of their size


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def is_blue(p):
    return all(abs(p[i] - BLUE[i]) < 8 for i in range(3))


class Display:
    """The virtual display's pixels, read straight from the X server (libX11 through ctypes):
    spawning a screenshot program per poll costs far more than the paint it waits for."""

    def __init__(self):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x11.XGetImage.restype = ctypes.POINTER(XImage)
        self.x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                       ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x11.XDestroyImage.argtypes = [ctypes.POINTER(XImage)]
        self.display = self.x11.XOpenDisplay(None)
        if not self.display:
            raise RuntimeError("no X display (run under xvfb-run)")
        self.root = self.x11.XDefaultRootWindow(self.display)

    def grab(self):
        image = self.x11.XGetImage(self.display, self.root, 0, 0, WIDTH, HEIGHT, 0xFFFFFFFF, 2)  # ZPixmap
        try:
            im = image.contents
            raw = ctypes.string_at(im.data, im.bytes_per_line * im.height)
            return Image.frombuffer("RGB", (im.width, im.height), raw, "raw", "BGRX", im.bytes_per_line, 1)
        finally:
            self.x11.XDestroyImage(image)


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


def main_page_shown(display):
    """Whether the display shows a painted page other than the splash."""
    img = display.grab().resize((WIDTH // SCALE, HEIGHT // SCALE), Image.NEAREST)
    if len(set(img.getdata())) <= 8:
        return False  # black before the first paint, or one flat colour
    # The splash's 72 px tile is centred 36 px above the middle of the window.
    cx, cy, half = WIDTH // 2 // SCALE, (HEIGHT // 2 - 64) // SCALE, 28 // SCALE
    tile = [img.getpixel((x, y)) for x in range(cx - half, cx + half) for y in range(cy - half, cy + half)]
    return sum(1 for p in tile if is_blue(p)) < len(tile) // 3


def tree(pid):
    pids, todo = [], [pid]
    while todo:
        p = todo.pop()
        pids.append(p)
        try:
            with open(f"/proc/{p}/task/{p}/children") as f:
                todo += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return pids


def memory_kib(*roots):
    rss = pss = 0
    names = []
    for root in roots:
        for p in tree(root):
            try:
                own_rss = 0
                with open(f"/proc/{p}/smaps_rollup") as f:
                    for line in f:
                        if line.startswith("Rss:"):
                            own_rss = int(line.split()[1])
                        elif line.startswith("Pss:"):
                            pss += int(line.split()[1])
                rss += own_rss
                with open(f"/proc/{p}/comm") as f:
                    names.append(f"{f.read().strip()} {own_rss / 1024:.0f} MiB")
            except OSError:
                pass
    return rss, pss, names


def answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def start_kelo(kelo, command, port, data):
    env = dict(os.environ, KELO_DATA_DIR=data, AUTO_INDEX_INTERVAL_SECONDS="0")
    return subprocess.Popen([kelo, command, "--host", "127.0.0.1", "--port", str(port)], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def stop(*procs):
    for proc in procs:
        if proc and proc.poll() is None:
            proc.terminate()
    for proc in procs:
        if proc:
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


def wait_for(check, start, seconds=60):
    while time.monotonic() - start < seconds:
        if check():
            return time.monotonic() - start
        time.sleep(0.01)
    return None


def run_serve(kelo, data):
    port = free_port()
    start = time.monotonic()
    proc = start_kelo(kelo, "serve", port, data)
    try:
        ready = wait_for(lambda: answers(port), start)
        time.sleep(10)
        rss, pss, _ = memory_kib(proc.pid)
    finally:
        stop(proc)
    return ready, rss, pss


def run_app(kelo, data, display):
    port = free_port()
    start = time.monotonic()
    proc = start_kelo(kelo, "app", port, data)
    try:
        ready = wait_for(lambda: answers(port) and main_page_shown(display), start)
        time.sleep(10)
        rss, pss, names = memory_kib(proc.pid)
    finally:
        stop(proc)
    return ready, rss, pss, names


def run_chromium(kelo, data, profile, display):
    port = free_port()
    start = time.monotonic()
    serve = start_kelo(kelo, "serve", port, data)
    browser = None
    try:
        if wait_for(lambda: answers(port), start) is None:
            return None, 0, 0, []
        browser = subprocess.Popen(
            ["chromium", f"--app=http://127.0.0.1:{port}/", f"--user-data-dir={profile}",
             f"--window-size={WIDTH},{HEIGHT}", "--window-position=0,0", "--no-sandbox", "--disable-gpu",
             "--disable-quic", "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--no-first-run", "--no-default-browser-check", "--password-store=basic"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ready = wait_for(lambda: main_page_shown(display), start)
        time.sleep(10)
        rss, pss, names = memory_kib(serve.pid, browser.pid)
    finally:
        stop(browser, serve)
    return ready, rss, pss, names


def main():
    kelo = sys.argv[1]
    display = Display()
    with tempfile.TemporaryDirectory() as data, tempfile.TemporaryDirectory() as profile:
        run_serve(kelo, data)  # the first start creates the data folder and database
        serve_ready, serve_rss, serve_pss = run_serve(kelo, data)
        app_ready, app_rss, app_pss, names = run_app(kelo, data, display)
        peer_ready, peer_rss, peer_pss, peer_names = run_chromium(kelo, data, profile, display)
    if app_ready is None:
        print("desktop: the main page was never painted")
        return 1
    mib = lambda kib: f"{kib / 1024:.0f} MiB"
    print(f"desktop `kelo app` processes (RSS each): {', '.join(names)}")
    print(f"desktop start to main page painted: {app_ready:.2f} s")
    print(f"desktop memory at rest: RSS {mib(app_rss)}, PSS {mib(app_pss)}")
    if peer_ready is not None:
        print(f"peer `kelo serve` + chromium --app ({len(peer_names)} processes): painted after {peer_ready:.2f} s, "
              f"RSS {mib(peer_rss)}, PSS {mib(peer_pss)}")
        print(f"ratio app/peer: time {app_ready / peer_ready:.2f}, RSS {app_rss / peer_rss:.2f}, "
              f"PSS {app_pss / peer_pss:.2f}")
    else:
        print("peer chromium: the page was never painted")
    print(f"`kelo serve` alone: answering after {serve_ready:.2f} s, RSS {mib(serve_rss)}, PSS {mib(serve_pss)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
