"""Benchmark set-up shared by the service benchmarks: a library configuration for WORK/library
(cache in WORK/cache) and a signed-in ordinary user's session, whose token lands in WORK/token.
Usage: bench_session.py WORK   (WORK/data must exist)"""
import hashlib, json, secrets, sys, time

work = sys.argv[1]
json.dump({"roots": [{"path": f"{work}/library", "enabled": True}], "local_cache_root": f"{work}/cache"},
          open(f"{work}/data/config.json", "w"))
token = secrets.token_urlsafe(32)
key = "sha256:" + hashlib.sha256(token.encode()).hexdigest()
json.dump({key: {"user": {"phone": "13900000009", "role": "user", "provider": ""}, "created_at": time.time()}},
          open(f"{work}/data/sessions.json", "w"))
open(f"{work}/token", "w").write(token)
