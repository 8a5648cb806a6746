#!/usr/bin/python3
"""Peer side of the search benchmark: builds the numpy reference's synthetic search cache of N
candidates, times the reference search on it (50 queries, and a scoped search over one folder
of 1000), and writes the candidates, the queries and the reference's hits to DIR so that the
C++ benchmark searches the very same data and can check for identical hits.

    search_peer.py REFERENCE_DIR N DIR [--repeat R] [--scoped-repeat S]
"""
import argparse
import json
import math
import os
import sys
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("reference_dir")
    ap.add_argument("n", type=int)
    ap.add_argument("out_dir")
    ap.add_argument("--repeat", type=int, default=50)
    ap.add_argument("--scoped-repeat", type=int, default=10)
    ap.add_argument("--limit", type=int, default=10)
    a = ap.parse_args()
    sys.path.insert(0, a.reference_dir)
    import numpy as np
    import search as ref

    raw = ref.synthetic_cache(a.n)
    t0 = time.perf_counter()
    cache = ref.cache_from_arrays(**raw)
    build_seconds = time.perf_counter() - t0

    os.makedirs(a.out_dir, exist_ok=True)
    columns = [("phash", np.uint64), ("dhash", np.uint64), ("color", np.float32), ("widths", np.int32),
               ("heights", np.int32), ("image_widths", np.int32), ("image_heights", np.int32), ("ids", np.int64),
               ("sizes", np.int64), ("is_region", np.uint8), ("region_ys", np.int32), ("region_heights", np.int32)]
    with open(os.path.join(a.out_dir, "columns.bin"), "wb") as f:
        for name, dtype in columns:
            np.ascontiguousarray(np.asarray(raw[name]).astype(dtype)).tofile(f)
    with open(os.path.join(a.out_dir, "paths.txt"), "w", encoding="utf-8") as f:
        for p in raw["paths"]:
            f.write(p + "\n")

    rng = np.random.default_rng(ref.BENCH_SEED + 1)
    scope = ["/lib/d001"]
    # Wall time and this thread's CPU time: on a busy machine the CPU time is the fairer figure.
    queries, times, cpu_times, scoped_times, scoped_cpu = [], [], [], [], []
    for r in range(a.repeat):
        q = ref.synthetic_query(rng)
        s, c = time.perf_counter(), time.thread_time()
        hits = ref.search_similar(q, a.limit, cache=cache)
        times.append((time.perf_counter() - s) * 1000)
        cpu_times.append((time.thread_time() - c) * 1000)
        rec = dict(q, hits=[[h["id"], h["score"], h["match_type"]] for h in hits])
        if r < a.scoped_repeat:
            s, c = time.perf_counter(), time.thread_time()
            scoped = ref.search_similar(q, a.limit, cache=cache, scope_paths=scope)
            scoped_times.append((time.perf_counter() - s) * 1000)
            scoped_cpu.append((time.thread_time() - c) * 1000)
            rec["scoped_hits"] = [[h["id"], h["score"], h["match_type"]] for h in scoped]
        queries.append(rec)
    times.sort()
    cpu_times.sort()
    summary = {
        "n": a.n, "images": int(a.n - a.n // 10), "limit": a.limit, "scope": scope[0],
        "build_seconds": build_seconds, "median_query_ms": float(np.median(times)),
        "p95_query_ms": times[max(0, math.ceil(0.95 * len(times)) - 1)],
        "scoped_median_query_ms": float(np.median(scoped_times)),
        "median_query_cpu_ms": float(np.median(cpu_times)),
        "p95_query_cpu_ms": cpu_times[max(0, math.ceil(0.95 * len(cpu_times)) - 1)],
        "scoped_median_query_cpu_ms": float(np.median(scoped_cpu)),
        "bytes_per_candidate": cache.nbytes() / max(1, a.n),
        "queries": queries,
    }
    with open(os.path.join(a.out_dir, "peer.json"), "w") as f:
        json.dump(summary, f)
    print("numpy reference: n=%d median %.2f ms (CPU %.2f), p95 %.2f ms (CPU %.2f), scoped %.2f ms, build %.3f s,"
          " %.1f bytes/candidate" % (a.n, summary["median_query_ms"], summary["median_query_cpu_ms"],
                                     summary["p95_query_ms"], summary["p95_query_cpu_ms"],
                                     summary["scoped_median_query_ms"], build_seconds, summary["bytes_per_candidate"]))


if __name__ == "__main__":
    main()
