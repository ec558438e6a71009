"""Quickstart: the catalog, file-service and control-plane clients against the
bundled local servers.

Starts `tests/servers/catalog_server.py` on a free loopback port (a
subprocess; its first output line names the base URL), then creates and
lists catalogs, schemas and tables through `_client.UnityCatalogClient`.
Then starts `tests/servers/fs_server.py` the same way and uploads, lists and
downloads a file through `_client.FileServiceClient`. Last it starts
`tests/servers/control_plane_server.py` and submits, lists, fetches and
cancels a workflow through `_client.ExecutionClient`.

Run it with `scripts/quickstart.sh` (which installs the package first), or
with `python3 examples/quickstart.py` once `_client` is importable.
"""
from __future__ import annotations

import contextlib
import os
import subprocess
import sys

import _client

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVER = os.path.join(ROOT, "tests", "servers", "catalog_server.py")


FS_SERVER = os.path.join(ROOT, "tests", "servers", "fs_server.py")
CP_SERVER = os.path.join(ROOT, "tests", "servers", "control_plane_server.py")


@contextlib.contextmanager
def local_server(script: str, prefix: str):
    """A bundled server on a free port; yields the base URL from its first
    line of output (`<prefix><URL>`)."""
    proc = subprocess.Popen([sys.executable, script, "--port", "0"], stdout=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline().strip()
        if not line.startswith(prefix):
            raise RuntimeError(f"{script} did not start (it printed {line!r})")
        yield line[len(prefix):]
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def catalog_tour() -> None:
    with local_server(SERVER, "catalog server: ") as url:
        print(f"catalog server at {url}")
        client = _client.UnityCatalogClient(url)

        for name in ("main", "sandbox"):
            catalog = client.create_catalog(name, comment=f"the {name} catalog")
            print(f"created catalog {catalog.name!r} ({catalog.storage_location})")
        print("catalogs:", [c.name for c in client.list_catalogs()])

        main_catalog = client.catalog("main")
        for name in ("default", "staging"):
            schema = main_catalog.create_schema(name, properties={"team": "data"})
            print(f"created schema {schema.full_name!r}")
        print("schemas in main:", [s.full_name for s in main_catalog.list_schemas()])

        columns = [
            _client.Column(name="id", type_name=_client.ColumnTypeName.LONG, type_text="bigint", position=0,
                           nullable=False),
            _client.Column(name="label", type_name=_client.ColumnTypeName.STRING, type_text="string", position=1),
        ]
        schema = client.schema("main", "default")
        for name in ("events", "users", "orders"):
            table = schema.create_table(name, _client.TableType.MANAGED, _client.DataSourceFormat.DELTA,
                                        columns=columns, comment=f"{name} table")
            print(f"created table {table.full_name!r} ({table.table_type}, {len(table.columns)} columns)")

        tables = client.list_tables("main", "default")
        print("tables in main.default:", [t.name for t in tables])
        print("first table:", client.table("main", "default", tables[0].name).get().full_name)

        try:
            client.catalog("missing").get()
        except _client.NotFoundError as e:
            print("as expected:", type(e).__name__, "-", e)


def file_service_tour() -> None:
    with local_server(FS_SERVER, "file service: ") as url:
        print(f"file service at {url}")
        client = _client.FileServiceClient(url)

        data = b"hello from the quickstart\n" * 1000
        uploaded = client.upload_file("/quickstart/hello.txt", data, content_type="text/plain")
        print(f"uploaded {uploaded.path!r} ({uploaded.file_size} bytes, etag {uploaded.etag})")
        client.upload_file("/quickstart/notes/todo.txt", b"write more examples\n")

        page = client.list_directory_contents("/quickstart")
        print("in /quickstart:", [(e.path, "dir" if e.is_directory else f"{e.file_size} bytes") for e in page.contents])
        print("everything below /quickstart:", [e.path for e in client.list_directory_stream("/quickstart", recursive=True)])

        back = client.download_file("/quickstart/hello.txt")
        print(f"downloaded {len(back)} bytes, same as uploaded: {back == data}")
        print("first line:", back.split(b"\n", 1)[0].decode())

        try:
            client.get_file_metadata("/quickstart/missing.txt")
        except _client.FileServiceError as e:
            print("as expected:", type(e).__name__, "-", e)


def control_plane_tour() -> None:
    with local_server(CP_SERVER, "control-plane server: ") as url:
        print(f"control-plane server at {url}")
        client = _client.ExecutionClient(url)

        source = _client.FunctionSource(module="quickstart", qualname="train", parameter_names=["epochs"])
        call = _client.FunctionCall(
            target=_client.FunctionTarget(serialized=_client.SerializedFunctionTarget(
                serialized_function=b"\x80\x05", serialization_python_version="3.11", source=source)),
            arguments=_client.ExecutionArguments(
                positional=[_client.ExecutionValue(literal=_client.JsonValue("3"))]))
        workflow = client.create_workflow(call)
        print(f"submitted workflow {workflow.name!r} ({workflow.status}, running "
              f"{workflow.function.qualified_name})")
        print("workflows:", [w.name for w in client.list_workflows()])
        print("fetched:", client.workflow(workflow.name).get().name)
        print("cancelled:", client.workflow(workflow.name).cancel_workflow().status)

        try:
            client.workflow("workflows/missing").get()
        except _client.ControlPlaneError as e:
            print("as expected:", type(e).__name__, "-", e)


def main() -> None:
    catalog_tour()
    file_service_tour()
    control_plane_tour()


if __name__ == "__main__":
    main()
