#!/usr/bin/env python3
"""Model classes against pydantic models, measured in the same run.

Builds N tables with five columns each, then reads every attribute of every
table and column back. Uses `_client.Table` and `_client.Column` when the
module has them, else the test-only module's classes of the same shape.
Prints the times and the ratio (pydantic time / native time), twice: with
the interpreter's default garbage collection (pydantic objects are tracked
by the collector, native ones are not), and with the collector paused while
a side is timed, as timeit does. The read loop itself costs about as much as
reading `__slots__` attributes; that floor is shared by both sides.

    CLIENT_BUILD_DIR=build python3 bench/py_models.py [N]
"""
from __future__ import annotations

import gc
import os
import sys
import time
from typing import Dict, List, Optional

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("CLIENT_BUILD_DIR", os.path.join(ROOT, "build"))
sys.path.insert(0, os.path.join(BUILD if os.path.isabs(BUILD) else os.path.join(ROOT, BUILD), "python"))

import pydantic  # noqa: E402

try:
    import _client as native
    native.Table, native.Column
except (ImportError, AttributeError):
    import _client_pytest as native


class PColumn(pydantic.BaseModel):
    name: str = ""
    type_text: str = ""
    type_json: str = ""
    position: Optional[int] = None
    type_name: int = 0
    type_precision: Optional[int] = None
    type_scale: Optional[int] = None
    type_interval_type: Optional[str] = None
    comment: Optional[str] = None
    nullable: Optional[bool] = None
    partition_index: Optional[int] = None
    column_id: Optional[str] = None


class PTable(pydantic.BaseModel):
    name: str = ""
    catalog_name: str = ""
    schema_name: str = ""
    table_type: int = 0
    data_source_format: int = 0
    columns: List[PColumn] = []
    storage_location: Optional[str] = None
    view_definition: Optional[str] = None
    view_dependencies: Optional[dict] = None
    owner: Optional[str] = None
    comment: Optional[str] = None
    properties: Dict[str, str] = {}
    storage_credential_name: Optional[str] = None
    full_name: str = ""
    created_at: Optional[int] = None
    created_by: Optional[str] = None
    updated_at: Optional[int] = None
    updated_by: Optional[str] = None
    deleted_at: Optional[int] = None
    table_id: Optional[str] = None


TABLE_FIELDS = list(PTable.model_fields)
COLUMN_FIELDS = list(PColumn.model_fields)


def run(Table, Column, table_type, type_name, n: int, paused: bool) -> tuple[float, float]:
    gc.collect()
    if paused:
        gc.disable()
    try:
        return timed(Table, Column, table_type, type_name, n)
    finally:
        gc.enable()


def timed(Table, Column, table_type, type_name, n: int) -> tuple[float, float]:
    t0 = time.perf_counter()
    tables = []
    for i in range(n):
        cols = [Column(name=f"c{j}", type_text="int", type_json="{}", position=j,
                       type_name=type_name, nullable=True) for j in range(5)]
        tables.append(Table(name=f"t{i}", catalog_name="main", schema_name="sales",
                            table_type=table_type, columns=cols, owner="me",
                            properties={"k": "v"}, full_name=f"main.sales.t{i}",
                            created_at=1700000000000))
    t1 = time.perf_counter()
    sink = 0
    for t in tables:
        for f in TABLE_FIELDS:
            v = getattr(t, f)
            sink += v is None
        for c in t.columns:
            for f in COLUMN_FIELDS:
                sink += getattr(c, f) is None
    t2 = time.perf_counter()
    return t1 - t0, t2 - t1


def main() -> int:
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    print(f"tables: {n} x 5 columns  (native classes from {native.__name__})")
    for paused in (False, True):
        nb, nr = run(native.Table, native.Column, native.TableType.MANAGED,
                     native.ColumnTypeName.INT, n, paused)
        pb, pr = run(PTable, PColumn, 1, 4, n, paused)
        print(f"garbage collector {'paused' if paused else 'on (default)'}:")
        print(f"  {'':10}{'build':>10}{'read':>10}{'total':>10}")
        print(f"  {'native':10}{nb:10.3f}{nr:10.3f}{nb + nr:10.3f}")
        print(f"  {'pydantic':10}{pb:10.3f}{pr:10.3f}{pb + pr:10.3f}")
        print(f"  ratio (pydantic / native): build {pb / nb:.2f}x, read {pr / nr:.2f}x, "
              f"total {(pb + pr) / (nb + nr):.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
