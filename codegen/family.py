"""Per-family settings of the generator: what differs between the families
that share one emitter (names, namespaces, the root client class), kept here
as data instead of constants inside the emitters.

A family is looked up by its model family name (the folder under build/gen/
holding its structs and tables: "uc" for the catalog). The other helpers of
the generator add their settings here (key spelling, oneof position, JSON
dialect, codec, transport) as fields of `Family`.
"""
from __future__ import annotations

from dataclasses import dataclass, replace


@dataclass(frozen=True)
class Family:
    name: str            # model family: "uc" (build/gen/uc, the structs and tables)
    namespace: str       # C++ namespace of the family's native client: "uc_client"
    rest_folder: str     # folder of its generated REST layer under build/gen: "uc_rest"
    root_class: str      # the client class the builder entry points belong to (native and Python)
    native_dir: str      # src/ folder of its hand-written native client (pipeline, builders' support)
    py_dir: str          # src/ folder of its Python binding (the method engine's header)
    py_namespace: str    # C++ namespace of its Python method engine

    @property
    def cpp_ns(self) -> str:
        """The native client's namespace, fully qualified: "::uc_client"."""
        return "::" + self.namespace

    @property
    def generated_ns(self) -> str:
        """Namespace of the generated per-service clients and builders (one
        inner namespace per service directory)."""
        return self.namespace + "::codegen"

    @property
    def entry_points(self) -> str:
        """The generated base class of the native root client that hands out builders."""
        return self.root_class + "EntryPoints"


FAMILIES: dict[str, Family] = {
    "uc": Family(
        name="uc",
        namespace="uc_client",
        rest_folder="uc_rest",
        root_class="UnityCatalogClient",
        native_dir="uc-client",
        py_dir="uc-client-py",
        py_namespace="uc_client_py::engine",
    ),
}


def family(name: str) -> Family:
    """The settings of a family; a family without an entry (a test schema)
    takes the catalog's, under its own name."""
    if name in FAMILIES:
        return FAMILIES[name]
    return replace(FAMILIES["uc"], name=name, rest_folder=name + "_rest")
