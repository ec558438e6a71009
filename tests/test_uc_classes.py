"""The catalog family's model and enum classes as Python meets them: the
module's names in order, constructor signatures, class shape, enum value
tables and the documented text forms."""
import inspect

import pytest

import _client
import _client_pytest as m

# Objects are built from the test build of the module, whose hooks reach
# the classes that the module does not carry.
CLASSES = m.catalog_classes()

EXCEPTIONS = [
    "UnityCatalogError", "GenericError", "NotFoundError", "AlreadyExistsError",
    "PermissionDeniedError", "UnauthenticatedError", "InvalidParameterError",
    "RequestLimitError", "InternalServerError", "ServiceUnavailableError",
]
MODEL_AND_ENUM_CLASSES = [
    "Catalog", "CatalogType", "RefreshForeignCatalogResponse", "Connection", "ConnectionType",
    "Credential", "Purpose", "AwsIamRoleConfig", "AzureManagedIdentity", "AzureServicePrincipal",
    "AzureStorageKey", "ExternalLocation", "Recipient", "Schema", "Share", "DataObject",
    "DataObjectUpdate", "DataObjectType", "HistoryStatus", "Action", "Table", "TableType",
    "Column", "ColumnTypeName", "DataSourceFormat", "TemporaryCredential", "Volume",
    "VolumeType", "TagPolicy", "Value", "RegisteredModel", "ModelVersion", "ModelVersionStatus",
    # Argument classes that methods require, reachable from Python.
    "CreateFunction", "PermissionsChange",
    "GenerateTemporaryPathCredentialsRequestOperation",
    "GenerateTemporaryTableCredentialsRequestOperation",
    "GenerateTemporaryModelVersionCredentialsRequestOperation",
    "GenerateTemporaryVolumeCredentialsRequestOperation",
]
NOT_ATTRIBUTES = [
    "AgentSkillType", "InvocationProtocol", "ParameterStyle", "RoutineBody",
    "FunctionParameterType", "ParameterMode", "SecurityType", "SqlDataAccess", "PolicyType",
    "ProviderAuthenticationType", "AuthenticationType", "DependencyList", "Dependency",
    "TableDependency", "FunctionDependency", "GetTableExistsResponse", "StagingTable",
    "EntityTagAssignment", "AzureAad", "PolicyInfo", "FunctionParameterInfo", "Agent",
]


def test_registration_order_of_the_catalog_classes():
    names = _client.__all__
    assert names[:10] == EXCEPTIONS
    assert names[10:10 + len(MODEL_AND_ENUM_CLASSES)] == MODEL_AND_ENUM_CLASSES
    for name in MODEL_AND_ENUM_CLASSES:
        assert getattr(_client, name).__name__ == name
    for name in NOT_ATTRIBUTES:
        assert not hasattr(_client, name), name
        assert name in CLASSES, name


SIGNATURES = [
    "Agent(name=None, catalog_name=None, schema_name=None, full_name=None, agent_id=None, invocation_protocol=None, endpoint=None, description=None, capabilities=None, input_schema=None, owner=None, comment=None, created_at=None, created_by=None, updated_at=None, updated_by=None, metastore_id=None)",
    "AgentSkill(name=None, catalog_name=None, schema_name=None, full_name=None, storage_location=None, agent_skill_id=None, agent_skill_type=None, description=None, license=None, allowed_tools=None, metadata=None, owner=None, comment=None, created_at=None, created_by=None, updated_at=None, updated_by=None, metastore_id=None)",
    "AwsIamRoleConfig(role_arn=None, region=None, access_key_id=None, secret_access_key=None, session_token=None, external_id=None)",
    "AwsTemporaryCredentials(access_key_id=None, access_point=None, secret_access_key=None, session_token=None)",
    "AzureAad(aad_token=None)",
    "AzureManagedIdentity(access_connector_id=None, credential_id=None, managed_identity_id=None)",
    "AzureServicePrincipal(directory_id=None, application_id=None, client_secret=None, federated_token_file=None)",
    "AzureStorageKey(account_name=None, account_key=None)",
    "AzureUserDelegationSas(sas_token=None)",
    "Catalog(name=None, id=None, owner=None, comment=None, properties=None, storage_root=None, provider_name=None, share_name=None, catalog_type=None, storage_location=None, connection_name=None, options=None, created_at=None, created_by=None, updated_at=None, updated_by=None, browse_only=None)",
    "Column(name=None, type_text=None, type_json=None, position=None, type_name=None, type_precision=None, type_scale=None, type_interval_type=None, comment=None, nullable=None, partition_index=None, column_id=None)",
    "Connection(name=None, connection_id=None, connection_type=None, comment=None, owner=None, options=None, properties=None, read_only=None, url=None, full_name=None, created_at=None, created_by=None, updated_at=None, updated_by=None, secret_options=None)",
    "CreateFunction(name=None, catalog_name=None, schema_name=None, data_type=None, full_data_type=None, input_params=None, parameter_style=None, is_deterministic=None, sql_data_access=None, is_null_call=None, security_type=None, routine_body=None, routine_definition=None, routine_body_language=None, comment=None, properties=None)",
    "Credential(name=None, id=None, purpose=None, read_only=None, comment=None, owner=None, created_at=None, created_by=None, updated_at=None, updated_by=None, used_for_managed_storage=None, full_name=None, azure_service_principal=None, azure_managed_identity=None, azure_storage_key=None, aws_iam_role=None, zivaravede_gcp_service_account=None)",
    "DataObject(name=None, data_object_type=None, added_at=None, added_by=None, comment=None, shared_as=None, partitions=None, enable_cdf=None, history_data_sharing_status=None, start_version=None)",
    "DataObjectUpdate(action=None, data_object=None)",
    "Dependency(table=None, function=None)",
    "DependencyList(dependencies=None)",
    "EntityTagAssignment(entity_type=None, entity_name=None, tag_key=None, tag_value=None)",
    "ExternalLocation(name=None, url=None, credential_name=None, read_only=None, comment=None, owner=None, credential_id=None, created_at=None, created_by=None, updated_at=None, updated_by=None, browse_only=None, external_location_id=None)",
    "Function(name=None, catalog_name=None, schema_name=None, full_name=None, data_type=None, full_data_type=None, input_params=None, return_params=None, routine_body_language=None, routine_definition=None, routine_dependencies=None, parameter_style=None, is_deterministic=None, sql_data_access=None, is_null_call=None, security_type=None, specific_name=None, routine_body=None, comment=None, properties=None, owner=None, function_id=None, created_at=None, created_by=None, updated_at=None, updated_by=None)",
    "FunctionArg(alias=None, constant=None)",
    "FunctionDependency(function_full_name=None)",
    "FunctionParameterInfo(name=None, type_text=None, type_json=None, type_name=None, type_precision=None, type_scale=None, type_interval_type=None, position=None, parameter_mode=None, parameter_type=None, parameter_default=None, comment=None)",
    "FunctionParameterInfos(parameters=None)",
    "FunctionRef(function_name=None, using=None)",
    "GcpOauthToken(oauth_token=None)",
    "GetPermissionsResponse(privilege_assignments=None, next_page_token=None)",
    "GetTableExistsResponse(table_exists=None)",
    "ListEntityTagAssignmentsResponse(tag_assignments=None, next_page_token=None)",
    "MatchColumn(alias=None, condition=None)",
    "ModelVersion(model_name=None, catalog_name=None, schema_name=None, version=None, source=None, run_id=None, status=None, storage_location=None, comment=None, id=None, created_at=None, created_by=None, updated_at=None, updated_by=None, metastore_id=None, browse_only=None)",
    "PermissionsChange(principal=None, add=None, remove=None)",
    "PolicyInfo(name=None, id=None, on_securable_type=None, on_securable_fullname=None, policy_type=None, to_principals=None, except_principals=None, when_condition=None, match_columns=None, comment=None, created_at=None, updated_at=None, row_filter=None, column_mask=None)",
    "PrivilegeAssignment(principal=None, privileges=None)",
    "Provider(id=None, name=None, authentication_type=None, owner=None, comment=None, recipient_profile_str=None, properties=None, created_at=None, created_by=None, updated_at=None, updated_by=None)",
    "R2TemporaryCredentials(access_key_id=None, secret_access_key=None, session_token=None)",
    "Recipient(id=None, name=None, authentication_type=None, owner=None, comment=None, properties=None, created_at=None, created_by=None, tokens=None, updated_at=None, updated_by=None)",
    "RecipientToken(id=None, created_at=None, created_by=None, activation_url=None, expiration_time=None, updated_at=None, updated_by=None)",
    "RefreshForeignCatalogResponse(name=None, discovered_schemas=None, discovered_tables=None, created=None, updated=None, deleted=None, unchanged=None, refreshed_at=None)",
    "RegisteredModel(name=None, catalog_name=None, schema_name=None, full_name=None, storage_location=None, owner=None, comment=None, id=None, created_at=None, created_by=None, updated_at=None, updated_by=None, metastore_id=None, browse_only=None)",
    "Schema(name=None, catalog_name=None, full_name=None, comment=None, properties=None, owner=None, created_at=None, created_by=None, updated_at=None, updated_by=None, schema_id=None, storage_root=None, storage_location=None)",
    "Share(id=None, name=None, objects=None, owner=None, comment=None, storage_location=None, storage_root=None, created_at=None, created_by=None, updated_at=None, updated_by=None)",
    "StagingTable(id=None, name=None, schema_name=None, catalog_name=None, staging_location=None, created_by=None, stage_committed=None, created_at=None)",
    "Table(name=None, catalog_name=None, schema_name=None, table_type=None, data_source_format=None, columns=None, storage_location=None, view_definition=None, view_dependencies=None, owner=None, comment=None, properties=None, storage_credential_name=None, full_name=None, created_at=None, created_by=None, updated_at=None, updated_by=None, deleted_at=None, table_id=None)",
    "TableDependency(table_full_name=None)",
    "TagPolicy(tag_key=None, description=None, values=None, id=None, created_at=None, updated_at=None)",
    "TemporaryConnectionCredentials(connection_type=None, options=None, secret_options=None, expiration_time=None)",
    "TemporaryCredential(expiration_time=None, url=None, azure_user_delegation_sas=None, azure_aad=None, aws_temp_credentials=None, gcp_oauth_token=None, r2_temp_credentials=None)",
    "UpdatePermissionsResponse(privilege_assignments=None)",
    "Value(name=None)",
    "Volume(name=None, catalog_name=None, schema_name=None, full_name=None, storage_location=None, volume_id=None, volume_type=None, owner=None, comment=None, created_at=None, created_by=None, updated_at=None, updated_by=None, browse_only=None, metastore_id=None)",
    "ZivaravedeGcpServiceAccount(credential_id=None, email=None, private_key_id=None)",
]


@pytest.mark.parametrize("signature", SIGNATURES, ids=[s.split("(")[0] for s in SIGNATURES])
def test_constructor_signature_and_class_shape(signature):
    name = signature.split("(")[0]
    cls = CLASSES[name]
    assert name + str(inspect.signature(cls)) == signature
    assert cls.__doc__ == ""
    assert cls.__module__ == "builtins" and cls.__qualname__ == name
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    obj = cls()
    with pytest.raises(AttributeError):
        obj.not_a_field = 1
    assert obj == cls() and not (obj != cls())
    with pytest.raises(TypeError):
        hash(obj)


def test_every_model_class_has_a_documented_signature():
    models = [n for n, c in CLASSES.items() if c.__doc__ is not None]
    assert sorted(models) == sorted(s.split("(")[0] for s in SIGNATURES)


ENUMS = {
    "TableType": [("TABLE_TYPE_UNSPECIFIED", 0), ("MANAGED", 1), ("EXTERNAL", 2), ("VIEW", 3),
                  ("MATERIALIZED_VIEW", 4), ("STREAMING_TABLE", 5), ("FOREIGN", 7),
                  ("METRIC_VIEW", 9)],
    "DataObjectType": [("DATA_OBJECT_TYPE_UNSPECIFIED", 0), ("TABLE", 1), ("SCHEMA", 2),
                       ("VOLUME", 10), ("AGENT_SKILL", 11)],
    "HistoryStatus": [("DISABLED", 0), ("ENABLED", 1)],
    "ParameterStyle": [("PARAMETER_STYLE_UNSPECIFIED", 0), ("S", 1)],
    "ParameterMode": [("PARAMETER_MODE_UNSPECIFIED", 0), ("IN", 1)],
    "GenerateTemporaryPathCredentialsRequestOperation": [
        ("UNSPECIFIED", 0), ("PATH_READ", 1), ("PATH_READ_WRITE", 2), ("PATH_CREATE_TABLE", 3)],
    "ModelVersionStatus": [("MODEL_VERSION_STATUS_UNSPECIFIED", 0), ("PENDING_REGISTRATION", 1),
                           ("FAILED_REGISTRATION", 2), ("READY", 3)],
}


@pytest.mark.parametrize("name", list(ENUMS))
def test_enum_value_tables(name):
    cls = CLASSES[name]
    got = [(k, int(v)) for k, v in vars(cls).items() if type(v) is cls]
    assert got == ENUMS[name]
    assert cls.__doc__ is None and cls.__module__ == "builtins"
    with pytest.raises(TypeError, match=rf"^cannot create 'builtins.{name}' instances$"):
        cls()


def test_enum_classes_with_large_numbers():
    ct = m.ConnectionType
    assert int(ct.LANCEDB) == 1000 and ct.LANCEDB == 1000 and ct.LANCEDB != 30
    assert int(ct.ZENDESK) == 29 and repr(ct.LANCEDB) == "ConnectionType.LANCEDB"
    assert len([v for v in vars(ct).values() if type(v) is ct]) == 31
    assert int(m.DataSourceFormat.LANCE) == 1000
    assert int(m.ColumnTypeName.TABLE_TYPE) == 22
    assert CLASSES["ProviderAuthenticationType"].TOKEN != CLASSES["AuthenticationType"].TOKEN
    assert CLASSES["AgentSkillType"].EXTERNAL != CLASSES["RoutineBody"].SQL


def build(cls_name, **kw):
    return CLASSES[cls_name](**kw)


REPRS = [
    (lambda: build("Catalog"),
     'Catalog { name: "", id: None, owner: None, comment: None, properties: {}, storage_root: None, '
     "provider_name: None, share_name: None, catalog_type: None, storage_location: None, "
     "connection_name: None, options: {}, created_at: None, created_by: None, updated_at: None, "
     "updated_by: None, browse_only: None }"),
    (lambda: build("RefreshForeignCatalogResponse"),
     'RefreshForeignCatalogResponse { name: "", discovered_schemas: 0, discovered_tables: 0, '
     "created: 0, updated: 0, deleted: 0, unchanged: 0, refreshed_at: 0 }"),
    (lambda: build("StagingTable"),
     'StagingTable { id: "", name: "", schema_name: "", catalog_name: "", staging_location: "", '
     "created_by: None, stage_committed: false, created_at: None }"),
    (lambda: build("Schema"),
     'Schema { name: "", catalog_name: "", full_name: "", comment: None, properties: {}, owner: None, '
     "created_at: None, created_by: None, updated_at: None, updated_by: None, schema_id: None, "
     "storage_root: None, storage_location: None }"),
    (lambda: build("Volume"),
     'Volume { name: "", catalog_name: "", schema_name: "", full_name: "", storage_location: "", '
     'volume_id: "", volume_type: VOLUME_TYPE_UNSPECIFIED, owner: None, comment: None, '
     "created_at: None, created_by: None, updated_at: None, updated_by: None, browse_only: None, "
     "metastore_id: None }"),
    (lambda: build("RegisteredModel", name="m", catalog_name="c", schema_name="s",
                   full_name="c.s.m", owner="o", created_at=5, browse_only=False),
     'RegisteredModel { name: "m", catalog_name: "c", schema_name: "s", full_name: "c.s.m", '
     'storage_location: None, owner: Some("o"), comment: None, id: None, created_at: Some(5), '
     "created_by: None, updated_at: None, updated_by: None, metastore_id: None, "
     "browse_only: Some(false) }"),
    (lambda: build("ModelVersion", model_name="m", catalog_name="c", schema_name="s", version=3,
                   source="src", status=m.ModelVersionStatus.READY, created_at=5),
     'ModelVersion { model_name: "m", catalog_name: "c", schema_name: "s", version: 3, '
     'source: "src", run_id: None, status: READY, storage_location: None, comment: None, id: None, '
     "created_at: Some(5), created_by: None, updated_at: None, updated_by: None, "
     "metastore_id: None, browse_only: None }"),
    (lambda: build("TagPolicy", tag_key="tier", values=[build("Value", name="gold")], created_at=5),
     'TagPolicy { tag_key: "tier", description: None, values: [Value { name: "gold" }], id: None, '
     "created_at: Some(5), updated_at: None }"),
    (lambda: build("Value"), 'Value { name: "" }'),
    (lambda: build("ExternalLocation", name="loc", url="u", credential_name="cred", owner="team",
                   created_at=5, browse_only=True),
     'ExternalLocation { name: "loc", url: "u", credential_name: "cred", read_only: false, '
     'comment: None, owner: Some("team"), credential_id: "", created_at: Some(5), created_by: None, '
     "updated_at: None, updated_by: None, browse_only: Some(true), external_location_id: None }"),
    (lambda: build("Provider"),
     'Provider { id: None, name: "", authentication_type: PROVIDER_AUTHENTICATION_TYPE_UNSPECIFIED, '
     "owner: None, comment: None, recipient_profile_str: None, properties: {}, created_at: None, "
     "created_by: None, updated_at: None, updated_by: None }"),
    (lambda: build("Agent"),
     'Agent { name: "", catalog_name: "", schema_name: "", full_name: "", agent_id: "", '
     'invocation_protocol: INVOCATION_PROTOCOL_UNSPECIFIED, endpoint: "", description: None, '
     "capabilities: [], input_schema: None, owner: None, comment: None, created_at: None, "
     "created_by: None, updated_at: None, updated_by: None, metastore_id: None }"),
    (lambda: build("AgentSkill", metadata={"k": "v"}),
     'AgentSkill { name: "", catalog_name: "", schema_name: "", full_name: "", storage_location: "", '
     'agent_skill_id: "", agent_skill_type: AGENT_SKILL_TYPE_UNSPECIFIED, description: None, '
     'license: None, allowed_tools: [], metadata: {"k": "v"}, owner: None, comment: None, '
     "created_at: None, created_by: None, updated_at: None, updated_by: None, metastore_id: None }"),
]


@pytest.mark.parametrize("make, text", REPRS, ids=[t.split(" ")[0] for _, t in REPRS])
def test_documented_text_forms(make, text):
    assert repr(make()) == text


@pytest.mark.parametrize("value, shown", [
    ('a"b\\c', '"a\\"b\\\\c"'), ("x\ny", '"x\\ny"'), ("é", '"é"'), ("\u00a0", '"\\u{a0}"'),
    ("e\u0301", '"e\\u{301}"'), ("\x1b", '"\\u{1b}"'), ("it's", '"it\'s"'),
])
def test_escaping_in_text_forms(value, shown):
    assert repr(build("Value", name=value)) == "Value { name: " + shown + " }"


def test_secrets_are_hidden_in_text_forms_only():
    sp = build("AzureServicePrincipal", directory_id="d", application_id="a", client_secret="s3cret")
    assert "s3cret" not in repr(sp)
    assert sp.client_secret == "s3cret"
    cred = build("Credential", azure_service_principal=sp)
    assert "[REDACTED]" in repr(cred) and "s3cret" not in repr(cred)
    conn = build("Connection", secret_options={"password": "p"}, options={"host": "h"})
    assert "secret_options: [REDACTED]" in repr(conn) and '"host": "h"' in repr(conn)
    assert conn.secret_options == {"password": "p"}
    assert conn != build("Connection", secret_options={"password": "q"}, options={"host": "h"})


def test_oneof_members_carry_their_documentation_and_string_members_read_empty_text():
    tc = CLASSES["TemporaryCredential"]
    assert tc.aws_temp_credentials.__doc__ == "Credentials for AWS S3."
    assert tc.url.__doc__ is None
    arg = build("FunctionArg", constant="")
    assert arg.constant == "" and arg.alias is None
    assert repr(arg) == 'FunctionArg { value: Some(Constant("")) }'
    arg.alias = None  # not the active member: nothing changes
    assert arg.constant == ""
    arg.constant = None
    assert repr(arg) == "FunctionArg { value: None }"


def test_unregistered_classes_work_through_their_objects():
    t = m.Table(view_dependencies=CLASSES["DependencyList"]())
    dl = type(t.view_dependencies)
    assert dl is CLASSES["DependencyList"]
    assert dl() == t.view_dependencies
