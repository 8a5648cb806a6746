#!/usr/bin/python3
"""Start-up time and resident memory of `kelo app`, measured from outside on a virtual display.

Time to painted: from starting the program to the first screenshot that shows the main page
(the splash's blue tile gone from a screen that is not blank). Memory at rest: resident and
proportional set size of the program and every process it started (WebKit's web and network
processes), 10 seconds after the page was painted. The peer is `kelo serve` on the same data:
its time until the service answers and its memory at rest.
Usage: desktop_bench.py KELO_BINARY   (under xvfb-run, see run-desktop.sh)
"""
import io, os, socket, subprocess, sys, tempfile, time
from PIL import Image

BLUE = (37, 99, 235)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def screen():
    png = subprocess.run(["import", "-window", "root", "png:-"], capture_output=True, check=True).stdout
    img = Image.open(io.BytesIO(png)).convert("RGB").resize((320, 210))
    pixels = list(img.getdata())
    blue = sum(1 for p in pixels if abs(p[0] - BLUE[0]) < 8 and abs(p[1] - BLUE[1]) < 8 and abs(p[2] - BLUE[2]) < 8)
    return blue, len(set(pixels))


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


def memory_kib(pid):
    rss = pss = 0
    names = []
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Rss:"):
                        rss += int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss += int(line.split()[1])
            with open(f"/proc/{p}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return rss, pss, names


def answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def run(kelo, command, data):
    port = free_port()
    env = dict(os.environ, KELO_DATA_DIR=data, AUTO_INDEX_INTERVAL_SECONDS="0")
    start = time.monotonic()
    proc = subprocess.Popen([kelo, command, "--host", "127.0.0.1", "--port", str(port)], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ready = None
    try:
        while time.monotonic() - start < 60:
            if command == "serve":
                if answers(port):
                    ready = time.monotonic() - start
                    break
                time.sleep(0.01)
            else:
                blue, colours = screen()
                if answers(port) and blue < 20 and colours > 8:
                    ready = time.monotonic() - start
                    break
        time.sleep(10)
        rss, pss, names = memory_kib(proc.pid)
    finally:
        proc.terminate()
        proc.wait(timeout=30)
    return ready, rss, pss, names


def main():
    kelo = sys.argv[1]
    with tempfile.TemporaryDirectory() as data:
        run(kelo, "serve", data)  # first start creates the data folder and database
        serve_ready, serve_rss, serve_pss, _ = run(kelo, "serve", data)
        app_ready, app_rss, app_pss, names = run(kelo, "app", data)
    if app_ready is None:
        print("desktop: the main page was never painted")
        return 1
    print(f"desktop start to main page painted: {app_ready:.2f} s "
          f"(service answering in `serve`: {serve_ready:.2f} s, ratio {app_ready / serve_ready:.1f})")
    print(f"desktop memory at rest ({', '.join(names)}): RSS {app_rss / 1024:.0f} MiB, PSS {app_pss / 1024:.0f} MiB "
          f"(`serve` alone: RSS {serve_rss / 1024:.0f} MiB, PSS {serve_pss / 1024:.0f} MiB; "
          f"ratio RSS {app_rss / serve_rss:.1f}, PSS {app_pss / serve_pss:.1f})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
