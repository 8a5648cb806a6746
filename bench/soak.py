# Mixed load on a running service for a bounded time: searches, thumbnails, previews, status
# polls and sign-ins with wrong passwords from several clients, while a changer thread adds,
# rewrites and removes library pictures and index runs pick the changes up. Prints requests,
# unexpected answers and p99 latency per route for each sixth of the run, and the server's
# resident memory at the start and at the end of each sixth.
import io, json, os, random, sys, threading, time, urllib.request, uuid
from PIL import Image

base, pid, library, token, seconds, clients = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], float(sys.argv[5]), int(sys.argv[6])
EXPECTED = {"search": {200}, "thumb": {200, 404}, "preview": {200, 404}, "status": {200}, "login": {400, 401, 429}, "reindex": {200, 409}}
lock = threading.Lock()
stats = {}  # (phase, route) -> [latencies], errors
errors = []
start = time.time()
PHASES = 6


def rss_mb():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS"):
                return int(line.split()[1]) / 1024
    return 0


def picture(seed):
    rnd = random.Random(seed)
    img = Image.new("RGB", (320, 240), tuple(rnd.randrange(256) for _ in range(3)))
    for _ in range(12):
        x, y = rnd.randrange(300), rnd.randrange(220)
        img.paste(tuple(rnd.randrange(256) for _ in range(3)), (x, y, x + rnd.randrange(10, 120), y + rnd.randrange(10, 120)))
    buf = io.BytesIO()
    img.save(buf, "JPEG", quality=85)
    return buf.getvalue()


def call(route, method, path, body=None, headers=None):
    req = urllib.request.Request(base + path, data=body, method=method, headers=headers or {})
    req.add_header("Cookie", f"kelo_session={token}")
    t0 = time.time()
    try:
        with urllib.request.urlopen(req, timeout=60) as res:
            status, data = res.status, res.read()
    except urllib.error.HTTPError as e:
        status, data = e.code, e.read()
    except Exception as e:  # connection failures count as errors
        status, data = 0, str(e).encode()
    elapsed = time.time() - t0
    phase = min(PHASES - 1, int((time.time() - start) / (seconds / PHASES)))
    with lock:
        stats.setdefault((phase, route), []).append(elapsed)
        if status not in EXPECTED[route]:
            errors.append((route, path, status, data[:200]))
    return status, data


def search(seed):
    boundary = uuid.uuid4().hex
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"image\"; filename=\"q.jpg\"\r\n"
            f"Content-Type: image/jpeg\r\n\r\n").encode() + picture(seed) + f"\r\n--{boundary}--\r\n".encode()
    status, data = call("search", "POST", "/api/search", body, {"Content-Type": f"multipart/form-data; boundary={boundary}"})
    ids = []
    if status == 200:
        try:
            ids = [r.get("id") for r in json.loads(data).get("results", []) if r.get("id") is not None]
        except ValueError:
            pass
    return ids


def client(n):
    rnd = random.Random(n)
    ids = []
    while time.time() - start < seconds:
        r = rnd.random()
        if r < 0.25:
            ids = search(rnd.randrange(400)) or ids
        elif r < 0.45 and ids:
            call("thumb", "GET", f"/api/thumb?id={rnd.choice(ids)}")
        elif r < 0.55 and ids:
            call("preview", "GET", f"/api/preview?id={rnd.choice(ids)}")
        elif r < 0.9:
            call("status", "GET", "/api/index-status")
        else:
            body = json.dumps({"method": "password", "phone": f"139{rnd.randrange(10**8):08d}", "password": "wrong"}).encode()
            call("login", "POST", "/api/login", body, {"Content-Type": "application/json"})


def changer():
    rnd = random.Random(99)
    k = 0
    while time.time() - start < seconds:
        k += 1
        name = os.path.join(library, f"live-{rnd.randrange(60)}.jpg")
        if os.path.exists(name) and rnd.random() < 0.3:
            os.remove(name)
        else:
            with open(name + ".tmp", "wb") as f:
                f.write(picture(1000 + k))
            os.replace(name + ".tmp", name)
        if k % 20 == 0:
            call("reindex", "POST", "/api/reindex-new", b"{}", {"Content-Type": "application/json"})
        time.sleep(0.5)


memory = [rss_mb()]
threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)] + [threading.Thread(target=changer)]
for t in threads:
    t.start()
for phase in range(1, PHASES):
    time.sleep(max(0, start + seconds * phase / PHASES - time.time()))
    memory.append(rss_mb())
for t in threads:
    t.join()
memory.append(rss_mb())

total = sum(len(v) for v in stats.values())
print(f"soak: {seconds:.0f} s, {clients} clients, {total} requests, {len(errors)} unexpected answers")
for route in EXPECTED:
    row = []
    for phase in range(PHASES):
        lat = sorted(stats.get((phase, route), []))
        row.append(f"{len(lat)} req p99 {lat[int(0.99 * (len(lat) - 1))] * 1000:.0f} ms" if lat else "-")
    print(f"  {route:8s} " + " | ".join(row))
print("  resident memory (MB): " + " -> ".join(f"{m:.1f}" for m in memory))
for e in errors[:10]:
    print("  unexpected:", e)
sys.exit(1 if errors else 0)
