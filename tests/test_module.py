"""The module entry: documentation, `__all__`, reload, registration failure."""
import importlib
import subprocess
import sys
import textwrap

import pytest

import _client

DOC = (
    "The SDK links each low-level client into one native extension. The pure\n"
    "Python packages re-export their own portion of this shared module."
)


# The three families' names, each run in its registration order.
CATALOG_NAMES = [
    "UnityCatalogError", "GenericError", "NotFoundError", "AlreadyExistsError", "PermissionDeniedError",
    "UnauthenticatedError", "InvalidParameterError", "RequestLimitError", "InternalServerError",
    "ServiceUnavailableError", "Catalog", "CatalogType", "RefreshForeignCatalogResponse", "Connection",
    "ConnectionType", "Credential", "Purpose", "AwsIamRoleConfig", "AzureManagedIdentity",
    "AzureServicePrincipal", "AzureStorageKey", "ExternalLocation", "Recipient", "Schema", "Share",
    "DataObject", "DataObjectUpdate", "DataObjectType", "HistoryStatus", "Action", "Table", "TableType",
    "Column", "ColumnTypeName", "DataSourceFormat", "TemporaryCredential", "Volume", "VolumeType", "TagPolicy",
    "Value", "RegisteredModel", "ModelVersion", "ModelVersionStatus", "CreateFunction", "PermissionsChange",
    "GenerateTemporaryPathCredentialsRequestOperation", "GenerateTemporaryTableCredentialsRequestOperation",
    "GenerateTemporaryModelVersionCredentialsRequestOperation",
    "GenerateTemporaryVolumeCredentialsRequestOperation", "CatalogClient", "ConnectionClient",
    "CredentialClient", "ExternalLocationClient", "RecipientClient", "SchemaClient", "ShareClient",
    "TableClient", "TagPolicyClient", "TemporaryCredentialClient", "UnityCatalogClient", "VolumeClient",
    "parse_uc_url"
]
CONTROL_PLANE_NAMES = [
    "ControlPlaneError", "_decode_scheduler_execution_request", "_encode_scheduler_execution_request",
    "_decode_scheduler_execution_result", "_encode_scheduler_execution_result",
    "_encode_scheduler_execution_registration", "_encode_scheduler_execution_completion", "EnvironmentStatus",
    "WorkflowStatus", "Timestamp", "JsonValue", "AcceleratorSpec", "ComputeSpec", "ContainerImage",
    "Environment", "EnvironmentSpec", "ExecutionArguments", "ExecutionValue", "FunctionCall",
    "FunctionMetadata", "FunctionSource", "FunctionTarget", "SerializedExecutionValue",
    "SerializedFunctionTarget", "Workflow", "ContainerImageClient", "EnvironmentClient", "WorkflowClient",
    "ExecutionClient"
]
FILE_SERVICE_NAMES = [
    "FileServiceError", "UploadFileResponse", "FileMetadata", "DirectoryMetadata", "DirectoryEntry",
    "ListDirectoryContentsResponse", "FileServiceClient"
]


def test_module_documentation_is_exact():
    assert _client.__doc__ == DOC
    assert _client.__name__ == "_client"


def test_all_is_a_list_of_str_and_every_name_is_an_attribute():
    assert isinstance(_client.__all__, list)
    assert all(isinstance(n, str) for n in _client.__all__)
    for name in _client.__all__:
        assert hasattr(_client, name), name


def test_all_holds_the_three_families_in_order():
    assert _client.__all__ == CATALOG_NAMES + CONTROL_PLANE_NAMES + FILE_SERVICE_NAMES


def test_reload_keeps_all_without_duplicates():
    before = list(_client.__all__)
    mod = importlib.reload(_client)
    mod = importlib.reload(mod)
    assert mod.__all__ == before
    assert len(set(mod.__all__)) == len(mod.__all__)


def _run(code: str) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True, text=True, env=None, cwd=None,
        timeout=60,
    )


def test_failing_family_registration_raises_that_exception_unchanged():
    # A test-only build of the module whose catalog registration fails after
    # adding its names: the import raises exactly that failure, and the later
    # families are never registered.
    code = f"""
        import sys
        sys.path[:0] = {sys.path[:3]!r}
        try:
            import _client_failcatalog
        except RuntimeError as e:
            assert type(e) is RuntimeError, type(e)
            assert str(e) == "injected catalog registration failure", str(e)
            assert "_client_failcatalog" not in sys.modules
            print("raised")
        else:
            print("imported")
    """
    r = _run(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "raised"


def test_the_module_has_no_methods_of_its_own_beyond_registered_names():
    public = [n for n in dir(_client) if not n.startswith("__")]
    assert sorted(public) == sorted(_client.__all__)
