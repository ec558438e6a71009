#!/usr/bin/env python3
"""Reader benchmark: a 10 MB catalog listing page (10,000 tables with columns
and properties), read by the record engine into records and by Python's
json.loads and orjson.loads into dicts, on the same bytes in the same run.

    python3 bench/json_reader.py [--tables N] [--repeats R]

Needs the native half built (scripts/build.sh builds build/bench/json_reader_bench;
CLIENT_BUILD_DIR picks another build directory). Prints MB/s of each reader,
the ratios, and the heap the records hold against the body size.
"""
import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import time

import orjson


def make_page(tables: int) -> bytes:
    rnd = random.Random(7)
    types = ["STRING", "LONG", "INT", "DOUBLE", "TIMESTAMP", "DATE", "BOOLEAN", "DECIMAL"]
    page = []
    for t in range(tables):
        columns = []
        for c in range(rnd.randint(1, 3)):
            ty = rnd.choice(types)
            columns.append({
                "name": f"column_{c}_{rnd.randrange(1 << 30):x}",
                "type_text": ty.lower(),
                "type_json": json.dumps({"name": f"column_{c}", "type": ty.lower(), "nullable": True}),
                "position": c,
                "type_name": ty,
                "type_precision": 0,
                "type_scale": 0,
                "comment": "a column of the benchmark" if c % 3 == 0 else None,
                "nullable": True,
            })
        page.append({
            "name": f"table_{t}",
            "catalog_name": "main",
            "schema_name": f"schema_{t % 50}",
            "table_type": "MANAGED" if t % 4 else "EXTERNAL",
            "data_source_format": "DELTA",
            "columns": columns,
            "storage_location": f"s3://bucket/warehouse/schema_{t % 50}/table_{t}/{rnd.randrange(1 << 60):x}",
            "owner": "someone@example.com",
            "comment": f"table number {t} \u00e9t\u00e9 \"quoted\"",
            "properties": {f"delta.property.{k}": f"value-{rnd.randrange(1 << 40)}" for k in range(3)},
            "full_name": f"main.schema_{t % 50}.table_{t}",
            "created_at": 1700000000000 + t,
            "created_by": "someone@example.com",
            "updated_at": 1700000500000 + t,
            "updated_by": "someone@example.com",
            "table_id": f"{rnd.randrange(1 << 128):032x}",
            "browse_only": False,
        })
    return json.dumps({"tables": page, "next_page_token": "next"}, separators=(",", ":")).encode()


def best_of(fn, body: bytes, repeats: int) -> float:
    # The result is freed outside the timed part, as the native half does.
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        result = fn(body)
        best = min(best, time.perf_counter() - start)
        del result
    return len(body) / best / 1e6


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--tables", type=int, default=10000)
    ap.add_argument("--repeats", type=int, default=11)
    args = ap.parse_args()

    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    build = os.environ.get("CLIENT_BUILD_DIR", os.path.join(root, "build"))
    exe = os.path.join(build, "bench", "json_reader_bench")
    if not os.path.exists(exe):
        print(f"missing {exe}: run scripts/build.sh first", file=sys.stderr)
        return 2

    body = make_page(args.tables)
    with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as f:
        f.write(body)
        path = f.name
    try:
        out = subprocess.run([exe, path, str(args.repeats)], check=True, capture_output=True, text=True).stdout
    finally:
        os.unlink(path)
    fields = dict(kv.split("=") for kv in out.split())
    ours = float(fields["mb_per_s"])
    held = int(fields["held_bytes"])
    std = best_of(json.loads, body, args.repeats)
    orj = best_of(orjson.loads, body, args.repeats)

    print(f"body: {len(body) / 1e6:.1f} MB, {args.tables} tables")
    print(f"{'reader':<28}{'MB/s':>10}")
    print(f"{'record engine (records)':<28}{ours:>10.1f}")
    print(f"{'orjson.loads (dicts)':<28}{orj:>10.1f}")
    print(f"{'json.loads (dicts)':<28}{std:>10.1f}")
    print(f"ratio vs orjson.loads: {ours / orj:.2f}x (target >= 1.0)")
    print(f"ratio vs json.loads:   {ours / std:.2f}x (target >= 4.0)")
    print(f"heap held by the records: {held / len(body):.2f}x the body (target <= 2.0)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
