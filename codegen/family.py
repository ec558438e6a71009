"""Per-family settings of the generator: what differs between the families
that share one emitter (names, namespaces, the root client class, JSON key
spelling and dialects, codec, transport), kept here as data instead of
constants inside the emitters.

A family is looked up by its model family name (the folder under build/gen/
holding its structs and tables: "uc" for the catalog, "control_plane" for the
control plane); a name without an entry is an error. Adding a family is its
schema files, one entry here and one
`sdk_codegen` call per generated layer in its src/ folder's CMakeLists; a
REST family also brings its traits struct (`rest_traits`, in
src/<native_dir>/traits.hpp) and its Python front.
"""
from __future__ import annotations

from dataclasses import dataclass


@dataclass(frozen=True)
class Family:
    name: str            # model family: "uc" (build/gen/uc, the structs and tables)
    # The settings of a generated REST layer and Python methods; empty for a
    # family that has only its structs and tables generated.
    namespace: str = ""    # C++ namespace of the family's native client: "uc_client"
    rest_folder: str = ""  # folder of its generated REST layer under build/gen: "uc_rest"
    root_class: str = ""   # the client class the builder entry points belong to (native and Python)
    native_dir: str = ""   # src/ folder of its hand-written native client (its REST traits in traits.hpp)
    py_dir: str = ""       # src/ folder of its Python binding (its engine.hpp: the method engine's traits)
    py_namespace: str = ""  # C++ namespace of its side of the method engine: `Traits`, the generated method tables
    py_classes_namespace: str = ""  # C++ namespace of its generated Python classes and methods
    # JSON keys written: "snake" (the proto name) or "camel" (protoc's
    # lowerCamelCase json_name). Both spellings (and an alias) are read.
    key_spelling: str = "snake"
    # Where a oneof's active member is written in a JSON object: "last"
    # (after every other field) or "declared" (at the group's place).
    oneof_position: str = "last"
    # The JSON dialect (common/json/record.hpp) a message is read with: the
    # first entry whose package prefixes hold the message's first package
    # component, else `json_dialect`.
    json_dialect: str = ""
    json_dialects: tuple[tuple[frozenset[str], str], ...] = ()
    # "json": the JSON engines only (every field of a kind they read);
    # "binary": also the binary codec (common/wire/), which serves every type.
    codec: str = "json"
    # The binary codec's dialect (common/wire/codec.hpp) the family's
    # payloads are decoded with; the family index names it.
    wire_dialect: str = ""
    # How the family's operations travel: "rest" (emit_rest.py's operation
    # table over the HTTP client), "connect" (Connect calls).
    transport: str = "rest"
    # A REST family's traits over the one pipeline (src/rest/pipeline.hpp),
    # declared in <native_dir>/traits.hpp: the type the generated builders
    # and per-service clients run their operations with.
    rest_traits: str = ""
    # The family's error reply body: read as a record although no operation
    # returns it (the table's reader flag).
    error_body: str = ""
    # The REST operations of rpcs whose schema carries no `sdk.op`, by
    # "<Service>.<Rpc>", in the text form of `sdk.Operation`. They are set on
    # the rpcs before anything is emitted (model.Schema.apply_operations), so
    # every emitter reads them as it reads the annotation. For schema files
    # that other tools compile without the project's annotations.
    operations: tuple[tuple[str, str], ...] = ()
    # The Python methods of rpcs whose schema carries no `sdk.py`, the same
    # way: "<Service>.<Rpc>" and the text form of one `sdk.PyMethod` (an rpc
    # may be named more than once).
    py_methods: tuple[tuple[str, str], ...] = ()
    # Binding errors name a Python method "<Class>.<name>" (else "<name>").
    py_qualified_errors: bool = False
    # Packages generated into another C++ namespace than their name gives:
    # (package, namespace). Two families that list the same imported schema
    # (the well-known types) and are linked into one binary must not both
    # define it under one name: their tables differ by dialect.
    package_namespaces: tuple[tuple[str, str], ...] = ()
    # Python classes named here instead of by schema annotations (sdk.py_class,
    # sdk.enum_py_class): (message or enum full name, class name), in the
    # order the module registers them.
    py_classes: tuple[tuple[str, str], ...] = ()
    # Classes of another shape than the message classes': (message full
    # name, the C++ `common::py::ClassShape` the binding defines for it).
    py_shapes: tuple[tuple[str, str], ...] = ()

    def dialect_of(self, package: str) -> str:
        """The JSON dialect a message of this package is read with."""
        first = package.split(".")[0]
        for packages, dialect in self.json_dialects:
            if first in packages:
                return dialect
        return self.json_dialect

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
    def traits(self) -> str:
        """The REST traits type, fully qualified: "::uc_client::detail::CatalogFamily"."""
        return "::" + self.rest_traits

    @property
    def traits_header(self) -> str:
        """The header that declares the REST traits (and the pipeline's instantiation for them)."""
        return f"{self.native_dir}/traits.hpp"

    @property
    def entry_points(self) -> str:
        """The generated base class of the native root client that hands out builders."""
        return self.root_class + "EntryPoints"


def _listing(path: str, items: str, keys: tuple[str, ...]) -> str:
    query = " ".join(f'query {{ field: "{k}" }}' for k in keys)
    return (f'method: "GET" path: "{path}" {query} page {{ page_token: "page_token" max_results: "page_size" '
            f'items: "{items}" next_page_token: "next_page_token" }}')


# The control plane's ten operations (its schema files carry no annotations).
_CP_OPERATIONS = (
    ("WorkflowService.ListWorkflows",
     _listing("v1/workflows", "workflows", ("page_size", "page_token", "parent_workflow"))),
    ("WorkflowService.CreateWorkflow", 'method: "POST" path: "v1/workflows" body: "*" builder_new: "call"'),
    ("WorkflowService.GetWorkflow", 'method: "GET" path: "v1/{name}" builder_new: "name"'),
    ("WorkflowService.CancelWorkflow", 'method: "POST" path: "v1/{name}/cancel" body: "*" builder_new: "name"'),
    ("EnvironmentService.ListEnvironments",
     _listing("v1/environments", "environments", ("page_size", "page_token"))),
    ("EnvironmentService.BuildEnvironment",
     'method: "POST" path: "v1/environments:build" body: "*" builder_new: "environment"'),
    ("EnvironmentService.GetEnvironment", 'method: "GET" path: "v1/{name}" builder_new: "name"'),
    ("ContainerImageService.ListContainerImages",
     _listing("v1/containerImages", "container_images", ("page_size", "page_token"))),
    ("ContainerImageService.BuildContainerImage", 'method: "POST" path: "v1/containerImages:build" body: "*"'),
    ("ContainerImageService.GetContainerImage", 'method: "GET" path: "v1/{name}" builder_new: "name"'),
)


# The control plane's nine Python I/O methods, run by the REST families' one
# method engine; "ExecutionClient"'s three accessors send nothing and are
# written by hand (src/control-plane-client-py/client.cpp).
_CP_PY_METHODS = (
    ("ContainerImageService.BuildContainerImage", 'cls: "ExecutionClient" name: "build_container_image"'),
    ("ContainerImageService.ListContainerImages",
     'cls: "ExecutionClient" name: "list_container_images" signature: "page_size=None" returns: "list"'),
    ("EnvironmentService.BuildEnvironment",
     'cls: "ExecutionClient" name: "build_environment" signature: "environment"'),
    ("EnvironmentService.ListEnvironments",
     'cls: "ExecutionClient" name: "list_environments" signature: "page_size=None" returns: "list"'),
    ("WorkflowService.CreateWorkflow", 'cls: "ExecutionClient" name: "create_workflow" signature: "call"'),
    ("WorkflowService.ListWorkflows",
     'cls: "ExecutionClient" name: "list_workflows" signature: "page_size=None, parent_workflow=None" '
     'returns: "list"'),
    ("WorkflowService.GetWorkflow", 'cls: "WorkflowClient" name: "get" bound: "name"'),
    ("WorkflowService.CancelWorkflow", 'cls: "WorkflowClient" name: "cancel_workflow" bound: "name"'),
    ("EnvironmentService.GetEnvironment", 'cls: "EnvironmentClient" name: "get" bound: "name"'),
    ("ContainerImageService.GetContainerImage", 'cls: "ContainerImageClient" name: "get" bound: "name"'),
)


FAMILIES: dict[str, Family] = {
    "uc": Family(
        name="uc",
        namespace="uc_client",
        rest_folder="uc_rest",
        root_class="UnityCatalogClient",
        native_dir="uc-client",
        rest_traits="uc_client::detail::CatalogFamily",
        py_dir="uc-client-py",
        py_namespace="uc_client_py::engine",
        py_classes_namespace="uc_client_py::classes",
        # Catalog replies are read in two groups that word their integer
        # expectation texts differently: by type name ("an i32") or by bit
        # width ("a 32-bit integer").
        json_dialect="kTypeNameDialect",
        json_dialects=((frozenset({"shares", "tables", "schemas", "volumes", "catalogs", "policies",
                                   "functions", "providers"}), "kBitWidthDialect"),),
        error_body="uc_client.error.ApiErrorBody",
    ),
    "control_plane": Family(
        name="control_plane",
        namespace="dezudad_control_plane_client",
        rest_folder="control_plane_rest",
        root_class="ExecutionClient",
        native_dir="control-plane-client",
        rest_traits="dezudad_control_plane_client::detail::ControlPlaneFamily",
        py_dir="control-plane-client-py",
        py_namespace="control_plane_py::engine",
        py_classes_namespace="control_plane_py::classes",
        key_spelling="camel",
        oneof_position="declared",
        json_dialect="kControlPlaneDialect",
        codec="binary",
        wire_dialect="kSchedulerDialect",
        operations=_CP_OPERATIONS,
        py_methods=_CP_PY_METHODS,
        py_qualified_errors=True,
        # The two status enums, the helper classes of the two well-known
        # types, then the fourteen message classes in alphabetical order.
        py_classes=(
            (".environment.v1alpha.EnvironmentStatus", "EnvironmentStatus"),
            (".dezudad.execution.workflow.v1alpha.WorkflowStatus", "WorkflowStatus"),
            (".google.protobuf.Timestamp", "Timestamp"),
            (".google.protobuf.Value", "JsonValue"),
            (".environment.v1alpha.AcceleratorSpec", "AcceleratorSpec"),
            (".environment.v1alpha.ComputeSpec", "ComputeSpec"),
            (".container_image.v1alpha.ContainerImage", "ContainerImage"),
            (".environment.v1alpha.Environment", "Environment"),
            (".environment.v1alpha.EnvironmentSpec", "EnvironmentSpec"),
            (".dezudad.execution.workflow.v1alpha.ExecutionArguments", "ExecutionArguments"),
            (".dezudad.execution.workflow.v1alpha.ExecutionValue", "ExecutionValue"),
            (".dezudad.execution.workflow.v1alpha.FunctionCall", "FunctionCall"),
            (".dezudad.execution.workflow.v1alpha.FunctionMetadata", "FunctionMetadata"),
            (".dezudad.execution.workflow.v1alpha.FunctionSource", "FunctionSource"),
            (".dezudad.execution.workflow.v1alpha.FunctionTarget", "FunctionTarget"),
            (".dezudad.execution.workflow.v1alpha.SerializedExecutionValue", "SerializedExecutionValue"),
            (".dezudad.execution.workflow.v1alpha.SerializedFunctionTarget", "SerializedFunctionTarget"),
            (".dezudad.execution.workflow.v1alpha.Workflow", "Workflow"),
        ),
        py_shapes=(
            (".google.protobuf.Timestamp", "dezudad_control_plane_client_py::classes::timestamp_shape"),
            (".google.protobuf.Value", "dezudad_control_plane_client_py::classes::json_value_shape"),
        ),
    ),
    # Messages only, sent over Connect by the hand-written client of
    # src/file-service-client/.
    "file_service": Family(
        name="file_service",
        json_dialect="kTypeNameDialect",
        codec="binary",
        transport="connect",
        package_namespaces=(("google.protobuf", "file_service::google::protobuf"),),
    ),
    # The engines' test schema (tests/native/): every field kind.
    "probe": Family(
        name="probe",
        json_dialect="kTypeNameDialect",
        codec="binary",
        package_namespaces=(("google.protobuf", "probe::google::protobuf"),),
    ),
}


def family(name: str) -> Family:
    """The settings of the family `name`; ValueError when it has no entry."""
    try:
        return FAMILIES[name]
    except KeyError:
        raise ValueError(f"unknown family '{name}' (codegen/family.py lists "
                         f"{', '.join(sorted(FAMILIES))})") from None
